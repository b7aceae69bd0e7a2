#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/family/FamilyFixture8600.h"
#include "platform/zel/Type.h"
#include "support/RangeError.h"

namespace {

using TestSupport::kIndexText;
using TestSupport::rangeErrorOf;

using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TestSupport::RecordingBackend;
using TestSupport::ScopedTraceLevels;
using TolvaneAgent::SwitchDriver;

// Upstream port 0 and three downstream slots, one port each.
TestSupport::SwitchModel threeSlots() {
  return ModelBuilder("sw")
      .upstreamBridge("up", {{0}})
      .bridge("slotA", {{2}})
      .bridge("slotB", {{3}})
      .bridge("slotC", {{5}})
      .build();
}

// A running 8600 driver on a simulated chip reached directly through the upstream bridge;
// tick k of the one-second clock comes k seconds after the driver entered running.
class StuckPort : public ::testing::Test {
 protected:
  void SetUp() override {
    h = std::make_unique<Harness8600>(threeSlots());
    h->start();
    ASSERT_TRUE(h->runUntilRunning());
    t0 = h->env.now();
    traces = std::make_unique<Zel::TraceCapture>();
  }
  void TearDown() override {
    traces.reset();
    h.reset();
  }

  SwitchDriver& d() { return *h->driver; }
  // Runs to half a second after tick k.
  void tickTo(int k) { h->env.fastForwardBy(t0 + k + 0.5 - h->env.now()); }
  // A card sits in the slot but the link is held down: presence without a data link.
  void stuckIs(U32 port, bool stuck) {
    U32 const off = h->chip->portEnableRegOf(port);
    U32 const bit = h->chip->portEnableBitOf(port);
    U32 const v = h->chip->reg(off);
    h->chip->write(off, stuck ? v | bit : v & ~bit);
  }
  int count(std::string const& prefix) const {
    int n = 0;
    for (auto const& r : traces->records()) n += r.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::vector<std::string> linesStartingWith(std::string const& prefix) const {
    std::vector<std::string> out;
    for (auto const& r : traces->records()) {
      if (r.text.rfind(prefix, 0) == 0) out.push_back(r.text);
    }
    return out;
  }

  ScopedTraceLevels levels;
  std::unique_ptr<Harness8600> h;
  double t0 = 0;
  std::unique_ptr<Zel::TraceCapture> traces;
};

TEST_F(StuckPort, HealthySwitchIsReadOnEverySeventhTick) {
  std::vector<int> readTicks;
  for (int k = 1; k <= 21; ++k) {
    int const before = count("doCheckPortStatusRegs sw");
    tickTo(k);
    if (count("doCheckPortStatusRegs sw") != before) readTicks.push_back(k);
  }
  EXPECT_EQ(readTicks, (std::vector<int>{7, 14, 21}));
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::polling);
  EXPECT_EQ(count("Stuck ports found"), 0);
  // The direct read fills the shadows of the downstream ports only.
  for (U32 p : {2u, 3u, 5u}) {
    U32 v = 0;
    h->chip->read(p * 0x1000 + 0x80, &v);
    EXPECT_EQ(d().portSlotStatusReg(p), v);
    h->chip->read(p * 0x1000 + 0x78, &v);
    EXPECT_EQ(d().portLinkStatusReg(p), v);
    EXPECT_EQ(d().portLinkCapabilityReg(p), h->chip->reg(p * 0x1000 + 0x74));
  }
  EXPECT_EQ(d().portSlotStatusReg(0), 0u);
}

TEST_F(StuckPort, TraceLinesOfOneTick) {
  h->chip->regIs(2 * 0x1000 + 0x74, 0x3f0481);
  tickTo(7);
  auto const tick = linesStartingWith("doStuckDownstreamPortDetection");
  ASSERT_FALSE(tick.empty());
  EXPECT_EQ(tick.back(), "doStuckDownstreamPortDetection sw polling");
  auto const port = linesStartingWith("void TolvaneAgent::SwitchDriver::doCheckPortStatusRegs()");
  ASSERT_EQ(port.size(), 3u);
  std::ostringstream expected;
  expected << "void TolvaneAgent::SwitchDriver::doCheckPortStatusRegs() port 2 link Cap 3f0481"
           << " link stat " << std::hex << d().portLinkStatusReg(2) << " slot stat "
           << d().portSlotStatusReg(2);
  EXPECT_EQ(port[0], expected.str());
  EXPECT_EQ(count("doCheckStuckDownstreamPort sw"), 1);
}

// One stuck port walks the whole recovery: marked at the polling read, confirmed twelve
// ticks later and link-disabled with the operator's disabled ports, enabled again four
// ticks later, after which its link trains and polling starts over.
TEST_F(StuckPort, StuckPortIsRecovered) {
  d().disableMaskIs(1u << 5);  // slotC is held down by an operator
  stuckIs(2, true);
  ASSERT_FALSE(h->chip->linkUp(2));

  tickTo(6);
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::polling);
  tickTo(7);
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::verifyingBadPort);
  EXPECT_EQ(d().stuckDownstreamPortMask(), 0x4u);
  EXPECT_EQ(linesStartingWith("Stuck ports found"),
            (std::vector<std::string>{"Stuck ports found, verifying: 0x4"}));

  tickTo(18);
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::verifyingBadPort);
  EXPECT_TRUE(h->chip->portEnabled(5));  // nothing written yet
  tickTo(19);
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::resettingBadPort);
  EXPECT_EQ(linesStartingWith("Stuck ports found").back(), "Stuck ports found, resetting: 0x4");
  EXPECT_FALSE(h->chip->portEnabled(2));
  EXPECT_FALSE(h->chip->portEnabled(5));
  EXPECT_TRUE(h->chip->portEnabled(3));

  tickTo(22);
  EXPECT_FALSE(h->chip->portEnabled(2));
  tickTo(23);
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::polling);
  EXPECT_EQ(d().stuckDownstreamPortMask(), 0u);
  EXPECT_EQ(linesStartingWith("Stuck ports found").back(), "Stuck ports found, clearing: 0x4");
  EXPECT_TRUE(h->chip->portEnabled(2));
  EXPECT_FALSE(h->chip->portEnabled(5));  // the recovery never enables a disabled port
  EXPECT_TRUE(h->chip->linkUp(2));

  // The next polling read finds port 2 healthy. The operator's port has a card and no
  // link either, so it is taken for stuck too; its recovery leaves it disabled.
  tickTo(30);
  EXPECT_EQ(count("doCheckPortStatusRegs sw"), 3);
  EXPECT_EQ(d().stuckDownstreamPortMask(), 1u << 5);
  EXPECT_EQ(linesStartingWith("Stuck ports found").back(), "Stuck ports found, verifying: 0x20");
  tickTo(46);
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::polling);
  EXPECT_EQ(linesStartingWith("Stuck ports found").back(), "Stuck ports found, clearing: 0x20");
  EXPECT_FALSE(h->chip->portEnabled(5));
  EXPECT_TRUE(h->chip->linkUp(2));
}

