#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TolvaneAgent.h"
#include "agent/Agent.h"
#include "agent/SwitchHolder.h"
#include "agent/Switchover.h"
#include "platform/cell/Cell.h"
#include "platform/zel/MountFacility.h"
#include "platform/zel/NboAttrLog.h"
#include "platform/zel/Sleep.h"
#include "support/ForkedChild.h"
#include "support/ModelBuilder.h"
#include "support/ScopedEnv.h"
#include "support/StandbyRig.h"
#include "support/SwitchDirFixture.h"
#include "support/TaskEnvironment.h"
#include "support/TempHostRoot.h"

namespace {

using Hardware::PcieSwitch::plx8600;
using Hardware::PcieSwitch::plx8700;
using Redundancy::RedundancyMode;
using TestSupport::activeDriver;
using TestSupport::standbyDriver;
using TestSupport::SwitchModel;
using TestSupport::Traces;
using TolvaneAgent::gotSigBusAtSwitchover;
using TolvaneAgent::SwitchDirReactor;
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

TEST(SwitchoverWait, SleepsFiftyMillisecondsThroughThePlatformSleep) {
  std::vector<std::chrono::microseconds> lengths;
  Zel::sleepIs([&lengths](std::chrono::microseconds l) { lengths.push_back(l); });
  TolvaneAgent::switchoverWait();
  TolvaneAgent::switchoverWait();
  Zel::sleepIs({});
  EXPECT_EQ(lengths, (std::vector<std::chrono::microseconds>(2, std::chrono::milliseconds(50))));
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

// ---- The switch-directory reactor's redundancy mode and takeover -----------------------------

// A standby system agent with two ready switches and one that is not ready, the stage event,
// the fuses, and a recorder of the switchover wait.
class SwitchoverTest : public TestSupport::SwitchDirFixture {
 protected:
  void SetUp() override {
    uio = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, true);
    status->protocolIs(Redundancy::RedundancyProtocol::sso);
    status->modeIs(RedundancyMode::standby);
    r = build(TestSupport::configDirOf({a, b, notReady}), true);
    r->switchoverEventConfigIs(event);
    r->powerFuseAllIs(fuseAll);
    Zel::sleepIs([this](auto) {
      ++waits;
      // What holds while the switches settle: the takeover's handler, the takeover of
      // every switch done, no fast reset yet (the standby drivers are still held).
      struct sigaction now {};
      sigaction(SIGBUS, nullptr, &now);
      handlerDuringWait = now.sa_handler;
      takeoversBeforeWait = logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCHOVER);
      standbyDriversDuringWait = standbyCount();
    });
  }
  void TearDown() override {
    Zel::sleepIs({});
    Cell::cellIdIs(1);
  }

  int standbyCount() const {
    int n = 0;
    for (auto const& [name, h] : r->swConfigIter()) n += standbyDriver(h.ptr()) != nullptr;
    return n;
  }
  std::size_t takeovers() const {
    return logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCHOVER);
  }
  std::vector<Zel::String8> takeoverTexts() const {
    std::vector<Zel::String8> out;
    for (auto const& e : logs.entries()) {
      if (e.handle == &TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCHOVER) out.push_back(e.text);
    }
    return out;
  }

  SwitchModel a = sw("plxA", plx8600);
  SwitchModel b = sw("plxB", plx8700);
  SwitchModel notReady = sw("plxC", plx8600, false);
  Zel::Ptr<Stage::EventConfig> event =
      Zel::makePtr<Stage::EventConfig>("PCIEAcquired", "Tolvane-system");
  Zel::Ptr<Power::SoftwareFuse> fuseAll = Zel::makePtr<Power::SoftwareFuse>("all");
  Zel::LogCapture logs;
  Zel::Ptr<SwitchDirReactor> r;
  int waits = 0;
  void (*handlerDuringWait)(int) = nullptr;
  std::size_t takeoversBeforeWait = 0;
  int standbyDriversDuringWait = 0;
};

