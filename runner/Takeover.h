// What the runner shows of a standby supervisor's takeover at switchover: per switch, how
// it ended and the wall time it took, then the whole takeover's wall time, the settle
// sleep the switches are given before their fast reset as it was measured, what the
// takeover took beyond that sleep, and of that the share from its first write (a register
// word or a file) to its last fast reset. Followed through the agent's switchover log
// message (a switch's takeover begins), its standby driver's state line (it ends), the
// platform's sleep (Zel::sleepWatchIs) and its writes (Zel::hostWriteWatchIs: the fast
// resets are the takeover's only file writes), on the host's steady clock: the sleep is
// real time, also in a virtual run.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/zel/HostWrite.h"
#include "platform/zel/Sleep.h"

namespace Runner {

// One line of the takeover's report: a switch's (sw named) or the whole takeover's.
struct TakeoverReport {
  std::string sw;     // empty: the whole takeover
  bool ok = true;     // the switch was taken over
  double ms = 0;      // its wall time
  std::size_t switches = 0;   // the whole takeover's switches
  std::size_t takenOver = 0;  // and those taken over
  double settleSleepMs = 0;   // the settle sleep the whole one took, as measured
  double beyondSettleMs = 0;  // what the whole one took beyond that sleep
  // Of that, from its first write to its last fast reset less the sleeps between them;
  // known when it wrote a fast reset.
  bool writeWindowKnown = false;
  double writeWindowMs = 0;
  std::string text;   // "fabricSwitch takeover done in 0.088 ms", without the time
};

class TakeoverWatch {
 public:
  using Clock = Zel::SleepClock;
  using Print = std::function<void(TakeoverReport const& report)>;

  explicit TakeoverWatch(Print print) : print_(std::move(print)) {}

  // A log message the agent raised; the switchover message starts a switch's takeover.
  void logIs(std::string const& handleName, std::string const& text);
  // A switch's driver state; a standby driver's "takenOver" or "takeoverFailed" ends its
  // takeover.
  void stateIs(std::string const& sw, std::string const& state);
  // A sleep the agent took; one taken while a takeover runs is its settle sleep.
  void sleepIs(Zel::Sleep const& sleep);
  // A write the agent made; the first one of a takeover opens its write window, each file
  // write (a fast reset) moves its end.
  void writeIs(Zel::HostWrite const& write);
  // The work that ran the takeover returned at returned (the event, or the agent's exit):
  // prints the whole takeover's line once per takeover. What the runner does of its own
  // after that point (taking the fast resets from the host tree) is not the takeover's.
  void takeoverDone(Clock::time_point returned);

  bool running() const { return running_; }

 private:
  struct Switch {
    std::string name;
    Clock::time_point started;
    bool ended = false;
  };
  Print print_;
  bool running_ = false;
  Clock::time_point started_;
  std::vector<Switch> switches_;
  std::size_t takenOver_ = 0;
  Clock::duration slept_{};
  // The write window: its start, the sleeps since, and its end with the sleeps until then.
  bool wrote_ = false;
  Clock::time_point firstWrite_;
  Clock::duration sleptSinceFirstWrite_{};
  bool fastReset_ = false;
  Clock::time_point lastFastReset_;
  Clock::duration sleptToLastFastReset_{};
};

}  // namespace Runner
