/*
 * Checks how the switch driver enables egress credit time-out detection and later reports and
 * clears time-outs. The in-reset tests seed a simulated chip, let the sequence read and rewrite
 * the egress words, and compare the chip with the driver's own images. The running tests move
 * simulated time from the moment the driver is running and count log entries at each check. The
 * last group calls the check directly on a recording access object, which shows the exact writes
 * and their order. Throughout, bit 16 is the time-out status, cleared by writing it as one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/family/FamilyFixture8600.h"
#include "driver/family/SwitchDriver8700.h"
#include "platform/cell/Cell.h"
#include "support/DriverHarness.h"
#include "support/RangeError.h"

namespace {

using TestSupport::kIndexText;
using TestSupport::rangeErrorOf;

using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TestSupport::RecordingBackend;
using TestSupport::ScopedTraceLevels;
using TolvaneAgent::SwitchDriver;

// Upstream port 0 and two downstream slots.
TestSupport::SwitchModel twoSlots() {
  // Port n's registers start at n * 0x1000, so on the 8600 family slotA's egress word is at 0x21e4
  // and slotB's at 0x31e4.
  return ModelBuilder("sw")
      .upstreamBridge("up", {{0}})
      .bridge("slotA", {{2}})
      .bridge("slotB", {{3}})
      .build();
}

// An 8700 driver on a simulated 8700 chip, built through the family factory.
struct Harness8700 : TestSupport::DriverHarness<TolvaneAgent::SwitchDriver8700> {
  explicit Harness8700(TestSupport::SwitchModel m)
      : DriverHarness(std::move(m), Sim::PlxChip::family8700) {
    Cell::cellIdIs(1);
    requests = SwitchDriver::freshRequests(*desc->ovik());
    driver = TolvaneAgent::SwitchDriver8700::SwitchDriver8700Is(
        model.config, model.status, nullptr, nullptr, nullptr, nullptr, model.config, requests);
  }
};

// The whole text must match, so a trace line with anything before or after the expected words does
// not count.
bool traced(Zel::TraceCapture const& t, std::string const& text) {
  for (auto const& r : t.records()) {
    if (r.text == text) return true;
  }
  return false;
}

// Runs the in-reset sequence until the egress control words have been written.
template <typename H>
void runThroughEgressWrite(H& h) {
  // Steps of 1 ms stop the run close to the write's completion, before much else happens; 30
  // simulated seconds bound the wait. The status is tested before time moves, so a request already
  // at success on entry ends the loop at once.
  double const end = h.env.now() + 30;
  while (h.driver->egressControlAndStatusOvik()->status() != Zel::Request::success &&
         h.env.now() < end) {
    h.env.fastForwardBy(0.001);
  }
  // A fatal failure here leaves only this helper: the calling test goes on to its own checks.
  ASSERT_EQ(h.driver->egressControlAndStatusOvik()->status(), Zel::Request::success);
}

// The in-reset write adds the family's enable bits to every downstream port's word as
// read, which also clears a time-out status found set; the upstream bridge is left alone.
template <typename H>
void checkInResetWrite(H& h, U32 reg, U32 bits) {
  ScopedTraceLevels levels;
  Zel::TraceCapture traces;
  // The three seeds differ so that each result can be traced to its port. With bits 0x0C00, port 2
  // is read as 0x10001 and written as 0x10C01; the written status bit clears itself and the chip
  // then holds 0x0C01. Port 3 had no status and ends at 0x0C02.
  h.chip->regIs(0 * 0x1000 + reg, 0x10005);
  h.chip->regIs(2 * 0x1000 + reg, 0x10001);
  h.chip->regIs(3 * 0x1000 + reg, 0x2);
  // Starts away from zero, so the zero expected at the end shows that the driver code reset the
  // counter.
  h.driver->egressCreditTimeoutPortCounterIs(7);
  h.driver->doFamilySepcificDriverInit(h.desc->ovik());
  h.driver->egressCreditTimeoutRequiredIs(true);
  // Entering this state sets the sequence going, so the seeds and the required flag have to be in
  // place before it.
  h.driver->stateIs(SwitchDriver::initializing);
  runThroughEgressWrite(h);
  EXPECT_EQ(h.chip->reg(2 * 0x1000 + reg), 0x1u | bits);
  EXPECT_EQ(h.chip->reg(3 * 0x1000 + reg), 0x2u | bits);
  EXPECT_EQ(h.chip->reg(0 * 0x1000 + reg), 0x10005u);
  EXPECT_EQ(h.driver->egressControlAndStatusReadReg(2), 0x10001u);
  EXPECT_EQ(h.driver->egressControlAndStatusReg(2), 0x10001u | bits);
  // No word is composed for the upstream port, so its image stays zero although the chip holds
  // 0x10005.
  EXPECT_EQ(h.driver->egressControlAndStatusReg(0), 0u);
  EXPECT_EQ(h.driver->egressCreditTimeoutPortCounter(), 0u);
  EXPECT_TRUE(traced(traces, "void TolvaneAgent::SwitchDriver::doReadEgressControlAndStatus()sw"));
  EXPECT_TRUE(traced(traces, "void TolvaneAgent::SwitchDriver::doSetEgressControlAndStatus()sw"));
}

TEST(EgressCreditInReset, Family8600SetsBits10And11) {
  Harness8600 h(twoSlots());
  h.make();
  checkInResetWrite(h, 0x1e4, 0x0C00);
}

TEST(EgressCreditInReset, Family8700SetsBits10And12) {
  Harness8700 h(twoSlots());
  // 0x1400 is bit 10 (0x400) plus bit 12 (0x1000). The harness constructor has already built the
  // driver, so there is no make() call here.
  checkInResetWrite(h, 0xf30, 0x1400);
}

// The in-reset write goes to the ports the binding bound: a port removed since then gets
// back what was read, in every later pass too, never a word composed for it earlier.
TEST(EgressCreditInReset, APortRemovedSinceTheBindingKeepsItsWord) {
  Harness8600 h(twoSlots());
  // Parked from the start, the driver binds its three ports but does not write yet, which leaves
  // room to remove slotB between binding and write.
  h.model.config->inResetIs(true);
  auto& d = h.start(/*egressCreditTimeoutRequired=*/true);
  h.env.fastForwardBy(1);
  ASSERT_EQ(d.boundPorts().size(), 3u);
  constexpr U32 reg = 3 * 0x1000 + 0x1e4;
  h.model.config->bridgeDel("slotB");
  // Two passes with different words: a value remembered from the first pass would show up as a
  // mismatch in the second. A composed word would also differ, 0x0C02 instead of 0x2.
  for (U32 const word : {0x2u, 0x5u}) {
    SCOPED_TRACE(word);
    h.chip->regIs(reg, word);
    h.model.config->inResetIs(false);
    runThroughEgressWrite(h);
    EXPECT_EQ(h.chip->reg(reg), word);
    EXPECT_EQ(h.chip->reg(2 * 0x1000 + 0x1e4), 0x0C00u);  // a port still there: composed
    h.model.config->inResetIs(true);
    h.env.fastForwardBy(1);
  }
}

