#include <gtest/gtest.h>

#include "agent/Switchover.h"

namespace {

using TolvaneAgent::gotSigBusAtSwitchover;
using TolvaneAgent::switchover_sigbus_handler;
using TolvaneAgent::switchoverJmpBuf;
using TolvaneAgent::switchoverJmpBufArmed;

void installHandler() {
  struct sigaction sa {};
  sa.sa_handler = switchover_sigbus_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, nullptr);
}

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

TEST(SwitchoverWait, SeamReplacesTheSleepAndEmptyRestoresIt) {
  int calls = 0;
  TolvaneAgent::switchoverWaitIs([&calls] { ++calls; });
  TolvaneAgent::switchoverWait();
  TolvaneAgent::switchoverWait();
  EXPECT_EQ(calls, 2);
  TolvaneAgent::switchoverWaitIs({});
  EXPECT_EQ(calls, 2);
}

}  // namespace