TEST_F(SwitchoverTest, StageReachedTakesOverOnceAndReportsTheStageEveryTime) {
  ASSERT_EQ(standbyCount(), 2);
  status->modeIs(RedundancyMode::switchover);
  status->switchoverStageIs("other", true);
  status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, false);
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(event->completeWrites(), 0u);
  EXPECT_EQ(standbyCount(), 2);
  EXPECT_FALSE(r->switchoverDone());

  void (*const before)(int) = std::signal(SIGBUS, SIG_DFL);
  status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(handlerDuringWait, &TolvaneAgent::switchover_sigbus_handler);
  EXPECT_EQ(takeoversBeforeWait, 2u);
  EXPECT_EQ(standbyDriversDuringWait, 2);
  struct sigaction after {};
  sigaction(SIGBUS, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);  // the handler in force before is back
  std::signal(SIGBUS, before);

  // Only the ready switches hold a standby driver.
  EXPECT_EQ(takeoverTexts(),
            (std::vector<Zel::String8>{"plxA is being switched over to the standby supervisor",
                                       "plxB is being switched over to the standby supervisor"}));
  EXPECT_EQ(standbyCount(), 0);
  EXPECT_EQ(r->swConfigSize(), 3u);  // the holders stay
  EXPECT_TRUE(event->complete("default"));
  EXPECT_EQ(event->completeWrites(), 1u);
  EXPECT_TRUE(r->switchoverDone());
  EXPECT_EQ(uio->peerStateConfig(), "Power on");
  EXPECT_EQ(uio->peerStateConfigWrites(), 1u);

  // Another stage changes: no second takeover, the stage is reported again.
  status->switchoverStageIs("later", true);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(takeovers(), 2u);
  EXPECT_EQ(event->completeWrites(), 2u);
  EXPECT_TRUE(r->switchoverDone());
}

TEST_F(SwitchoverTest, ChangeToActiveAfterTheTakeoverPowersThePeerAgainAndBuildsActiveDrivers) {
  status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);  // noted, not acted on
  EXPECT_EQ(waits, 0);
  status->modeIs(RedundancyMode::switchover);
  EXPECT_EQ(waits, 1);
  status->modeIs(RedundancyMode::active);
  EXPECT_EQ(uio->peerStateConfigWrites(), 2u);
  EXPECT_NE(r->swConfig("plxA")->switchDriver8600(), nullptr);
  EXPECT_NE(r->swConfig("plxB")->switchDriver8700(), nullptr);
  EXPECT_EQ(activeDriver(r->swConfig("plxC")), nullptr);
  EXPECT_EQ(standbyCount(), 0);

  // Back to standby after a switchover: the drivers go, no standby driver comes back.
  status->modeIs(RedundancyMode::standby);
  EXPECT_EQ(activeDriver(r->swConfig("plxA")), nullptr);
  EXPECT_EQ(standbyCount(), 0);
}

TEST_F(SwitchoverTest, UnexpectedModesArePrintedAndChangeNothing) {
  for (RedundancyMode const mode :
       {RedundancyMode::unknownMode, RedundancyMode::disabled, RedundancyMode::initializing}) {
    Traces traces({3});
    testing::internal::CaptureStdout();
    status->modeIs(mode);
    std::string const out = testing::internal::GetCapturedStdout();
    std::string const text = stringValue(mode);
    EXPECT_EQ(out, "Unexpected redundancy state change to " + text + "\n");
    EXPECT_EQ(traces.texts(), std::vector<std::string>{"handleRedundancyMode " + text});
    EXPECT_EQ(standbyCount(), 2);
  }
  EXPECT_EQ(uio->peerStateConfigWrites(), 0u);
}

TEST_F(SwitchoverTest, KernelEventReportingActiveTakesOverWithoutReportingTheStage) {
  uio->localRedundancyModeIs("standby");
  uio->kernelEventIs("switchover");
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(standbyCount(), 2);

  uio->localRedundancyModeIs("active");
  uio->kernelEventIs("switchover");
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(standbyCount(), 0);
  EXPECT_TRUE(r->switchoverDone());
  EXPECT_EQ(event->completeWrites(), 0u);
  EXPECT_EQ(uio->peerStateConfigWrites(), 1u);

  testing::internal::CaptureStdout();
  uio->kernelEventIs("switchover");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "handleKernelEvent already switched over, return\n");
  EXPECT_EQ(waits, 1);

  // The stage evaluation later only reports the stage.
  status->modeIs(RedundancyMode::switchover);
  status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(takeovers(), 2u);
  EXPECT_EQ(event->completeWrites(), 1u);
}

TEST_F(SwitchoverTest, RebindingToAnotherInfoEvaluatesItsReport) {
  auto other = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, true);
  other->localRedundancyModeIs("active");
  r->uioIs(other);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(other->peerStateConfigWrites(), 1u);
  EXPECT_EQ(uio->peerStateConfigWrites(), 0u);
}