TEST(EgressCreditInReset, PerCellAgentNeverTouchesTheRegister) {
  Harness8600 h(twoSlots());
  h.chip->regIs(2 * 0x1000 + 0x1e4, 0xc00);  // detection left on by an earlier agent
  h.chip->egressCreditTimeoutIs(2);
  auto& d = h.start(/*egressCreditTimeoutRequired=*/false);
  ASSERT_TRUE(h.runUntilRunning());
  // Long enough to pass the points, about 12 and 24 seconds into running, where a driver with the
  // feature required makes its checks.
  h.env.fastForwardBy(30);
  EXPECT_EQ(d.egressControlAndStatusReadOvik()->runCount(), 0u);
  EXPECT_EQ(d.egressControlAndStatusOvik()->runCount(), 0u);
  EXPECT_EQ(h.chip->reg(2 * 0x1000 + 0x1e4), 0x10c00u);  // never cleared
}

// A failed read or write in reset counts an error and restarts the sequence, which then
// reads afresh.
TEST(EgressCreditInReset, FailedStepRestartsTheSequence) {
  for (bool failRead : {true, false}) {
    SCOPED_TRACE(failRead ? "read" : "write");
    ScopedTraceLevels levels;
    Harness8600 h(twoSlots());
    // The requests must exist before start(), because the failure is armed on one of them for its
    // first run.
    h.make();
    Zel::TraceCapture traces;
    auto const failing = failRead ? h.requests.egressControlAndStatusReadOvik
                                  : h.requests.egressControlAndStatusOvik;
    h.segment->runFailureIs(failing, 1);
    auto& d = h.start(true);
    ASSERT_TRUE(h.runUntilRunning());
    EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 1u);
    // Either failure costs one extra pass, and each pass begins with the read, hence two reads in
    // both cases.
    EXPECT_EQ(d.egressControlAndStatusReadOvik()->runCount(), 2u);
    // A failed read never gets to its pass's write.
    EXPECT_EQ(d.egressControlAndStatusOvik()->runCount(), failRead ? 1u : 2u);
    std::string const handler =
        failRead ? "handleReadEgressControlAndStatus" : "handleEgressControlAndStatus";
    EXPECT_TRUE(traced(traces, handler + " sw Failed"));
    EXPECT_EQ(h.chip->reg(2 * 0x1000 + 0x1e4), 0x0C00u);
  }
}

