#include "runner/Supervisor.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <nlohmann/json.hpp>

#include "platform/zel/Activity.h"
#include "platform/zel/Types.h"
#include "runner/Signals.h"
#include "sim/HostTree.h"

namespace Runner {

std::string RunEnd::cause() const {
  if (signal != 0) {
    return Zel::format("the process was killed by signal %d (%s)", signal, strsignal(signal));
  }
  if (!agentStop.empty()) return agentStop;
  if (busError) {
    return Zel::format(
        "a bus error, after which the fatal bus-error handler ended the process with status %d",
        exitStatus);
  }
  return Zel::format("the process exited with status %d before the end of the run", exitStatus);
}

std::string expectationCountLine(std::string const& source, ExpectationCount const& count) {
  return Zel::format("tolvane-run: %s: %zu expectation%s, %zu checked, %zu met", source.c_str(),
                     count.total, count.total == 1 ? "" : "s", count.checked, count.met)
      .str();
}

namespace {

// The process ended before its end with the status the scenario expects.
bool expected(RunEnd const& end, EndPolicy const& policy) {
  return !end.reachedEnd && end.signal == 0 && policy.expectedStatus &&
         *policy.expectedStatus == end.exitStatus;
}

// An early end that --check or the expectations count as unmet. An agent that stopped
// itself left the run to judge its expectations itself.
bool countsUnmet(RunEnd const& end, EndPolicy const& policy) {
  if (end.signal != 0) return policy.expectations || policy.check;
  if (end.reachedEnd) return policy.check && !policy.expectations;
  return !(expected(end, policy) && end.unmet.empty()) && (policy.expectations || policy.check);
}

}  // namespace

int exitStatusOf(RunEnd const& end, EndPolicy const& policy) {
  if (!end.early()) return end.exitStatus;
  if (countsUnmet(end, policy)) return policy.expectations ? exitUnmet : exitNotRunning;
  if (expected(end, policy)) return 0;
  return end.signal != 0 ? exitFailure : end.exitStatus;
}

std::string endLineOf(RunEnd const& end, EndPolicy const& policy) {
  if (!end.early()) return {};
  std::string line =
      Zel::format("tolvane-run: the run ended early at %.6f s: ", end.time) + end.cause();
  if (expected(end, policy)) {
    line += ", as the scenario expects";
  } else if (countsUnmet(end, policy)) {
    line += "; unmet";
  }
  for (std::string const& u : end.unmet) line += "\n" + u;
  return line;
}

// Shared between the parent and the child; the child writes, the parent reads once the
// child is gone.
struct Supervisor::Page {
  // Room for the unmet lines; the pages are only touched as they fill.
  static constexpr std::size_t unmetCapacity = std::size_t{4} << 20;
  double time = 0;
  bool reachedEnd = false;
  bool agentStopped = false;
  bool busError = false;
  char agentStop[160] = {};
  // The run's temporary host root, removed by the parent when the run could not.
  char hostRoot[4096] = {};
  // The unmet lines found so far, one a line, and how many did not fit.
  std::size_t unmetSize = 0;
  std::size_t unmetCut = 0;
  // Behind the page: one flag per expectation (checked), then the unmet lines.
  // Behind the page: per expectation whether it was checked, then whether it was met,
  // then the unmet lines.
  bool* checked() { return reinterpret_cast<bool*>(this + 1); }
  bool* met(std::size_t expectations) { return checked() + expectations; }
  char* unmet(std::size_t expectations) { return reinterpret_cast<char*>(met(expectations) + expectations); }
};

namespace {

// The child the parent passes signals on to; 0 once it is reaped, so that a signal then
// reaches no other process that got its pid.
std::atomic<pid_t> watchedChild{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler reads it");
// In the child: where a bus error is noted, and the handler it then goes to.
bool* busErrorNote = nullptr;
struct sigaction busErrorNext {};

extern "C" void noteBusError(int signal, siginfo_t* info, void* context) {
  if (busErrorNote) *busErrorNote = true;
  if (busErrorNext.sa_flags & SA_SIGINFO) {
    busErrorNext.sa_sigaction(signal, info, context);
  } else if (busErrorNext.sa_handler != SIG_IGN && busErrorNext.sa_handler != SIG_DFL) {
    busErrorNext.sa_handler(signal);
  } else {
    // Nothing of the agents' in place: the fault ends the process as it would have.
    ::signal(signal, SIG_DFL);
    raise(signal);
  }
}

extern "C" void passOn(int signal) {
  if (pid_t const child = watchedChild.load(); child > 0) kill(child, signal);
}

// The signals the parent passes on to the run.
sigset_t passedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : stopSignals) sigaddset(&set, s);
  sigaddset(&set, statusSignal);
  return set;
}

void passSignalsOn(pid_t child) {
  watchedChild.store(child);
  struct sigaction sa {};
  sa.sa_mask = passedSignals();
  sa.sa_handler = passOn;
  sa.sa_flags = SA_RESTART;
  for (int s : stopSignals) sigaction(s, &sa, nullptr);
  sigaction(statusSignal, &sa, nullptr);
}

// Waits for the child's end and reaps it, the signals passed on held meanwhile so that
// none is passed to its pid once reaped. False when it cannot be waited for (errno).
bool reap(pid_t child, int* ws) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  sigset_t const passed = passedSignals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &passed, &before);
  watchedChild.store(0);
  pid_t got;
  while ((got = waitpid(child, ws, 0)) < 0 && errno == EINTR) {
  }
  int const error = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return got == child;
}

}  // namespace

