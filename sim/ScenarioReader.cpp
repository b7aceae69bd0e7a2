#include "sim/ScenarioReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "sim/Timeline.h"
namespace Sim {

namespace {

using Json = nlohmann::json;

// One value of the scenario as the JSON library parsed it, in the document the reader
// walks. Its texts (member names and strings) sit NUL-terminated in the document's one
// buffer; an object's members are sorted by name, as the library's own objects keep them,
// so that a walk over them meets each fault in the order it always did. The reader asks
// it what it would ask the library's value, by the same names.
class JsonValue {
 public:
  enum class Kind : U8 { null, boolean, integer, unsignedInteger, floating, string, array, object };
  // A member of an object, as a walk over the object's items gives it.
  struct Item {
    std::string_view key;
    JsonValue const& value;
  };
  class ItemIterator {
   public:
    explicit ItemIterator(JsonValue const* at) : at_(at) {}
    Item operator*() const { return {at_->key_, *at_}; }
    ItemIterator& operator++() { return ++at_, *this; }
    bool operator!=(ItemIterator const& o) const { return at_ != o.at_; }

   private:
    JsonValue const* at_;
  };
  struct Items {
    JsonValue const* first;
    JsonValue const* last;
    ItemIterator begin() const { return ItemIterator(first); }
    ItemIterator end() const { return ItemIterator(last); }
  };

  bool is_null() const { return kind_ == Kind::null; }
  bool is_boolean() const { return kind_ == Kind::boolean; }
  bool is_number() const { return is_number_integer() || kind_ == Kind::floating; }
  bool is_number_integer() const { return kind_ == Kind::integer || is_number_unsigned(); }
  bool is_number_unsigned() const { return kind_ == Kind::unsignedInteger; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }
  // Elements or members of a container, 0 for null and 1 for any other value.
  std::size_t size() const {
    if (is_array() || is_object()) return count_;
    return is_null() ? 0 : 1;
  }
  // An array's element.
  JsonValue const& operator[](std::size_t i) const { return children_[i]; }
  // An object's member by name, or null.
  JsonValue const* find(std::string_view key) const {
    if (!is_object() || count_ == 0) return nullptr;
    JsonValue const* const end = children_ + count_;
    // A dozen members or so are looked through; more are searched in their order.
    JsonValue const* at = children_;
    if (count_ <= 16) {
      while (at != end && !sameName(at->key_, key)) ++at;
    } else {
      at = std::lower_bound(children_, end, key,
                            [](JsonValue const& m, std::string_view k) { return m.key_ < k; });
      if (at != end && !sameName(at->key_, key)) at = end;
    }
    return at == end ? nullptr : at;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // A member's place among its object's members, as find gives it.
  std::size_t indexOf(JsonValue const* member) const {
    return static_cast<std::size_t>(member - children_);
  }
  // Most names differ in their length or first letter, told apart without a comparison call.
  static bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
  }
  // An object's members in name order.
  Items items() const {
    return is_object() && count_ ? Items{children_, children_ + count_} : Items{nullptr, nullptr};
  }
  // A number as any arithmetic type, a text as a std::string (or a view of the document's
  // own), converted as the library does.
  template <typename T>
  T get() const {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      if (!is_string()) throw std::logic_error("a scenario value read as a text is none");
      return T(text_, count_);
    } else {
      switch (kind_) {
        case Kind::boolean: return static_cast<T>(boolean_);
        case Kind::integer: return static_cast<T>(integer_);
        case Kind::unsignedInteger: return static_cast<T>(unsigned_);
        case Kind::floating: return static_cast<T>(floating_);
        default: throw std::logic_error("a scenario value read as a number is none");
      }
    }
  }
  // A scalar written as the library writes it.
  std::string dump() const {
    switch (kind_) {
      case Kind::null: return Json().dump();
      case Kind::boolean: return Json(boolean_).dump();
      case Kind::integer: return Json(integer_).dump();
      case Kind::unsignedInteger: return Json(unsigned_).dump();
      case Kind::floating: return Json(floating_).dump();
      case Kind::string: return Json(get<std::string>()).dump();
      default: throw std::logic_error("a scenario container is not written back");
    }
  }

 private:
  friend class DocumentBuilder;

