// Watches a run from a parent process. The run goes on in a child; the parent waits for
// it, so that a run which ends before its time (an agent's fatal-error exit, a crash, an
// agent that stops itself) is still reported on standard error with the simulated time
// and the cause, and counted as unmet by --check and the scenario's expectations unless
// the scenario expects that end.
//
// TYPICAL USAGE (the runner's main)
//   Runner::Supervisor supervisor({o.check, hasExpectations, expectedExitStatus});
//   if (auto const status = supervisor.watch()) return *status;  // the parent, at the end
//   ...                                        // the child: the run itself
//   supervisor.busErrorWatchIs();              // once an agent has its bus-error handler
//   supervisor.endReached();                   // its time is up, or a signal stopped it
//   supervisor.agentStopped("Tolvane", 1);     // or: an agent stopped itself
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Runner {

struct EndPolicy {
  // --check: an unexpected early end is unmet (4).
  bool check = false;
  // The scenario has expectations: an unexpected early end is unmet (5).
  bool expectations = false;
  // The exit status the scenario expects the run to end with, when it expects an end.
  std::optional<int> expectedStatus;
  // The scenario's file name, for the expectation count.
  std::string source;
  // --json: the early end and the expectation count are JSON lines on standard output.
  bool json = false;
  // For each expectation of the scenario, the prefix of its messages
  // ("tolvane-run: FILE: expect[2]"; empty: it checks nothing): one the run did not get
  // to check is unmet.
  std::vector<std::string> expectationPrefixes;
};

// How a watched run ended, as the parent saw it.
struct RunEnd {
  bool reachedEnd = false;  // its time was up, or a signal stopped it
  double time = 0;          // simulated seconds at the last item it ran
  int exitStatus = 0;       // the process's exit status, when it exited
  int signal = 0;           // the signal that ended it, when one did
  bool busError = false;    // a bus error was raised before it ended
  std::string agentStop;    // "agent Tolvane stopped itself with exit status 1", or empty
  // The expectations' lines of an early end: unmet ones as the run found them, and those
  // it did not get to check.
  std::vector<std::string> unmet;

  bool early() const { return !reachedEnd || signal != 0 || !agentStop.empty(); }
  // The cause of an early end, as printed: "the process was killed by signal 11
  // (Segmentation fault)".
  std::string cause() const;
};

// How many of a scenario's expectations a run checked and found met.
struct ExpectationCount {
  std::size_t total = 0;
  std::size_t checked = 0;
  std::size_t met = 0;
};
// "tolvane-run: FILE: 3 expectations, 3 checked, 2 met": the last line of a run with
// expectations.
std::string expectationCountLine(std::string const& source, ExpectationCount const& count);

inline constexpr int exitFailure = 1;
inline constexpr int exitNotRunning = 4;
inline constexpr int exitUnmet = 5;

// The runner's exit status for an end: an early end the scenario expects is met (0); one
// it does not expect is unmet, with expectations (5) or under check (4); else a crash is a
// failure (1) and an exit keeps its status. A run that reached its end keeps its status.
int exitStatusOf(RunEnd const& end, EndPolicy const& policy);
// The lines for standard error about an early end ("tolvane-run: the run ended early at
// 12.345678 s: ...", then the unmet expectations); empty for a run that reached its end.
std::string endLineOf(RunEnd const& end, EndPolicy const& policy);

// In a child just forked from parent: arms the child's end with its parent's (SIGTERM),
// then whether that parent is still there. One gone before it was armed left the child to
// another process, init or a subreaper.
bool stillChildOf(pid_t parent);
// The process the watching parent passes the stop and status signals on to; 0 when none:
// before the fork, and once the child is reaped (its pid may then be another process's).
pid_t signalsPassedTo();

class Supervisor {
 public:
  explicit Supervisor(EndPolicy policy);
  ~Supervisor();
  Supervisor(Supervisor const&) = delete;
  Supervisor& operator=(Supervisor const&) = delete;

  // Forks. In the parent: waits for the child, passing on the stop and status signals,
  // reports an early end, removes the host tree the child left and returns the runner's
  // exit status (1 when the child cannot be waited for or its tree cannot be removed). In the child: returns
  // nothing at once, with the activity's time mirrored where the parent reads it. When
  // the process cannot fork, the run goes on unwatched in this process.
  std::optional<int> watch();

  // Notes each bus error in the child before the handler in place (an agent's) runs, so
  // that the parent can name that handler's exit. Called once an agent has installed it.
  void busErrorWatchIs();
  // Called by the run in the child once the activity has stopped.
  void endReached();
  // The run's temporary host root: the parent removes it once the child has ended, also
  // when the child ended without its destructors.
  void hostRootIs(std::string const& root);
  void agentStopped(std::string const& agent, int exitStatus);
  // The expectation of that index was checked, with these unmet lines: an early end
  // still reports them.
  void expectationChecked(std::size_t index, std::vector<std::string> const& unmet);

 private:
  struct Page;
  // Removes the run's host tree when the child left it; "" when it is gone, else why not.
  std::string removeHostRoot();
  EndPolicy policy_;
  std::size_t pageSize_;
  Page* page_ = nullptr;
};

}  // namespace Runner
