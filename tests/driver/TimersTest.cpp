#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "support/DriverHarness.h"
#include "support/ScopedEnv.h"
#include "support/TestSwitchDriver.h"

namespace {

using TestSupport::DriverHarness;
using TestSupport::ModelBuilder;
using TestSupport::TestSwitchDriver;
using TolvaneAgent::SwitchDriver;

TestSupport::SwitchModel ntSwitch() {
  return ModelBuilder("sw")
      .upstreamBridge("br0", {{0}, {8}})
      .upstreamPortOwner("up", {{0, 1}, {8, 2}})
      .bridge("br1", {{1}})
      .build();
}

// Runs the clock until the driver is in the given step, or fails.
void runToStep(DriverHarness<TestSwitchDriver>& h, SwitchDriver::InResetState s) {
  double const limit = h.env.now() + 120;
  while (h.driver->inResetState() != s) {
    ASSERT_LT(h.env.now(), limit) << "never reached " << stringValue(s);
    ASSERT_TRUE(h.env.advanceToNextExpiry());
  }
}

TEST(Timers, EnumerationDelayHoldsTheSequenceFiveSeconds) {
  DriverHarness<TestSwitchDriver> h(ntSwitch());
  auto& d = h.start();
  runToStep(h, SwitchDriver::applyingElectricalIdleErratum);
  // The erratum write takes five transactions; the wait starts when it completes.
  while (!d.enumerationDelay()->armed()) ASSERT_TRUE(h.env.advanceToNextExpiry());
  double const armedAt = h.env.now();
  h.env.fastForwardBy(4.999);
  EXPECT_EQ(d.inResetState(), SwitchDriver::applyingElectricalIdleErratum);
  h.env.fastForwardBy(0.002);
  EXPECT_EQ(d.inResetState(), SwitchDriver::readHotplugAndSpeed);
  EXPECT_FALSE(d.enumerationDelay()->armed());
  EXPECT_GT(h.env.now(), armedAt + 5.0);
}

TEST(Timers, DownstreamResetHoldsAndTheLinkStatusPace) {
  DriverHarness<TestSwitchDriver> h(ntSwitch());
  auto& d = h.make();
  h.model.bridge("br1")->hotplugCapableIs(true);  // the chip reads no hot-plug bits
  h.start();
  runToStep(h, SwitchDriver::enableDownstreamReset);
  while (!d.resetTimer()->armed()) ASSERT_TRUE(h.env.advanceToNextExpiry());
  EXPECT_NEAR(d.resetTimer()->timeMin() - h.env.now(), 0.1, 1e-9);
  EXPECT_EQ(d.downstreamResetReg() & 0x400000u, 0x400000u);
  h.env.fastForwardBy(0.1);
  EXPECT_EQ(d.inResetState(), SwitchDriver::disableDownstreamReset);
  EXPECT_EQ(d.downstreamResetReg() & 0x400000u, 0u);
  runToStep(h, SwitchDriver::waitForLinkUp);
  EXPECT_NEAR(d.clock()->timeMin() - h.env.now(), 0.5, 1e-9);
  runToStep(h, SwitchDriver::setupNtLinkBar2);
  EXPECT_NEAR(d.hamTimer()->timeMin() - h.env.now(), 8.0, 1e-9);
  h.env.fastForwardBy(7.9);
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
  h.env.fastForwardBy(0.2);
  EXPECT_EQ(d.state(), SwitchDriver::running);
}

TEST(Timers, SimulationHoldsTheDownstreamResetFiveSeconds) {
  TestSupport::ScopedEnv vmid("SIMULATION_VMID", "1");
  DriverHarness<TestSwitchDriver> h(ntSwitch());
  auto& d = h.make();
  h.model.bridge("br1")->hotplugCapableIs(true);  // the chip reads no hot-plug bits
  h.start();
  runToStep(h, SwitchDriver::enableDownstreamReset);
  while (!d.resetTimer()->armed()) ASSERT_TRUE(h.env.advanceToNextExpiry());
  EXPECT_NEAR(d.resetTimer()->timeMin() - h.env.now(), 5.0, 1e-9);
}

TEST(Timers, TickOutsideRunningDoesNotRearm) {
  DriverHarness<TestSwitchDriver> h(ntSwitch());
  auto& d = h.make();
  d.handleClockTimeout();  // unknown
  EXPECT_FALSE(d.clock()->armed());
  h.start();
  runToStep(h, SwitchDriver::readHotplugAndSpeed);
  U64 const reads = d.portLinkStatus()->runCount();
  d.handleClockTimeout();  // inReset: a link status read, no re-arm
  EXPECT_EQ(d.portLinkStatus()->runCount(), reads + 1);
  EXPECT_FALSE(d.clock()->armed());
}

// A restart or a park disarms the one-second clock: a stale tick would read the link status
// and move the parked or restarted sequence.
TEST(Timers, RestartAndParkLeaveNoTickArmed) {
  enum class How { restartWhileWaitingForTheLink, parkWhileWaitingForTheLink, parkWhileRunning };
  for (How const how : {How::restartWhileWaitingForTheLink, How::parkWhileWaitingForTheLink,
                        How::parkWhileRunning}) {
    SCOPED_TRACE(static_cast<int>(how));
    DriverHarness<TestSwitchDriver> h(ntSwitch());
    auto& d = h.start();
    if (how == How::parkWhileRunning) {
      ASSERT_TRUE(h.runUntilRunning());
    } else {
      runToStep(h, SwitchDriver::waitForLinkUp);
    }
    ASSERT_TRUE(d.clock()->armed());
    if (how == How::restartWhileWaitingForTheLink) {
      d.handleSmbusError();  // in reset: the sequence starts again
    } else {
      h.model.config->inResetIs(true);
    }
    EXPECT_FALSE(d.clock()->armed());
    U64 const reads = d.portLinkStatus()->runCount();
    h.env.fastForwardBy(0.6);
    EXPECT_EQ(d.portLinkStatus()->runCount(), reads);
    EXPECT_NE(d.inResetState(), SwitchDriver::setupNtLinkBar2);
  }
}

TEST(Timers, RunningTickReadsGpiosAndRearms) {
  DriverHarness<TestSwitchDriver> h(ntSwitch());
  auto& d = h.start();
  ASSERT_TRUE(h.runUntilRunning());
  EXPECT_NEAR(d.clock()->timeMin() - h.env.now(), 1.0, 1e-9);
  h.env.fastForwardBy(1.0);
  EXPECT_EQ(d.directGpioReads, 1);  // the upstream bridge is reachable directly
  EXPECT_NEAR(d.clock()->timeMin() - h.env.now(), 1.0, 1e-9);
  h.ham->hardwarePresentIs(false);
  U64 const runs = d.gpioInRequest()->runCount();
  h.env.fastForwardBy(1.0);
  EXPECT_EQ(d.directGpioReads, 1);
  EXPECT_EQ(d.gpioInRequest()->runCount(), runs + 1);
  EXPECT_TRUE(d.clock()->armed());
}

// The tick looks the upstream bridge up once per configuration change; a tick after any
// change of the bridges or of the upstream bridge's name works on the new configuration.
TEST(Timers, TheTickFollowsEveryChangeOfTheUpstreamBridge) {
  DriverHarness<TestSwitchDriver> h(ntSwitch());
  auto& d = h.start();
  ASSERT_TRUE(h.runUntilRunning());
  Hardware::PcieSwitch::PcieSwitchConfig& cfg = *h.model.config;
  auto const original = cfg.bridge("br0");
  auto const bare = Zel::makePtr<Hardware::PcieSwitch::BridgeConfig>("br0");  // no access object
  struct Step {
    char const* what;
    std::function<void()> change;
    bool direct;  // the GPIO inputs are read directly
    bool smbus;   // or over SMBus
  };
  std::vector<Step> const steps = {
      {"as configured", [] {}, true, false},
      {"replaced by one without direct access", [&] { cfg.bridgeIs(bare); }, false, true},
      {"the original back", [&] { cfg.bridgeIs(original); }, true, false},
      // With no upstream bridge the inputs are still read, over SMBus, which needs none.
      {"another name, not configured", [&] { cfg.upstreamBridgeIs("none"); }, false, true},
      {"its name again", [&] { cfg.upstreamBridgeIs("br0"); }, true, false},
      {"removed", [&] { cfg.bridgeDel("br0"); }, false, true},
      {"added again", [&] { cfg.bridgeIs(original); }, true, false},
      // Changes the mirror did not hear of, while the driver was silenced or retired.
      {"renamed while silenced",
       [&] {
         d.hasNotificationActiveIs(false);
         cfg.upstreamBridgeIs("none");
         d.hasNotificationActiveIs(true);
       },
       false, true},
      {"named again while retired",
       [&] {
         d.zelDoZombieReactors(true);
         cfg.upstreamBridgeIs("br0");
         d.zelDoZombieReactors(false);
       },
       true, false},
  };
  for (Step const& s : steps) {
    s.change();
    int const reads = d.directGpioReads;
    U64 const runs = d.gpioInRequest()->runCount();
    // Just past the next tick (an SMBus read re-arms the tick from its completion).
    h.env.fastForwardBy(d.clock()->timeMin() - h.env.now() + 0.01);
    ASSERT_EQ(d.state(), SwitchDriver::running) << s.what;
    EXPECT_EQ(d.directGpioReads - reads, s.direct ? 1 : 0) << s.what;
    EXPECT_EQ(d.gpioInRequest()->runCount() - runs, s.smbus ? 1u : 0u) << s.what;
  }
}

TEST(Timers, EgressCheckEveryTwelfthTick) {
  DriverHarness<TestSwitchDriver> h(ntSwitch());
  auto& d = h.start(/*egressCreditTimeoutRequired=*/true);
  ASSERT_TRUE(h.runUntilRunning());
  EXPECT_EQ(d.egressCreditTimeoutPortCounter(), 0u);
  h.env.fastForwardBy(11.0);
  EXPECT_EQ(d.egressCreditTimeoutPortCounter(), 11u);
  h.env.fastForwardBy(1.0);
  EXPECT_EQ(d.egressCreditTimeoutPortCounter(), 0u);

  DriverHarness<TestSwitchDriver> off(ntSwitch());
  auto& o = off.start(false);
  ASSERT_TRUE(off.runUntilRunning());
  off.env.fastForwardBy(5.0);
  EXPECT_EQ(o.egressCreditTimeoutPortCounter(), 0u);
}

TEST(Timers, StaleExpiriesDoNotMoveARestartedSequence) {
  DriverHarness<TestSwitchDriver> h(ntSwitch());
  auto& d = h.start();
  runToStep(h, SwitchDriver::applyingElectricalIdleErratum);
  while (!d.enumerationDelay()->armed()) ASSERT_TRUE(h.env.advanceToNextExpiry());
  // Restart the sequence and park it: the old wait must not resume anything.
  h.model.config->inResetIs(true);
  h.env.fastForwardBy(10);
  EXPECT_EQ(d.inResetState(), SwitchDriver::initFromReset);
  // Expiries in the wrong step only trace.
  d.handleResetTimer();
  d.handleHamTimer();
  d.handleEnumerationDelay();
  EXPECT_EQ(d.inResetState(), SwitchDriver::initFromReset);
}

// What a pass leaves running when the sequence restarts must not move the new pass even
// when it is back in the same step: the waits are disarmed and the signal detect write
// cancelled with the rest.
struct StaleCase {
  char const* name;
  SwitchDriver::InResetState step;
  bool (*pending)(SwitchDriver const&);  // the wait or write under way in that step
};

class StaleWork : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleWork, LeftFromAnEarlierPassMovesNothingInTheSameStep) {
  StaleCase const& c = GetParam();
  DriverHarness<TestSwitchDriver> h(ntSwitch());
  auto& d = h.make();
  h.model.bridge("br1")->hotplugCapableIs(true);  // the pass pulses the downstream reset
  h.start();
  runToStep(h, c.step);
  while (!c.pending(d)) ASSERT_TRUE(h.env.advanceToNextExpiry());
  h.model.config->inResetIs(true);  // restarts the sequence, parked
  d.inResetStateIs(c.step);         // as if the new pass were back there
  h.env.fastForwardBy(10);
  EXPECT_EQ(d.inResetState(), c.step);
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, StaleWork,
    ::testing::Values(StaleCase{"enumerationDelay", SwitchDriver::applyingElectricalIdleErratum,
                                [](SwitchDriver const& d) {
                                  return d.enumerationDelay()->armed();
                                }},
                      StaleCase{"resetTimer", SwitchDriver::enableDownstreamReset,
                                [](SwitchDriver const& d) { return d.resetTimer()->armed(); }},
                      StaleCase{"hamTimer", SwitchDriver::setupNtLinkBar2,
                                [](SwitchDriver const& d) { return d.hamTimer()->armed(); }},
                      StaleCase{"signalDetectLevel", SwitchDriver::setSignalDetectLevel,
                                [](SwitchDriver const& d) {
                                  return d.signalDetectLevel()->state() == Zel::Request::started;
                                }}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