TEST_F(SwitchoverTest, ManualModeActsWithoutReadingTheStatusOrSettingTheFlag) {
  r->redundancyMode(RedundancyMode::switchover);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(standbyCount(), 0);
  EXPECT_FALSE(r->switchoverDone());
  EXPECT_EQ(event->completeWrites(), 0u);
  // standby re-evaluates: the status still says standby, so the drivers come back.
  r->redundancyMode(RedundancyMode::standby);
  EXPECT_EQ(standbyCount(), 2);
  testing::internal::CaptureStdout();
  r->redundancyMode(RedundancyMode::disabled);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unexpected redundancy state change to disabled\n");
}

struct PowerOnCase {
  char const* label;
  U8 cell;
  char const* card;    // fuse entry's card, or null for none
  char const* reason;  // its reason
  bool poweredOn;
};

PowerOnCase const powerOnCases[] = {
    {"noEntry", 1, nullptr, "", true},
    {"emptyReason", 1, "Supervisor2", "", true},
    {"reasonForPeer", 1, "Supervisor2", "operator", false},
    {"reasonForOtherCard", 1, "Supervisor1", "operator", true},
    {"cell2ReasonForPeer", 2, "Supervisor1", "operator", false},
    {"cell2ReasonForSelf", 2, "Supervisor2", "operator", true},
};

class PowerOnPeer : public SwitchoverTest, public ::testing::WithParamInterface<PowerOnCase> {};

