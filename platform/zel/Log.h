// Operator-visible log messages: a LogHandle describes one message of a program's
// catalogue (severity, format, explanation, recommended action, rate limit), and
// Zel::log raises it with its arguments.
//
// TYPICAL USAGE
//   Zel::LogHandle const DISK_FULL("DISK_FULL", Zel::LogSeverity::error,
//                                  "Disk %s is full", "The disk has no free blocks left",
//                                  "Remove some files.", 0.0, 1.0, 0);
//   Zel::log(DISK_FULL, Zel::Name("sda"));      // "error DISK_FULL: Disk sda is full"
//
// Every placeholder of a format is "%s" ("%%" is a literal percent sign). Arguments are
// turned into text first (a Name gives its text, strings stay as they are, integers are
// written in decimal) and then put in place of the placeholders in order; an argument's
// text is never read as a format, so a "%" in a switch name is printed as it is.
//
// Rate limiting: a handle keeps, per key, a window of rateLimitValue1 seconds that opens
// with the first message of that key; within the window at most rateLimitValue2 messages
// (at least one) are emitted and the rest are suppressed. rateLimitValue1 <= 0 means no
// limit at all. The key is made of the texts of the first rateLimitArgs arguments, so
// with rateLimitArgs 0 all messages of a handle share one key.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/zel/Types.h"

namespace Zel {

enum class LogSeverity : U8 {
  emergency = 0,
  alert = 1,
  critical = 2,
  error = 3,
  warning = 4,
  notice = 5,
  informational = 6,
  debug = 7,
};

// "emergency" ... "debug"; "unknown" for a value outside the enumeration.
char const* logSeverityName(LogSeverity s);
std::ostream& operator<<(std::ostream& os, LogSeverity s);

class LogHandle {
 public:
  LogHandle(String8 name, LogSeverity severity, String8 format, String8 explanation,
            String8 recommendedAction, double rateLimitValue1, double rateLimitValue2,
            U8 rateLimitArgs);
  ~LogHandle();
  LogHandle(LogHandle const&) = delete;
  LogHandle& operator=(LogHandle const&) = delete;

  String8 const& name() const { return name_; }
  LogSeverity severity() const { return severity_; }
  String8 const& format() const { return format_; }
  String8 const& explanation() const { return explanation_; }
  String8 const& recommendedAction() const { return recommendedAction_; }
  double rateLimitValue1() const { return rateLimitValue1_; }
  double rateLimitValue2() const { return rateLimitValue2_; }
  U8 rateLimitArgs() const { return rateLimitArgs_; }

  // True when a message with this key may be emitted now; counts it as emitted. The
  // rate-limit state is the only thing about a handle that changes after construction.
  bool okToLog(String8 const& key) const;
  // Messages okToLog has refused so far.
  std::size_t suppressedCount() const;

  // The rate-limit key of a message: the first rateLimitArgs of its argument texts.
  String8 rateLimitKey(std::vector<String8> const& args) const;

 private:
  struct Window {
    double start;
    double emitted;
  };

  String8 const name_;
  LogSeverity const severity_;
  String8 const format_;
  String8 const explanation_;
  String8 const recommendedAction_;
  double const rateLimitValue1_;
  double const rateLimitValue2_;
  U8 const rateLimitArgs_;

  mutable std::mutex mutex_;
  mutable std::map<String8, Window> windows_;
  mutable std::size_t suppressed_ = 0;
};

// The clock of the rate limit, in seconds. Null restores the default, a monotonic clock.
// Meant to be wired to the activity's clock (Zel::now) so virtual time applies.
void logClockIs(double (*clock)());
double logClock();

// Where emitted messages go. The default (also what a null sink selects) writes one line
// to standard error: "<severity name> <HANDLE_NAME>: <formatted text>".
using LogSink = std::function<void(LogHandle const&, String8 const& text)>;
// Installs a sink and returns the one it replaces (null when it was the default).
LogSink logSinkIs(LogSink sink);

// Puts the argument texts in place of the format's "%s" placeholders, in order; "%%" is a
// percent sign and any other "%" is copied as it is. A placeholder without an argument
// stays "%s"; surplus arguments are dropped.
String8 logFormat(String8 const& format, std::vector<String8> const& args);

// The names of the handles that exist now (a program's catalogue once it is loaded), in
// name order, each once: what a runner checks a scenario's log names against.
std::vector<String8> logHandleNames();

// Inside a sink's call, the argument texts of the message it is given; empty elsewhere.
std::vector<String8> const& logArgs();

// The line the default sink writes, without the newline.
String8 logLine(LogHandle const& handle, String8 const& text);

// The part of log() that does not depend on the argument types: key, rate limit,
// formatting, sink.
void logTexts(LogHandle const& handle, std::vector<String8> const& args);

// Text of one log argument.
inline String8 logArgText(Name const& n) { return n.string(); }
inline String8 logArgText(String8 const& s) { return s; }
inline String8 logArgText(std::string const& s) { return String8(s); }
inline String8 logArgText(std::string_view s) { return String8(s); }
inline String8 logArgText(char const* s) { return s ? String8(s) : String8("(null)"); }
inline String8 logArgText(bool b) { return b ? "true" : "false"; }
inline String8 logArgText(char c) { return String8(1, c); }
template <typename I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) String8
    logArgText(I i) {
  return std::to_string(i);
}
template <typename Rep, std::uint64_t Min, std::uint64_t Max, typename Tag>
String8 logArgText(Bounded<Rep, Min, Max, Tag> const& b) {
  return std::to_string(b.value());
}
// Anything else that can be streamed (floating point, types with an operator<<).
template <typename T>
requires(!std::is_integral_v<T> && !std::is_convertible_v<T const&, char const*> &&
         requires(std::ostream & os, T const& t) { os << t; }) String8 logArgText(T const& t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

// Raises a catalogue message with its arguments in placeholder order.
template <class... A>
void log(LogHandle const& handle, A const&... args) {
  std::vector<String8> texts;
  texts.reserve(sizeof...(A));
  (texts.push_back(logArgText(args)), ...);
  logTexts(handle, texts);
}

// Collects the messages emitted while it lives, instead of writing them to standard
// error; restores the previous sink when it goes.
//   Zel::LogCapture capture;
//   Zel::log(DISK_FULL, "sda");
//   EXPECT_EQ(capture.texts(), std::vector<Zel::String8>{"Disk sda is full"});
class LogCapture {
 public:
  struct Entry {
    LogHandle const* handle;
    String8 name;
    LogSeverity severity;
    String8 text;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  std::vector<Entry> const& entries() const { return entries_; }
  std::vector<String8> texts() const;
  // Messages of one handle.
  std::size_t count(LogHandle const& handle) const;
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
  LogSink previous_;
};

}  // namespace Zel