  Kind kind_ = Kind::null;
  U32 count_ = 0;          // a container's elements or members, a text's length
  std::string_view key_;   // its name, as a member of an object
  union {
    bool boolean_;
    Json::number_integer_t integer_ = 0;
    Json::number_unsigned_t unsigned_;
    double floating_;
    char const* text_;
    JsonValue const* children_;  // a container's, next to each other
  };
};

// A text for a message: control characters (a NUL among them) written as \xNN.
Zel::String8 printable(std::string_view s) {
  Zel::String8 out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += Zel::format("\\x%02x", unsigned{c});
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Where a value sits in the scenario, as a message names it ("switches[0].bridges[1]"):
// the member or element of its parent, up to the top level (the empty path). Made into a
// text only when a message asks, so a scenario read without fault writes none. Each path
// is held by reference below its parent, and the parent outlives it.
class Path {
 public:
  Path() = default;
  Path(Path const& parent, std::string_view member) : parent_(&parent), member_(member) {}
  Path(Path const& parent, std::size_t index) : parent_(&parent), index_(index), isIndex_(true) {}
  Path(Path const&) = delete;
  Path& operator=(Path const&) = delete;

  bool empty() const { return !parent_; }
  Zel::String8 str() const {
    if (!parent_) return {};
    Zel::String8 out = parent_->str();
    if (isIndex_) return out + "[" + std::to_string(index_) + "]";
    if (!out.empty()) out += ".";
    return out.append(member_);
  }
  // The text, for a message written at once.
  char const* c_str() const { return (text_ = str()).c_str(); }

 private:
  Path const* parent_ = nullptr;
  std::string_view member_;
  std::size_t index_ = 0;
  bool isIndex_ = false;
  mutable Zel::String8 text_;
};

// A member's name as a reader is asked for it: a literal, or (made explicitly) a text of
// the document.
struct Key {
  Key(char const* name) : text(name) {}  // NOLINT: members are named by literals
  explicit Key(std::string_view name) : text(name) {}
  operator std::string_view() const { return text; }  // NOLINT
  std::string_view text;
};

// Walks one JSON object of the scenario: typed members by name, each fault reported with
// the file and the member's path, and every member the format does not know refused (a
// misspelt key would otherwise be ignored silently).
class Reader {
 public:
  // source: the scenario's name, and path: the object's, both outliving the reader.
  Reader(JsonValue const& value, Zel::String8 const& source, Path const& path)
      : value_(value), source_(source), path_(path) {
    if (!value_.is_object()) fail("expected an object");
  }
  Reader(JsonValue const&, Zel::String8 const&, Path&&) = delete;
  // Refuses the members nobody asked for; call once all are read.
  void finish() {
    std::size_t i = 0;
    for (auto const& [key, v] : value_.items()) {
      if (!wasRead(i++)) {
        throw ScenarioError(Zel::format("%s: %s: unknown member \"%s\"", source_.c_str(),
                                        where().c_str(), key.data()));
      }
    }
  }
  Reader(Reader const&) = delete;
  Reader& operator=(Reader const&) = delete;

  [[noreturn]] void fail(Zel::String8 const& what) const {
    throw ScenarioError(Zel::format("%s: %s: %s", source_.c_str(), where().c_str(), what.c_str()));
  }
  [[noreturn]] void failAt(std::string_view member, Zel::String8 const& what) const {
    throw ScenarioError(
        Zel::format("%s: %s: %s", source_.c_str(), pathOf(member).c_str(), what.c_str()));
  }
  Zel::String8 pathOf(std::string_view member) const { return Path(path_, member).str(); }
  // The path of a member, for a reader of it.
  Path const& path() const { return path_; }
  Zel::String8 const& source() const { return source_; }

  bool has(Key key) { return found(key) != nullptr; }
  JsonValue const& member(Key key, bool required) {
    JsonValue const* const m = found(key);
    if (!m) {
      if (required) fail(Zel::format("the member \"%s\" is missing", Zel::String8(key).c_str()));
      static JsonValue const none{};
      return none;
    }
    return *m;
  }

  template <typename T>
  void number(Key key, T* out, U64 min, U64 max, bool required = false) {
    JsonValue const& v = member(key, required);
    if (v.is_null() && !required) return;
    if (!v.is_number_integer() && !v.is_number_unsigned()) failAt(key, "expected an integer");
    // An unsigned value is an integer too: test it first, so that a value above the
    // signed range is not read as a negative one.
    if (!v.is_number_unsigned() && v.get<long long>() < 0) {
      failAt(key, Zel::format("%lld is out of range %llu..%llu", v.get<long long>(),
                              static_cast<unsigned long long>(min),
                              static_cast<unsigned long long>(max)));
    }
    U64 const n = v.get<U64>();
    if (n < min || n > max) {
      failAt(key, Zel::format("%llu is out of range %llu..%llu", static_cast<unsigned long long>(n),
                              static_cast<unsigned long long>(min),
                              static_cast<unsigned long long>(max)));
    }
    *out = static_cast<T>(n);
  }
  // A member that may be absent: out stays empty then.
  template <typename T>
  void number(Key key, std::optional<T>* out, U64 min, U64 max) {
    if (!has(key)) return;
    T n{};
    number(key, &n, min, max);
    *out = n;
  }
  void seconds(Key key, double* out, double min = 0, double max = Zel::infinity) {
    JsonValue const& v = member(key, false);
    if (v.is_null()) return;
    if (!v.is_number() || v.get<double>() < 0) failAt(key, "expected a number of seconds >= 0");
    double const d = v.get<double>();
    if (d < min || d > max) {
      failAt(key, Zel::format("%g s is outside %g..%g s", d, min, max));
    }
    *out = d;
  }
  void flag(Key key, bool* out) {
    JsonValue const& v = member(key, false);
    if (v.is_null()) return;
    if (!v.is_boolean()) failAt(key, "expected true or false");
    *out = v.get<bool>();
  }
  void flag(Key key, std::optional<bool>* out) {
    if (!has(key)) return;
    bool b = false;
    flag(key, &b);
    *out = b;
  }
  // A text member as the document holds it; nothing when it is absent and not required.
  std::optional<std::string_view> textOf(Key key, bool required) {
    JsonValue const& v = member(key, required);
    if (v.is_null() && !required) return std::nullopt;
    if (!v.is_string()) failAt(key, "expected a string");
    std::string_view const t = v.get<std::string_view>();
    // Names and labels are C strings wherever they go; a NUL would cut them short.
    if (t.find('\0') != std::string_view::npos)
      failAt(key, "a NUL character in \"" + printable(t) + "\"");
    return t;
  }
  void text(Key key, Zel::String8* out, bool required = false) {
    if (std::optional<std::string_view> const t = textOf(key, required)) out->assign(*t);
  }
  // A name member; the name already there stays when it is absent.
  void name(Key key, Zel::Name* out, bool required = false) {
    std::optional<std::string_view> const t = textOf(key, required);
    if (t ? t->empty() : out->empty()) failAt(key, "a name must not be empty");
    if (t) *out = Zel::Name(*t);
  }
  // One of the enumeration's names, e.g. "plx8700".
  template <typename E>
  void enumeration(Key key, E* out, E (*instance)(Zel::String8 const&),
                   Zel::EnumNames const& names, char const* what, bool required = false) {
    Zel::String8 s;
    if (!has(key) && !required) return;
    text(key, &s, required);
    try {
      *out = instance(s);
    } catch (Zel::RangeException const&) {
      Zel::String8 list;
      for (std::size_t i = 0; i < names.count; ++i) {
        list += (i ? ", " : "") + Zel::String8(names.names[i]);
      }
      failAt(key, Zel::format("unknown %s \"%s\" (one of %s)", what, s.c_str(), list.c_str()));
    }
  }
  // An array member; each element visited with its path "key[i]".
  template <typename F>
  void array(Key key, bool required, F&& each) {
    JsonValue const& v = member(key, required);
    if (v.is_null() && !required) return;
    if (!v.is_array()) failAt(key, "expected an array");
    Path const member(path_, key);
    for (std::size_t i = 0; i < v.size(); ++i) each(v[i], Path(member, i));
  }

 private:
  Zel::String8 where() const { return path_.empty() ? Zel::String8("top level") : path_.str(); }

  // The member asked for, noted as read, or null.
  JsonValue const* found(Key key) {
    JsonValue const* const m = value_.find(key);
    if (!m) return m;
    std::size_t const i = value_.indexOf(m);
    if (i < fewMembers) {
      readFew_ |= U64{1} << i;
    } else {
      if (readMany_.empty()) readMany_.resize(value_.size());
      readMany_[i] = true;
    }
    return m;
  }
  bool wasRead(std::size_t i) const {
    return i < fewMembers ? (readFew_ >> i & 1) != 0 : !readMany_.empty() && readMany_[i];
  }

  JsonValue const& value_;
  Zel::String8 const& source_;
  Path const& path_;
  // The members read, by their place in the object: the first 64 in one word, any
  // further ones (an object that large is rare) in a vector.
  static constexpr std::size_t fewMembers = 64;
  U64 readFew_ = 0;
  std::vector<bool> readMany_;
};

}  // namespace

std::optional<Hardware::PciDeviceAddr> pciAddressOf(Zel::String8 const& s) {
  // Hexadecimal digits only: sscanf would also take a sign, blanks and "0x".
  unsigned fields[4] = {0, 0, 0, 0};
  std::size_t const widths[4] = {4, 2, 2, 1};
  char const separators[4] = {':', ':', '.', 0};
  std::size_t pos = 0;
  for (int f = 0; f < 4; ++f) {
    std::size_t digits = 0;
    while (pos < s.size() && std::isxdigit(static_cast<unsigned char>(s[pos])) &&
           digits < widths[f]) {
      fields[f] = fields[f] * 16 + static_cast<unsigned>(std::stoi(s.substr(pos, 1), nullptr, 16));
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (separators[f] ? (pos >= s.size() || s[pos] != separators[f]) : pos != s.size()) {
      return std::nullopt;
    }
    ++pos;
  }
  unsigned const domain = fields[0], bus = fields[1], device = fields[2], function = fields[3];
  if (device > 0x1f || function > 7) return std::nullopt;
  return Hardware::PciDeviceAddr(static_cast<U16>(domain), static_cast<U16>(bus),
                                 static_cast<U8>(device), static_cast<U8>(function));
}

Zel::String8 CountRange::text() const {
  if (min == max) return std::to_string(min);
  if (max == ~U64{0}) return std::to_string(min) + " or more";
  return std::to_string(min) + ".." + std::to_string(max);
}

namespace {

// A register offset or value written in C notation ("0x1dc"), if the text is one.
std::optional<U32> u32OfText(std::string const& s) {
  char* end = nullptr;
  errno = 0;
  unsigned long long const n = std::strtoull(s.c_str(), &end, 0);
  if (!s.empty() && s[0] != '-' && end && *end == 0 && errno == 0 && n <= 0xffffffffu) {
    return static_cast<U32>(n);
  }
  return std::nullopt;
}
[[noreturn]] void notU32(Reader& r, Zel::String8 const& member) {
  r.failAt(member, "expected a 32-bit value (an integer or a text such as \"0x1dc\")");
}

// A register offset or value: a JSON integer or a text in C notation.
U32 parseU32(Reader& r, Zel::String8 const& member, JsonValue const& v) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0)) {
    if (v.get<U64>() <= 0xffffffffu) return static_cast<U32>(v.get<U64>());
  } else if (v.is_string()) {
    if (std::optional<U32> const n = u32OfText(v.get<std::string>())) return *n;
  }
  notU32(r, member);
}