bool stillChildOf(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  return getppid() == parent;
}

pid_t signalsPassedTo() { return watchedChild.load(); }

Supervisor::Supervisor(EndPolicy policy)
    : policy_(policy),
      pageSize_(sizeof(Page) + 2 * policy_.expectationPrefixes.size() + Page::unmetCapacity) {
  void* const p =
      mmap(nullptr, pageSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) page_ = new (p) Page;
}

Supervisor::~Supervisor() {
  if (!page_) return;
  Zel::Activity::instance().timeMirrorIs(nullptr);
  munmap(page_, pageSize_);
}

std::optional<int> Supervisor::watch() {
  if (!page_) return std::nullopt;
  // Nothing buffered may be written twice.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The child's end is read from its wait status: a SIGCHLD ignored by whoever started
  // the runner would have the child reaped unseen.
  struct sigaction chld {};
  chld.sa_handler = SIG_DFL;
  sigemptyset(&chld.sa_mask);
  sigaction(SIGCHLD, &chld, nullptr);
  // The signals the parent passes on wait until it can pass them on: the parent notes
  // one that came before, and the child inherits the note.
  sigset_t const passed = passedSignals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &passed, &before);
  pid_t const parent = getpid();
  pid_t const child = fork();
  if (child < 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return std::nullopt;
  }
  if (child == 0) {
    // The run does not outlive its watcher.
    if (!stillChildOf(parent)) _exit(exitFailure);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    Zel::Activity::instance().timeMirrorIs(&page_->time);
    return std::nullopt;
  }
  passSignalsOn(child);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  int ws = 0;
  bool const reaped = reap(child, &ws);
  int const waitError = errno;
  std::string const removal = removeHostRoot();
  if (!reaped) {
    std::cerr << "tolvane-run: cannot wait for the run: " << std::strerror(waitError) << std::endl;
    if (!removal.empty()) std::cerr << "tolvane-run: " << removal << std::endl;
    return exitFailure;
  }
  RunEnd end;
  end.time = page_->time;
  end.reachedEnd = page_->reachedEnd;
  end.busError = page_->busError;
  if (WIFSIGNALED(ws)) {
    end.signal = WTERMSIG(ws);
  } else {
    end.exitStatus = WEXITSTATUS(ws);
  }
  if (page_->agentStopped) end.agentStop = page_->agentStop;
  // A run that got to its end reported its expectations itself.
  if (end.early() && !end.reachedEnd) {
    if (page_->unmetSize > 0) {
      std::string const text(page_->unmet(policy_.expectationPrefixes.size()), page_->unmetSize);
      for (std::size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        end.unmet.push_back(text.substr(at, nl - at));
      }
    }
    if (page_->unmetCut > 0) {
      end.unmet.push_back(Zel::format("tolvane-run: %zu more unmet lines are not shown (past %zu "
                                      "bytes)",
                                      page_->unmetCut, Page::unmetCapacity));
    }
    for (std::size_t i = 0; i < policy_.expectationPrefixes.size(); ++i) {
      if (policy_.expectationPrefixes[i].empty()) continue;
      if (page_->checked()[i]) continue;
      end.unmet.push_back(
          policy_.expectationPrefixes[i] +
          Zel::format(": unmet: not checked: the run ended early at %.6f s", end.time));
    }
    // Named as a run that got to its end names it.
    if (policy_.expectedStatus && !expected(end, policy_)) {
      int const want = *policy_.expectedStatus;
      Zel::String8 const was =
          end.signal != 0
              ? Zel::format("killed by signal %d, expected exit status %d", end.signal, want)
              : Zel::format("exit status %d, expected %d", end.exitStatus, want);
      end.unmet.push_back("tolvane-run: " + policy_.source + ": expect: unmet: " + was.str());
    }
  }
  std::string const line = endLineOf(end, policy_);
  if (!line.empty()) std::cerr << line << std::endl;
  if (policy_.json && end.early()) {
    nlohmann::ordered_json doc = {{"type", "earlyEnd"},
                                  {"time", end.time},
                                  {"cause", end.cause()},
                                  {"expected", expected(end, policy_)},
                                  {"unmet", end.unmet}};
    std::cout << doc.dump() << std::endl;
  }
  // The run that got to its end counted its expectations itself.
  if (!end.reachedEnd && policy_.expectations) {
    ExpectationCount count;
    count.total = policy_.expectationPrefixes.size();
    for (std::size_t i = 0; i < count.total; ++i) {
      if (policy_.expectationPrefixes[i].empty()) {
        // The exit status it names is what this end shows.
        ++count.checked;
        count.met += expected(end, policy_) ? 1 : 0;
      } else if (page_->checked()[i]) {
        ++count.checked;
        count.met += page_->met(count.total)[i] ? 1 : 0;
      }
    }
    if (policy_.json) {
      nlohmann::ordered_json const doc = {{"type", "expectations"},
                                          {"expectations", count.total},
                                          {"checked", count.checked},
                                          {"met", count.met}};
      std::cout << doc.dump() << std::endl;
    } else {
      std::cout << expectationCountLine(policy_.source, count) << std::endl;
    }
  }
  int status = exitStatusOf(end, policy_);
  if (!removal.empty()) {
    std::cerr << "tolvane-run: " << removal << std::endl;
    if (status == 0) status = exitFailure;
  }
  return status;
}

