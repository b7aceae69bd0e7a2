#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/config/SerdesReactor.h"
#include "driver/family/FamilyFixture8600.h"

namespace {

using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TestSupport::ScopedTraceLevels;
using TolvaneAgent::SwitchDriver;

constexpr U8 kSlotPort = 2;
constexpr U32 kSlotBit = 1u << kSlotPort;
constexpr U32 kNtMode8600 = 0x40000;  // NT mode bit of the upstream-port register

// This supervisor on port 0 of the upstream bridge, the peer (NT) on port 8, one slot on
// port 2. The driver is parked in reset with its requests bound; tests move it to running
// by hand, without the clock tick, so that only the bridge handling acts.
struct BridgeReactorTest : ::testing::Test {
  BridgeReactorTest()
      : h([] {
          auto m = ModelBuilder("sw")
                       .upstreamBridge("up", {{0, 4}, {8, 4}})
                       .upstreamPortOwner("upDevice", {{0, 1}, {8, 2}})
                       .bridge("slot", {{kSlotPort, 4}})
                       .build();
          m.config->inResetIs(true);
          return m;
        }()) {}
  void SetUp() override {
    h.start();
    h.env.fastForwardBy(1.0);
  }
  void run() {
    h.driver->stateIs(SwitchDriver::running);
    h.driver->clock()->disarm();
  }
  SwitchDriver::ZelBridgeConfig& slotReactor() { return *h.driver->bridgeConfig("slot"); }
  Zel::Ptr<Hardware::PcieSwitch::BridgeConfig> slot() { return h.model.bridge("slot"); }
  Zel::Ptr<Hardware::PcieSwitch::BridgeStatus> slotStatus() { return h.model.bridgeStatus("slot"); }
  bool slotLinkEnabled() const { return h.chip->portEnabled(kSlotPort); }

