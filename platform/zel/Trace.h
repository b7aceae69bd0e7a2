// Diagnostic tracing: a TraceHandle names one trace facility and holds which of the
// levels 0..9 are enabled; ZEL_TRACE builds a line only for an enabled level (or while a
// coverage stream is set) and hands it to traceHelper, which writes it with its level,
// source name, line and function.
//
// TYPICAL USAGE
//   Zel::TraceHandle& th = ...;                          // built once, e.g. a local static
//   ZEL_TRACE(th, "MyAgent", 3, "switch " << name << " link up");
//   // stderr: "[3] MyAgent:42 handleLinkUp: switch sw0 link up"
//
// Levels enabled at construction come from the environment variable ZEL_TRACE:
//
//   ZEL_TRACE = entry { "," entry }
//   entry     = name [ "/" levels ]           a name alone enables every level
//   name      = "*" | a handle's name         (case-sensitive, no blank, "," or "/")
//   levels    = item { "+" item }
//   item      = "*" | digit | digit "-" digit (a range, low to high)
//
//   ZEL_TRACE="TolvaneAgent/0-3+7,Other/*"    TolvaneAgent levels 0..3 and 7, Other all
//   ZEL_TRACE="*/0-1,TolvaneAgent/5"          TolvaneAgent level 5, every other handle 0-1
//
// Blanks around entries and items are ignored. A handle takes the union of the entries
// that name it; only when none does, the union of the "*" entries; and when neither, its
// default (all levels off unless the handle was built with defaultOn). A setting that
// does not follow the syntax is reported once on standard error and ignored as a whole.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/zel/Types.h"

namespace Zel {

constexpr int traceLevelMin = 0;
constexpr int traceLevelMax = 9;

// What one trace call site found out about the facility it traces to: whether a trace at a
// level has anything to do there (see TraceFacility::attends), under which setting of the
// facility. Lives in a static of the call site, so the names are compared once per setting.
struct TraceSite {
  // ((the setting's stamp times 16 plus the level) times 2), plus 1 when the line goes somewhere
  std::atomic<U64> answer{0};
};

// Which trace levels of one facility are enabled: bit n stands for level n.
class TraceFacility {
 public:
  static constexpr U32 allLevels = (1u << (traceLevelMax + 1)) - 1;  // 0x3ff

  explicit TraceFacility(String8 name = {}, U32 levels = 0);
  ~TraceFacility();
  TraceFacility(TraceFacility const&) = delete;
  TraceFacility& operator=(TraceFacility const&) = delete;

  String8 const& name() const { return name_; }
  U32 levels() const { return levels_.load(std::memory_order_relaxed); }
  // Bits above level 9 are dropped.
  void levelsIs(U32 levels);
  // False for a level outside 0..9. Inline: every trace call asks it.
  bool enabled(int level) const {
    return level >= traceLevelMin && level <= traceLevelMax && ((levels() >> level) & 1u) != 0;
  }
  // A level outside 0..9 is ignored.
  void enabledIs(int level, bool on);
  // Whether a trace at the level may have anything to do: the level is enabled or
  // followed, or a coverage stream is set. One test, so that a trace that is off costs
  // next to nothing; a level outside 0..9 always asks the full question.
  bool attends(int level) const {
    return level < traceLevelMin || level > traceLevelMax ||
           ((attention_.load(std::memory_order_relaxed) >> level) & 1u) != 0;
  }
  // The same for a call site of the function: whether its line goes anywhere (the level is
  // enabled, the function followed at it, or a coverage stream is set). The site keeps the
  // answer until the facility's setting changes, so a line that goes nowhere costs a test
  // even at a level the facility attends for other functions.
  bool attends(int level, char const* function, TraceSite& site) const {
    if (!attends(level)) return false;
    if (level < traceLevelMin || level > traceLevelMax) return true;
    U64 const known = site.answer.load(std::memory_order_relaxed);
    if ((known >> 1) == (setting_.load(std::memory_order_relaxed) << 4 | U64(level))) {
      return (known & 1) != 0;
    }
    return attendsAt(level, function, site);
  }

  // Lines of the followed functions at the followed level are built and handed to the
  // sink even while the level is off, marked not enabled; every other line of an off
  // level costs no text. Set before the traces it concerns run.
  void followIs(int level, std::vector<String8> functions);
  bool follows(int level, char const* function) const {
    return level == followLevel_ && followed(function);
  }

 private:
  friend void coverageStreamIs(std::ostream* stream);
  friend void traceFollowIs(String8 const& facility, int level, std::vector<String8> functions);
  // followIs under the facilities' mutex.
  void followSet(int level, std::vector<String8> functions);
  bool followed(char const* function) const;
  bool attendsAt(int level, char const* function, TraceSite& site) const;
  // Makes attention_ again from the levels, the follow setting and the coverage stream,
  // and stamps the new setting.
  void attentionUpdate();
  String8 const name_;
  std::atomic<U32> levels_;
  // The levels at which attends: the enabled ones, the followed one, every one while a
  // coverage stream is set.
  std::atomic<U32> attention_{0};
  int followLevel_ = -1;
  std::vector<String8> followed_;
  // Names this facility's setting (levels, follow, coverage stream), unlike that of any
  // other facility or any earlier setting; never 0, which a site that knows nothing holds.
  std::atomic<U64> setting_{0};
};

// What the handles of a facility follow (see TraceFacility::followIs): those that exist and
// those built from now on. A program that reads another's state lines sets it before that
// program's first trace.
void traceFollowIs(String8 const& facility, int level, std::vector<String8> functions);

// A parsed ZEL_TRACE setting. Parsing never throws; a malformed text gives an invalid
// setting with the reason in error().
class TraceSetting {
 public:
  static TraceSetting parse(std::string_view text);