// What the confirming read does with the ports the polling read found.
struct VerifyCase {
  char const* name;
  std::set<U32> stuckAtPoll;
  std::set<U32> stuckAtConfirm;
  U32 resetMask;  // 0: no port is touched and polling resumes
};

class StuckPortVerify : public StuckPort, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(StuckPortVerify, ConfirmingReadKeepsOnlyPortsStillStuck) {
  VerifyCase const& c = GetParam();
  for (U32 p : c.stuckAtPoll) stuckIs(p, true);
  tickTo(7);
  ASSERT_EQ(d().stuckDownstreamPortState(), SwitchDriver::verifyingBadPort);
  for (U32 p : {2u, 3u, 5u}) stuckIs(p, c.stuckAtConfirm.count(p) != 0);
  int const linkEnables = count("doSetLinkEnable");
  tickTo(19);
  if (c.resetMask == 0) {
    EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::polling);
    EXPECT_EQ(count("doSetLinkEnable"), linkEnables);
    EXPECT_EQ(count("Stuck ports found, resetting"), 0);
  } else {
    EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::resettingBadPort);
    EXPECT_EQ(d().stuckDownstreamPortMask(), c.resetMask);
    std::ostringstream line;
    line << "Stuck ports found, resetting: 0x" << std::hex << c.resetMask;
    EXPECT_EQ(linesStartingWith("Stuck ports found").back(), line.str());
    EXPECT_EQ(count("doSetLinkEnable"), linkEnables + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StuckPortVerify,
                         ::testing::Values(VerifyCase{"stillStuck", {2}, {2}, 0x4},
                                           VerifyCase{"recovered", {2}, {}, 0},
                                           VerifyCase{"newcomerWaits", {2}, {2, 3}, 0x4},
                                           VerifyCase{"newcomerAlone", {2}, {3}, 0},
                                           VerifyCase{"oneOfTwoLeft", {2, 3}, {3}, 0x8}),
                         [](auto const& info) { return std::string(info.param.name); });