  Harness8600 h;
};

TEST_F(BridgeReactorTest, ResetHoldsThePortForFourSecondsFromTheLastRequest) {
  run();
  testing::internal::CaptureStdout();
  slot()->resetBridgeIs(1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "received notification to reset slot\n");
  EXPECT_EQ(h.driver->disableMask(), kSlotBit);
  EXPECT_FALSE(slotLinkEnabled());
  EXPECT_TRUE(slotReactor().resettingBridge());

  h.env.fastForwardBy(2.0);
  slot()->resetBridgeIs(2);  // re-arms the hold
  h.env.fastForwardBy(3.9);
  EXPECT_FALSE(slotLinkEnabled());
  EXPECT_EQ(slotStatus()->resetBridge(), 0u);
  h.env.fastForwardBy(0.2);
  EXPECT_TRUE(slotLinkEnabled());
  EXPECT_EQ(h.driver->disableMask(), 0u);
  EXPECT_FALSE(slotReactor().resettingBridge());
  EXPECT_EQ(slotStatus()->resetBridge(), 2u);  // one acknowledgement, the latest counter
}

TEST_F(BridgeReactorTest, ResetOfAPortDisabledByRequestLeavesItDisabled) {
  run();
  slot()->disableDownstreamPortIs(true);
  EXPECT_TRUE(slotStatus()->disableDownstreamPort());
  EXPECT_FALSE(slotLinkEnabled());
  slot()->resetBridgeIs(1);
  h.env.fastForwardBy(4.1);
  EXPECT_EQ(slotStatus()->resetBridge(), 1u);
  EXPECT_EQ(h.driver->disableMask(), kSlotBit);
  EXPECT_FALSE(slotLinkEnabled());
  // Withdrawing the disable during a later hold leaves the port to its hold, which ends
  // at its time.
  slot()->resetBridgeIs(2);
  slot()->disableDownstreamPortIs(false);
  EXPECT_FALSE(slotStatus()->disableDownstreamPort());
  EXPECT_FALSE(slotLinkEnabled());
  EXPECT_EQ(h.driver->disableMask(), kSlotBit);
  h.env.fastForwardBy(4.1);
  EXPECT_EQ(slotStatus()->resetBridge(), 2u);
  EXPECT_EQ(h.driver->disableMask(), 0u);
  EXPECT_TRUE(slotLinkEnabled());
}

// A bridge that leaves the configuration while disabled on request or during a reset hold
// takes its port out of the disable mask: a bridge configured later on that port is not
// held down with no request behind it.
TEST_F(BridgeReactorTest, BridgeLeavingTakesItsPortOutOfTheDisableMask) {
  for (bool const duringReset : {false, true}) {
    SCOPED_TRACE(duringReset ? "reset hold" : "disabled on request");
    run();
    testing::internal::CaptureStdout();
    if (duringReset) {
      slot()->resetBridgeIs(slot()->resetBridge() + 1);
    } else {
      slot()->disableDownstreamPortIs(true);
    }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(h.driver->disableMask(), kSlotBit);
    auto const gone = slot();
    h.model.config->bridgeDel("slot");
    EXPECT_EQ(h.driver->disableMask(), 0u);
    EXPECT_EQ(h.driver->bridgeConfig("slot"), nullptr);
    auto fresh = Zel::makePtr<Hardware::PcieSwitch::BridgeConfig>("slot");
    fresh->upstreamPortIs(Zel::makePtr<Hardware::PcieSwitch::BridgePort>("slot.p", kSlotPort));
    h.model.config->bridgeIs(fresh);
    EXPECT_EQ(h.driver->disableMask(), 0u);
  }
}

TEST_F(BridgeReactorTest, DisableBeforeRunningIsRecordedThenReplayed) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  testing::internal::CaptureStdout();
  slot()->disableDownstreamPortIs(true);
  EXPECT_EQ(h.driver->disableMask(), kSlotBit);  // honoured by the in-reset port enabling
  EXPECT_FALSE(slotStatus()->disableDownstreamPort());
  bool traced = false;
  for (auto const& r : capture.records()) {
    traced |=
        r.level == 6 &&
        r.text == "handleDisableDownstreamPort slot received request before state is running.";
  }
  EXPECT_TRUE(traced);
  run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "received notification to disable upstream port slot\n"
            "received notification to disable upstream port slot\n"
            "disabling bridge slot\n");
  EXPECT_TRUE(slotStatus()->disableDownstreamPort());
  EXPECT_FALSE(slotLinkEnabled());
}

TEST_F(BridgeReactorTest, WithdrawnDisableIsAcknowledgedOnEnteringRunning) {
  slotStatus()->disableDownstreamPortIs(true);  // from an earlier acknowledgement
  slot()->disableDownstreamPortIs(true);
  slot()->disableDownstreamPortIs(false);
  EXPECT_EQ(h.driver->disableMask(), 0u);
  run();
  EXPECT_FALSE(slotStatus()->disableDownstreamPort());
  EXPECT_TRUE(slotLinkEnabled());
}

TEST_F(BridgeReactorTest, ResetBeforeRunningIsReplayedAfterAnyPendingDisable) {
  testing::internal::CaptureStdout();
  slot()->resetBridgeIs(1);
  EXPECT_EQ(h.driver->disableMask(), 0u);  // only announced
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "received notification to reset slot\n");

  slot()->disableDownstreamPortIs(true);
  run();  // the disable goes first; the reset waits
  EXPECT_FALSE(slotReactor().resettingBridge());
  EXPECT_EQ(slotStatus()->resetBridge(), 0u);

  h.driver->stateIs(SwitchDriver::inReset);
  testing::internal::CaptureStdout();
  run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "received notification to reset slot\nresetting bridge slot\n");
  EXPECT_TRUE(slotReactor().resettingBridge());
  h.env.fastForwardBy(4.1);
  EXPECT_EQ(slotStatus()->resetBridge(), 1u);
}