// ---- The running check ----------------------------------------------------------------

class EgressCreditRunning : public ::testing::Test {
 protected:
  void SetUp() override {
    h = std::make_unique<Harness8600>(twoSlots());
    h->start(true);
    ASSERT_TRUE(h->runUntilRunning());
    // Check times are counted from here, not from the start of the reset sequence.
    t0 = h->env.now();
  }
  // The target is absolute, measured from t0, and the half second keeps it clear of the tick
  // itself. After tickTo(11), at t0 + 11.5, tickTo(12) advances one second. Calls must therefore
  // come in rising order of k.
  void tickTo(int k) { h->env.fastForwardBy(t0 + k + 0.5 - h->env.now()); }
  SwitchDriver& d() { return *h->driver; }
  U32 egress(U32 port) const { return h->chip->reg(port * 0x1000 + 0x1e4); }

  std::unique_ptr<Harness8600> h;
  double t0 = 0;
  Zel::LogCapture logs;
};

TEST_F(EgressCreditRunning, TimeOutIsReportedOnceAndCleared) {
  h->chip->egressCreditTimeoutIs(2);
  tickTo(11);
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT), 0u);
  tickTo(12);
  ASSERT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT), 1u);
  EXPECT_EQ(logs.texts().back(), "PCIE switch sw detected egress credit timeout on port slotA.2");
  EXPECT_EQ(logs.entries().back().severity, Zel::LogSeverity::informational);
  EXPECT_EQ(egress(2), d().egressControlAndStatusReg(2));  // status cleared, enables kept
  EXPECT_EQ(egress(2), 0x0C00u);

  tickTo(24);  // cleared and not raised again: nothing to report
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT), 1u);

  h->chip->egressCreditTimeoutIs(2);
  // Two ports time out before the same check and get one entry each, so the running total goes
  // from 1 to 3.
  h->chip->egressCreditTimeoutIs(3);
  tickTo(36);
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT), 3u);
  EXPECT_EQ(egress(3), 0x0C00u);
}

TEST_F(EgressCreditRunning, CheckWithTheBridgeAbsentIsSkipped) {
  h->chip->egressCreditTimeoutIs(2);
  h->ham->hardwarePresentIs(false);
  tickTo(12);
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT), 0u);
  // The skipped check still starts a new interval: the time-out left on the chip is reported at
  // 24, not as soon as the bridge is back.
  EXPECT_EQ(d().egressCreditTimeoutPortCounter(), 0u);
  h->ham->hardwarePresentIs(true);
  tickTo(23);
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT), 0u);
  tickTo(24);
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT), 1u);
}