ScenarioPort readPort(JsonValue const& v, Zel::String8 const& source, Path const& path,
                      U8 portLimit, char const* familyName, std::vector<U16> const& cells) {
  Reader r(v, source, path);
  ScenarioPort p;
  U64 port = 0;
  {
    JsonValue const& pv = r.member("port", true);
    if (!pv.is_number_integer() && !pv.is_number_unsigned())
      r.failAt("port", "expected an integer");
    if (pv.is_number_integer() && pv.get<long long>() < 0) {
      r.failAt("port", "a port number is 0.." + std::to_string(Scenario::maxPort));
    }
    port = pv.get<U64>();
  }
  if (port > Scenario::maxPort) {
    r.failAt("port", Zel::format("port %llu is above %u", static_cast<unsigned long long>(port),
                                 unsigned{Scenario::maxPort}));
  }
  if (port > portLimit) {
    r.failAt("port",
             Zel::format("port %llu is above %u, the last port of the %s family",
                         static_cast<unsigned long long>(port), unsigned{portLimit}, familyName));
  }
  p.port = static_cast<U8>(port);
  r.number("linkWidth", &p.linkWidth, 0, 32);
  r.number("linkSpeed", &p.linkSpeed, 0, 2);
  r.number("serDesDriveLevel", &p.serDesDriveLevel, 0, 0xff);
  r.number("txDeEmphasis", &p.txDeEmphasis, 0, 0xff);
  r.number("rxEqualization", &p.rxEqualization, 0, 0xff);
  r.number("cell", &p.cell, 1, 0xffff);
  if (p.cell != 0 && std::find(cells.begin(), cells.end(), p.cell) == cells.end()) {
    r.failAt("cell", Zel::format("cell %u is not one of \"cells\"", unsigned{p.cell}));
  }
  r.finish();
  return p;
}

ScenarioSwitch readSwitch(JsonValue const& v, Zel::String8 const& source, Path const& path,
                          Scenario const& scenario) {
  using Hardware::PcieSwitch::PcieSwitchFamilyEnum;
  Reader r(v, source, path);
  ScenarioSwitch s;
  r.name("name", &s.name, true);
  r.enumeration("family", &s.family, &PcieSwitchFamilyEnum::PcieSwitchFamilyInstance,
                PcieSwitchFamilyEnum::PcieSwitchFamilyNames(), "family", true);
  r.flag("supervisorSwitch", &s.supervisorSwitch);
  s.cardName = s.name.string() + "Card";
  r.text("cardName", &s.cardName);
  r.number("switchLocation", &s.switchLocation, 0, 0xffffffffu);
  r.flag("inReset", &s.inReset);
  r.flag("diagsMode", &s.diagsMode);
  r.flag("configReady", &s.configReady);
  r.name("smbusSegment", &s.smbusSegment);
  r.name("upstreamBridge", &s.upstreamBridge, true);

  bool const is8600 = s.family == Hardware::PcieSwitch::plx8600;
  U8 const portLimit = is8600 ? 15 : Scenario::maxPort;
  char const* const familyName = is8600 ? "plx8600" : "plx8700";
  // Each port's bridge so far: its place in s.bridges, that of the bridge being read
  // included, or none.
  constexpr std::size_t none = ~std::size_t{0};
  std::array<std::size_t, Scenario::maxPort + 1> portOwner;
  portOwner.fill(none);
  std::size_t ports = 0;
  r.array("bridges", true, [&](JsonValue const& bv, Path const& bpath) {
    Reader br(bv, source, bpath);
    ScenarioBridge b;
    br.name("name", &b.name, true);
    if (s.bridge(b.name)) br.failAt("name", "a second bridge \"" + b.name.string() + "\"");
    br.flag("enabled", &b.enabled);
    br.flag("hotplugCapable", &b.hotplugCapable);
    br.text("slotName", &b.slotName);
    br.flag("isNtPort", &b.isNtPort);
    br.flag("isNtPortWhenEndpoint", &b.isNtPortWhenEndpoint);
    if (br.has("pciAddress")) {
      Zel::String8 a;
      br.text("pciAddress", &a);
      b.pciAddress = pciAddressOf(a);
      if (!b.pciAddress) br.failAt("pciAddress", "expected \"dddd:bb:dd.f\", not \"" + a + "\"");
    }
    br.array("ports", true, [&](JsonValue const& pv, Path const& ppath) {
      ScenarioPort const p = readPort(pv, source, ppath, portLimit, familyName, scenario.cells);
      std::size_t& owner = portOwner[p.port];
      if (owner != none) {
        Zel::Name const& other = owner < s.bridges.size() ? s.bridges[owner].name : b.name;
        throw ScenarioError(Zel::format("%s: %s: port %u is already a port of bridge \"%s\"",
                                        source.c_str(), ppath.c_str(), unsigned{p.port},
                                        other.c_str()));
      }
      owner = s.bridges.size();
      ++ports;
      b.ports.push_back(p);
    });
    if (b.ports.empty()) br.failAt("ports", "the bridge \"" + b.name.string() + "\" names no port");
    br.finish();
    s.bridges.push_back(std::move(b));
  });
  if (s.bridges.empty()) r.failAt("bridges", "the switch has no bridge");
  // The driver binds at most this many ports; it refuses a switch with more.
  std::size_t const portCount = is8600 ? 16 : 18;
  if (ports > portCount) {
    r.failAt("bridges", Zel::format("switch \"%s\" has %zu ports, more than the %zu the %s family "
                                    "binds",
                                    s.name.c_str(), ports, portCount, familyName));
  }

  ScenarioBridge const* up = s.bridge(s.upstreamBridge);
  if (!up) {
    r.failAt("upstreamBridge", "no bridge \"" + s.upstreamBridge.string() + "\" on this switch");
  }
  if (up->ports.size() > 2) {
    r.failAt("upstreamBridge",
             "an upstream bridge has one port, or two on a switch shared by both supervisors");
  }
  if (up->ports.size() == 2) {
    std::set<U16> owners;
    for (ScenarioPort const& p : up->ports) {
      if (p.cell == 0) {
        r.failAt("upstreamBridge", Zel::format("port %u of the shared upstream bridge names no "
                                               "\"cell\"",
                                               unsigned{p.port}));
      }
      owners.insert(p.cell);
    }
    if (owners.size() != 2 || !owners.count(scenario.cell)) {
      r.failAt("upstreamBridge", Zel::format("the two upstream ports must name two cells, one "
                                             "of them this supervisor's cell %u",
                                             unsigned{scenario.cell}));
    }
  }

  std::bitset<32> pins;  // the ids so far, 0..31 at most
  r.array("pins", false, [&](JsonValue const& pv, Path const& ppath) {
    Reader pr(pv, source, ppath);
    ScenarioPin p;
    pr.number("id", &p.id, 0, is8600 ? 31 : 11, true);
    if (pins.test(p.id)) pr.failAt("id", Zel::format("a second pin %u", unsigned{p.id}));
    pins.set(p.id);
    std::optional<std::string_view> const name = pr.textOf("name", false);
    p.name = name ? Zel::String8(*name) : "pin" + std::to_string(unsigned{p.id});
    pr.enumeration("direction", &p.direction, &Hardware::Gpio::PinConfig::DirectionInstance,
                   Hardware::Gpio::PinConfig::DirectionNames(), "pin direction");
    pr.number("value", &p.value, 0, 1);
    pr.flag("activeLow", &p.activeLow);
    pr.flag("setToInputIfInactive", &p.setToInputIfInactive);
    pr.flag("setToInputIfActive", &p.setToInputIfActive);
    pr.finish();
    s.pins.push_back(p);
  });

  std::set<Zel::Name> nts;
  r.array("ntDevices", false, [&](JsonValue const& nv, Path const& npath) {
    Reader nr(nv, source, npath);
    ScenarioNtDevice d;
    nr.name("name", &d.name, true);
    if (!nts.insert(d.name).second)
      nr.failAt("name", "a second NT device \"" + d.name.string() + "\"");
    nr.number("window", &d.window, 0, 0xff);
    nr.number("bar", &d.bar, 0, 5);
    nr.enumeration(
        "type", &d.type, &Inventory::NonTransparentDeviceTypeEnum::NonTransparentDeviceTypeInstance,
        Inventory::NonTransparentDeviceTypeEnum::NonTransparentDeviceTypeNames(), "NT device type");
    nr.finish();
    s.ntDevices.push_back(d);
  });

  if (r.has("chip")) {
    Path const chipPath(r.path(), "chip");
    Reader cr(r.member("chip", false), source, chipPath);
    cr.seconds("trainingTime", &s.chip.trainingTime, 0, Scenario::maxTrainingTime);
    cr.flag("absent", &s.chip.absent);
    cr.array("ports", false, [&](JsonValue const& pv, Path const& ppath) {
      Reader pr(pv, source, ppath);
      ScenarioChipPort p;
      pr.number("port", &p.port, 0, portLimit, true);
      pr.flag("cardPresent", &p.cardPresent);
      pr.number("linkWidth", &p.linkWidth, 0, 32);
      pr.finish();
      s.chip.ports.push_back(p);
    });
    if (cr.has("registers")) {
      JsonValue const& regs = cr.member("registers", false);
      if (!regs.is_object()) cr.failAt("registers", "expected an object of offset: value");
      for (auto const& [name, value] : regs.items()) {
        Zel::String8 const key(name);
        std::optional<U32> const offset = u32OfText(key);
        if (!offset) notU32(cr, "registers." + key);
        s.chip.registers[*offset] = parseU32(cr, "registers." + key, value);
      }
    }
    cr.finish();
  }
  r.finish();
  return s;
}

