/*
 * Tests how the runner turns the end of a run into an exit status and a message, and how the
 * watching process and its child keep track of each other. The first test is a pure table: small
 * builders make a RunEnd and an EndPolicy, and no process is started. The other two fork real
 * process trees. Forked processes cannot report through the test framework, so they leave with
 * _exit and a distinct code, which endOf hands back to the test process for its checks.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "runner/Supervisor.h"

namespace {

using Runner::EndPolicy;
using Runner::RunEnd;

// An empty status means that no exit status is expected, which differs from 0: a run may be
// expected to exit with status 0.
EndPolicy policy(bool check, bool expectations, std::optional<int> status) {
  EndPolicy p;
  p.check = check;
  p.expectations = expectations;
  p.expectedStatus = status;
  return p;
}

// The fixed time of 12.5 is what the expected lines show as 12.500000 s. By default the end was
// not reached, so a plain exited(3) is an early end.
RunEnd exited(int status, bool reachedEnd = false) {
  RunEnd e;
  e.reachedEnd = reachedEnd;
  e.time = 12.5;
  e.exitStatus = status;
  return e;
}
RunEnd killed(int signal) {
  // The exit status stays 0 beside the signal, so the table can show that the signal decides:
  // SIGABRT with an expected status of 0 still gives 5, not 0.
  RunEnd e = exited(0);
  e.signal = signal;
  return e;
}
// The agent's status, and the status the run then exited with.
RunEnd agentStopped(int status, int runStatus) {
  // The end counts as reached here, yet the table still wants an early-end line, because the agent
  // stop is set.
  RunEnd e = exited(runStatus, true);
  e.agentStop = "agent Tolvane stopped itself with exit status " + std::to_string(status);
  return e;
}
RunEnd unmetBeforeTheEnd() {
  // Status 3 is the expected one in this record's case, but the unmet lines still force status 5,
  // and they follow the end line, each on its own line.
  RunEnd e = exited(3);
  e.unmet = {
      "tolvane-run: s.json: expect[0]: unmet: state running, not inReset",
      "tolvane-run: s.json: expect[1]: unmet: not checked: the run ended early at 12.500000 s"};
  return e;
}
RunEnd crashedAfterItsEnd() {
  RunEnd e = killed(SIGSEGV);
  // Reaching the end does not excuse a crash: the table expects status 1 and the same line as for
  // a crash before the end.
  e.reachedEnd = true;
  return e;
}
RunEnd busError() {
  RunEnd e = exited(0);
  e.busError = true;
  return e;
}

// Where both the check and the expectations apply, an unmet early end gives 5 rather than 4:
// exited(1) under policy(true, true, 3) gives 5, while exited(3) matches the expected status and
// gives 0. With neither, the process's own status passes through, as 3 does.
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

// The exit status of a process, or 100 + the signal that ended it.
int endOf(pid_t pid) {
  int ws = 0;
  // Without WUNTRACED, waitpid returns only for a process that has ended, so one that did not exit
  // was killed. The codes used in this file stay below 100 and so cannot be mistaken for a signal:
  // SIGKILL gives 109.
  if (waitpid(pid, &ws, 0) != pid) return -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 100 + WTERMSIG(ws);
}

// A child whose parent ends is adopted by a subreaper where one is, not by init: the child
// tells its parent by its pid, whoever took it in.
TEST(Supervisor, ChildTellsItsParentGoneAlsoUnderASubreaper) {
  pid_t const helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // This process takes in the orphan, as a service manager does.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(20);
    // Both pids are taken before the fork that needs them, so the orphan can later compare its
    // parent's pid with each.
    pid_t const subreaper = getpid();
    pid_t const parent = fork();
    if (parent == 0) {
      int go[2];
      if (pipe(go) != 0) _exit(21);
      pid_t const self = getpid();
      if (fork() == 0) {
        // The parent-death signal would end this child before it can tell.
        signal(SIGTERM, SIG_IGN);
        // The parent is still blocked in its read here, so it is certain to be alive. The byte
        // written next releases it and must therefore come after this check.
        int fault = Runner::stillChildOf(self) ? 0 : 1;
        if (write(go[1], "x", 1) != 1) _exit(22);
        while (getppid() == self) usleep(100);
        if (getppid() != subreaper) fault |= 4;  // not the case under test
        if (Runner::stillChildOf(self)) fault |= 2;
        _exit(fault);
      }
      char c;
      _exit(read(go[0], &c, 1) == 1 ? 0 : 23);
    }
    int const parentEnd = endOf(parent);
    // Waiting for the parent by its pid leaves the orphan unreaped. The wait below then collects
    // the orphan, whose pid this process never learned.
    if (parentEnd != 0) _exit(parentEnd);
    int ws = 0;
    if (wait(&ws) < 0) _exit(24);
    _exit(WIFEXITED(ws) ? WEXITSTATUS(ws) : 25);
  }
  // Results 0 to 7 are bits: 1 and 2 are the two wrong answers, 4 a wrong adopter. Setup codes
  // from 20 up can set the low bits too, so the last check prints the whole number: 21 & ~3 is 20,
  // which is not 0.
  int const fault = endOf(helper);
  EXPECT_EQ(fault & 1, 0) << "its parent still there is taken for gone";
  EXPECT_EQ(fault & 2, 0) << "its parent gone is taken for still there, once the subreaper has it";
  EXPECT_EQ(fault & ~3, 0) << fault;
}

// The watching parent passes a signal on to its child while it runs, and to no process
// once it has reaped it: the pid may then be another process's.
TEST(Supervisor, ParentPassesSignalsOnUntilItHasReapedItsChild) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t const watcher = fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    close(ready[0]);
    Runner::Supervisor supervisor({});
    // The call returns in both processes: without a value in the child, and in the parent with a
    // status once the child has ended.
    std::optional<int> const status = supervisor.watch();
    if (!status) {
      // The child: waits for the status signal passed on by its parent.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGUSR1);
      // Blocked before the byte is written, so a signal that arrives before sigtimedwait stays
      // pending instead of being lost.
      sigprocmask(SIG_BLOCK, &set, nullptr);
      if (write(ready[1], "x", 1) != 1) _exit(30);
      // The limit turns a signal that never comes into code 31 instead of a hang.
      timespec const limit{10, 0};
      if (sigtimedwait(&set, nullptr, &limit) != SIGUSR1) _exit(31);
      supervisor.endReached();
      _exit(0);
    }
    // A failure code of the child, 30 or 31, goes on to the test unchanged; the reaped pid is
    // checked only after a clean end.
    if (*status != 0) _exit(*status);
    _exit(Runner::signalsPassedTo() == 0 ? 0 : 40);
  }
  // With this copy of the writing end closed, the read below ends with 0 bytes if the watcher and
  // its child both die early, rather than blocking.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // Sent to the watcher alone, so the child can see it only if the watcher passes it on.
  kill(watcher, SIGUSR1);
  int const end = endOf(watcher);
  EXPECT_NE(end, 31) << "the signal was not passed on";
  EXPECT_NE(end, 40) << "the parent still passes signals on to its reaped child's pid";
  // Catches the remaining ends, such as 30 for a failed write or 100 and more for a watcher killed
  // by a signal.
  EXPECT_EQ(end, 0);
}

}  // namespace
