/*
 * Runs switch drivers against a simulated chip and clock to check the erratum 15 workaround, the
 * lane and signal-detect registers, and the completion handlers of the requests behind them.
 * Typically a test seeds the chip, lets start() begin the in-reset sequence, advances simulated
 * time with runUntil to a chosen step, then reads registers and counters back. Whatever the
 * sequence is to pick up, such as port settings, register seeds or planned failures, must be in
 * place before start(). Two parameterised suites repeat their checks over a table of cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "TolvaneAgent.h"
#include "driver/family/FamilyFixture8600.h"
#include "driver/family/SwitchDriver8600.h"
#include "driver/family/SwitchDriver8700.h"
#include "platform/cell/Cell.h"
#include "platform/zel/Trace.h"
#include "support/DriverHarness.h"

namespace {

using TestSupport::hasTrace;
using TestSupport::runUntil;

using TestSupport::DriverHarness;
using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TestSupport::ScopedTraceLevels;
using TestSupport::StepRecorder;
using TestSupport::SwitchModel;
using TolvaneAgent::SwitchDriver;
using TolvaneAgent::SwitchDriver8600;
using TolvaneAgent::SwitchDriver8700;

// ---- Erratum 15 --------------------------------------------------------------------------------

struct ErratumCase {
  char const* name;
  // A plain function pointer, called inside the test body, so no model is built while gtest is
  // still registering cases. Only lambdas without captures convert to it.
  SwitchModel (*model)();
  // Expected in register 0x200; the neighbouring 0x204 is 0xff in each case.
  U32 electIdleMaskLow;
};

// gtest finds this overload by argument type and prints the case name on failure instead of a dump
// of the struct's bytes.
void PrintTo(ErratumCase const& c, std::ostream* os) { *os << c.name; }

class Erratum15 : public ::testing::TestWithParam<ErratumCase> {};

TEST_P(Erratum15, WritesTheWorkaroundAndTheShadowThenWaits) {
  ErratumCase const& c = GetParam();
  Harness8600 h(c.model());
  // The seed differs from the shadow the driver ends up with, so the two later checks on 0x1dc
  // show that the shadow was really written back: an untouched register would still read
  // 0x00140f55.
  h.chip->regIs(0x1dc, 0x00140f55);
  SwitchDriver8600& d = h.start();
  ASSERT_TRUE(runUntil(h, [&] { return d.enumerationDelay()->armed(); }));
  EXPECT_EQ(h.chip->reg(0x200), c.electIdleMaskLow);
  EXPECT_EQ(h.chip->reg(0x204), 0xffu);
  EXPECT_EQ(h.chip->reg(0x228), 0x800u);
  EXPECT_EQ(h.chip->reg(0x22c), 0x800u);
  EXPECT_EQ(h.chip->reg(0x1dc), d.upstreamPortReg());  // the shadow as the check left it
  EXPECT_NE(d.upstreamPortReg(), 0x00140f55u);

  // The sequence waits five seconds before the hot-plug and speed read.
  double const armedAt = h.env.now();
  // The tolerance covers only floating-point rounding, so this also relies on runUntil stopping at
  // the instant the timer was armed.
  EXPECT_NEAR(d.enumerationDelay()->timeMin() - armedAt, 5.0, 1e-9);
  // The two advances bracket the deadline: at 4.99 s the step must not have moved, and at 4.99 +
  // 0.02 = 5.01 s the next request must have run exactly once.
  h.env.fastForwardBy(4.99);
  EXPECT_EQ(d.inResetState(), SwitchDriver::applyingElectricalIdleErratum);
  EXPECT_EQ(d.hotplugAndSpeedReadOvik()->runCount(), 0u);
  h.env.fastForwardBy(0.02);
  EXPECT_NE(d.inResetState(), SwitchDriver::applyingElectricalIdleErratum);
  EXPECT_EQ(d.hotplugAndSpeedReadOvik()->runCount(), 1u);
}

// The NT port, the second argument of sharedSwitch, decides which bit is missing from the full
// mask 0x3ff: port 4 drops bit 9 (0x1ff), port 0 drops bit 8 (0x2ff), while port 8 or no NT port
// leaves it whole.
INSTANTIATE_TEST_SUITE_P(
    NtPorts, Erratum15,
    ::testing::Values(ErratumCase{"ntPort4", [] { return TestSupport::sharedSwitch(1, 4); }, 0x1ff},
                      ErratumCase{"ntPort0", [] { return TestSupport::sharedSwitch(4, 0); }, 0x2ff},
                      ErratumCase{"ntPort8", [] { return TestSupport::sharedSwitch(0, 8); }, 0x3ff},
                      ErratumCase{"noNtPort", [] { return TestSupport::singleUpstream(); }, 0x3ff}),
    [](auto const& info) { return std::string(info.param.name); });

// Issues the workaround by hand after the driver has left reset. The completion still clears the
// error count, but it must not arm the delay, which would push a running driver back into the
// sequence's next step.
TEST(Erratum15Completion, OutsideResetArmsNothing) {
  Harness8600 h(TestSupport::singleUpstream());
  SwitchDriver8600& d = h.start();
  d.stateIs(SwitchDriver::running);
  d.consecutiveSmbusErrorsIs(5);
  d.doApplyElectricalIdleErratum();
  ASSERT_TRUE(runUntil(
      h, [&] { return d.thisPcieSwitchIsBuggyErratum15()->status() == Zel::Request::success; }));
  EXPECT_EQ(d.consecutiveSmbusErrors(), 0u);
  EXPECT_FALSE(d.enumerationDelay()->armed());
}

// ---- Lane images --------------------------------------------------------------------------------

TEST(SerdesLanes, ImagesReachTheChip) {
  // Port 1 has lanes 8..11 on the 8600.
  SwitchModel m = ModelBuilder("sw").upstreamBridge("up", {{1, 4}}).build();
  // Three different values, so that a mix-up between settings shows in the images. They are set
  // before the driver exists, which leaves the writing to the reset sequence.
  m.port("up", 1)->serDesDriveLevelIs(0x0a);
  m.port("up", 1)->txDeEmphasisIs(0x05);
  m.port("up", 1)->rxEqualizationIs(0x3);
  Harness8600 h(m, 1);
  StepRecorder rec;
  SwitchDriver8600& d = h.start();
  ASSERT_TRUE(runUntil(
      h, [&] { return d.inResetState() == SwitchDriver::configGpios; }, 60));
  std::vector<U32> drive, deEmphasis;
  // Each register holds four lanes, one byte a lane, so four registers cover lanes 0 to 15. Lanes
  // 8 to 11 fall in k = 2, at 0xb98 + 8 = 0xba0 for drive level and 0xba8 + 8 = 0xbb0 for
  // de-emphasis.
  for (U32 k = 0; k < 4; ++k) {
    drive.push_back(h.chip->reg(0xb98 + 4 * k));
    deEmphasis.push_back(h.chip->reg(0xba8 + 4 * k));
  }
  // Each byte is the lane's value with bit 7 set: 0x0a becomes 0x8a and 0x05 becomes 0x85. Lanes
  // without a configured port read 0x80, that is, value zero with the same bit set.
  EXPECT_EQ(drive, (std::vector<U32>{0x80808080, 0x80808080, 0x8a8a8a8a, 0x80808080}));
  EXPECT_EQ(deEmphasis, (std::vector<U32>{0x80808080, 0x80808080, 0x85858585, 0x80808080}));
  // Equalization packs four bits a lane, eight lanes a register. Lanes 0 to 7 are all zero here,
  // and lanes 8 to 11 fill the low half of the second register with 0x3 each, giving 0x3333.
  EXPECT_EQ(h.chip->reg(0xbb8), 0u);
  EXPECT_EQ(h.chip->reg(0xbbc), 0x3333u);

  // De-emphasis, drive level, software configuration (register not yet configured),
  // equalization, signal detect, then the GPIO step.
  auto const steps = rec.steps();
  // The comparison runs from this step to the end of the recording, so it fixes the order and also
  // fails on a step that is added, repeated or dropped.
  auto const at = std::find(steps.begin(), steps.end(), "setTxDeEmphaisis");
  ASSERT_NE(at, steps.end());
  EXPECT_EQ(
      std::vector<std::string>(at, steps.end()),
      (std::vector<std::string>{"setTxDeEmphaisis", "setSerdesDriveLevel", "enableSoftwareConfig",
                                "setRxEqualization", "setSignalDetectLevel"}));
}

// ---- Signal detect ------------------------------------------------------------------------------

TEST(SignalDetect, The8600WritesZeroOnceAtPortZero) {
  Harness8600 h(TestSupport::singleUpstream());
  // A non-zero seed, since a register that already read zero could not show that zero was written.
  h.chip->regIs(0xbc0, 0x1234);
  SwitchDriver8600& d = h.start();
  ASSERT_TRUE(runUntil(
      h, [&] { return d.inResetState() == SwitchDriver::configGpios; }, 60));
  // One operation in one run: the level is written once, not once per port or station.
  EXPECT_EQ(d.signalDetectLevel()->opCount(), 1u);
  EXPECT_EQ(d.signalDetectLevel()->runCount(), 1u);
  EXPECT_EQ(h.chip->reg(0xbc0), 0u);
}

TEST(SignalDetect, The8700WritesItsLevelAtEachStation) {
  Cell::cellIdIs(1);
  DriverHarness<SwitchDriver8700> h(
      ModelBuilder("sw").family(Hardware::PcieSwitch::plx8700).upstreamBridge("up", {{0}}).build(),
      Sim::PlxChip::family8700);
  // Builds the driver by hand because this family needs its own factory. The requests come first,
  // as the driver is handed them at construction, and both must be set before start().
  h.requests = SwitchDriver::freshRequests(*h.desc->ovik());
  h.driver = SwitchDriver8700::SwitchDriver8700Is(h.model.config, h.model.status, nullptr, nullptr,
                                                  nullptr, nullptr, h.model.config, h.requests);
  SwitchDriver8700& d = h.start();
  ASSERT_TRUE(runUntil(
      h, [&] { return d.inResetState() == SwitchDriver::configGpios; }, 60));
  EXPECT_EQ(d.signalDetectLevel()->opCount(), 3u);
  // Stations lie 0x8000 apart, so the level is expected at 0xbdc, 0x8bdc and 0x10bdc, matching the
  // three operations counted above.
  for (U32 station = 0; station < 3; ++station) {
    EXPECT_EQ(h.chip->reg(station * 0x8000 + 0xbdc), 0x222222u) << station;
  }
}

// ---- Completion handlers ------------------------------------------------------------------------

struct HandlerCase {
  // Serves both as the gtest case name and as the start of the expected trace text, so it must
  // match the driver's trace letter for letter.
  char const* name;
  // Member pointers let one table row select the request in whichever harness the test builds, and
  // the handler on whichever driver.
  Zel::Ptr<Hardware::OvikRequest> SwitchDriver::Requests::*request;
  void (SwitchDriver::*handler)();
};

void PrintTo(HandlerCase const& c, std::ostream* os) { *os << c.name; }

HandlerCase const kHandlers[] = {
    {"handleErratum15", &SwitchDriver::Requests::thisPcieSwitchIsBuggyErratum15,
     &SwitchDriver::handleErratum15},
    {"handleTxDeEmpahsis", &SwitchDriver::Requests::txDeEmphasis,
     &SwitchDriver::handleTxDeEmpahsis},
    {"handleSerDesDriveLevel", &SwitchDriver::Requests::serDesDriveLevel,
     &SwitchDriver::handleSerDesDriveLevel},
    {"handleRxEqualization", &SwitchDriver::Requests::rxEqualization,
     &SwitchDriver::handleRxEqualization},
    {"handleSignalDetectLevel", &SwitchDriver::Requests::signalDetectLevel,
     &SwitchDriver::handleSignalDetectLevel},
};

class SerdesHandler : public ::testing::TestWithParam<HandlerCase> {};

// A failure during reset must be traced and counted, then send the sequence back to its first
// read, which is why the second run of upstreamPort marks the restart.
TEST_P(SerdesHandler, FailureInResetCountsAndRestartsTheSequence) {
  HandlerCase const& c = GetParam();
  Harness8600 h(TestSupport::singleUpstream());
  // The requests must exist before a failure can be planned on one of them, so the driver is made
  // here and started only later.
  h.make();
  h.segment->runFailureIs(h.requests.*c.request, 1);
  ScopedTraceLevels levels;
  Zel::TraceCapture traces;
  SwitchDriver8600& d = h.start();
  ASSERT_TRUE(runUntil(
      h, [&] { return d.upstreamPort()->runCount() == 2; }, 60));
  EXPECT_TRUE(hasTrace(traces, 6, std::string(c.name) + " sw Failed"));
  EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 1u);
  // The second pass gets through.
  ASSERT_TRUE(runUntil(
      h, [&] { return d.inResetState() == SwitchDriver::configGpios; }, 60));
  // One failed run and one good run: the restarted pass issues the request again rather than
  // skipping it.
  EXPECT_EQ((h.requests.*c.request)->runCount(), 2u);
}

TEST_P(SerdesHandler, NothingInStateUnknownAndOnlyATraceForOtherStatuses) {
  HandlerCase const& c = GetParam();
  Harness8600 h(TestSupport::singleUpstream());
  ScopedTraceLevels levels;
  SwitchDriver8600& d = h.init();
  {
    // This capture has its own scope, so it ends before start() begins tracing.
    Zel::TraceCapture traces;
    (d.*c.handler)();
    EXPECT_TRUE(traces.records().empty());
  }
  h.start();
  h.env.fastForwardBy(60);  // any step: the requests here are all idle or finished
  ASSERT_NE((h.requests.*c.request)->status(), Zel::Request::failure);
  // The step and timer are noted here because the handler is expected to leave both exactly as it
  // finds them.
  SwitchDriver::InResetState const step = d.inResetState();
  bool const armed = d.enumerationDelay()->armed();
  // A restarted request has neither succeeded nor failed until time advances. Calling the handler
  // now, without moving the clock, reaches its branch for other statuses.
  SwitchDriver::restart(h.requests.*c.request);  // running again
  ASSERT_EQ((h.requests.*c.request)->status(), Zel::Request::running);
  d.consecutiveSmbusErrorsIs(2);
  Zel::TraceCapture traces;
  (d.*c.handler)();
  ASSERT_EQ(traces.records().size(), 1u);
  EXPECT_EQ(traces.records()[0].level, 3);
  // Finding the text at position 0 makes this a prefix check, leaving the rest of the message
  // free.
  EXPECT_EQ(traces.records()[0].text.rfind(std::string(c.name) + " sw", 0), 0u);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 2u);
  EXPECT_EQ(d.inResetState(), step);
  EXPECT_EQ(d.enumerationDelay()->armed(), armed);
}

TEST_P(SerdesHandler, WhileRunningSuccessOnlyResetsAndFailureOnlyCounts) {
  HandlerCase const& c = GetParam();
  Harness8600 h(TestSupport::singleUpstream());
  h.make();
  // The number picks the run that fails: the first restart below succeeds and the second fails.
  h.segment->runFailureIs(h.requests.*c.request, 2);
  SwitchDriver8600& d = h.start();
  d.stateIs(SwitchDriver::running);
  U64 const reads = d.upstreamPort()->runCount();
  Zel::Ptr<Hardware::OvikRequest> const r = h.requests.*c.request;
  // Starting from 2 tells the outcomes apart: success takes the count to 0, and the failure after
  // it to 1 rather than 3.
  d.consecutiveSmbusErrorsIs(2);
  SwitchDriver::restart(r);
  ASSERT_TRUE(runUntil(h, [&] { return r->status() == Zel::Request::success; }));
  EXPECT_EQ(d.consecutiveSmbusErrors(), 0u);
  SwitchDriver::restart(r);
  ASSERT_TRUE(runUntil(h, [&] { return r->status() == Zel::Request::failure; }));
  EXPECT_EQ(d.consecutiveSmbusErrors(), 1u);
  EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 1u);
  EXPECT_EQ(d.state(), SwitchDriver::running);
  EXPECT_EQ(d.upstreamPort()->runCount(), reads);  // no restart of the sequence
  EXPECT_FALSE(d.enumerationDelay()->armed());
}

INSTANTIATE_TEST_SUITE_P(Handlers, SerdesHandler, ::testing::ValuesIn(kHandlers),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