TEST_P(PowerOnPeer, UnlessThePeerIsHeldOff) {
  PowerOnCase const& c = GetParam();
  Cell::cellIdIs(c.cell);
  if (c.card) fuseAll->powerOffReasonIs(c.card, c.reason);
  testing::internal::CaptureStdout();
  Traces traces({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  r->doPowerOnPeer();
  EXPECT_EQ(uio->peerStateConfigWrites(), c.poweredOn ? 1u : 0u);
  EXPECT_EQ(uio->peerStateConfig(), c.poweredOn ? "Power on" : "");
  EXPECT_TRUE(traces.texts().empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

INSTANTIATE_TEST_SUITE_P(Fuses, PowerOnPeer, ::testing::ValuesIn(powerOnCases),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(SwitchoverTest, NoFuseMeansNoPowerOn) {
  r->powerFuseAllIs(nullptr);
  Traces traces({3});
  r->doPowerOnPeer();
  EXPECT_EQ(uio->peerStateConfigWrites(), 0u);
  EXPECT_TRUE(traces.has("doPowerOnPeer: no power fuse, Supervisor2 is not powered on"));
}

// ---- Exit after a bus error during switchover ----------------------------------------------

// The attribute log's output manager in the mount facility, with one socket output on a
// pipe and one plain output.
class AttributeLog {
 public:
  AttributeLog() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    auto w = Zel::makePtr<Zel::NboAttrLog::OutManagerSmWrapper>();
    socket_ = Zel::makePtr<Zel::NboAttrLog::SocketOutSm>("peer", fds_[1]);
    w->outManagerSm()->outSmIs(socket_);
    w->outManagerSm()->outSmIs(Zel::makePtr<Zel::NboAttrLog::OutSm>("plain"));
    Zel::MountFacility::dir()->entityIs(w);
  }
  ~AttributeLog() {
    Zel::MountFacility::dir()->entityDel("OutManagerSm");
    close(fds_[0]);
    close(fds_[1]);
  }
  Zel::Ptr<Zel::NboAttrLog::SocketOutSm> const& socket() const { return socket_; }
  // What reached the socket's far end so far.
  std::string received() {
    close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    return out;
  }

 private:
  int fds_[2];
  Zel::Ptr<Zel::NboAttrLog::SocketOutSm> socket_;
};

// Writes each completion of the stage to the attribute log, as the database would.
class StageToLog : public Stage::EventConfig::NotifieeConst {
 public:
  StageToLog(Zel::Ptr<Stage::EventConfig const> const& e, Zel::NboAttrLog::SocketOutSm* out)
      : NotifieeConst(e), out_(out) {}
  void onComplete(Zel::String8 key) override { out_->doWrite("complete " + key + "\n"); }

 private:
  Zel::NboAttrLog::SocketOutSm* out_;
};

TEST_F(SwitchoverTest, WithoutABusErrorTheExitCheckReturnsQuietly) {
  ASSERT_EQ(TolvaneAgent::gotSigBusAtSwitchover, 0);
  AttributeLog log;
  log.socket()->doWrite("held\n");
  testing::internal::CaptureStdout();
  r->maybeExitAfterSwitchover();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log.socket()->flushes(), 0u);
  EXPECT_EQ(log.socket()->pending(), "held\n");
}

TEST_F(SwitchoverTest, BusErrorEndsTheProcessAfterTheStageReportLeft) {
  AttributeLog log;
  auto const [code, out] = TestSupport::inChild([&] {
    auto watcher = Zel::makePtr<StageToLog>(event, log.socket().ptr());
    watcher->hasNotificationActiveIs(true);
    TolvaneAgent::gotSigBusAtSwitchover = 1;  // as the takeover's handler leaves it
    status->modeIs(RedundancyMode::switchover);
    status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);
  });
  EXPECT_EQ(code, 3);
  EXPECT_NE(out.find("Possible hardware removal during switchover. Exiting\n"), std::string::npos)
      << out;
  EXPECT_EQ(log.received(), "complete default\n");
  EXPECT_EQ(TolvaneAgent::gotSigBusAtSwitchover, 0);  // the child's flag, not ours
}

TEST_F(SwitchoverTest, BusErrorWithoutAnAttributeLogStillExits) {
  auto const [code, out] = TestSupport::inChild([&] {
    TolvaneAgent::gotSigBusAtSwitchover = 1;
    r->maybeExitAfterSwitchover();
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(out, "Possible hardware removal during switchover. Exiting\n");
}

// ---- The switchover on standby chips, outside simulation ---------------------------------------

// Three shared switches of both families, still the peer's; the wait is recorded, not slept.
class SwitchoverOnChips : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = std::make_unique<TestSupport::StandbyRig>(
        hostRoot.root(), std::vector<TestSupport::StandbyRig::SwitchSpec>{
                             {"plxA", plx8600}, {"plxB", plx8700}, {"plxC", plx8600}});
    Zel::sleepIs([this](std::chrono::microseconds length) {
      waits.push_back(length);
      for (std::size_t i = 0; i < rig->switches.size(); ++i) {
        atWait.push_back(Zel::format("%s upstream port %u fast reset '%s'",
                                     rig->switches[i].chip->name().c_str(),
                                     unsigned(rig->upstreamPortOf(i)),
                                     rig->fastResetWritten(i).c_str())
                             .str());
      }
      for (auto const& s : atWait) std::printf("%s\n", s.c_str());
      std::fflush(stdout);
    });
  }
  void TearDown() override {
    Zel::sleepIs({});
    rig = nullptr;
  }
  void switchOver() {
    rig->status->modeIs(RedundancyMode::switchover);
    rig->status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);
  }
  std::size_t busErrors() const {
    return logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR);
  }
  static bool has(std::string const& text, std::string const& what) {
    return text.find(what) != std::string::npos;
  }

  Zel::TaskEnvironment env;
  TestSupport::TempHostRoot hostRoot;
  Zel::LogCapture logs;
  std::unique_ptr<TestSupport::StandbyRig> rig;
  std::vector<std::chrono::microseconds> waits;
  std::vector<std::string> atWait;
};

TEST_F(SwitchoverOnChips, FastResetsFollowTheFiftyMillisecondWait) {
  testing::internal::CaptureStdout();
  switchOver();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(waits, std::vector<std::chrono::microseconds>{std::chrono::milliseconds(50)});
  // Every switch is taken over before the wait, none is reset until it has passed.
  EXPECT_EQ(atWait, (std::vector<std::string>{"plxA upstream port 0 fast reset ''",
                                              "plxB upstream port 0 fast reset ''",
                                              "plxC upstream port 0 fast reset ''"}));
  for (std::size_t i = 0; i < rig->switches.size(); ++i) {
    EXPECT_EQ(rig->fastResetWritten(i), "1\n") << i;
  }
  EXPECT_EQ(busErrors(), 0u);
  EXPECT_TRUE(rig->event->complete("default"));
}

