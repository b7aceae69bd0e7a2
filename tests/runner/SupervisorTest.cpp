#include <gtest/gtest.h>
#include <signal.h>

#include "runner/Supervisor.h"

namespace {

using Runner::EndPolicy;
using Runner::RunEnd;

EndPolicy policy(bool check, bool expectations, std::optional<int> status) {
  EndPolicy p;
  p.check = check;
  p.expectations = expectations;
  p.expectedStatus = status;
  return p;
}

RunEnd exited(int status, bool reachedEnd = false) {
  RunEnd e;
  e.reachedEnd = reachedEnd;
  e.time = 12.5;
  e.exitStatus = status;
  return e;
}
RunEnd killed(int signal) {
  RunEnd e = exited(0);
  e.signal = signal;
  return e;
}
// The agent's status, and the status the run then exited with.
RunEnd agentStopped(int status, int runStatus) {
  RunEnd e = exited(runStatus, true);
  e.agentStop = "agent Tolvane stopped itself with exit status " + std::to_string(status);
  return e;
}
RunEnd unmetBeforeTheEnd() {
  RunEnd e = exited(3);
  e.unmet = {
      "tolvane-run: s.json: expect[0]: unmet: state running, not inReset",
      "tolvane-run: s.json: expect[1]: unmet: not checked: the run ended early at 12.500000 s"};
  return e;
}
RunEnd crashedAfterItsEnd() {
  RunEnd e = killed(SIGSEGV);
  e.reachedEnd = true;
  return e;
}
RunEnd busError() {
  RunEnd e = exited(0);
  e.busError = true;
  return e;
}

TEST(Supervisor, EndDecidesTheExitStatusAndTheLine) {
  struct Case {
    char const* name;
    RunEnd end;
    EndPolicy policy;
    int status;
    char const* line;  // "" for none
  } const cases[] = {
      {"time up", exited(0, true), {}, 0, ""},
      {"time up, switch not running", exited(4, true), policy(true, false, std::nullopt), 4, ""},
      {"time up, expectations unmet", exited(5, true), policy(false, true, std::nullopt), 5, ""},
      {"bus-error exit",
       busError(),
       {},
       0,
       "tolvane-run: the run ended early at 12.500000 s: a bus error, after which the fatal "
       "bus-error handler ended the process with status 0"},
      {"bus-error exit, checked", busError(), policy(true, false, std::nullopt), 4,
       "tolvane-run: the run ended early at 12.500000 s: a bus error, after which the fatal "
       "bus-error handler ended the process with status 0; unmet"},
      {"exit before the end",
       exited(3),
       {},
       3,
       "tolvane-run: the run ended early at 12.500000 s: the process exited with status 3 before "
       "the end of the run"},
      {"exit before the end, expectations", exited(3), policy(false, true, std::nullopt), 5,
       "tolvane-run: the run ended early at 12.500000 s: the process exited with status 3 before "
       "the end of the run; unmet"},
      {"expected exit", exited(3), policy(false, true, 3), 0,
       "tolvane-run: the run ended early at 12.500000 s: the process exited with status 3 before "
       "the end of the run, as the scenario expects"},
      {"expected exit, checked", exited(3), policy(true, true, 3), 0,
       "tolvane-run: the run ended early at 12.500000 s: the process exited with status 3 before "
       "the end of the run, as the scenario expects"},
      {"another exit than expected", exited(1), policy(true, true, 3), 5,
       "tolvane-run: the run ended early at 12.500000 s: the process exited with status 1 before "
       "the end of the run; unmet"},
      {"crash",
       killed(SIGSEGV),
       {},
       1,
       "tolvane-run: the run ended early at 12.500000 s: the process was killed by signal 11 "
       "(Segmentation fault)"},
      {"crash, checked", killed(SIGABRT), policy(true, false, 0), 4,
       "tolvane-run: the run ended early at 12.500000 s: the process was killed by signal 6 "
       "(Aborted); unmet"},
      {"crash, expected status 0", killed(SIGABRT), policy(false, true, 0), 5,
       "tolvane-run: the run ended early at 12.500000 s: the process was killed by signal 6 "
       "(Aborted); unmet"},
      {"crash after the end",
       crashedAfterItsEnd(),
       {},
       1,
       "tolvane-run: the run ended early at 12.500000 s: the process was killed by signal 11 "
       "(Segmentation fault)"},
      {"agent stop",
       agentStopped(1, 1),
       {},
       1,
       "tolvane-run: the run ended early at 12.500000 s: agent Tolvane stopped itself with exit "
       "status 1"},
      {"agent stop, checked", agentStopped(0, 0), policy(true, false, std::nullopt), 4,
       "tolvane-run: the run ended early at 12.500000 s: agent Tolvane stopped itself with exit "
       "status 0; unmet"},
      // The run went on to judge its expectations and said so itself.
      {"agent stop, judged by the run", agentStopped(1, 5), policy(true, true, 1), 5,
       "tolvane-run: the run ended early at 12.500000 s: agent Tolvane stopped itself with exit "
       "status 1"},
      {"agent stop, met", agentStopped(1, 0), policy(false, true, 1), 0,
       "tolvane-run: the run ended early at 12.500000 s: agent Tolvane stopped itself with exit "
       "status 1"},
      {"expected exit, other expectations unmet", unmetBeforeTheEnd(), policy(false, true, 3), 5,
       "tolvane-run: the run ended early at 12.500000 s: the process exited with status 3 before "
       "the end of the run, as the scenario expects\ntolvane-run: s.json: expect[0]: unmet: state "
       "running, not inReset\ntolvane-run: s.json: expect[1]: unmet: not checked: the run ended "
       "early at 12.500000 s"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(Runner::exitStatusOf(c.end, c.policy), c.status) << c.name;
    EXPECT_EQ(Runner::endLineOf(c.end, c.policy), c.line) << c.name;
  }
}

}  // namespace
