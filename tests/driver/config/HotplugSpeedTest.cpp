#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TolvaneAgent.h"
#include "driver/family/FamilyFixture8600.h"
#include "driver/family/SwitchDriver8600.h"
#include "platform/zel/Log.h"
#include "platform/zel/Trace.h"
#include "support/DriverHarness.h"

namespace {

using TestSupport::stepsOf;

using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TestSupport::ScopedTraceLevels;
using TestSupport::StepRecorder;
using TestSupport::SwitchModel;
using TolvaneAgent::SwitchDriver;
using TolvaneAgent::SwitchDriver8600;

constexpr U32 kSlotCapability = 0x7c;
constexpr U32 kLinkControl2 = 0x98;
U32 slotCap(U32 port) { return port * 0x1000 + kSlotCapability; }
U32 linkCtl2(U32 port) { return port * 0x1000 + kLinkControl2; }

// Upstream bridge "up" (port 0, 2.5 GT/s wanted, hot-plug flag set but never applied),
// "slotA" (port 2, not hot-plug capable), "slotB" (ports 4 and 6, hot-plug capable, 5 GT/s
// wanted on port 4). No NT port: a required write goes straight to the write step.
SwitchModel threeBridges(bool supervisor) {
  SwitchModel m = ModelBuilder("sw")
                      .supervisorSwitch(supervisor)
                      .upstreamBridge("up", {{0, 4, 1}})
                      .bridge("slotA", {{2, 4}})
                      .bridge("slotB", {{4, 4, 2}, {6, 4}})
                      .build();
  m.bridge("up")->hotplugCapableIs(true);
  m.bridge("slotB")->hotplugCapableIs(true);
  return m;
}

// Runs the clock until the sequence has left the hot-plug and speed steps.
void runPastHotplugAndSpeed(Harness8600& h) {
  double const end = h.env.now() + 30;
  while (h.driver->inResetState() != SwitchDriver::setTxDeEmphaisis && h.env.now() < end) {
    if (!h.env.advanceToNextExpiry()) break;
  }
  ASSERT_EQ(h.driver->inResetState(), SwitchDriver::setTxDeEmphaisis);
}

std::vector<std::string> tracesWith(Zel::TraceCapture const& c, std::string const& part) {
  std::vector<std::string> out;
  for (auto const& r : c.records()) {
    if (r.level == 1 && r.text.find(part) != std::string::npos) out.push_back(r.text);
  }
  return out;
}

struct HotplugSpeedFixture : ::testing::Test {
  void start(bool supervisor) {
    h = std::make_unique<Harness8600>(threeBridges(supervisor));
    Sim::PlxChip& chip = *h->chip;
    chip.regIs(slotCap(0), 0x1234);  // upstream bridge: never compared or written
    chip.regIs(slotCap(2), 0x460);   // slotA wants 0, has 0x60
    chip.regIs(slotCap(4), 0x40);    // slotB wants 0x60, has 0x40
    chip.regIs(slotCap(6), 0x60);    // slotB, matches
    chip.regIs(linkCtl2(0), 0x2a3);  // wants 1, has 3
    chip.regIs(linkCtl2(4), 0x5);    // wants 2, has 5
    chip.regIs(linkCtl2(6), 0xabc);  // no speed wanted
    h->start();
  }
  ScopedTraceLevels levels;
  Zel::TraceCapture traces;
  Zel::LogCapture logs;
  std::unique_ptr<Harness8600> h;
};

TEST_F(HotplugSpeedFixture, SwitchRepairsHotplugAndUpstreamSpeed) {
  start(false);
  runPastHotplugAndSpeed(*h);
  SwitchDriver8600& d = *h->driver;
  EXPECT_TRUE(d.hotplugOrSpeedConfigRequired());

  EXPECT_EQ(tracesWith(traces, "hotplug needs configuration"),
            (std::vector<std::string>{
                "Init: sw slotA hotplug needs configuration, expected:0 actual:96",
                "Init: sw slotB hotplug needs configuration, expected:96 actual:64"}));
  // Only the upstream bridge's ports are programmed for speed on this switch.
  EXPECT_EQ(tracesWith(traces, "speed needs configuration"),
            std::vector<std::string>{"Init: sw up speed needs configuration, expected:1 actual:3"});
  EXPECT_EQ(tracesWith(traces, "configuring speed"),
            std::vector<std::string>{"Init: sw up/up.0, configuring speed to 1"});

  // Whole Slot Capabilities values on the downstream ports; the upstream one untouched.
  EXPECT_EQ(h->chip->reg(slotCap(0)), 0x1234u);
  EXPECT_EQ(h->chip->reg(slotCap(2)), 0u);
  EXPECT_EQ(h->chip->reg(slotCap(4)), 0x60u);
  EXPECT_EQ(h->chip->reg(slotCap(6)), 0x60u);
  EXPECT_EQ(h->chip->reg(linkCtl2(0)), 0x2a1u);
  EXPECT_EQ(h->chip->reg(linkCtl2(4)), 0x5u);  // no speed operation for a downstream port
  EXPECT_EQ(h->chip->reg(linkCtl2(6)), 0xabcu);
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR), 0u);

  // Without an NT port the link stays up: straight from the check to the write.
  auto const steps = stepsOf(traces);
  auto const at = std::find(steps.begin(), steps.end(), "readHotplugAndSpeed");
  ASSERT_NE(at, steps.end());
  EXPECT_EQ(std::vector<std::string>(at, steps.end()),
            (std::vector<std::string>{"readHotplugAndSpeed", "disableDownstreamReset",
                                      "setHotplugAndSpeed"}));
}