// The fast resets are made ready before the wait, so that after it only their writes are
// left: a file removed during the wait is still written, and what the readying found (a
// file that cannot be opened) is reported after the wait, where the fast reset stands.
TEST_F(SwitchoverOnChips, OnlyTheFastResetWritesAreLeftForAfterTheWait) {
  std::filesystem::remove(rig->fastResetFileOf(1));  // plxB's: no file to open
  Zel::sleepIs([this](std::chrono::microseconds) {
    std::filesystem::remove(rig->fastResetFileOf(0));  // plxA's goes away during the wait
    std::cerr << "the wait\n";
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  switchOver();
  std::string const err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  std::size_t const wait = err.find("the wait\n");
  std::size_t const failed =
      err.find("void TolvaneAgent::StandbySwitchDriver::doFastReset(): 0000:21:00.0: fd < 0\n");
  ASSERT_NE(wait, std::string::npos) << err;
  ASSERT_NE(failed, std::string::npos) << err;
  EXPECT_GT(failed, wait) << err;
  EXPECT_EQ(err.find("fd < 0"), err.rfind("fd < 0")) << err;  // plxA's was written
  EXPECT_EQ(rig->fastResetWritten(2), "1\n");
  EXPECT_EQ(busErrors(), 0u);
}

// Descriptors of this process open on a fast-reset file.
std::size_t openFastResetFiles() {
  std::size_t n = 0;
  for (auto const& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string const target = std::filesystem::read_symlink(fd.path(), ec).string();
    n += !ec && target.find("/fastreset") != std::string::npos;
  }
  return n;
}

// No fast-reset file stays open: a fast reset asked for on its own closes its file at once,
// and a switchover, which keeps each written file open until the last switch's is written,
// closes them all with the drivers before it ends.
TEST_F(SwitchoverOnChips, NoFastResetFileStaysOpen) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  rig->reactor->swConfig("plxB")->standbySwitchDriver8700()->doFastReset();
  std::size_t const afterOne = openFastResetFiles();
  std::string const once = rig->fastResetWritten(1);
  std::filesystem::resize_file(rig->fastResetFileOf(1), 0);
  switchOver();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(once, "1\n");
  EXPECT_EQ(afterOne, 0u);
  EXPECT_EQ(openFastResetFiles(), 0u);
  for (std::size_t i = 0; i < rig->switches.size(); ++i) {
    EXPECT_EQ(rig->fastResetWritten(i), "1\n") << i;
  }
}

// Each standby driver's state line tells how its takeover ended.
TEST_F(SwitchoverOnChips, TakeoverOutcomeIsTracedAsTheDriversState) {
  rig->dmaAbort = [](Zel::Name const& device) { return device != "plxB.dma"; };
  Traces traces({1});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  switchOver();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  std::vector<std::string> states;
  for (std::string const& t : traces.texts()) {
    if (t.rfind("Switch handle state: ", 0) == 0) states.push_back(t);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"Switch handle state: plxA takenOver",
                                              "Switch handle state: plxB takeoverFailed",
                                              "Switch handle state: plxC takenOver"}));
}

// A plug-in that throws ends only its switch's takeover; the handler in force before the
// switchover is back and disarmed, so a later bus error is fatal, not a jump.
TEST_F(SwitchoverOnChips, ExceptionFromTheDmaAbortPlugInSparesTheOthersAndRestoresTheHandler) {
  auto const [code, out] = TestSupport::inChild(
      [&] {
        TolvaneAgent::sigbusHandlerIs(TolvaneAgent::sigbus_handler);  // as the agent starts
        rig->dmaAbort = [](Zel::Name const& device) {
          if (device == "plxB.dma") throw std::runtime_error("plug-in broke");
          return true;
        };
        switchOver();
        struct sigaction now {};
        sigaction(SIGBUS, nullptr, &now);
        std::printf(
            "after: upstream ports %u %u %u, fatal handler %d, armed %d, done %d, "
            "bus errors %zu, fast resets '%s' '%s' '%s'\n",
            unsigned(rig->upstreamPortOf(0)), unsigned(rig->upstreamPortOf(1)),
            unsigned(rig->upstreamPortOf(2)), now.sa_handler == &TolvaneAgent::sigbus_handler,
            int(TolvaneAgent::switchoverJmpBufArmed), int(rig->reactor->switchoverDone()),
            busErrors(), rig->fastResetWritten(0).c_str(), rig->fastResetWritten(1).c_str(),
            rig->fastResetWritten(2).c_str());
        std::fflush(stdout);
        rig->switches[0].chip->hardwareRemovedIs(true);
        U32 v = 0;
        rig->switches[0].model.bridge("up")->ham()->hamImpl()->read32(0, &v);
      },
      TestSupport::ChildOutput::both);
  EXPECT_EQ(code, 0) << out;  // the fatal handler's exit
  EXPECT_TRUE(has(out, "doChangeUpstreamPort plxB takeover ended by an exception: plug-in broke\n"))
      << out;
  EXPECT_TRUE(has(out,
                  "after: upstream ports 0 8 0, fatal handler 1, armed 0, done 1, "
                  "bus errors 1, fast resets '1\n' '1\n' '1\n'\n"))
      << out;
  EXPECT_TRUE(has(out, "SIGBUS likely due to hardware hot removal.\nAgent restarting.\n")) << out;
  EXPECT_FALSE(has(out, "SIGBUS caught during switchover")) << out;
  EXPECT_FALSE(has(out, "Possible hardware removal")) << out;
}

