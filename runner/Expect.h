// The scenario's expectations, checked against what the run shows: each switch's driver
// state and in-reset step (as the runner follows them), its published status and its
// chip, the run's lines and log messages, what the agents publish (power-cycle and
// peer power-on requests, stage completions, SSO readiness) and the operator calls'
// results.
//
// TYPICAL USAGE (the runner)
//   Runner::Observer observer(scenario);
//   observer.logIs(handle.name(), Zel::logArgs(), Zel::logLine(handle, text), t);
//   observer.windowStartIs(i, chassis);              // at the start of expect[i]'s window
//   auto unmet = Runner::unmetOf(i, Runner::Check::all, {chassis, tracker, observer, t});
#pragma once

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "runner/Status.h"
#include "sim/Chassis.h"

namespace Runner {

// What the run has shown that the expectations count, each kept only when an expectation
// asks for it: matching lines and log messages with their times (seconds from the start),
// the operator calls' results, and the counters at the start of each window.
class Observer {
 public:
  using Kind = Sim::Expectation::Line::Kind;

  explicit Observer(Sim::Scenario const& scenario);

  // Whether an expectation asks for lines of that kind (the runner builds none otherwise).
  bool wants(Kind kind) const { return wants_[static_cast<int>(kind)]; }
  void lineIs(Kind kind, std::string const& line, double time);
  // A log message raised: its handle's name, its arguments, its line.
  void logIs(std::string const& name, std::vector<Zel::String8> const& args,
             std::string const& line, double time);
  void callIs(std::string const& operation, std::string const& switchName,
              std::string const& result);
  // The counters an expectation's window counts from.
  void windowStartIs(std::size_t expectation, Sim::Chassis const& chassis);

  // Of expectation x: how many matches of its line j, or of its log j, in [from, to].
  U64 lineCount(std::size_t x, std::size_t j, double from, double to) const;
  U64 logCount(std::size_t x, std::size_t j, double from, double to) const;
  // The last result of the operation's call (on the switch, when one is named).
  std::string const* callResult(std::string const& operation, std::string const& sw) const;

  struct Counters {
    U64 writes = 0;
    U64 reads = 0;
    U64 registerAccessErrors = 0;
    U64 peerPowerOns = 0;
  };
  Counters const& windowStart(std::size_t x) const { return starts_.at(x); }
  static Counters countersOf(Sim::Chassis const& chassis, Sim::Chassis::Switch const* sw);

 private:
  struct LineWatch {
    std::size_t expectation;
    std::size_t index;
    Kind kind;
    std::string pattern;
    std::regex regex;
    bool isRegex;
    std::string switchName;
  };
  Sim::Scenario const& scenario_;
  bool wants_[3] = {false, false, false};
  std::vector<LineWatch> lines_;
  // Match times by expectation, then by its line or log.
  std::vector<std::vector<std::vector<double>>> lineTimes_;
  std::vector<std::vector<std::vector<double>>> logTimes_;
  std::map<std::pair<std::string, std::string>, std::string> calls_;
  std::vector<Counters> starts_;
};

// What a check of an expectation looks at: everything (at its time, at the end of the run
// or of its window), or its values alone (a check within its window).
enum class Check { all, values };

struct Probe {
  Sim::Chassis const& chassis;
  StateTracker const& tracker;
  Observer const& observer;
  double time;  // seconds from the start of the run
};

// One text per unmet part of expectation i ("fabricSwitch state is inReset, expected
// running"); empty when it is met.
std::vector<std::string> unmetOf(std::size_t i, Check check, Probe const& probe);

// What of the scenario names something of the agent library that it does not have: a
// log name, a stage, an in-reset step, an operation or an operation's arguments. One
// message per fault ("expect[2].logs.NO_SUCH_LOG: ..."), without the file; empty when
// there is none. Called once the library is loaded, before anything starts.
std::vector<std::string> libraryFaultsOf(Sim::Scenario const& scenario);

}  // namespace Runner
