/*
 * Checks how a driver follows its configuration. RecordingDriver overrides the add and remove
 * calls for pins, non-transparent devices and bridges, notes each call and passes it on to the
 * base, so tests can compare the call order and still see the resulting reactors. The fixture
 * makes the driver without starting it and drops the calls noted until then. Tests that look at
 * the reset sequence call start() first, since a flag change before that leaves the state unknown.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/supervision/BridgeReactor.h"
#include "support/DriverHarness.h"
#include "support/TestSwitchDriver.h"
#include "support/TraceHelpers.h"

namespace {

using TestSupport::DriverHarness;
using TestSupport::ModelBuilder;
using TestSupport::TestSwitchDriver;
using TolvaneAgent::SwitchDriver;

// Records the mirror's calls into the driver.
class RecordingDriver : public TestSwitchDriver {
 public:
  using TestSwitchDriver::TestSwitchDriver;
  std::vector<std::string> calls;
  // With a capture: how many restarts of the sequence it held at each mutator call.
  Zel::TraceCapture const* capture = nullptr;
  std::vector<std::size_t> restartsAtCall;
  // Counts only lines equal to the full function signature, so a trace that merely contains the
  // name adds nothing.
  static std::size_t restarts(Zel::TraceCapture const& c) {
    auto const lines = TestSupport::tracesOf(c, "handleInReset");
    return static_cast<std::size_t>(
        std::count(lines.begin(), lines.end(), "void TolvaneAgent::SwitchDriver::handleInReset()"));
  }
  void record(std::string call) {
    calls.push_back(std::move(call));
    // The overrides call record() before the base, so this is the count before the driver acts on
    // the call.
    if (capture) restartsAtCall.push_back(restarts(*capture));
  }
  void pinConfigIs(Zel::Ptr<PinConfig const> const& p) override {
    record("pinConfigIs " + p->name().string());
    TestSwitchDriver::pinConfigIs(p);
  }
  Zel::Ptr<PinConfig const> pinConfigDel(Hardware::Gpio::PinId id) override {
    record("pinConfigDel " + std::to_string(id));
    return TestSwitchDriver::pinConfigDel(id);
  }
  void ntdIs(Zel::Ptr<NonTransparentDevice const> const& n) override {
    record("ntdIs " + n->name().string());
    TestSwitchDriver::ntdIs(n);
  }
  Zel::Ptr<NonTransparentDevice const> ntdDel(Zel::Name n) override {
    record("ntdDel " + n.string());
    return TestSwitchDriver::ntdDel(n);
  }
  void bridgeConfigIs(Zel::Ptr<BridgeConfig const> const& b) override {
    record("bridgeConfigIs " + b->name().string());
    TestSwitchDriver::bridgeConfigIs(b);
  }
  Zel::Ptr<BridgeConfig const> bridgeConfigDel(Zel::Name n) override {
    record("bridgeConfigDel " + n.string());
    return TestSwitchDriver::bridgeConfigDel(n);
  }
};

using Calls = std::vector<std::string>;

struct ConfigMirrorTest : ::testing::Test {
  DriverHarness<RecordingDriver> h{ModelBuilder("sw")
                                       .upstreamBridge("br0", {{0}})
                                       .bridge("br1", {{1}})
                                       .pin(3, Hardware::Gpio::PinConfig::input)
                                       .ntDevice("a")
                                       .ntDevice("b")
                                       .build()};
  // Initialised from h and therefore declared after it.
  RecordingDriver& d = h.make();
  void SetUp() override { d.calls.clear(); }
};

TEST_F(ConfigMirrorTest, MemberAddedAndRemoved) {
  auto pin = Zel::makePtr<Hardware::Gpio::PinConfig>("pin9", 9);
  h.model.config->pinIs(pin);
  EXPECT_EQ(d.calls, Calls{"pinConfigIs pin9"});
  EXPECT_NE(d.pinConfig(9), nullptr);
  // Pins are keyed by id, whereas devices and bridges are keyed by name.
  h.model.config->pinDel(9);
  EXPECT_EQ(d.calls, (Calls{"pinConfigIs pin9", "pinConfigDel 9"}));
  EXPECT_EQ(d.pinConfig(9), nullptr);
}

TEST_F(ConfigMirrorTest, ReplacedMemberIsReboundNotDeleted) {
  auto* reactor = d.bridgeConfig("br1");
  auto replacement = Zel::makePtr<Hardware::PcieSwitch::BridgeConfig>("br1");
  h.model.config->bridgeIs(replacement);
  EXPECT_EQ(d.calls, Calls{"bridgeConfigIs br1"});
  // The replacement has the same name and so the same key: the existing reactor is kept and
  // pointed at the new object.
  EXPECT_EQ(d.bridgeConfig("br1"), reactor);
  EXPECT_EQ(reactor->watched(), replacement);
}

TEST_F(ConfigMirrorTest, WholeCollectionAddsFirstThenRemoves) {
  auto config = h.model.config;
  // The configuration loses "b" and gains "c" without per-member notifications.
  config->nonTransparentDeviceDel("b");
  config->nonTransparentDeviceIs(Zel::makePtr<Hardware::PcieSwitch::NonTransparentDevice>("c"));
  d.calls.clear();
  d.ntdIs(config->nonTransparentDevice("a"));  // noise the resync must not mind
  d.calls.clear();
  // Announces each present member again, changed or not. No ntdDel follows, because no reactor
  // lacks a member at this point; the next test covers that case.
  config->nonTransparentDeviceNotifyAll();
  EXPECT_EQ(d.calls, (Calls{"ntdIs a", "ntdIs c"}));  // "b" already went
  d.calls.clear();
  config->nonTransparentDeviceNotifyAll();  // twice in a row changes nothing more
  EXPECT_EQ(d.calls, (Calls{"ntdIs a", "ntdIs c"}));
  EXPECT_EQ(d.ntd("b"), nullptr);
  EXPECT_NE(d.ntd("c"), nullptr);
}

TEST_F(ConfigMirrorTest, RemovePassDropsReactorsWhoseKeysLeft) {
  // A reactor for a device the configuration never had.
  auto stray = Zel::makePtr<Hardware::PcieSwitch::NonTransparentDevice>("z");
  // Put into the driver directly, past the configuration, so the resync finds a reactor whose key
  // has no member and drops it after the adds.
  d.ntdIs(stray);
  d.calls.clear();
  h.model.config->nonTransparentDeviceNotifyAll();
  EXPECT_EQ(d.calls, (Calls{"ntdIs a", "ntdIs b", "ntdDel z"}));
}

TEST_F(ConfigMirrorTest, MovingToAnotherConfigurationAppliesFlagsThenMirrors) {
  d.switchConfigCopyIs(h.model.config);  // already watched: nothing
  EXPECT_TRUE(d.calls.empty());
  auto other = ModelBuilder("sw2")
                   .upstreamBridge("up", {{0}})
                   .pin(5, Hardware::Gpio::PinConfig::input)
                   .build();
  h.start();
  // Moves the sequence past readUpstreamPort; otherwise finding it there after the rebind would
  // not prove a restart.
  h.env.fastForwardBy(0.5);
  ASSERT_NE(d.inResetState(), SwitchDriver::readUpstreamPort);
  d.calls.clear();
  d.switchConfigCopyIs(other.config);
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);  // the sequence restarted
  // Pins come first, then devices, then bridges, with additions before removals inside each group.
  // The new configuration has no devices, so "a" and "b" are removed with nothing added.
  EXPECT_EQ(d.calls, (Calls{"pinConfigIs pin5", "pinConfigDel 3", "ntdDel a", "ntdDel b",
                            "bridgeConfigIs up", "bridgeConfigDel br0", "bridgeConfigDel br1"}));
}

// The rebind runs handleInReset and then handleDiagsMode (which restarts again), both
// before any reactor changes.
TEST_F(ConfigMirrorTest, RebindAppliesBothFlagHandlersBeforeTheReactorsChange) {
  auto other = ModelBuilder("sw2").upstreamBridge("up", {{0}}).build();
  h.start();
  TestSupport::ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  d.capture = &capture;
  d.calls.clear();
  d.switchConfigCopyIs(other.config);
  // The capture is a local that is destroyed before the driver, so the pointer must not stay set.
  d.capture = nullptr;
  // Without any calls the next comparison would match two empty vectors and prove nothing.
  ASSERT_FALSE(d.calls.empty());
  EXPECT_EQ(d.restartsAtCall, std::vector<std::size_t>(d.calls.size(), 2u));
  EXPECT_EQ(RecordingDriver::restarts(capture), 2u);
}

TEST_F(ConfigMirrorTest, FlagChangesReachTheStateMachineOnlyOnceStarted) {
  h.model.config->diagsModeIs(true);
  EXPECT_EQ(d.state(), SwitchDriver::unknown);
  h.model.config->diagsModeIs(false);
  h.start();
  h.model.config->inResetIs(true);
  EXPECT_EQ(d.inResetState(), SwitchDriver::initFromReset);
  h.model.config->cardNameIs("other");  // reaches no driver code
  h.model.config->configReadyIs(true);
  EXPECT_EQ(d.inResetState(), SwitchDriver::initFromReset);
  // Flags do not travel through the recorded add and remove calls.
  EXPECT_TRUE(d.calls.empty());
}

TEST_F(ConfigMirrorTest, RetiredMirrorIgnoresEverything) {
  h.start();
  auto const watched = d.switchConfigCopyDel();
  EXPECT_EQ(watched, h.model.config);
  EXPECT_EQ(d.switchConfigCopy(), nullptr);
  h.model.config->inResetIs(true);
  h.model.config->pinDel(3);
  // Still where start() left it; with the mirror attached, inReset would have moved it to
  // initFromReset, as in the test above.
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
  EXPECT_TRUE(d.calls.empty());
}

}  // namespace
