#include "platform/zel/Log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

namespace Zel {

namespace {

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::atomic<double (*)()> logClock_{&monotonicSeconds};

std::mutex sinkMutex_;
LogSink sink_;

// Every handle that exists, by name (a name may be given to more than one handle).
std::mutex handlesMutex_;
std::multiset<String8>& handleNames() {
  static std::multiset<String8> names;
  return names;
}

// The arguments of the message a sink is being given, on its thread.
thread_local std::vector<String8> const* sinkArgs_ = nullptr;

// Once a handle has seen this many keys, windows that have closed are dropped so a
// message keyed by ever new arguments cannot grow the map without bound.
constexpr std::size_t windowPruneSize = 256;

// Separates the argument texts of a rate-limit key; never part of a name.
constexpr char keySeparator = '\x1f';

}  // namespace

char const* logSeverityName(LogSeverity s) {
  switch (s) {
    case LogSeverity::emergency:
      return "emergency";
    case LogSeverity::alert:
      return "alert";
    case LogSeverity::critical:
      return "critical";
    case LogSeverity::error:
      return "error";
    case LogSeverity::warning:
      return "warning";
    case LogSeverity::notice:
      return "notice";
    case LogSeverity::informational:
      return "informational";
    case LogSeverity::debug:
      return "debug";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, LogSeverity s) { return os << logSeverityName(s); }

LogHandle::LogHandle(String8 name, LogSeverity severity, String8 format, String8 explanation,
                     String8 recommendedAction, double rateLimitValue1, double rateLimitValue2,
                     U8 rateLimitArgs)
    : name_(std::move(name)),
      severity_(severity),
      format_(std::move(format)),
      explanation_(std::move(explanation)),
      recommendedAction_(std::move(recommendedAction)),
      rateLimitValue1_(rateLimitValue1),
      rateLimitValue2_(rateLimitValue2),
      rateLimitArgs_(rateLimitArgs) {
  std::lock_guard<std::mutex> lock(handlesMutex_);
  handleNames().insert(name_);
}

LogHandle::~LogHandle() {
  std::lock_guard<std::mutex> lock(handlesMutex_);
  auto it = handleNames().find(name_);
  if (it != handleNames().end()) handleNames().erase(it);
}

std::vector<String8> logHandleNames() {
  std::lock_guard<std::mutex> lock(handlesMutex_);
  std::vector<String8> out;
  for (String8 const& n : handleNames()) {
    if (out.empty() || out.back() != n) out.push_back(n);
  }
  return out;
}

std::vector<String8> const& logArgs() {
  static std::vector<String8> const none;
  return sinkArgs_ ? *sinkArgs_ : none;
}

bool LogHandle::okToLog(String8 const& key) const {
  // NaN and non-positive windows both mean "no limit".
  if (!(rateLimitValue1_ > 0.0)) return true;
  double const perWindow = std::max(1.0, std::isnan(rateLimitValue2_) ? 1.0 : rateLimitValue2_);
  double const t = logClock();

  std::lock_guard<std::mutex> lock(mutex_);
  if (windows_.size() >= windowPruneSize) {
    std::erase_if(windows_, [&](auto const& kv) {
      return t - kv.second.start >= rateLimitValue1_ || t < kv.second.start;
    });
  }
  auto [it, fresh] = windows_.try_emplace(key, Window{t, 0.0});
  Window& w = it->second;
  // A window also restarts when the clock went backwards (a clock was swapped).
  if (!fresh && (t - w.start >= rateLimitValue1_ || t < w.start)) w = Window{t, 0.0};
  if (w.emitted + 1.0 > perWindow) {
    ++suppressed_;
    return false;
  }
  w.emitted += 1.0;
  return true;
}

std::size_t LogHandle::suppressedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suppressed_;
}

String8 LogHandle::rateLimitKey(std::vector<String8> const& args) const {
  String8 key;
  std::size_t const n = std::min<std::size_t>(rateLimitArgs_, args.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i) key += keySeparator;
    key += args[i];
  }
  return key;
}

void logClockIs(double (*clock)()) { logClock_.store(clock ? clock : &monotonicSeconds); }

double logClock() { return logClock_.load()(); }

LogSink logSinkIs(LogSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex_);
  return std::exchange(sink_, std::move(sink));
}

String8 logFormat(String8 const& format, std::vector<String8> const& args) {
  String8 out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // The text up to the next conversion in one piece.
    std::size_t const pct = std::min(format.find('%', i), format.size());
    out.append(format, i, pct - i);
    i = pct;
    if (i >= format.size()) break;
    char const c = format[i];
    if (i + 1 == format.size()) {
      out += c;
      continue;
    }
    char const conv = format[i + 1];
    if (conv == 's') {
      if (next < args.size()) {
        out += args[next++];
      } else {
        out += "%s";
      }
      ++i;
    } else if (conv == '%') {
      out += '%';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

String8 logLine(LogHandle const& handle, String8 const& text) {
  String8 line;
  // "informational", the longest severity, its three separators and the newline the
  // default sink adds.
  line.reserve(17 + handle.name().size() + text.size());
  line += logSeverityName(handle.severity());
  line += ' ';
  line += handle.name();
  line += ": ";
  line += text;
  return line;
}

void logTexts(LogHandle const& handle, std::vector<String8> const& args) {
  if (!handle.okToLog(handle.rateLimitKey(args))) return;
  String8 const text = logFormat(handle.format(), args);
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    sink = sink_;
  }
  if (sink) {
    struct ArgsInView {
      std::vector<String8> const* before = sinkArgs_;
      ~ArgsInView() { sinkArgs_ = before; }
    } const inView;
    sinkArgs_ = &args;
    sink(handle, text);
    return;
  }
  String8 line = logLine(handle, text);
  line += '\n';
  // One write per line so lines of concurrent writers do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogCapture::LogCapture() {
  previous_ = logSinkIs([this](LogHandle const& h, String8 const& text) {
    entries_.push_back(Entry{&h, h.name(), h.severity(), text});
  });
}

LogCapture::~LogCapture() { logSinkIs(std::move(previous_)); }

std::vector<String8> LogCapture::texts() const {
  std::vector<String8> out;
  out.reserve(entries_.size());
  for (auto const& e : entries_) out.push_back(e.text);
  return out;
}

std::size_t LogCapture::count(LogHandle const& handle) const {
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [&](Entry const& e) { return e.handle == &handle; }));
}

}  // namespace Zel