// ---- A switchover entered again from inside a takeover ------------------------------------------

// Passes every message on to the sink it replaced and runs a hook on the first switchover
// message, as a log sink with a synchronous consumer would.
class LogHook {
 public:
  explicit LogHook(std::function<void(Zel::Name const&)> hook) : hook_(std::move(hook)) {
    previous_ = Zel::logSinkIs([this](Zel::LogHandle const& h, Zel::String8 const& text) {
      if (previous_) previous_(h, text);
      if (&h == &TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCHOVER && hook_) {
        auto const hook = std::exchange(hook_, nullptr);
        hook(Zel::Name(text.substr(0, text.find(' '))));
      }
    });
  }
  ~LogHook() { Zel::logSinkIs(previous_); }
  LogHook(LogHook const&) = delete;
  LogHook& operator=(LogHook const&) = delete;

 private:
  std::function<void(Zel::Name const&)> hook_;
  Zel::LogSink previous_;
};

struct ReentryCase {
  char const* label;
  bool fromLog;  // from the log sink at plxA's switchover message, else from plxA's plug-in
  std::function<void(TestSupport::StandbyRig&)> enter;
  char const* refusal;  // the trace of the refused or deferred request
};

ReentryCase const reentryCases[] = {
    {"doSwitchoverFromThePlugIn", false, [](auto& rig) { rig.reactor->doSwitchover(); },
     "doSwitchover: a switchover is in progress, refused"},
    {"stageChangeFromThePlugIn", false,
     [](auto& rig) { rig.status->switchoverStageIs("other", true); },
     "handleRedundancyMode: a switchover is in progress, deferred until it ends"},
    {"stageChangeFromTheLog", true, [](auto& rig) { rig.status->switchoverStageIs("other", true); },
     "handleRedundancyMode: a switchover is in progress, deferred until it ends"},
    {"manualModeFromTheLog", true,
     [](auto& rig) { rig.reactor->redundancyMode(RedundancyMode::switchover); },
     "redundancyMode: a switchover is in progress, refused"},
    {"kernelEventFromThePlugIn", false,
     [](auto& rig) {
       rig.uio->localRedundancyModeIs("active");
       rig.uio->kernelEventIs("switchover");
     },
     "handleKernelEvent: a switchover is in progress, refused"},
    {"sameDriversTakeoverFromThePlugIn", false,
     [](auto& rig) {
       rig.reactor->swConfig("plxA")->standbySwitchDriver8600()->doChangeUpstreamPort();
     },
     "doChangeUpstreamPort plxA: a takeover is in progress, refused"},
    {"otherDriversTakeoverFromThePlugIn", false,
     [](auto& rig) {
       rig.reactor->swConfig("plxB")->standbySwitchDriver8700()->doChangeUpstreamPort();
     },
     "doChangeUpstreamPort plxB: a takeover is in progress, refused"},
};

void PrintTo(ReentryCase const& c, std::ostream* os) { *os << c.label; }

class SwitchoverReentry : public SwitchoverOnChips,
                          public ::testing::WithParamInterface<ReentryCase> {};