TEST_F(BridgeReactorTest, LeavingRunningDuringAHoldRestartsTheResetLater) {
  run();
  slot()->resetBridgeIs(1);
  h.driver->stateIs(SwitchDriver::inReset);
  h.env.fastForwardBy(4.1);  // the hold ends outside running: nothing changes
  EXPECT_EQ(h.driver->disableMask(), kSlotBit);
  EXPECT_TRUE(slotReactor().resettingBridge());
  EXPECT_EQ(slotStatus()->resetBridge(), 0u);
  run();
  h.env.fastForwardBy(4.1);
  EXPECT_EQ(slotStatus()->resetBridge(), 1u);
  EXPECT_EQ(h.driver->disableMask(), 0u);
}

TEST_F(BridgeReactorTest, EnablingTheUpstreamBridgeKeepsTheNtPortDownUntilItsDeviceShowsUp) {
  h.driver->upstreamPortRegIs(kNtMode8600);
  h.chip->regIs(0x1dc, 0x301c0000 | (8u << 24));  // the chip's NT side, NT port 8
  run();
  auto const up = h.model.bridge("up");
  auto const upStatus = h.model.bridgeStatus("up");
  for (bool const disabledAtInit : {false, true}) {
    SCOPED_TRACE(disabledAtInit);
    upStatus->disabledAtInitIs(disabledAtInit);
    up->enabledIs(false);
    EXPECT_FALSE(h.chip->portEnabled(8));
    EXPECT_FALSE(h.chip->linkUp(0));  // the host is cut off: its device goes away
    h.env.runUntilIdle();
    EXPECT_FALSE(h.ham->hardwarePresent());
    up->enabledIs(true);
    h.env.fastForwardBy(0.05);  // over SMBus, before the upstream link has trained
    EXPECT_FALSE(h.ham->hardwarePresent());
    EXPECT_EQ(h.chip->portEnabled(8), !disabledAtInit);
    // The device reports itself: the NT set-up that was skipped is finished.
    h.env.fastForwardBy(0.2);
    EXPECT_TRUE(h.ham->hardwarePresent());
    EXPECT_TRUE(h.chip->portEnabled(8));
    EXPECT_FALSE(upStatus->disabledAtInit());
  }
}

TEST_F(BridgeReactorTest, UpstreamDeviceAppearingContinuesOnlyTheNtLinkStep) {
  for (auto const step :
       {SwitchDriver::waitForLinkUp, SwitchDriver::setNtMode, SwitchDriver::setupNtLinkBar2}) {
    SCOPED_TRACE(static_cast<int>(step));
    h.driver->stateIs(SwitchDriver::inReset);
    h.driver->inResetStateIs(step);
    h.ham->hardwarePresentIs(false);
    h.ham->hardwarePresentIs(true);
    // The NT link set-up (NT mode off here) moves the driver to running.
    EXPECT_EQ(h.driver->state() == SwitchDriver::running, step == SwitchDriver::setupNtLinkBar2);
  }
}

TEST_F(BridgeReactorTest, SetsUpItsPciDeviceToSurviveRemoval) {
  EXPECT_FALSE(h.ham->terminateOnHardwareRemoval());
}

TEST_F(BridgeReactorTest, RetargetedWhileRunningCarriesOutTheNewEntrysRequests) {
  run();
  auto const replacement = Zel::makePtr<Hardware::PcieSwitch::BridgeConfig>("slot");
  replacement->upstreamPortIs(Zel::makePtr<Hardware::PcieSwitch::BridgePort>("slot.2", kSlotPort));
  replacement->disableDownstreamPortIs(true);
  auto* reactor = &slotReactor();
  h.model.config->bridgeIs(replacement);
  EXPECT_EQ(&slotReactor(), reactor);
  EXPECT_TRUE(reactor->resettingBridge());  // re-targeting runs the reset handler too
  EXPECT_TRUE(slotStatus()->disableDownstreamPort());
  EXPECT_NE(reactor->bridgePortConfig(kSlotPort), nullptr);
}