TEST_F(HotplugSpeedFixture, SupervisorSwitchReportsHotplugAndProgramsDownstreamSpeed) {
  start(true);
  runPastHotplugAndSpeed(*h);
  SwitchDriver8600& d = *h->driver;
  EXPECT_TRUE(d.hotplugOrSpeedConfigRequired());  // set by the speed of slotB's port 4

  std::vector<Zel::String8> reported;
  for (auto const& e : logs.entries()) {
    if (e.handle == &TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR) {
      reported.push_back(e.text);
    }
  }
  EXPECT_EQ(reported,
            (std::vector<Zel::String8>{
                "The Pcie switch sw port slotA is misconfigured, one or more cards will fail to "
                "operate",
                "The Pcie switch sw port slotB is misconfigured, one or more cards will fail to "
                "operate"}));
  EXPECT_EQ(
      tracesWith(traces, "speed needs configuration"),
      std::vector<std::string>{"Init: sw slotB speed needs configuration, expected:2 actual:5"});
  EXPECT_EQ(h->chip->reg(linkCtl2(0)), 0x2a3u);  // upstream port: no speed operation
  EXPECT_EQ(h->chip->reg(linkCtl2(4)), 0x2u);
  EXPECT_EQ(h->chip->reg(linkCtl2(6)), 0xabcu);  // linkSpeed 0: written back as read
  EXPECT_EQ(d.speedReg(2), 0xabcu);              // running index 2: slotB's port 6
  // The speed forces the write, and with it the Slot Capabilities values as configured.
  EXPECT_EQ(h->chip->reg(slotCap(2)), 0u);
  EXPECT_EQ(h->chip->reg(slotCap(4)), 0x60u);
  EXPECT_EQ(h->chip->reg(slotCap(6)), 0x60u);
  EXPECT_EQ(h->chip->reg(slotCap(0)), 0x1234u);  // the upstream port has none
}

TEST(HotplugSpeed, SupervisorSwitchWithOnlyAHotplugMismatchWritesNothing) {
  Harness8600 h(ModelBuilder("sw")
                    .supervisorSwitch()
                    .upstreamBridge("up", {{0, 4, 1}})
                    .bridge("slotA", {{2, 4}})
                    .build());
  h.chip->regIs(slotCap(2), 0x20);
  h.chip->regIs(linkCtl2(0), 0x3);  // not compared on a supervisor's switch
  Zel::LogCapture logs;
  h.start();
  runPastHotplugAndSpeed(h);
  EXPECT_FALSE(h.driver->hotplugOrSpeedConfigRequired());
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR), 1u);
  EXPECT_EQ(h.driver->hotplugAndSpeedOvik()->runCount(), 0u);
  EXPECT_EQ(h.chip->reg(slotCap(2)), 0x20u);
}

TEST(HotplugSpeed, EverythingMatchingSkipsTheWrite) {
  Harness8600 h(threeBridges(false));
  h.chip->regIs(slotCap(0), 0);  // never compared, whatever it holds
  h.chip->regIs(slotCap(4), 0x60);
  h.chip->regIs(slotCap(6), 0x60);
  h.chip->regIs(linkCtl2(0), 0x101);
  StepRecorder rec;
  h.start();
  runPastHotplugAndSpeed(h);
  EXPECT_FALSE(h.driver->hotplugOrSpeedConfigRequired());
  EXPECT_EQ(h.driver->hotplugAndSpeedOvik()->runCount(), 0u);
  EXPECT_EQ(h.driver->enablePort()->runCount(), 0u);
  EXPECT_EQ(h.driver->writeDownstreamReset()->runCount(), 0u);
  auto const steps = rec.steps();
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "setHotplugAndSpeed"), steps.end());
}

