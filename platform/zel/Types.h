// Basic value types of the framework: text, names, integers with a checked range,
// and the exceptions that value types and collections raise.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace Zel {

using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;

// Text. A std::string with the framework's iterator name, so parsers can take
// "the current position" and "the end" as IteratorConst.
class String8 : public std::string {
 public:
  using IteratorConst = std::string::const_iterator;
  using std::string::string;
  String8() = default;
  String8(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit by design
  String8(std::string_view s) : std::string(s) {}        // NOLINT
  std::string const& str() const { return *this; }
};

// printf-style formatting into a String8.
String8 format(char const* fmt, ...) __attribute__((format(printf, 1, 2)));

// Appends v in lower-case hexadecimal, zero-padded to width digits, as printf's %0*llx
// writes it.
void hexAppend(String8& out, std::uint64_t v, std::size_t width = 1);

// The usual collection key: a name, ordered by its text.
class Name {
 public:
  Name() = default;
  Name(char const* s) : text_(s) {}             // NOLINT: names are written as literals
  Name(std::string s) : text_(std::move(s)) {}  // NOLINT
  Name(std::string_view s) : text_(s) {}        // NOLINT
  String8 const& string() const { return text_; }
  char const* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  auto operator<=>(Name const&) const = default;
  bool operator==(Name const&) const = default;

 private:
  String8 text_;
};

inline std::ostream& operator<<(std::ostream& os, Name const& n) { return os << n.string(); }

// Raised by value types on an out-of-range value or a malformed text form, and by
// collection mutators given a null member.
class RangeException : public std::runtime_error {
 public:
  explicit RangeException(String8 const& what) : std::runtime_error(what) {}
};

[[noreturn]] void throwRangeException(String8 const& what);

// A failed system call, with its errno.
class ErrnoException : public std::runtime_error {
 public:
  ErrnoException(String8 const& what, int err);
  int error() const { return errno_; }

 private:
  int errno_;
};

// An unsigned integer whose conversion from a wider integer checks the range.
// Usage:
//   struct U4Tag { static constexpr char text[] = "U4::value < 0 or > 0x0f not allowed"; };
//   using U4 = Bounded<U8, 0, 0x0f, U4Tag>;
//   U4 port(p);           // throws RangeException with U4Tag::text when p > 15
template <typename Rep, std::uint64_t Min, std::uint64_t Max, typename Tag>
class Bounded {
 public:
  using Value = Rep;
  static constexpr std::uint64_t min = Min;
  static constexpr std::uint64_t max = Max;

  constexpr Bounded() : value_(static_cast<Rep>(Min)) {}
  template <typename I>
  requires std::is_integral_v<I> Bounded(I v)
      : value_(check(v)) {}  // NOLINT: checked conversion is the point

  constexpr Rep value() const { return value_; }
  constexpr operator Rep() const { return value_; }  // NOLINT
  auto operator<=>(Bounded const&) const = default;

 private:
  template <typename I>
  static Rep check(I v) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) throwRangeException(Tag::text);
    }
    if (static_cast<std::uint64_t>(v) < Min || static_cast<std::uint64_t>(v) > Max) {
      throwRangeException(Tag::text);
    }
    return static_cast<Rep>(v);
  }
  Rep value_;
};

// Bounded values print as numbers, also those held in 8 bits.
template <typename Rep, std::uint64_t Min, std::uint64_t Max, typename Tag>
std::ostream& operator<<(std::ostream& os, Bounded<Rep, Min, Max, Tag> const& v) {
  return os << static_cast<std::uint64_t>(v.value());
}

struct U2Tag {
  static constexpr char text[] = "U2::value < 0 or > 0x03 not allowed";
};
struct U4Tag {
  static constexpr char text[] = "U4::value < 0 or > 0x0f not allowed";
};
struct U10Tag {
  static constexpr char text[] = "U10::value < 0 or > 0x03ff not allowed";
};

struct BarIndexTag {
  static constexpr char text[] = "BarIndex::value < BarIndex::min or > BarIndex::max not allowed";
};

using U2 = Bounded<U8, 0, 0x03, U2Tag>;
using U4 = Bounded<U8, 0, 0x0f, U4Tag>;
using U10 = Bounded<U16, 0, 0x3ff, U10Tag>;
// The index of one of a PCI function's six base address registers.
using BarIndex = Bounded<U8, 0, 5, BarIndexTag>;

}  // namespace Zel

template <>
struct std::hash<Zel::Name> {
  std::size_t operator()(Zel::Name const& n) const noexcept {
    return std::hash<std::string>()(n.string());
  }
};

// The platform's type library puts the integer types at global scope.
using Zel::BarIndex;
using Zel::U10;
using Zel::U16;
using Zel::U2;
using Zel::U32;
using Zel::U4;
using Zel::U64;
using Zel::U8;