TEST_F(BridgeReactorTest, NullBridgeIsRefusedWithTheFrameworksText) {
  try {
    h.driver->bridgeConfigIs(nullptr);
    FAIL() << "no exception";
  } catch (Zel::RangeException const& e) {
    EXPECT_STREQ(e.what(),
                 "null _bridgeConfig parameter to mutator for "
                 "TolvaneAgent::SwitchDriver::bridgeConfig not allowed\"");
  }
}

// Without a status entry, or with no port, requests are traced and skipped; a bridge
// removed during its hold is never called back.
TEST_F(BridgeReactorTest, MissingPiecesAreSkipped) {
  run();
  h.model.status->bridgeDel("slot");
  slot()->disableDownstreamPortIs(true);
  slot()->resetBridgeIs(1);
  h.env.fastForwardBy(4.1);
  h.driver->stateIs(SwitchDriver::inReset);
  run();  // the replay skips the bridge

  auto const empty = Zel::makePtr<Hardware::PcieSwitch::BridgeConfig>("empty");
  h.model.config->bridgeIs(empty);
  empty->resetBridgeIs(1);
  empty->disableDownstreamPortIs(true);
  EXPECT_FALSE(h.driver->bridgeConfig("empty")->resettingBridge());

  slot()->resetBridgeIs(2);
  h.model.config->bridgeDel("slot");
  h.env.fastForwardBy(4.1);
  EXPECT_EQ(h.driver->bridgeConfig("slot"), nullptr);
}

// The disable mask holds exactly the first ports of the bridges held disabled or in a
// reset hold, whatever their ports do; a running switch gets the change at once.
struct PortChange {
  char const* name;
  bool reset;  // a reset hold, else a disable request
  std::vector<U8> add, remove;
  U32 maskAfterChange;
  U32 maskAfterHold;  // 4.1 s later
};

class BridgeMaskFollowsPorts : public BridgeReactorTest,
                               public ::testing::WithParamInterface<PortChange> {};

TEST_P(BridgeMaskFollowsPorts, TheBitMovesWithTheBridgesPort) {
  PortChange const& c = GetParam();
  run();
  testing::internal::CaptureStdout();
  if (c.reset) {
    slot()->resetBridgeIs(1);
  } else {
    slot()->disableDownstreamPortIs(true);
  }
  ASSERT_EQ(h.driver->disableMask(), kSlotBit);
  for (U8 p : c.add) {
    slot()->upstreamPortIs(Zel::makePtr<Hardware::PcieSwitch::BridgePort>(
        Zel::format("slot.%u", unsigned{p}).str(), p));
  }
  for (U8 p : c.remove) slot()->upstreamPortDel(p);
  EXPECT_EQ(h.driver->disableMask(), c.maskAfterChange);
  for (U8 p : {U8{1}, U8{3}}) {
    if (slot()->upstreamPort(p)) {
      EXPECT_EQ(h.chip->portEnabled(p), (c.maskAfterChange & (1u << p)) == 0) << unsigned{p};
    }
  }
  h.env.fastForwardBy(4.1);
  EXPECT_EQ(h.driver->disableMask(), c.maskAfterHold);
  // A bridge configured later on the old port is not held down.
  auto other = Zel::makePtr<Hardware::PcieSwitch::BridgeConfig>("other");
  other->upstreamPortIs(Zel::makePtr<Hardware::PcieSwitch::BridgePort>("other.2", kSlotPort));
  if (!slot()->upstreamPort(kSlotPort)) {
    h.model.config->bridgeIs(other);
    EXPECT_EQ(h.driver->disableMask() & kSlotBit, 0u);
    EXPECT_TRUE(h.chip->portEnabled(kSlotPort));
  }
  testing::internal::GetCapturedStdout();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeMaskFollowsPorts,
    ::testing::Values(PortChange{"DisabledPortLeaves", false, {3}, {2}, 1u << 3, 1u << 3},
                      PortChange{"LowerPortJoinsADisabledBridge", false, {1}, {}, 1u << 1, 1u << 1},
                      PortChange{"PortRemovedDuringAHold", true, {3}, {2}, 1u << 3, 0},
                      PortChange{"LastPortRemovedDuringAHold", true, {}, {2}, 0, 0}),
    [](auto const& info) { return std::string(info.param.name); });