  bool valid() const { return error_.empty(); }
  String8 const& error() const { return error_; }
  // The levels of the handle of this name (see the rules above); dflt when the setting
  // does not speak of it or is invalid.
  U32 levelsFor(std::string_view handleName, U32 dflt) const;

 private:
  struct Entry {
    String8 name;
    U32 levels;
  };
  std::vector<Entry> entries_;
  String8 error_;
};

class TraceHandle {
 public:
  // Levels from the environment variable ZEL_TRACE. defaultOn gives the levels when the
  // setting does not name this handle: every level if true, none if false.
  TraceHandle(String8 name, bool defaultOn);
  // Levels from the given setting text instead of the environment (null: as if unset).
  TraceHandle(String8 name, bool defaultOn, char const* setting);
  TraceHandle(TraceHandle const&) = delete;
  TraceHandle& operator=(TraceHandle const&) = delete;

  String8 const& name() const { return facility_.name(); }
  bool defaultOn() const { return defaultOn_; }
  TraceFacility& facility() { return facility_; }
  TraceFacility const& facility() const { return facility_; }

 private:
  bool const defaultOn_;
  TraceFacility facility_;
};

// While set, every trace call builds its line, enabled or not, and the line is written
// here too (coverage runs see the text of every trace they pass). Null by default.
void coverageStreamIs(std::ostream* stream);
std::ostream* coverageStream();

// One trace line as traceHelper hands it to the sink.
struct TraceRecord {
  String8 facility;  // the facility's name
  String8 context;   // the caller's context text
  int level;
  // Whether the facility enables the level (false for a line built for coverage only or
  // for a follower).
  bool enabled;
  String8 source;  // the source's name, e.g. "TolvaneAgent"
  int line;
  String8 function;  // the function's bare name
  String8 text;
};

// "[<level>] <source>:<line> <function>: <text>", without the newline.
String8 traceLine(TraceRecord const& r);

// Where the lines of enabled levels and followed lines go. The default (also what a null
// sink selects) writes each enabled line to standard error. Returns the sink it replaces.
using TraceSink = std::function<void(TraceRecord const&)>;
TraceSink traceSinkIs(TraceSink sink);

// Writes one trace line: to the sink when enabled or followed, and to coverageStream_
// when set.
void traceHelper(TraceFacility const& facility, char const* context, std::ostringstream& text,
                 int level, bool enabled, char const* source, int line, char const* function);

// Collects the trace lines while it lives; restores the previous sink when it goes.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(TraceCapture const&) = delete;
  TraceCapture& operator=(TraceCapture const&) = delete;

  std::vector<TraceRecord> const& records() const { return records_; }
  std::vector<String8> lines() const;  // traceLine of each record
  void clear() { records_.clear(); }

 private:
  std::vector<TraceRecord> records_;
  TraceSink previous_;
};

}  // namespace Zel

// Runs a block out of line and cold. Clang before 16 cannot capture structured bindings
// in a lambda, so there the block stays in place.
#if defined(__clang__) && __clang_major__ < 16
#define ZEL_TRACE_COLD_(...) \
  do __VA_ARGS__ while (false)
#else
#define ZEL_TRACE_COLD_(...) [&]() __attribute__((noinline, cold)) __VA_ARGS__()
#endif

// Traces at a level when the handle's facility enables it or follows the function, or a
// coverage stream is set; otherwise the stream expression is not evaluated at all. The trailing
// arguments form one << chain: ZEL_TRACE(th, "MyAgent", 2, "port " << port << " down").
// The line is built out of line, so a caller whose traces are off keeps a small frame; the
// function's name is a constant there, which the caller need not store for it.
#define ZEL_TRACE_CONTEXT(handle, context, source, level, ...)                                  \
  do {                                                                                          \
    ::Zel::TraceFacility const& zelTraceFacility_ = (handle).facility();                        \
    int const zelTraceLevel_ = (level);                                                         \
    static constexpr char const* zelTraceFunction_ = __func__;                                  \
    static ::Zel::TraceSite zelTraceSite_;                                                      \
    if (zelTraceFacility_.attends(zelTraceLevel_, zelTraceFunction_, zelTraceSite_))            \
        [[unlikely]] {                                                                          \
      ZEL_TRACE_COLD_({                                                                         \
        bool const zelTraceEnabled_ = zelTraceFacility_.enabled(zelTraceLevel_);                \
        if (zelTraceEnabled_ || zelTraceFacility_.follows(zelTraceLevel_, zelTraceFunction_) || \
            ::Zel::coverageStream() != nullptr) {                                               \
          ::std::ostringstream zelTraceText_;                                                   \
          zelTraceText_ << __VA_ARGS__;                                                         \
          ::Zel::traceHelper(zelTraceFacility_, (context), zelTraceText_, zelTraceLevel_,       \
                             zelTraceEnabled_, (source), __LINE__, zelTraceFunction_);          \
        }                                                                                       \
      });                                                                                       \
    }                                                                                           \
  } while (false)

#define ZEL_TRACE(handle, source, level, ...) \
  ZEL_TRACE_CONTEXT(handle, "<unknown>", source, level, __VA_ARGS__)