// The request from inside is refused or deferred: one wait, each switch taken over once, and
// the stage reported only after the fast resets.
TEST_P(SwitchoverReentry, IsRefusedOrDeferredUntilTheSwitchoverEnds) {
  ReentryCase const& c = GetParam();
  int entered = 0;
  std::size_t waitsInside = 0, completesInside = 0;
  auto const enter = [&] {
    if (entered++) return;
    c.enter(*rig);
    waitsInside = waits.size();
    completesInside = rig->event->completeWrites();
  };
  rig->dmaAbort = [&](Zel::Name const& device) {
    if (!c.fromLog && device == "plxA.dma") enter();
    return true;
  };
  LogHook const hook([&](Zel::Name const& sw) {
    if (c.fromLog && sw == "plxA") enter();
  });
  Traces traces({0, 3});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  switchOver();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(entered, 1);
  EXPECT_TRUE(traces.has(c.refusal));
  EXPECT_EQ(waitsInside, 0u);
  EXPECT_EQ(completesInside, 0u);
  EXPECT_EQ(waits.size(), 1u);
  std::vector<std::string> steps;  // each switch's takeover step, as it starts
  for (std::string const& t : traces.texts()) {
    if (t == "doChangeUpstreamPort plxA" || t == "doChangeUpstreamPort plxB" ||
        t == "doChangeUpstreamPort plxC") {
      steps.push_back(t);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"doChangeUpstreamPort plxA",
                                             "doChangeUpstreamPort plxB",
                                             "doChangeUpstreamPort plxC"}));
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCHOVER), 3u);
  for (std::size_t i = 0; i < rig->switches.size(); ++i) {
    EXPECT_EQ(rig->upstreamPortOf(i), 0u) << i;
    EXPECT_EQ(rig->fastResetWritten(i), "1\n") << i;
  }
  EXPECT_EQ(busErrors(), 0u);
  EXPECT_TRUE(rig->event->complete("default"));
  EXPECT_TRUE(rig->reactor->switchoverDone());
  EXPECT_FALSE(TolvaneAgent::switchoverInProgress());
  EXPECT_EQ(TolvaneAgent::DefaultPluginLoader().context(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(FromInside, SwitchoverReentry, ::testing::ValuesIn(reentryCases),
                         [](auto const& info) { return std::string(info.param.label); });

// ---- An exception in one switch's share of the switchover ------------------------------------

// Throws from the trace sink at the first line with the given text (then passes lines on).
class ThrowingTrace {
 public:
  explicit ThrowingTrace(std::string text) : text_(std::move(text)) {
    previous_ = Zel::traceSinkIs([this](Zel::TraceRecord const& r) {
      if (previous_) previous_(r);
      if (!thrown_ && !text_.empty() && r.text == text_) {
        thrown_ = true;
        throw std::runtime_error("trace sink broke");
      }
    });
  }
  ~ThrowingTrace() { Zel::traceSinkIs(previous_); }
  ThrowingTrace(ThrowingTrace const&) = delete;
  ThrowingTrace& operator=(ThrowingTrace const&) = delete;

 private:
  std::string text_;
  bool thrown_ = false;
  Zel::TraceSink previous_;
};

struct ContainedCase {
  char const* label;
  bool fromLog;      // plxB's switchover message throws, else the trace line below
  char const* line;  // a trace line of plxB's share
  char const* step;  // the share the report names
  unsigned plxBPort;
};

ContainedCase const containedCases[] = {
    {"switchoverLog", true, "", "takeover", 8},
    {"readinessChecks", false, "doChangeUpstreamPort plxB", "takeover", 8},
    {"fastReset", false, "", "fast reset", 0},
};

void PrintTo(ContainedCase const& c, std::ostream* os) { *os << c.label; }

class SwitchoverContained : public SwitchoverOnChips,
                            public ::testing::WithParamInterface<ContainedCase> {};

// The other switches are taken over and reset, the wait and the stage report happen, and
// the handler in force before is back.
TEST_P(SwitchoverContained, ExceptionEndsOnlyThatSwitchsShare) {
  ContainedCase const& c = GetParam();
  std::string line = c.line;
  if (std::string(c.step) == "fast reset") {
    line = "doFastResetplxB fastreset " + hostRoot.root() +
           "/sys/bus/pci/devices/0000:21:00.0/0000:21:00.0:pcie24/fastreset";
  }
  Zel::LogSink const previous = Zel::logSinkIs(nullptr);
  Zel::logSinkIs([&](Zel::LogHandle const& h, Zel::String8 const& text) {
    if (previous) previous(h, text);
    if (c.fromLog && &h == &TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCHOVER &&
        text.find("plxB") == 0) {
      throw std::runtime_error("log sink broke");
    }
  });
  Traces traces({3});
  ThrowingTrace const thrower(line);
  TolvaneAgent::sigbusHandlerIs(otherHandler);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  switchOver();
  std::string const err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  Zel::logSinkIs(previous);

  std::string const what = c.fromLog ? "log sink broke" : "trace sink broke";
  EXPECT_TRUE(has(err, std::string("doSwitchover plxB ") + c.step +
                           " ended by an exception: " + what + "\n"))
      << err;
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(rig->upstreamPortOf(0), 0u);
  EXPECT_EQ(rig->upstreamPortOf(1), c.plxBPort);
  EXPECT_EQ(rig->upstreamPortOf(2), 0u);
  EXPECT_EQ(rig->fastResetWritten(0), "1\n");
  EXPECT_EQ(rig->fastResetWritten(1), c.plxBPort == 0 ? "" : "1\n");
  EXPECT_EQ(rig->fastResetWritten(2), "1\n");
  EXPECT_EQ(busErrors(), 1u);
  EXPECT_TRUE(rig->event->complete("default"));
  EXPECT_TRUE(rig->reactor->switchoverDone());
  EXPECT_EQ(rig->uio->peerStateConfig(), "Power on");
  for (auto const& [n, h] : rig->reactor->swConfigIter()) {
    EXPECT_EQ(standbyDriver(h.ptr()), nullptr) << n;
  }
  EXPECT_EQ(currentSigbus().sa_handler, &otherHandler);
  EXPECT_EQ(TolvaneAgent::switchoverJmpBufArmed, 0);
  TolvaneAgent::sigbusHandlerIs(SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(OneSwitch, SwitchoverContained, ::testing::ValuesIn(containedCases),
                         [](auto const& info) { return std::string(info.param.label); });

// The second bus error is delivered only if the first jump gave the step's signal mask
// back: a fault while SIGBUS is blocked kills the process instead.
TEST_F(SwitchoverOnChips, TwoRemovedChipsAreBothReportedAndTheProcessExitsThree) {
  auto const [code, out] = TestSupport::inChild([&] {
    rig->switches[0].chip->hardwareRemovedIs(true);
    rig->switches[2].chip->hardwareRemovedIs(true);
    switchOver();
  });
  EXPECT_EQ(code, 3) << out;
  EXPECT_TRUE(has(out, "plxA: got SIGBUS\n")) << out;
  EXPECT_TRUE(has(out, "plxC: got SIGBUS\n")) << out;
  EXPECT_TRUE(has(out, "plxB upstream port 0 fast reset ''\n")) << out;
  std::string const last = "Possible hardware removal during switchover. Exiting\n";
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

// The same chassis with SIMULATION_VMID set: no sysfs, no NT status reads, no plug-in.
class SimulatedSwitchoverOnChips : public SwitchoverOnChips {
 protected:
  void SetUp() override {
    SwitchoverOnChips::SetUp();
    vmid.emplace("SIMULATION_VMID", "1");  // the rig has just taken it away
  }
  void TearDown() override {
    vmid.reset();
    SwitchoverOnChips::TearDown();
  }
  std::optional<TestSupport::ScopedEnv> vmid;
};

TEST_F(SimulatedSwitchoverOnChips, EverySwitchMovesToThisSupervisor) {
  rig->dmaAbort = [](Zel::Name const&) -> bool { throw std::logic_error("no plug-in here"); };
  testing::internal::CaptureStdout();
  switchOver();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(atWait, (std::vector<std::string>{"plxA upstream port 0 fast reset ''",
                                              "plxB upstream port 0 fast reset ''",
                                              "plxC upstream port 0 fast reset ''"}));
  for (std::size_t i = 0; i < rig->switches.size(); ++i) {
    EXPECT_EQ(rig->fastResetWritten(i), "") << i;
  }
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCHOVER), 3u);
  EXPECT_EQ(busErrors(), 0u);
  EXPECT_TRUE(rig->event->complete("default"));
  EXPECT_TRUE(rig->reactor->switchoverDone());
}

TEST_F(SimulatedSwitchoverOnChips, BusErrorOnOneSwitchSparesTheOthersAndThenEndsTheProcess) {
  auto const [code, out] = TestSupport::inChild([&] {
    rig->switches[0].chip->hardwareRemovedIs(true);  // plxA goes away under the takeover
    switchOver();
  });
  EXPECT_EQ(code, 3) << out;
  EXPECT_TRUE(has(out, "plxA: got SIGBUS\n")) << out;
  EXPECT_TRUE(has(out, "plxB upstream port 0 fast reset ''\nplxC upstream port 0")) << out;
  std::string const last = "Possible hardware removal during switchover. Exiting\n";
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

}  // namespace