// One event: "at", "action", the action's parameters as texts and "args".
Event readEvent(JsonValue const& v, Zel::String8 const& source, Path const& path) {
  Reader r(v, source, path);
  Event e;
  e.where = path.str();
  JsonValue const& at = r.member("at", true);
  if (!at.is_number() || !std::isfinite(at.get<double>()) || at.get<double>() < 0) {
    r.failAt("at", "expected a number of seconds >= 0");
  }
  e.at = at.get<double>();
  Zel::String8 action;
  r.text("action", &action, true);
  e.action = action;
  if (r.has("args")) {
    r.array("args", false, [&](JsonValue const& a, Path const& apath) {
      if (!a.is_string()) {
        throw ScenarioError(
            Zel::format("%s: %s: expected a string", source.c_str(), apath.c_str()));
      }
      e.args.push_back(a.get<std::string>());
    });
  }
  for (auto const& [name, value] : v.items()) {
    if (name == "at" || name == "action" || name == "args") continue;
    Zel::String8 const key(name);
    r.has(name.data());  // the document's own text, which outlives the reader
    if (value.is_string()) {
      e.params[key] = value.get<std::string>();
    } else if (value.is_boolean()) {
      e.params[key] = value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
      e.params[key] = value.dump();
    } else {
      r.failAt(key, "expected a string, a number, true or false");
    }
  }
  r.finish();
  return e;
}

// A count or a range of counts: n, or [min, max].
CountRange readRange(Reader& r, char const* key, JsonValue const& v) {
  auto const count = [&](JsonValue const& n) -> U64 {
    if (!n.is_number_unsigned() && !(n.is_number_integer() && n.get<long long>() >= 0)) {
      r.failAt(key, "expected a count, or [min, max]");
    }
    return n.get<U64>();
  };
  CountRange c;
  if (v.is_array()) {
    if (v.size() != 2) r.failAt(key, "expected a count, or [min, max]");
    c.min = count(v[0]);
    c.max = count(v[1]);
    if (c.min > c.max) r.failAt(key, "the range's minimum is above its maximum");
  } else {
    c.min = c.max = count(v);
  }
  return c;
}

// A time of an expectation: seconds from the start, up to the bound of every time.
double readTime(Reader& r, char const* key, JsonValue const& v) {
  if (!v.is_number() || v.get<double>() < 0) r.failAt(key, "expected a number of seconds >= 0");
  if (!std::isfinite(v.get<double>()) || v.get<double>() > Scenario::maxEventTime) {
    r.failAt(key, Zel::format("expected a time up to %g s", Scenario::maxEventTime));
  }
  return v.get<double>();
}

// {"name": true, ...}: a flag by name, each name checked by known (which names the fault).
std::map<Zel::String8, bool> readFlags(Reader& r, char const* key,
                                       std::function<Zel::String8(Zel::String8 const&)> known) {
  JsonValue const& v = r.member(key, false);
  if (!v.is_object()) r.failAt(key, "expected an object of name: true or false");
  std::map<Zel::String8, bool> out;
  for (auto const& [nameText, flag] : v.items()) {
    Zel::String8 const name(nameText);
    Zel::String8 const member = Zel::String8(key) + "." + printable(name);
    if (name.empty()) r.failAt(member, "a name must not be empty");
    if (name.find('\0') != std::string::npos) r.failAt(member, "a NUL character in the name");
    if (Zel::String8 const fault = known ? known(name) : Zel::String8(); !fault.empty()) {
      r.failAt(member, fault);
    }
    if (!flag.is_boolean()) r.failAt(member, "expected true or false");
    out[name] = flag.get<bool>();
  }
  return out;
}