// A new driver of the switch (an agent restart, a rebuilt driver) starts with the holds
// its configuration asks for: no port-enable write of its first pass enables a held port,
// whether the pass rewrites the hot-plug bits or not.
TEST(BridgeHoldAcrossDrivers, ANewDriverKeepsAnOperatorsHold) {
  for (bool const hotplugWrite : {false, true}) {
    SCOPED_TRACE(hotplugWrite ? "hot-plug bits rewritten" : "nothing to rewrite");
    auto m = ModelBuilder("sw")
                 .upstreamBridge("up", {{0, 4}, {8, 4}})
                 .upstreamPortOwner("upDevice", {{0, 1}, {8, 2}})
                 .bridge("slot", {{kSlotPort, 4}})
                 .build();
    m.bridge("slot")->hotplugCapableIs(hotplugWrite);
    // Held and acknowledged by the switch's previous driver.
    m.bridge("slot")->disableDownstreamPortIs(true);
    m.bridgeStatus("slot")->disableDownstreamPortIs(true);
    Harness8600 h(m);
    U32 const off = h.chip->portEnableRegOf(kSlotPort);
    h.chip->write(off, h.chip->reg(off) | h.chip->portEnableBitOf(kSlotPort));
    testing::internal::CaptureStdout();
    auto& d = h.start();
    EXPECT_EQ(d.disableMask(), kSlotBit);
    bool everEnabled = false;
    double const limit = h.env.now() + 60;
    while (d.state() != SwitchDriver::running && h.env.now() < limit) {
      if (!h.env.advanceToNextExpiry()) break;
      everEnabled |= h.chip->portEnabled(kSlotPort);
    }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(d.state(), SwitchDriver::running);
    EXPECT_FALSE(everEnabled);
    EXPECT_FALSE(h.chip->portEnabled(kSlotPort));
    EXPECT_TRUE(h.model.bridgeStatus("slot")->disableDownstreamPort());
  }
}

// With no upstream port known a disable or reset request writes nothing: it is not
// acknowledged, and the first tick that knows the port writes it and acknowledges it.
TEST_F(BridgeReactorTest, ARequestThatCouldNotBeWrittenIsNotAcknowledgedUntilItIs) {
  for (bool const reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "disable");
    run();
    auto const upStatus = h.model.bridgeStatus("up");
    auto const owner = upStatus->upstreamPortOwner();
    upStatus->upstreamPortOwnerIs(nullptr);
    ASSERT_EQ(h.driver->upstreamPortNum(), TolvaneAgent::noPort);
    testing::internal::CaptureStdout();
    if (reset) {
      slot()->resetBridgeIs(slot()->resetBridge() + 1);
    } else {
      slot()->disableDownstreamPortIs(true);
    }
    testing::internal::GetCapturedStdout();
    h.env.fastForwardBy(5);
    EXPECT_TRUE(slotLinkEnabled());
    EXPECT_FALSE(slotStatus()->disableDownstreamPort());
    EXPECT_EQ(slotStatus()->resetBridge() != slot()->resetBridge(), reset);
    h.driver->handleClockTimeout();  // still not known: still waiting
    EXPECT_TRUE(slotLinkEnabled());

    upStatus->upstreamPortOwnerIs(owner);
    h.driver->handleClockTimeout();
    EXPECT_FALSE(slotLinkEnabled());
    h.driver->clock()->disarm();
    if (reset) {
      EXPECT_TRUE(slotReactor().resettingBridge());
      h.env.fastForwardBy(4.1);
      EXPECT_EQ(slotStatus()->resetBridge(), slot()->resetBridge());
      EXPECT_TRUE(slotLinkEnabled());
    } else {
      EXPECT_TRUE(slotStatus()->disableDownstreamPort());
      slot()->disableDownstreamPortIs(false);
      EXPECT_TRUE(slotLinkEnabled());
    }
  }
}

}  // namespace