TEST(HotplugSpeed, CheckClearsTheFlagOfTheLastPass) {
  Harness8600 h(threeBridges(false));
  h.model.config->inResetIs(true);
  SwitchDriver8600& d = h.start();
  d.hotplugOrSpeedConfigRequiredIs(true);
  // Running index by bridge name order: slotA.2, slotB.4, slotB.6, up.0.
  d.hotplugReadRegIs(0, 0);
  d.hotplugReadRegIs(1, 0x60);
  d.hotplugReadRegIs(2, 0x60);
  d.speedReadRegIs(3, 0x1);
  d.doCheckHotplugAndSpeedConfigured();
  EXPECT_FALSE(d.hotplugOrSpeedConfigRequired());
  d.speedReadRegIs(3, 0x2);
  d.doCheckHotplugAndSpeedConfigured();
  EXPECT_TRUE(d.hotplugOrSpeedConfigRequired());
}

// A bridge added after the binding sorts first: the walks keep to the ports and indices
// the binding bound, and skip the new port with a trace, instead of shifting every port
// onto its neighbour's registers.
TEST(HotplugSpeed, WalksKeepToWhatTheBindingBound) {
  Harness8600 h(threeBridges(false));
  h.model.config->inResetIs(true);
  SwitchDriver8600& d = h.start();
  auto added = Zel::makePtr<Hardware::PcieSwitch::BridgeConfig>("aaa");
  added->upstreamPortIs(Zel::makePtr<Hardware::PcieSwitch::BridgePort>("aaa.10", 10));
  added->hotplugCapableIs(true);
  h.model.config->bridgeIs(added);

  // Bound: slotA.2, slotB.4, slotB.6, up.0, each as configured.
  d.hotplugReadRegIs(0, 0);
  d.hotplugReadRegIs(1, 0x60);
  d.hotplugReadRegIs(2, 0x60);
  d.speedReadRegIs(3, 0x1);
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  d.doCheckHotplugAndSpeedConfigured();
  EXPECT_FALSE(d.hotplugOrSpeedConfigRequired());
  EXPECT_TRUE(TestSupport::hasTrace(capture,
                                    "doCheckHotplugAndSpeedConfigured sw aaa port 10 is "
                                    "not bound until the driver restarts, skipped"));

  d.speedReadRegIs(3, 0x0);
  d.doSetHotplugAndSpeed();
  EXPECT_EQ(d.hotplugReg(0), 0u);         // slotA: not hot-plug capable
  EXPECT_EQ(d.hotplugReg(1), 0x60u);      // slotB.4
  EXPECT_EQ(d.hotplugReg(2), 0x60u);      // slotB.6
  EXPECT_EQ(d.speedReg(3) & 0xfu, 0x1u);  // the upstream port's target speed
  EXPECT_EQ(d.hotplugReg(4), 0u);         // nothing for the port bound nowhere

  // A bound port that left the configuration is skipped with a trace as well.
  h.model.config->bridgeDel("slotA");
  capture.clear();
  d.doCheckHotplugAndSpeedConfigured();
  EXPECT_TRUE(TestSupport::hasTrace(capture,
                                    "doCheckHotplugAndSpeedConfigured sw slotA port 2 "
                                    "left the configuration since the binding, skipped"));
}

TEST(HotplugSpeed, ReadFailureRestartsTheSequence) {
  Harness8600 h(threeBridges(false));
  h.make();
  h.segment->runFailureIs(h.requests.hotplugAndSpeedReadOvik, 1);
  ScopedTraceLevels levels;
  Zel::TraceCapture traces;
  SwitchDriver8600& d = h.start();
  runPastHotplugAndSpeed(h);
  EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 1u);
  EXPECT_EQ(d.upstreamPort()->runCount(), 2u);
  EXPECT_EQ(d.hotplugAndSpeedReadOvik()->runCount(), 2u);
  auto const& r = traces.records();
  EXPECT_TRUE(std::any_of(r.begin(), r.end(), [](auto const& t) {
    return t.level == 6 && t.text == "handleReadHotplugAndSpeed sw Failed";
  }));
}

}  // namespace