Expectation::Line readLine(JsonValue const& v, Zel::String8 const& source, Path const& path) {
  Reader r(v, source, path);
  Expectation::Line line;
  Zel::String8 kind;
  r.text("kind", &kind, true);
  if (kind == "trace") {
    line.kind = Expectation::Line::Kind::trace;
  } else if (kind == "console") {
    line.kind = Expectation::Line::Kind::console;
  } else if (kind == "log") {
    line.kind = Expectation::Line::Kind::log;
  } else {
    r.failAt("kind", "unknown line kind \"" + printable(kind) + "\" (one of trace, console, log)");
  }
  bool const text = r.has("text"), regex = r.has("regex");
  if (text == regex) r.fail("a line expectation names one of \"text\" and \"regex\"");
  r.text(text ? "text" : "regex", &line.pattern, true);
  if (line.pattern.empty()) r.failAt(text ? "text" : "regex", "must not be empty");
  line.regex = regex;
  if (regex) {
    try {
      std::regex const check(line.pattern, std::regex::ECMAScript);
    } catch (std::regex_error const& e) {
      r.failAt("regex", "not a regular expression: \"" + printable(line.pattern) + "\"");
    }
  }
  if (r.has("count")) line.count = readRange(r, "count", r.member("count", false));
  r.finish();
  return line;
}

Expectation::Log readLog(Reader& lr, Zel::String8 const& name, JsonValue const& v,
                         Zel::String8 const& source) {
  Expectation::Log log;
  log.name = name;
  if (!v.is_object()) {
    log.count = readRange(lr, name.c_str(), v);
    return log;
  }
  Path const path(lr.path(), name);
  Reader r(v, source, path);
  log.count = readRange(r, "count", r.member("count", true));
  r.array("args", false, [&](JsonValue const& a, Path const& apath) {
    if (a.is_null()) {
      log.args.emplace_back();
    } else if (a.is_string() && a.get<std::string>().find('\0') == std::string::npos) {
      log.args.emplace_back(a.get<std::string>());
    } else {
      throw ScenarioError(Zel::format("%s: %s: expected an argument's text, or null for any",
                                      source.c_str(), apath.c_str()));
    }
  });
  r.finish();
  return log;
}

Expectation readExpectation(JsonValue const& v, Zel::String8 const& source, Path const& path,
                            Scenario const& s, std::optional<int>* exitStatus) {
  Reader r(v, source, path);
  Expectation x;
  x.where = path.str();
  if (r.has("exitStatus")) {
    int status = 0;
    r.number("exitStatus", &status, 0, 255);
    if (*exitStatus) r.failAt("exitStatus", "a second expected exit status");
    *exitStatus = status;
  }
  if (r.has("at")) x.at = readTime(r, "at", r.member("at", false));
  if (r.has("during")) {
    JsonValue const& d = r.member("during", false);
    if (x.at) r.failAt("during", "an expectation is checked \"at\" a time or \"during\" a window");
    if (!d.is_array() || d.size() != 2) r.failAt("during", "expected [from, to] in seconds");
    double const from = readTime(r, "during", d[0]), to = readTime(r, "during", d[1]);
    if (from > to) r.failAt("during", "the window ends before it starts");
    x.during = std::make_pair(from, to);
  }
  ScenarioSwitch const* sw = nullptr;
  if (r.has("switch")) {
    r.name("switch", &x.switchName);
    for (ScenarioSwitch const& c : s.switches) {
      if (c.name == x.switchName) sw = &c;
    }
    if (!sw) r.failAt("switch", "no switch \"" + x.switchName.string() + "\" in the scenario");
  }
  auto const needsSwitch = [&](char const* key) {
    if (!sw) r.failAt(key, "an expectation on a switch names the \"switch\"");
  };
  auto const flag = [&](char const* key, std::optional<bool>* out, bool onSwitch) {
    if (!r.has(key)) return;
    if (onSwitch) needsSwitch(key);
    r.flag(key, out);
  };
  auto const range = [&](char const* key, std::optional<CountRange>* out, bool onSwitch) {
    if (!r.has(key)) return;
    if (onSwitch) needsSwitch(key);
    *out = readRange(r, key, r.member(key, false));
  };
  if (r.has("state")) {
    needsSwitch("state");
    Zel::String8 state;
    r.text("state", &state);
    static char const* const states[] = {"none",    "unknown", "initializing", "inReset",
                                         "running", "standby", "takenOver",    "takeoverFailed"};
    if (std::find(std::begin(states), std::end(states), state) == std::end(states)) {
      r.failAt("state", "unknown driver state \"" + printable(state) +
                            "\" (one of none, unknown, initializing, inReset, running, "
                            "standby, takenOver, takeoverFailed)");
    }
    x.state = state;
  }
  if (r.has("inResetStep")) {
    // The step names are the agent's: the runner checks them once it has loaded it.
    needsSwitch("inResetStep");
    Zel::String8 step;
    r.text("inResetStep", &step);
    if (step.empty()) r.failAt("inResetStep", "must not be empty");
    x.inResetStep = step;
  }
  flag("inService", &x.inService, true);
  flag("ntConfigured", &x.ntConfigured, true);
  range("writes", &x.writes, true);
  range("reads", &x.reads, true);
  range("registerAccessErrors", &x.registerAccessErrors, true);
  if (r.has("gpio")) {
    needsSwitch("gpio");
    Path const gpioPath(r.path(), "gpio");
    Reader gr(r.member("gpio", false), source, gpioPath);
    for (ScenarioPin const& p : sw->pins) {
      if (!gr.has(p.name.c_str())) continue;
      // As published: 0 or 1, or 0xFFFFFFFF for a pin nothing monitors.
      x.gpio[p.name] = parseU32(gr, p.name, gr.member(p.name.c_str(), false));
    }
    gr.finish();
  }
  if (r.has("bridges")) {
    needsSwitch("bridges");
    JsonValue const& bridges = r.member("bridges", false);
    if (!bridges.is_object()) r.failAt("bridges", "expected an object of bridge name: status");
    for (auto const& [nameText, bv] : bridges.items()) {
      Zel::String8 const name(nameText);
      if (!s.bridgeKnown(*sw, name)) {
        r.failAt("bridges." + printable(name), "no bridge \"" + printable(name) + "\" on this switch");
      }
      Path const bridgesPath(r.path(), "bridges");
      Path const bridgePath(bridgesPath, name);
      Reader br(bv, source, bridgePath);
      Expectation::Bridge b;
      br.flag("disabled", &b.disabled);
      br.flag("disabledAtInit", &b.disabledAtInit);
      br.number("resetBridge", &b.resetBridge, 0, 0xffffffffu);
      br.finish();
      x.bridges[Zel::Name(name)] = b;
    }
  }
  if (r.has("links")) {
    needsSwitch("links");
    JsonValue const& links = r.member("links", false);
    if (!links.is_object()) r.failAt("links", "expected an object of port: link up");
    U32 const last = sw->family == Hardware::PcieSwitch::plx8600 ? 15 : Scenario::maxPort;
    for (auto const& [portText, up] : links.items()) {
      Zel::String8 const port(portText);
      char* end = nullptr;
      unsigned long const n = std::strtoul(port.c_str(), &end, 10);
      Zel::String8 const member = "links." + printable(port);
      if (port.empty() || !std::isdigit(static_cast<unsigned char>(port[0])) || *end != 0 ||
          n > last) {
        r.failAt(member, Zel::format("expected a port number 0..%u", last));
      }
      if (!s.portKnown(*sw, static_cast<U32>(n))) {
        r.failAt(member, Zel::format("no bridge of switch \"%s\" uses port %lu", sw->name.c_str(), n));
      }
      if (!up.is_boolean()) r.failAt(member, "expected true or false");
      x.links[static_cast<U8>(n)] = up.get<bool>();
    }
  }
  r.array("registers", false, [&](JsonValue const& rv, Path const& rpath) {
    needsSwitch("registers");
    Reader rr(rv, source, rpath);
    Expectation::Register reg;
    reg.offset = parseU32(rr, "offset", rr.member("offset", true));
    if (rr.has("mask")) reg.mask = parseU32(rr, "mask", rr.member("mask", false));
    reg.value = parseU32(rr, "value", rr.member("value", true));
    rr.finish();
    x.registers.push_back(reg);
  });
  if (r.has("logs")) {
    // The names are the agent's catalogue: the runner checks them once it has loaded it.
    JsonValue const& logs = r.member("logs", false);
    Path const logsPath(r.path(), "logs");
    Reader lr(logs, source, logsPath);
    for (auto const& [nameText, value] : logs.items()) {
      Zel::String8 const name(nameText);
      lr.has(nameText.data());  // the document's own text, which outlives the reader
      if (name.empty()) lr.failAt(name, "a log name must not be empty");
      x.logs.push_back(readLog(lr, name, value, source));
    }
    lr.finish();
  }
  r.array("lines", false, [&](JsonValue const& lv, Path const& lpath) {
    x.lines.push_back(readLine(lv, source, lpath));
  });
  if (r.has("powerCycleRequested")) {
    x.powerCycleRequested = readFlags(r, "powerCycleRequested", [&s](Zel::String8 const& card) -> Zel::String8 {
      Zel::String8 cards;
      for (ScenarioSwitch const& c : s.switches) {
        if (c.cardName == card) return Zel::String8();
        cards += (cards.empty() ? "" : ", ") + c.cardName;
      }
      return "no switch is on card \"" + printable(card) + "\" (one of " + cards + ")";
    });
  }
  range("peerPowerOns", &x.peerPowerOns, false);
  if (r.has("stagesComplete")) {
    // Checked against the agents' stages once the runner has loaded them.
    x.stagesComplete = readFlags(r, "stagesComplete", {});
  }
  flag("ssoReady", &x.ssoReady, false);
  if (r.has("moduleSsoReady")) x.moduleSsoReady = readFlags(r, "moduleSsoReady", {});
  if (r.has("callResults")) {
    JsonValue const& calls = r.member("callResults", false);
    if (!calls.is_object()) r.failAt("callResults", "expected an object of operation: result");
    for (auto const& [opText, result] : calls.items()) {
      Zel::String8 const op(opText);
      Zel::String8 const member = "callResults." + printable(op);
      bool called = false;
      for (Event const& e : s.events) {
        called = called || (e.action == "call" && e.has("operation") &&
                            e.params.at("operation") == op &&
                            (!sw || (e.has("switch") && e.params.at("switch") == sw->name.string())));
      }
      if (!called) {
        r.failAt(member, "no event calls \"" + printable(op) + "\"" +
                             (sw ? " on switch \"" + sw->name.string() + "\"" : Zel::String8()));
      }
      if (!result.is_string()) r.failAt(member, "expected the result as a string");
      x.callResults[op] = result.get<std::string>();
    }
  }
  r.finish();
  return x;
}