// With the upstream bridge off the PCI bus the reads go over SMBus and the check runs when
// the request completes; a failed read only counts an SMBus error.
TEST_F(StuckPort, SmbusPathWalksTheSameStates) {
  h->ham->hardwarePresentIs(false);
  stuckIs(2, true);
  U64 const runs = d().stuckDownstreamPortRequest()->runCount();
  tickTo(7);
  EXPECT_EQ(d().stuckDownstreamPortRequest()->runCount(), runs + 1);
  EXPECT_EQ(count("doCheckPortStatusRegs"), 0);
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::verifyingBadPort);
  EXPECT_EQ(d().stuckDownstreamPortMask(), 0x4u);

  // The confirming read fails: counted, nothing else changes.
  h->segment->runFailureIs(h->requests.stuckDownstreamPortRequest, runs + 2);
  U32 const errors = h->model.status->registerAccessErrorCounter();
  tickTo(19);
  EXPECT_EQ(d().stuckDownstreamPortRequest()->runCount(), runs + 2);
  EXPECT_EQ(h->model.status->registerAccessErrorCounter(), errors + 1);
  EXPECT_EQ(count("handleStuckDownstreamPortReqest sw Failed"), 1);
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::verifyingBadPort);
  EXPECT_EQ(d().state(), SwitchDriver::running);

  // The next one succeeds and the port is link-disabled over SMBus.
  tickTo(31);
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::resettingBadPort);
  h->env.fastForwardBy(0.2);  // the port enable write takes a few transactions
  EXPECT_FALSE(h->chip->portEnabled(2));
  EXPECT_EQ(d().consecutiveSmbusErrors(), 0u);
}

TEST(StuckPortOutsideRunning, CompletionIsIgnored) {
  ScopedTraceLevels levels;
  Harness8600 h(threeSlots());
  h.model.config->inResetIs(true);  // parked in inReset, every request cancelled
  auto& d = h.start();
  ASSERT_EQ(d.state(), SwitchDriver::inReset);
  Zel::TraceCapture traces;
  h.segment->runFailureIs(h.requests.stuckDownstreamPortRequest, 1);
  SwitchDriver::restart(d.stuckDownstreamPortRequest());
  h.env.fastForwardBy(1.0);
  ASSERT_EQ(d.stuckDownstreamPortRequest()->status(), Zel::Request::failure);
  EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 0u);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 0u);
  for (auto const& r : traces.records()) EXPECT_NE(r.function, "handleStuckDownstreamPortReqest");
  // Nor does a tick outside running do more than trace.
  d.stuckDownstreamPortCounterIs(100);
  d.doStuckDownstreamPortDetection();
  EXPECT_EQ(d.stuckDownstreamPortCounter(), 100u);
}

// ---- The check on its own, against a recording access object ----------------------------

// A shared 8600 switch: this supervisor on port 0, the peer's NT port 8, slot port 2.
class StuckPortCheck : public ::testing::Test {
 protected:
  StuckPortCheck() : h(TestSupport::sharedSwitch(0, 8)) {
    h.init();
    backend = Zel::makePtr<RecordingBackend>();
    impl = TestSupport::recordingHamImpl(backend);
    h.model.bridge("up")->hamIs(Fru::Ham::hamIs("up", impl));
    d().upstreamPortRegIs(1u << 18);  // NT mode on
  }
  SwitchDriver& d() { return *h.driver; }

