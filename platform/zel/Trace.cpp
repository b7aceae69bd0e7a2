/*
 * Decides which trace lines are worth building and where they go. Each facility has a mask of
 * enabled levels and one followed level with function names; every change recomputes its attention
 * mask and takes a new stamp, which makes answers cached at trace sites out of date. A handle sets
 * its facility's levels from a setting text, then applies the follows recorded for its name. A
 * built line goes to the coverage stream if one is set, then to the sink or, without a sink, to
 * stderr. Where both are needed, followMutex_ is locked before the facilities' mutex.
 */
#include "platform/zel/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <set>
#include <utility>

namespace Zel {

namespace {

// The live facilities, so that setting the coverage stream reaches every one's attention.
// Built on first use and never destroyed: facilities are built and destroyed by other
// files' statics.
struct Facilities {
  std::mutex mutex;
  std::set<TraceFacility*> all;
};
Facilities& facilities() {
  static Facilities* const f = new Facilities;
  return *f;
}

std::mutex sinkMutex_;
// While this is empty, enabled lines go to stderr.
TraceSink sink_;
// Written under the facilities' mutex; read without it by every trace that builds a line.
std::atomic<std::ostream*> coverage_{nullptr};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto const pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    // A text without a separator gives one part, and an empty text one empty part, so "a,,b" and a
    // trailing comma both show up as empty entries that the parser can refuse.
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One item of a level list; 0 and an error text when malformed.
U32 parseLevelItem(std::string_view item, String8& error) {
  if (item == "*") return TraceFacility::allLevels;
  if (item.size() == 1 && isDigit(item[0])) return 1u << (item[0] - '0');
  if (item.size() == 3 && isDigit(item[0]) && item[1] == '-' && isDigit(item[2])) {
    int const lo = item[0] - '0';
    int const hi = item[2] - '0';
    if (lo > hi) {
      error = "range \"" + String8(item) + "\" runs backwards";
      return 0;
    }
    U32 mask = 0;
    // One bit per level: "2-4" gives 4 + 8 + 16 = 28.
    for (int l = lo; l <= hi; ++l) mask |= 1u << l;
    return mask;
  }
  error = "bad level \"" + String8(item) + "\" (a digit 0-9, a range such as 0-3, or *)";
  return 0;
}

// Reports each distinct malformed setting once per process.
void reportMalformed(char const* setting, String8 const& error) {
  static std::mutex mutex;
  static std::set<String8> reported;
  std::lock_guard<std::mutex> lock(mutex);
  // Every handle parses the setting for itself, so without this set one bad value would be printed
  // once per handle.
  if (!reported.insert(setting).second) return;
  std::fprintf(stderr, "ZEL_TRACE: ignoring malformed setting \"%s\": %s\n", setting,
               error.c_str());
}

}  // namespace

namespace {

std::atomic<U64> lastSettingStamp_{0};

// One counter serves all facilities, so two changes do not share a stamp even when they concern
// different facilities. The first stamp is 1.
U64 newSettingStamp() { return lastSettingStamp_.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

TraceFacility::TraceFacility(String8 name, U32 levels)
    : name_(std::move(name)), levels_(levels & allLevels) {
  Facilities& f = facilities();
  std::lock_guard<std::mutex> lock(f.mutex);
  // Joining the set and computing the first attention happen under one lock, so a coverage stream
  // set at the same moment is not missed.
  f.all.insert(this);
  attentionUpdate();
}

TraceFacility::~TraceFacility() {
  Facilities& f = facilities();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.all.erase(this);
}

// Under the facilities' mutex, so that of two changes at once the later one's update
// sees both. The stamp comes after the change: a site that read the old stamp asks again.
void TraceFacility::attentionUpdate() {
  U32 a = levels();
  // The range test keeps the shift valid and lets a level outside the range follow nothing. Levels
  // 0 and 1 enabled with level 4 followed give 3 | 16 = 19.
  if (followLevel_ >= traceLevelMin && followLevel_ <= traceLevelMax) a |= 1u << followLevel_;
  if (coverage_.load(std::memory_order_relaxed) != nullptr) a = allLevels;
  attention_.store(a, std::memory_order_relaxed);
  setting_.store(newSettingStamp(), std::memory_order_release);
}

void TraceFacility::levelsIs(U32 levels) {
  levels_.store(levels & allLevels, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(facilities().mutex);
  attentionUpdate();
}

void TraceFacility::enabledIs(int level, bool on) {
  if (level < traceLevelMin || level > traceLevelMax) return;
  U32 const bit = 1u << level;
  if (on) {
    // A single atomic step per bit, so that switching two levels at once from different threads
    // loses neither change.
    levels_.fetch_or(bit, std::memory_order_relaxed);
  } else {
    levels_.fetch_and(~bit, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(facilities().mutex);
  attentionUpdate();
}

void TraceFacility::followIs(int level, std::vector<String8> functions) {
  std::lock_guard<std::mutex> lock(facilities().mutex);
  followSet(level, std::move(functions));
}

// Expects the facilities' mutex to be held already: traceFollowIs calls it inside its own lock,
// and locking a std::mutex twice on one thread is undefined. The new level and list replace the
// old ones.
void TraceFacility::followSet(int level, std::vector<String8> functions) {
  followLevel_ = level;
  followed_ = std::move(functions);
  attentionUpdate();
}

void coverageStreamIs(std::ostream* stream) {
  Facilities& f = facilities();
  std::lock_guard<std::mutex> lock(f.mutex);
  // Must come before the loop, because attentionUpdate reads it. The stream is not owned and has
  // to outlive its use here; null turns coverage off.
  coverage_.store(stream, std::memory_order_release);
  for (TraceFacility* t : f.all) t->attentionUpdate();
}

std::ostream* coverageStream() { return coverage_.load(std::memory_order_acquire); }

// Names must match in full, and an empty list follows no function.
bool TraceFacility::followed(char const* function) const {
  for (String8 const& f : followed_) {
    if (f == function) return true;
  }
  return false;
}

// The stamp is read before what it stamps: a change meanwhile leaves the site an old stamp.
bool TraceFacility::attendsAt(int level, char const* function, TraceSite& site) const {
  U64 const stamp = setting_.load(std::memory_order_acquire);
  bool const yes = enabled(level) || follows(level, function) || coverageStream() != nullptr;
  // Packs the stamp, four bits of level and the answer into one word, so that a reader gets all
  // three from a single load. Stamp 5, level 3 and yes give (80 + 3) * 2 + 1 = 167.
  site.answer.store((stamp << 4 | U64(level)) << 1 | (yes ? 1 : 0), std::memory_order_relaxed);
  return yes;
}

namespace {

struct Follow {
  String8 facility;
  int level;
  std::vector<String8> functions;
};
std::mutex followMutex_;
std::vector<Follow> follows_;

}  // namespace

void traceFollowIs(String8 const& facility, int level, std::vector<String8> functions) {
  std::lock_guard<std::mutex> lock(followMutex_);
  {
    Facilities& f = facilities();
    std::lock_guard<std::mutex> live(f.mutex);
    for (TraceFacility* t : f.all) {
      // Each facility gets its own copy here; the list is moved into the record only after this
      // loop.
      if (t->name() == facility) t->followSet(level, functions);
    }
  }
  // One record is kept per facility name, so a later follow replaces the earlier one for handles
  // still to be built.
  for (Follow& f : follows_) {
    if (f.facility == facility) {
      f.level = level;
      f.functions = std::move(functions);
      return;
    }
  }
  follows_.push_back(Follow{facility, level, std::move(functions)});
}

TraceSetting TraceSetting::parse(std::string_view text) {
  TraceSetting s;
  if (trim(text).empty()) return s;
  for (std::string_view raw : split(text, ',')) {
    std::string_view const entry = trim(raw);
    if (entry.empty()) {
      s.error_ = "empty entry";
      break;
    }
    // Without a slash the entry means all levels. "io/0-1+3" gives 1 + 2 + 8 = 11, and "io/" is
    // refused for its empty level.
    auto const slash = entry.find('/');
    std::string_view const name = trim(entry.substr(0, slash));
    if (name.empty()) {
      s.error_ = "entry \"" + String8(entry) + "\" has no handle name";
      break;
    }
    if (name.find_first_of(" \t") != std::string_view::npos) {
      s.error_ = "handle name \"" + String8(name) + "\" contains a blank";
      break;
    }
    U32 levels = TraceFacility::allLevels;
    if (slash != std::string_view::npos) {
      levels = 0;
      for (std::string_view rawItem : split(entry.substr(slash + 1), '+')) {
        std::string_view const item = trim(rawItem);
        if (item.empty()) {
          s.error_ = "entry \"" + String8(entry) + "\" has an empty level";
          break;
        }
        levels |= parseLevelItem(item, s.error_);
        if (!s.error_.empty()) break;
      }
      // The break above left only the item loop; this one stops the entries too, so the first
      // error is the one reported.
      if (!s.error_.empty()) break;
    }
    s.entries_.push_back(Entry{String8(name), levels});
  }
  // One bad entry voids the whole setting, so that no handle runs on half of it.
  if (!s.error_.empty()) s.entries_.clear();
  return s;
}

U32 TraceSetting::levelsFor(std::string_view handleName, U32 dflt) const {
  bool named = false;
  bool wild = false;
  U32 namedLevels = 0;
  U32 wildLevels = 0;
  for (auto const& e : entries_) {
    if (e.name == handleName) {
      named = true;
      namedLevels |= e.levels;
    } else if (e.name == "*") {
      wild = true;
      wildLevels |= e.levels;
    }
  }
  if (named) return namedLevels;
  if (wild) return wildLevels;
  return dflt;
}

TraceHandle::TraceHandle(String8 name, bool defaultOn)
    : TraceHandle(std::move(name), defaultOn, std::getenv("ZEL_TRACE")) {}

TraceHandle::TraceHandle(String8 name, bool defaultOn, char const* setting)
    : defaultOn_(defaultOn), facility_(std::move(name)) {
  U32 const dflt = defaultOn ? TraceFacility::allLevels : 0;
  // These defaults stand when there is no setting, when it is malformed, or when no entry applies.
  U32 levels = dflt;
  if (setting) {
    TraceSetting const parsed = TraceSetting::parse(setting);
    if (parsed.valid()) {
      // The name is asked of the facility because the parameter has been moved from.
      levels = parsed.levelsFor(facility_.name(), dflt);
    } else {
      reportMalformed(setting, parsed.error());
    }
  }
  facility_.levelsIs(levels);
  // The facility is already in the live set, so a follow set at this moment reaches it there,
  // through this list, or both ways with the same values.
  std::lock_guard<std::mutex> lock(followMutex_);
  for (Follow const& f : follows_) {
    if (f.facility == facility_.name()) facility_.followIs(f.level, f.functions);
  }
}

String8 traceLine(TraceRecord const& r) {
  // Gives, for example, "[3] Io.cpp:42 run: done". The facility name and the context are left out;
  // a sink can take them from the record.
  String8 line = "[" + std::to_string(r.level) + "] ";
  line += r.source;
  line += ':';
  line += std::to_string(r.line);
  line += ' ';
  line += r.function;
  line += ": ";
  line += r.text;
  return line;
}

TraceSink traceSinkIs(TraceSink sink) {
  // Returns the former sink, so that a temporary one can put it back.
  std::lock_guard<std::mutex> lock(sinkMutex_);
  return std::exchange(sink_, std::move(sink));
}

void traceHelper(TraceFacility const& facility, char const* context, std::ostringstream& text,
                 int level, bool enabled, char const* source, int line, char const* function) {
  TraceRecord const r{facility.name(),
                      context ? context : "",
                      level,
                      enabled,
                      source ? source : "",
                      line,
                      function ? function : "",
                      text.str()};
  if (std::ostream* cov = coverageStream()) *cov << traceLine(r) << '\n';
  // A line neither enabled nor followed was built for the coverage stream alone and ends here.
  if (!enabled && !facility.follows(level, r.function.c_str())) return;
  TraceSink sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    // Called from a copy outside the lock, so a sink that traces or sets another sink does not
    // deadlock on this mutex.
    sink = sink_;
  }
  if (sink) {
    sink(r);
    return;
  }
  // A line that is followed but not enabled goes to a sink only, not to stderr.
  if (!enabled) return;
  String8 out = traceLine(r);
  out += '\n';
  // One write per line so lines of concurrent writers do not interleave.
  std::fwrite(out.data(), 1, out.size(), stderr);
}

TraceCapture::TraceCapture() {
  // The former sink is replaced, not chained, so it receives nothing while the capture lives.
  // Nested captures have to end in reverse order for each to restore the right one.
  previous_ = traceSinkIs([this](TraceRecord const& r) { records_.push_back(r); });
}

TraceCapture::~TraceCapture() { traceSinkIs(std::move(previous_)); }

std::vector<String8> TraceCapture::lines() const {
  std::vector<String8> out;
  out.reserve(records_.size());
  for (auto const& r : records_) out.push_back(traceLine(r));
  return out;
}

}  // namespace Zel