Zel::String8 parseErrorReason(char const* what);
void refuseUnreadable(Zel::String8 const& text, Zel::String8 const& source);

// Builds the reader's document from the library's parse, and refuses what the library's
// own builder lets through: a member name given twice in one object (the last would
// silently win; found in the object being built), and a number too large for a double,
// which it raises without a position. A container's elements are kept on a stack until it
// ends, then go next to each other into the document, so no value is allocated alone.
class DocumentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
  using Kind = JsonValue::Kind;

  // The document: its texts, its values and the one at the top. Copying would break the
  // values' links to each other.
  struct Document {
    Document() = default;
    Document(Document const&) = delete;
    Document& operator=(Document const&) = delete;
    std::unique_ptr<char[]> texts;
    std::vector<JsonValue> values;
    JsonValue top;
  };

  DocumentBuilder(Document& doc, Zel::String8 const& text, Zel::String8 const& source)
      : doc_(doc), text_(text), source_(source) {
    // No text of the document is longer than it is written in the scenario, so the buffer
    // never moves and each value may point into it.
    textsLeft_ = text.size() + 1;
    doc_.texts.reset(new char[textsLeft_]);
    textsEnd_ = doc_.texts.get();
  }

  // A fault of the text: what the parser does not see comes first, as a look through the
  // whole text finds it (the parse itself already refuses the nesting once too deep).
  [[noreturn]] void fault(Zel::String8 const& what) const {
    refuseUnreadable(text_, source_);
    throw ScenarioError(what);
  }
  [[noreturn]] void tooDeep() const {
    fault(Zel::format("%s: malformed JSON: nested more than %zu deep", source_.c_str(),
                      Scenario::maxDepth));
  }

  bool null() { return value(JsonValue()), true; }
  bool boolean(bool v) {
    JsonValue x;
    x.kind_ = Kind::boolean;
    x.boolean_ = v;
    return value(x), true;
  }
  bool number_integer(number_integer_t v) {
    JsonValue x;
    x.kind_ = Kind::integer;
    x.integer_ = v;
    return value(x), true;
  }
  bool number_unsigned(number_unsigned_t v) {
    JsonValue x;
    x.kind_ = Kind::unsignedInteger;
    x.unsigned_ = v;
    return value(x), true;
  }
  bool number_float(number_float_t v, string_t const&) {
    JsonValue x;
    x.kind_ = Kind::floating;
    x.floating_ = v;
    return value(x), true;
  }
  bool string(string_t& v) {
    JsonValue x;
    x.kind_ = Kind::string;
    std::string_view const t = keep(v);
    x.text_ = t.data();
    x.count_ = static_cast<U32>(t.size());
    return value(x), true;
  }
  // Binary values come only from binary formats, never from a text.
  bool binary(binary_t&) { return value(JsonValue()), true; }
  bool start_object(std::size_t) { return open(Kind::object), true; }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    std::string_view const name = keep(k);
    if (seen(f, name)) {
      fault(Zel::format("%s: %s: a second member \"%s\"", source_.c_str(), pathText().c_str(),
                        printable(k).c_str()));
    }
    f.key = name;
    return true;
  }
  bool end_object() { return close(), true; }
  bool start_array(std::size_t) { return open(Kind::array), true; }
  bool end_array() { return close(), true; }
  template <typename Exception>
  [[noreturn]] bool parse_error(std::size_t position, std::string const& token, Exception const& e) {
    // A syntax error's position is the character the parser stopped at (from 1); an
    // overflowing number's is the end of its token.
    bool const overflow = std::is_same_v<Exception, Json::out_of_range>;
    std::size_t const at =
        overflow ? position - std::min(position, token.size()) : (position > 0 ? position - 1 : 0);
    fault(Zel::format("%s:%s: malformed JSON: %s", source_.c_str(), lineColumnOf(text_, at).c_str(),
                      overflow ? ("the number " + printable(token) + " is out of range").c_str()
                               : parseErrorReason(e.what()).c_str()));
  }

  // Once the parse has ended: each container learns where its elements went.
  void finish() {
    JsonValue* const base = doc_.values.data();
    auto const link = [base](JsonValue& v) {
      if (v.is_array() || v.is_object()) v.children_ = base ? base + v.unsigned_ : nullptr;
    };
    for (JsonValue& v : doc_.values) link(v);
    link(doc_.top);
  }

 private:
  struct Frame {
    Kind kind;
    std::size_t first;     // its first element on the stack
    std::size_t count;     // its elements so far, the one being read among them (arrays)
    std::string_view key;  // its member being read (objects)
    std::string_view name; // its own name, as a member of an object
    // The names of an object with many members, so that each new one is checked at once.
    std::unique_ptr<std::unordered_set<std::string_view>> names;
  };
  // Beyond this many members an object's names are checked in a set.
  static constexpr std::size_t fewMembers = 16;

  std::string_view keep(std::string const& t) {
    if (t.size() + 1 > textsLeft_) throw std::logic_error("a scenario text longer than written");
    char* const at = textsEnd_;
    std::memcpy(at, t.data(), t.size());
    at[t.size()] = '\0';
    textsEnd_ += t.size() + 1;
    textsLeft_ -= t.size() + 1;
    return {at, t.size()};
  }
  bool seen(Frame& f, std::string_view name) {
    if (f.names) return !f.names->insert(name).second;
    std::size_t const members = pending_.size() - f.first;
    for (std::size_t i = f.first; i < pending_.size(); ++i) {
      if (JsonValue::sameName(pending_[i].key_, name)) return true;
    }
    if (members + 1 > fewMembers) {
      f.names = std::make_unique<std::unordered_set<std::string_view>>();
      for (std::size_t i = f.first; i < pending_.size(); ++i) f.names->insert(pending_[i].key_);
      f.names->insert(name);
    }
    return false;
  }
  // Where a value goes: the top, or the container being read, named by its member.
  std::string_view nameHere() {
    if (frames_.empty()) return {};
    Frame& f = frames_.back();
    if (f.kind == Kind::array) ++f.count;
    return f.kind == Kind::object ? f.key : std::string_view();
  }
  void value(JsonValue v) {
    if (frames_.empty()) {
      doc_.top = v;
      return;
    }
    v.key_ = nameHere();
    pending_.push_back(v);
  }
  void open(Kind kind) {
    std::string_view const name = nameHere();
    frames_.push_back({kind, pending_.size(), 0, {}, name, nullptr});
    if (frames_.size() > Scenario::maxDepth) tooDeep();
  }
  void close() {
    Frame& f = frames_.back();
    auto const first = pending_.begin() + static_cast<std::ptrdiff_t>(f.first);
    if (f.kind == Kind::object) {
      // Most names differ in their first letter: ordered by it without a comparison call,
      // as the comparison would order them.
      std::sort(first, pending_.end(), [](JsonValue const& a, JsonValue const& b) {
        std::string_view const x = a.key_;
        std::string_view const y = b.key_;
        if (!x.empty() && !y.empty() && x[0] != y[0]) {
          return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
        }
        return x < y;
      });
    }
    JsonValue c;
    c.kind_ = f.kind;
    c.count_ = static_cast<U32>(pending_.end() - first);
    c.key_ = f.name;
    c.unsigned_ = doc_.values.size();  // where its elements begin, until finish()
    doc_.values.insert(doc_.values.end(), first, pending_.end());
    pending_.erase(first, pending_.end());
    frames_.pop_back();
    if (frames_.empty()) {
      doc_.top = c;
    } else {
      pending_.push_back(c);
    }
  }
  // The path of the object being read, as the reader names members.
  Zel::String8 pathText() const {
    Zel::String8 out;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      Frame const& f = frames_[i];
      if (f.kind == Kind::object) {
        out += (out.empty() ? "" : ".") + printable(f.key);
      } else {
        out += Zel::format("[%zu]", f.count - 1);
      }
    }
    return out.empty() ? Zel::String8("top level") : out;
  }

  Document& doc_;
  char* textsEnd_ = nullptr;   // where the document's next text goes
  std::size_t textsLeft_ = 0;  // and the room left there
  Zel::String8 const& text_;
  Zel::String8 const& source_;
  std::vector<Frame> frames_;
  std::vector<JsonValue> pending_;  // the elements of the containers being read, in order
};