// ---- The check and clear on its own, against a recording access object -------------------

struct ClearCase {
  char const* name;
  bool upstreamKnown;
  // Register address and value of each write, compared in order.
  std::vector<std::pair<U32, U32>> expectedWrites;
  std::vector<std::string> expectedPorts;
};

class EgressCreditClear : public ::testing::TestWithParam<ClearCase> {};

TEST_P(EgressCreditClear, WritesBackTheResetImageWithTheStatusBit) {
  ClearCase const& c = GetParam();
  ModelBuilder b("sw");
  b.upstreamBridge("up", {{0}, {8}});
  if (c.upstreamKnown) b.upstreamPortOwner("upDevice", {{0, 1}, {8, 2}});
  b.bridge("slot", {{2}, {3}, {5}});
  Harness8600 h(b.build());
  auto& d = h.init();
  auto backend = Zel::makePtr<RecordingBackend>();
  // The recording object is put in after init(), so it holds no writes from the set-up.
  h.model.bridge("up")->hamIs(Fru::Ham::hamIs("up", TestSupport::recordingHamImpl(backend)));
  // Differs from the chip's 0x0C03 on purpose: the expected write 0x10C01 is this image plus the
  // status bit, which proves that the chip's low bits are not copied back.
  d.egressControlAndStatusRegIs(2, 0x0C01);
  backend->regs[0x01e4] = 0x10000;     // upstream port
  backend->regs[0x21e4] = 0x10C03;     // time-out; written back from the image
  // All ones includes bit 16, so this port would be reported if the value were not recognised as a
  // missing answer.
  backend->regs[0x31e4] = 0xFFFFFFFF;  // no answer
  backend->regs[0x51e4] = 0x00C00;     // no time-out
  backend->regs[0x81e4] = 0x10000;     // NT port: no image, the status bit alone
  Zel::LogCapture logs;
  d.doCheckAndClearEgressControlRegs();
  EXPECT_EQ(backend->writes, c.expectedWrites);
  std::vector<std::string> ports;
  // Keeps what follows the last space, e.g. "slot.2" from a message ending in "on port slot.2".
  for (auto const& t : logs.texts()) ports.push_back(t.substr(t.rfind(' ') + 1));
  EXPECT_EQ(ports, c.expectedPorts);
}

// Port 0 has its status bit set in both cases. It is passed over only when the upstream port is
// known; port 8 of the same bridge is handled either way. The slot comes before the upstream
// bridge in writes and in messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, EgressCreditClear,
    ::testing::Values(ClearCase{"upstreamKnown",
                                true,
                                {{0x21e4, 0x10C01}, {0x81e4, 0x10000}},
                                {"slot.2", "up.8"}},
                      ClearCase{"upstreamUnknownLooksAtEveryPort",
                                false,
                                {{0x21e4, 0x10C01}, {0x01e4, 0x10000}, {0x81e4, 0x10000}},
                                {"slot.2", "up.0", "up.8"}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(EgressCreditClearRange, PortBeyondTheImagesIsSkipped) {
  ScopedTraceLevels levels;
  Harness8600 h(ModelBuilder("sw").upstreamBridge("up", {{0}}).bridge("far", {{22}}).build());
  auto& d = h.init();
  auto backend = Zel::makePtr<RecordingBackend>();
  h.model.bridge("up")->hamIs(Fru::Ham::hamIs("up", TestSupport::recordingHamImpl(backend)));
  // The status bit is set at 0x161e4, so the absence of a log entry and of a write comes from the
  // port number, not from a quiet register.
  backend->regs[22 * 0x1000 + 0x1e4] = 0x10000;
  Zel::LogCapture logs;
  Zel::TraceCapture traces;
  EXPECT_EQ(rangeErrorOf([&] { d.doCheckAndClearEgressControlRegs(); }), "");
  EXPECT_TRUE(TestSupport::hasTrace(
      traces, "doCheckAndClearEgressControlRegs sw port 22 is beyond the port registers, skipped"));
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT), 0u);
  EXPECT_TRUE(backend->writes.empty());
}

}  // namespace