std::string Supervisor::removeHostRoot() {
  // A fatal exit or a crash runs no destructor: the host tree would stay behind.
  if (page_->hostRoot[0] == '\0') return "";
  return Sim::HostTree::removeTree(page_->hostRoot);
}

void Supervisor::busErrorWatchIs() {
  if (!page_) return;
  struct sigaction current {};
  sigaction(SIGBUS, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == noteBusError) return;
  busErrorNote = &page_->busError;
  busErrorNext = current;
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = noteBusError;
  sa.sa_flags = SA_SIGINFO | (current.sa_flags & SA_NODEFER);
  sigaction(SIGBUS, &sa, nullptr);
}

void Supervisor::hostRootIs(std::string const& root) {
  if (!page_) return;
  // A root that does not fit is not recorded: removing a cut path could hit another one.
  if (root.size() >= sizeof page_->hostRoot) return;
  std::memcpy(page_->hostRoot, root.c_str(), root.size() + 1);
}

void Supervisor::endReached() {
  if (page_) page_->reachedEnd = true;
}

void Supervisor::expectationChecked(std::size_t index, std::vector<std::string> const& unmet) {
  if (!page_) return;
  std::size_t const count = policy_.expectationPrefixes.size();
  if (index < count) {
    page_->checked()[index] = true;
    page_->met(count)[index] = unmet.empty();
  }
  char* const text = page_->unmet(count);
  for (std::string const& u : unmet) {
    std::size_t const room = Page::unmetCapacity - page_->unmetSize;
    if (page_->unmetCut > 0 || u.size() + 1 > room) {
      ++page_->unmetCut;
      continue;
    }
    std::memcpy(text + page_->unmetSize, u.data(), u.size());
    page_->unmetSize += u.size();
    text[page_->unmetSize++] = '\n';
  }
}

void Supervisor::agentStopped(std::string const& agent, int exitStatus) {
  if (!page_) return;
  page_->reachedEnd = true;
  page_->agentStopped = true;
  std::snprintf(page_->agentStop, sizeof page_->agentStop,
                "agent %s stopped itself with exit status %d", agent.c_str(), exitStatus);
}

}  // namespace Runner