// What the parser would not see, or only at great cost, refused at its place: a NUL byte
// (the parser takes it for the end of the text and ignores the rest) and nesting deeper
// than any scenario needs (the parser would hold every level).
void refuseUnreadable(Zel::String8 const& text, Zel::String8 const& source) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '\0') {
      throw ScenarioError(Zel::format("%s:%s: a NUL byte in the scenario", source.c_str(),
                                      lineColumnOf(text, i).c_str()));
    }
    if (inString) {
      if (c == '\\') {
        ++i;
        if (i < text.size() && text[i] == '\0') --i;  // reported on the next turn
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > Scenario::maxDepth) {
        throw ScenarioError(Zel::format("%s:%s: malformed JSON: nested more than %zu deep",
                                        source.c_str(), lineColumnOf(text, i).c_str(),
                                        Scenario::maxDepth));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

Zel::String8 parseErrorReason(char const* what) {
  // nlohmann writes "[json.exception.parse_error.101] parse error at line 3, column 5: why".
  Zel::String8 const w(what);
  auto const column = w.find("column ");
  auto const colon = w.find(": ", column == Zel::String8::npos ? 0 : column);
  return colon == Zel::String8::npos ? w : Zel::String8(w.substr(colon + 2));
}

}  // namespace

bool Expectation::checks() const {
  return !switchName.empty() || !logs.empty() || !lines.empty() || !powerCycleRequested.empty() ||
         peerPowerOns || !stagesComplete.empty() || ssoReady || !moduleSsoReady.empty() ||
         !callResults.empty();
}

ScenarioBridge const* ScenarioSwitch::bridge(Zel::Name const& n) const {
  for (ScenarioBridge const& b : bridges) {
    if (b.name == n) return &b;
  }
  return nullptr;
}

bool Scenario::bridgeKnown(ScenarioSwitch const& sw, Zel::String8 const& bridge) const {
  if (sw.bridge(Zel::Name(bridge))) return true;
  for (Event const& e : events) {
    auto const param = [&e](char const* k) {
      auto it = e.params.find(k);
      return it == e.params.end() ? Zel::String8() : it->second;
    };
    if (e.action == "bridgeAdded" && param("switch") == sw.name.string() &&
        param("bridge") == bridge) {
      return true;
    }
  }
  return false;
}

bool Scenario::portKnown(ScenarioSwitch const& sw, U32 port) const {
  for (ScenarioBridge const& b : sw.bridges) {
    for (ScenarioPort const& p : b.ports) {
      if (p.port == port) return true;
    }
  }
  for (Event const& e : events) {
    if ((e.action != "bridgeAdded" && e.action != "portAdded") || !e.has("switch") ||
        e.params.at("switch") != sw.name.string() || !e.has("port")) {
      continue;
    }
    Zel::String8 const& text = e.params.at("port");
    char* end = nullptr;
    unsigned long const n = std::strtoul(text.c_str(), &end, 0);
    if (!text.empty() && *end == 0 && n == port) return true;
  }
  return false;
}

U8 ScenarioSwitch::upstreamPortOf(U16 cell) const {
  ScenarioBridge const* up = bridge(upstreamBridge);
  if (!up || up->ports.empty()) return 0;
  if (up->ports.size() == 1) return up->ports.front().port;
  for (ScenarioPort const& p : up->ports) {
    if (p.cell == cell) return p.port;
  }
  return up->ports.front().port;
}

Zel::String8 lineColumnOf(Zel::String8 const& text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return Zel::format("%zu:%zu", line, offset - lineStart + 1);
}

Scenario Scenario::fromFile(Zel::String8 const& path) {
  // Non-blocking, so that a FIFO is refused rather than waited on.
  int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw ScenarioError(
        Zel::format("%s: cannot open the scenario: %s", path.c_str(), std::strerror(errno)));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } const closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw ScenarioError(
        Zel::format("%s: cannot read the scenario: %s", path.c_str(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    throw ScenarioError(
        Zel::format("%s: the scenario is not a regular file (%s)", path.c_str(),
                    S_ISDIR(st.st_mode) ? "a directory" : "a device, FIFO or socket"));
  }
  // Read one byte past the limit, so that a file growing meanwhile is caught too; straight
  // into the text, made as large as the file is now and one byte more to see it end.
  Zel::String8 text;
  text.resize(std::min(static_cast<std::size_t>(st.st_size), maxFileSize) + 1);
  std::size_t size = 0;
  while (size <= maxFileSize) {
    if (size == text.size()) text.resize(std::min(2 * size, maxFileSize + 1));
    ssize_t const n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw ScenarioError(
          Zel::format("%s: cannot read the scenario: %s", path.c_str(), std::strerror(errno)));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  text.resize(size);
  if (text.size() > maxFileSize) {
    throw ScenarioError(
        Zel::format("%s: the scenario is larger than %zu bytes", path.c_str(), maxFileSize));
  }
  return fromText(text, path);
}

Scenario Scenario::fromText(Zel::String8 const& text, Zel::String8 const& source) {
  DocumentBuilder::Document doc;
  DocumentBuilder builder(doc, text, source);
  // A NUL byte is rare and found at once; the nesting is watched while parsing.
  if (text.find('\0') != Zel::String8::npos) refuseUnreadable(text, source);
  Json::sax_parse(text, &builder);
  builder.finish();

  Scenario s;
  s.source = source;
  Path const topPath;
  Reader r(doc.top, source, topPath);
  r.text("description", &s.description);
  if (r.has("cells")) {
    s.cells.clear();
    r.array("cells", false, [&](JsonValue const& v, Path const& path) {
      if (!v.is_number_unsigned() && !v.is_number_integer()) {
        throw ScenarioError(
            Zel::format("%s: %s: expected a cell id", source.c_str(), path.c_str()));
      }
      long long const id = v.get<long long>();
      if (id < 1 || id > 0xff) {
        throw ScenarioError(Zel::format("%s: %s: cell id %lld is out of range 1..255",
                                        source.c_str(), path.c_str(), id));
      }
      for (U16 c : s.cells) {
        if (c == id) {
          throw ScenarioError(
              Zel::format("%s: %s: cell %lld is listed twice", source.c_str(), path.c_str(), id));
        }
      }
      s.cells.push_back(static_cast<U16>(id));
    });
    if (s.cells.empty()) r.failAt("cells", "the chassis has no cell");
  }
  s.cell = s.cells.front();
  r.number("cell", &s.cell, 1, 0xff);
  if (std::find(s.cells.begin(), s.cells.end(), s.cell) == s.cells.end()) {
    r.failAt("cell", Zel::format("cell %u is not one of \"cells\"", unsigned{s.cell}));
  }
  if (r.has("redundancy")) {
    Path const redundancyPath(topPath, "redundancy");
    Reader rr(r.member("redundancy", false), source, redundancyPath);
    using Redundancy::RedundancyModeEnum;
    using Redundancy::RedundancyProtocolEnum;
    rr.enumeration("protocol", &s.protocol, &RedundancyProtocolEnum::RedundancyProtocolInstance,
                   RedundancyProtocolEnum::RedundancyProtocolNames(), "redundancy protocol");
    rr.enumeration("mode", &s.mode, &RedundancyModeEnum::RedundancyModeInstance,
                   RedundancyModeEnum::RedundancyModeNames(), "redundancy mode");
    rr.finish();
  }
  r.seconds("smbusTransactionTime", &s.smbusTransactionTime, Scenario::minTransactionTime,
            Scenario::maxTransactionTime);
  if (r.has("runFor")) {
    double runFor = 0;
    r.seconds("runFor", &runFor);
    if (!(runFor > 0) || runFor > Scenario::maxEventTime) {
      r.failAt("runFor", Zel::format("expected seconds above 0, up to %g", Scenario::maxEventTime));
    }
    s.runFor = runFor;
  }
  r.array("stages", false, [&](JsonValue const& v, Path const& path) {
    if (!v.is_string() || v.get<std::string>().empty() ||
        v.get<std::string>().find('\0') != std::string::npos) {
      throw ScenarioError(
          Zel::format("%s: %s: expected a stage name", source.c_str(), path.c_str()));
    }
    s.stages.push_back(v.get<std::string>());
  });
  if (r.has("etc")) {
    JsonValue const& etc = r.member("etc", false);
    if (!etc.is_object()) r.failAt("etc", "expected an object of file name: content");
    for (auto const& [fileText, content] : etc.items()) {
      Zel::String8 const file(fileText);
      if (file.empty() || file == "." || file == ".." ||
          file.find_first_of(Zel::String8("/\0", 2)) != std::string::npos) {
        r.failAt("etc", "\"" + printable(file) + "\" is not a plain file name");
      }
      // The host tree is made before the agents start; a name no file system takes
      // would end the run there.
      if (file.size() > maxEtcNameLength) {
        r.failAt("etc", Zel::format("the file name \"%.40s...\" is %zu bytes, more than the %zu "
                                    "a file system takes",
                                    printable(file).c_str(), file.size(), maxEtcNameLength));
      }
      if (!content.is_string()) r.failAt("etc." + file, "expected the file's content as a string");
      s.etcFiles[file] = content.get<std::string>();
    }
  }

  std::set<Zel::Name> names;
  r.array("switches", true, [&](JsonValue const& v, Path const& path) {
    ScenarioSwitch sw = readSwitch(v, source, path, s);
    if (!names.insert(sw.name).second) {
      throw ScenarioError(Zel::format("%s: %s.name: a second switch \"%s\"", source.c_str(),
                                      path.c_str(), sw.name.c_str()));
    }
    s.switches.push_back(std::move(sw));
  });
  if (s.switches.empty()) r.failAt("switches", "the chassis has no switch");
  // Two switches cannot sit behind one upstream bridge device.
  std::map<std::tuple<U16, U16, U8, U8>, Zel::Name> upstreamAt;
  for (std::size_t i = 0; i < s.switches.size(); ++i) {
    ScenarioSwitch const& sw = s.switches[i];
    ScenarioBridge const* up = sw.bridge(sw.upstreamBridge);
    if (!up || !up->pciAddress) continue;
    Hardware::PciDeviceAddr const& a = *up->pciAddress;
    auto const [it, fresh] =
        upstreamAt.emplace(std::make_tuple(a.domain(), a.bus(), a.device(), a.function()), sw.name);
    if (!fresh) {
      throw ScenarioError(Zel::format(
          "%s: switches[%zu].bridges: the upstream bridge's PCI address is switch \"%s\"'s too",
          source.c_str(), i, it->second.c_str()));
    }
  }
  r.array("events", false, [&](JsonValue const& v, Path const& path) {
    Event e = readEvent(v, source, path);
    checkEvent(s, e);
    s.events.push_back(std::move(e));
  });
  std::stable_sort(s.events.begin(), s.events.end(),
                   [](Event const& a, Event const& b) { return a.at < b.at; });
  r.array("expect", false, [&](JsonValue const& v, Path const& path) {
    s.expectations.push_back(readExpectation(v, source, path, s, &s.exitStatus));
  });
  r.finish();
  return s;
}

}  // namespace Sim