  ScopedTraceLevels levels;
  Harness8600 h;
  Zel::Ptr<RecordingBackend> backend;
  Zel::Ptr<Fru::HamImpl> impl;
};

TEST_F(StuckPortCheck, UpstreamPortIsNeverExaminedAndNtPortOnlyByItsLanes) {
  // Shadows that would mark any port: a card present, no data link.
  for (U32 p : {0u, 2u, 8u}) {
    d().portSlotStatusRegIs(p, 0x400000);
    d().portLinkStatusRegIs(p, 0);
  }
  backend->regs[0x200] = 0;  // no receiver on the NT lanes
  backend->regs[8 * 0x1000 + 0x78] = 0;
  d().doCheckStuckDownstreamPort();
  // Port 2 by its shadows; port 8 is examined too, and these shadows mark it as well.
  EXPECT_EQ(d().stuckDownstreamPortMask(), (1u << 2) | (1u << 8));
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::verifyingBadPort);
}

struct NtCase {
  char const* name;
  bool ntMode;
  bool present;
  bool receiver;
  U32 linkStatus;
  bool stuck;
};

class StuckPortNt : public StuckPortCheck, public ::testing::WithParamInterface<NtCase> {};

TEST_P(StuckPortNt, NtPortStuckWhenLanesSeeAReceiverButNoWidth) {
  NtCase const& c = GetParam();
  d().upstreamPortRegIs(c.ntMode ? 1u << 18 : 0);
  impl->hardwarePresentIs(c.present);
  // Port 8's first lane is 3: receiver detect bit 24 + 3 of the even-port word.
  backend->regs[0x200] = c.receiver ? 1u << 27 : 0;
  backend->regs[8 * 0x1000 + 0x78] = c.linkStatus;
  d().portLinkStatusRegIs(8, 0x20000000);  // the shadows alone never mark it
  d().doCheckStuckDownstreamPort();
  EXPECT_EQ((d().stuckDownstreamPortMask() >> 8) & 1u, c.stuck ? 1u : 0u);
  EXPECT_EQ(d().stuckDownstreamPortMask() & ~(1u << 8), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StuckPortNt,
    ::testing::Values(NtCase{"receiverNoWidth", true, true, true, 0x20000000, true},
                      NtCase{"widthNegotiated", true, true, true, 0x00400000, false},
                      NtCase{"onlyHighWidthBits", true, true, true, 0x03000000, true},
                      NtCase{"noReceiver", true, true, false, 0, false},
                      NtCase{"ntModeOff", false, true, true, 0, false},
                      NtCase{"bridgeNotPresent", true, false, true, 0, false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(StuckPortCheck, StateAfterTheCheck) {
  d().portSlotStatusRegIs(2, 0x400000);
  d().portLinkStatusRegIs(2, 0);
  // A check completing during the disabled period returns to polling and touches nothing.
  d().stuckDownstreamPortStateIs(SwitchDriver::resettingBadPort);
  d().stuckDownstreamPortCounterIs(2);
  d().stuckDownstreamPortMaskIs(0x4);
  d().doCheckStuckDownstreamPort();
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::polling);
  EXPECT_EQ(d().stuckDownstreamPortCounter(), 2u);
  EXPECT_EQ(d().stuckDownstreamPortMask(), 0x4u);
  EXPECT_TRUE(backend->writes.empty());
  // Verifying with nothing left: polling, the counter kept.
  d().portSlotStatusRegIs(2, 0);
  d().stuckDownstreamPortStateIs(SwitchDriver::verifyingBadPort);
  d().stuckDownstreamPortCounterIs(3);
  d().doCheckStuckDownstreamPort();
  EXPECT_EQ(d().stuckDownstreamPortState(), SwitchDriver::polling);
  EXPECT_EQ(d().stuckDownstreamPortCounter(), 3u);
  EXPECT_EQ(d().stuckDownstreamPortMask(), 0u);
}

TEST(StuckPortNoUpstream, NothingIsMarkedWithoutAnUpstreamPort) {
  ScopedTraceLevels levels;
  // Two upstream ports and no ownership record: the upstream port is not known.
  Harness8600 h(ModelBuilder("sw").upstreamBridge("up", {{0}, {8}}).bridge("slot", {{2}}).build());
  auto& d = h.init();
  ASSERT_EQ(d.upstreamPortNum(), TolvaneAgent::noPort);
  d.portSlotStatusRegIs(2, 0x400000);
  d.portLinkStatusRegIs(2, 0);
  Zel::TraceCapture traces;
  d.doCheckStuckDownstreamPort();
  EXPECT_EQ(d.stuckDownstreamPortMask(), 0u);
  EXPECT_EQ(d.stuckDownstreamPortState(), SwitchDriver::polling);
  bool logged = false;
  for (auto const& r : traces.records()) logged |= r.function == "maybeLogUpstreamPortNumErrors";
  EXPECT_TRUE(logged);
}

// A port the per-port registers cannot index (added after the binding) is skipped with a
// trace by every running check, and the one-second tick goes on: its GPIO, stuck-port and
// egress supervision keep running, directly or over SMBus.
TEST(StuckPortRange, APortBeyondTheShadowsIsSkippedAndTheTickGoesOn) {
  for (bool const direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct access" : "over SMBus");
    ScopedTraceLevels levels;
    Harness8600 h(threeSlots());
    if (!direct) h.model.bridge("up")->hamIs(nullptr);
    auto& d = h.start(/*egressCreditTimeoutRequired=*/true);
    ASSERT_TRUE(h.runUntilRunning());
    auto far = Zel::makePtr<Hardware::PcieSwitch::BridgeConfig>("far");
    far->upstreamPortIs(Zel::makePtr<Hardware::PcieSwitch::BridgePort>("far.p25", 25));
    h.model.config->bridgeIs(far);
    Zel::TraceCapture traces;
    testing::internal::CaptureStderr();
    h.env.fastForwardBy(30);
    std::string const escaped = testing::internal::GetCapturedStderr();
    EXPECT_EQ(escaped.find("RegisterIndex"), std::string::npos) << escaped;
    EXPECT_EQ(d.state(), SwitchDriver::running);
    EXPECT_TRUE(d.clock()->armed());
    EXPECT_TRUE(TestSupport::hasTrace(traces, "doCheckStuckDownstreamPort sw port 25 is beyond "
                                              "the port registers, skipped"));
    if (direct) {
      EXPECT_TRUE(TestSupport::hasTrace(traces, "doCheckPortStatusRegs sw port 25 is beyond the "
                                                "port registers, skipped"));
    }
    // The tick still runs the checks: a port found stuck now is recovered.
    U64 const gpioReads = d.gpioInRequest()->runCount();
    h.env.fastForwardBy(5);
    EXPECT_TRUE(d.clock()->armed());
    if (!direct) {
      EXPECT_GT(d.gpioInRequest()->runCount(), gpioReads);
    }
  }
}

TEST(StuckPortState, TextForms) {
  struct Row {
    U32 value;
    char const* text;
  };
  for (Row r : {Row{0, "polling"}, Row{1, "verifyingBadPort"}, Row{2, "resettingBadPort"}}) {
    auto const s = SwitchDriver::StuckDownstreamPortStateInstance(r.value);
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), r.text);
    EXPECT_EQ(SwitchDriver::StuckDownstreamPortStateInstance(Zel::String8(r.text)), s);
  }
  std::ostringstream os;
  os << static_cast<SwitchDriver::StuckDownstreamPortState>(7);
  EXPECT_EQ(os.str(), "SwitchDriver::StuckDownstreamPortState(7)");
  EXPECT_EQ(rangeErrorOf([] { SwitchDriver::StuckDownstreamPortStateInstance(3u); }),
            "SwitchDriver::StuckDownstreamPortState");
  EXPECT_EQ(rangeErrorOf([] { SwitchDriver::StuckDownstreamPortStateInstance("Polling"); }),
            "StuckDownstreamPortState");
  Zel::Type const* const type = SwitchDriver::_fwkType_StuckDownstreamPortState();
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type, SwitchDriver::_fwkType_StuckDownstreamPortState());
  EXPECT_EQ(type->name(), "TolvaneAgent::SwitchDriver::StuckDownstreamPortState");
}

}  // namespace
