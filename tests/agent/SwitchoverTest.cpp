#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "agent/Switchover.h"

namespace {

using TolvaneAgent::gotSigBusAtSwitchover;
using TolvaneAgent::switchover_sigbus_handler;
using TolvaneAgent::switchoverJmpBuf;
using TolvaneAgent::switchoverJmpBufArmed;

void installHandler() { TolvaneAgent::sigbusHandlerIs(switchover_sigbus_handler); }

// The flag is never cleared, so each bus error runs in a child of its own.
TEST(SwitchoverSigbus, ArmedStepResumesWithOneAndSigbusDeliverableAgain) {
  EXPECT_EXIT(
      {
        installHandler();
        volatile int jumps = 0;  // survives the long jump
        if (sigsetjmp(switchoverJmpBuf, 1) != 0) jumps = jumps + 1;
        if (jumps < 2) {
          switchoverJmpBufArmed = 1;
          // The second raise proves the saved mask was restored: SIGBUS is not blocked.
          std::raise(SIGBUS);
          _exit(1);
        }
        _exit(gotSigBusAtSwitchover == 1 && switchoverJmpBufArmed == 0 ? 5 : 2);
      },
      testing::ExitedWithCode(5),
      "^SIGBUS caught during switchover,                  likely due to hardware hot "
      "removal\\.\nSIGBUS caught during switchover,");
}

TEST(SwitchoverSigbus, WithoutArmedStepTakesTheFatalPath) {
  EXPECT_EXIT(
      {
        installHandler();
        switchoverJmpBufArmed = 0;
        std::raise(SIGBUS);
        _exit(1);
      },
      testing::ExitedWithCode(0),
      "^SIGBUS likely due to hardware hot removal\\.\nAgent restarting\\.\nStack trace");
}

TEST(SwitchoverSigbus, FlagStartsClear) { EXPECT_EQ(gotSigBusAtSwitchover, 0); }

TEST(SwitchoverWait, SeamIsGivenTheFiftyMillisecondsItReplaces) {
  std::vector<std::chrono::microseconds> lengths;
  TolvaneAgent::switchoverWaitIs([&lengths](std::chrono::microseconds l) { lengths.push_back(l); });
  TolvaneAgent::switchoverWait();
  TolvaneAgent::switchoverWait();
  EXPECT_EQ(lengths, (std::vector<std::chrono::microseconds>(2, std::chrono::milliseconds(50))));
  // Restored: the real wait runs (the one real sleep a test may take) and the test's seam
  // is not called again.
  TolvaneAgent::switchoverWaitIs({});
  TolvaneAgent::switchoverWait();
  EXPECT_EQ(lengths.size(), 2u);
}

struct sigaction currentSigbus() {
  struct sigaction now {};
  sigaction(SIGBUS, nullptr, &now);
  return now;
}

void otherHandler(int) {}

// The flags that would change how the handler runs or what it blocks.
constexpr int handlerFlags = SA_NODEFER | SA_RESETHAND | SA_ONSTACK | SA_SIGINFO | SA_RESTART;

// The switchover's handler holds for the scope, with no flags and an empty mask, and the
// action it replaced is back on every way out, an exception included.
TEST(SwitchoverSigbus, HandlerScopePutsTheKeptActionBack) {
  TolvaneAgent::sigbusHandlerIs(otherHandler);
  struct sigaction const before = currentSigbus();
  EXPECT_EQ(before.sa_handler, &otherHandler);
  EXPECT_EQ(before.sa_flags & handlerFlags, 0);
  try {
    TolvaneAgent::SwitchoverSigbusHandler const scope;
    struct sigaction const during = currentSigbus();
    EXPECT_EQ(during.sa_handler, &switchover_sigbus_handler);
    EXPECT_EQ(during.sa_flags & handlerFlags, 0);
    sigset_t empty;
    sigemptyset(&empty);
    for (int s = 1; s < NSIG; ++s) {
      EXPECT_EQ(sigismember(&during.sa_mask, s), sigismember(&empty, s)) << s;
    }
    throw std::runtime_error("step failed");
  } catch (std::runtime_error const&) {
  }
  EXPECT_EQ(currentSigbus().sa_handler, &otherHandler);
  TolvaneAgent::sigbusHandlerIs(SIG_DFL);
}

}  // namespace
