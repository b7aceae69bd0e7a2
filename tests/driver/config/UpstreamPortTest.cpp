/*
 * Checks how the driver reads and judges the upstream port register, and how it reports a missing
 * upstream device. The register tests seed 0x1dc in the simulated chip before start(), whose first
 * step reads it into the driver's shadow copy. Depending on that image and the model's port
 * owners, the sequence goes on with the shadow kept or defaulted, or stops and asks a power fuse
 * for a power cycle. The erratum 15 step later writes the shadow back, which makes the decision
 * visible on the chip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TolvaneAgent.h"
#include "driver/family/FamilyFixture8600.h"
#include "driver/family/SwitchDriver8600.h"
#include "platform/power/SoftwareFuse.h"
#include "platform/zel/Log.h"
#include "platform/zel/Trace.h"
#include "support/DriverHarness.h"
#include "support/TestSwitchDriver.h"

namespace {

using TestSupport::hasTrace;
using TestSupport::runUntil;

using TestSupport::DriverHarness;
using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TestSupport::ScopedTraceLevels;
using TestSupport::SwitchModel;
using TestSupport::TestSwitchDriver;
using TolvaneAgent::SwitchDriver;
using TolvaneAgent::SwitchDriver8600;

constexpr U32 kUpstreamPortReg = 0x1dc;  // 8600 family
// Bits 18, 19, 20, 28 and 29. The image with just one of them cleared is expected to count as not
// configured.
constexpr U32 kNtModeBits = 0x301c0000;

// The 8600 image with NT mode set and the given NT and upstream port fields.
constexpr U32 ntImage(U32 ntField, U32 upstreamField) {
  // The NT port sits in bits 24 to 27 and the upstream port in bits 8 to 11, so ntImage(5, 3) is
  // 0x351c0300. Neither argument is masked: a port above 15 would spill out of its field, and in
  // the NT field it would reach the mode bits.
  return kNtModeBits | (ntField << 24) | (upstreamField << 8);
}

// This supervisor (cell 1) on port 3, the peer on port 5; optionally a supervisor's switch.
SwitchModel shared35(bool supervisor = false) {
  return ModelBuilder("sw")
      .supervisorSwitch(supervisor)
      .upstreamBridge("up", {{3, 4}, {5, 4}})
      .upstreamPortOwner("upDevice", {{3, 1}, {5, 2}})
      .bridge("slot", {{2, 4}})
      .build();
}

// Builds the harness's driver with a power fuse (the harness itself builds without one).
void makeWithFuse(Harness8600& h, Zel::Ptr<Power::SoftwareFuse> const& fuse) {
  // The driver takes its requests and fuse at construction, so this has to run before start(). The
  // requests are also kept in the harness, leaving test and driver with the same objects.
  h.requests = SwitchDriver::freshRequests(*h.desc->ovik());
  h.ntVirtBar = h.desc->ovik()->newRequest();
  h.driver =
      SwitchDriver8600::SwitchDriver8600Is(h.model.config, h.model.status, nullptr, nullptr,
                                           nullptr, fuse, h.model.config, h.requests, h.ntVirtBar);
}

// ---- Failed switchover ----------------------------------------------------------------------

TEST(UpstreamPortFailedSwitchover, RequestsPowerCycleOfTheCardAndWaits) {
  Harness8600 h(shared35());
  auto const fuse = Zel::makePtr<Power::SoftwareFuse>("fuse");
  makeWithFuse(h, fuse);
  // The peer's view: NT field holds this supervisor's port, upstream field the peer's.
  h.chip->regIs(kUpstreamPortReg, ntImage(3, 5));
  ScopedTraceLevels levels;
  Zel::TraceCapture traces;
  SwitchDriver8600& d = h.start();
  double const started = h.env.now();
  // The request is filed only when the read completes, so time has to advance first; that is also
  // why its timestamp must be later than the start.
  ASSERT_TRUE(runUntil(h, [&] { return fuse->powerCycleRequestedSize() == 1; }));

  EXPECT_TRUE(
      hasTrace(traces, 6, "Wrong upstream port configuration. Requesting power cycle for swCard"));
  double const requestedAt = fuse->powerCycleRequested("swCard");
  EXPECT_GT(requestedAt, started);
  EXPECT_LE(requestedAt, h.env.now());

  // Nothing goes on: no next step, no timer, however long it waits.
  h.env.fastForwardBy(60);
  // The driver stays parked in the read step. Continuing would let the erratum 15 step write the
  // shadow back over a switch that still belongs to the peer.
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
  EXPECT_EQ(d.thisPcieSwitchIsBuggyErratum15()->runCount(), 0u);
  EXPECT_EQ(d.hotplugAndSpeedReadOvik()->runCount(), 0u);
  EXPECT_FALSE(d.enumerationDelay()->armed());
  // The shadow keeps the image as read; the default is not applied on this path.
  EXPECT_EQ(d.upstreamPortReg(), ntImage(3, 5));

  // A restart of the sequence reads again and renews the request's time in the same entry.
  h.model.config->inResetIs(true);
  // Entering and leaving reset again is what restarts the sequence. The register still holds the
  // wrong image, so the same conclusion is reached, at a later time.
  h.model.config->inResetIs(false);
  ASSERT_TRUE(runUntil(h, [&] { return fuse->powerCycleRequested("swCard") > requestedAt; }));
  // Requests are kept by card name, so a repeat updates the time stored for swCard instead of
  // adding a second entry.
  EXPECT_EQ(fuse->powerCycleRequestedSize(), 1u);
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
}

// Without a fuse the driver must still stop in the read step. Both messages are expected: the
// general one comes regardless of the fuse, and the second says that no request was filed.
TEST(UpstreamPortFailedSwitchover, WithoutFuseOnlyTracesAndWaits) {
  Harness8600 h(shared35());
  h.chip->regIs(kUpstreamPortReg, ntImage(3, 5));
  ScopedTraceLevels levels;
  Zel::TraceCapture traces;
  SwitchDriver8600& d = h.start();
  h.env.fastForwardBy(30);
  EXPECT_TRUE(
      hasTrace(traces, 6, "Wrong upstream port configuration. Requesting power cycle for swCard"));
  EXPECT_TRUE(hasTrace(traces, 6,
                       "handleUpstreamPort sw no power fuse, power cycle of swCard not requested"));
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
  EXPECT_EQ(d.thisPcieSwitchIsBuggyErratum15()->runCount(), 0u);
}

TEST(UpstreamPortFailedSwitchover, LateCompletionOutsideResetOnlyCountsTheSuccess) {
  Harness8600 h(shared35());
  auto const fuse = Zel::makePtr<Power::SoftwareFuse>("fuse");
  makeWithFuse(h, fuse);
  h.chip->regIs(kUpstreamPortReg, ntImage(3, 5));
  SwitchDriver8600& d = h.start();
  // Confirms that the read is in flight; had it already completed, the state change below would
  // come too late to test anything.
  ASSERT_EQ(d.upstreamPort()->state(), Zel::Request::started);
  // The read is still on the bus when the driver leaves the sequence.
  d.stateIs(SwitchDriver::running);
  // Both values are planted so that a change shows: the count must fall from 4 to 0, while the
  // flag must survive.
  d.consecutiveSmbusErrorsIs(4);
  d.upstreamPortRegConfiguredIs(true);
  ASSERT_TRUE(runUntil(h, [&] { return d.upstreamPort()->status() == Zel::Request::success; }));
  EXPECT_EQ(d.consecutiveSmbusErrors(), 0u);
  EXPECT_EQ(fuse->powerCycleRequestedSize(), 0u);
  EXPECT_TRUE(d.upstreamPortRegConfigured());  // no family check ran
  // The image is stored even outside reset; only the decisions based on it are skipped.
  EXPECT_EQ(d.upstreamPortReg(), ntImage(3, 5));
  EXPECT_EQ(d.thisPcieSwitchIsBuggyErratum15()->runCount(), 0u);
  EXPECT_EQ(d.state(), SwitchDriver::running);
}

// ---- The check and the default ---------------------------------------------------------------

struct CheckCase {
  char const* name;
  SwitchModel (*model)();
  // Seeded into the register before the driver starts.
  U32 image;
  bool configured;
  U32 shadow;  // what the erratum-15 write puts back into the register
};

void PrintTo(CheckCase const& c, std::ostream* os) { *os << c.name; }

class UpstreamPortCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(UpstreamPortCheck, DecidesConfiguredAndDefaultsTheShadow) {
  CheckCase const& c = GetParam();
  Harness8600 h(c.model());
  h.chip->regIs(kUpstreamPortReg, c.image);
  SwitchDriver8600& d = h.start();
  // The delay is armed after the erratum 15 write, so by now the register holds what the driver
  // wrote back and can be compared with the shadow.
  ASSERT_TRUE(runUntil(h, [&] { return d.enumerationDelay()->armed(); }));
  EXPECT_EQ(d.inResetState(), SwitchDriver::applyingElectricalIdleErratum);
  EXPECT_EQ(d.upstreamPortRegConfigured(), c.configured);
  EXPECT_EQ(d.upstreamPortReg(), c.shadow);
  EXPECT_EQ(h.chip->reg(kUpstreamPortReg), c.shadow);
}

// The default works on bits: 0x00140f55 with mask 0x140f00 cleared leaves 0x55, and port 3 shifted
// to bit 8 adds 0x300, giving 0x355. In ntBitMissing the cleared bit 20 lies inside that mask, so
// the expected value can start from the full image: 0x351c0300 becomes 0x35080000, then
// 0x35080300. The supervisor's switch is not defaulted, yet still counts as not configured.
INSTANTIATE_TEST_SUITE_P(
    Images, UpstreamPortCheck,
    ::testing::Values(
        // Default mask 0x140f00 cleared, this supervisor's port 3 ORed into bits 8-11.
        CheckCase{"notConfigured", [] { return shared35(); }, 0x00140f55, false, 0x355},
        CheckCase{"notConfiguredSupervisorSwitchKept", [] { return shared35(true); }, 0x00140f55,
                  false, 0x00140f55},
        CheckCase{"alreadyConfigured", [] { return shared35(); }, ntImage(5, 3), true,
                  ntImage(5, 3)},
        // NT mode with the right fields but one NT bit missing is not configured.
        CheckCase{"ntBitMissing", [] { return shared35(); }, ntImage(5, 3) & ~0x100000u, false,
                  (ntImage(5, 3) & ~0x140f00u) | 0x300},
        CheckCase{"singleUpstreamPort",
                  [] {
                    // With a single upstream port no owner record is needed: port 3 is the only
                    // candidate, so the default applies as in the shared case.
                    return ModelBuilder("sw").upstreamBridge("up", {{3, 4}}).build();
                  },
                  0x00140f55, false, 0x355},
        // Two upstream ports and no owner record: the upstream port is unknown, so the
        // register is left as read.
        CheckCase{"upstreamPortUnknown",
                  [] {
                    return ModelBuilder("sw").upstreamBridge("up", {{3, 4}, {5, 4}}).build();
                  },
                  0x00140f55, false, 0x00140f55}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(UpstreamPortRead, TracesTheShadowBeforeTheRead) {
  Harness8600 h(shared35());
  h.chip->regIs(kUpstreamPortReg, 0x00140f55);
  ScopedTraceLevels levels;
  Zel::TraceCapture traces;
  SwitchDriver8600& d = h.start();
  // The trace is written when the read is issued, so the first pass shows the shadow's initial 0,
  // not the value waiting in the chip.
  EXPECT_TRUE(hasTrace(traces, 1,
                       "void TolvaneAgent::SwitchDriver::doReadUpstreamPort()sw"
                       " UpstreamPort is 0"));
  ASSERT_TRUE(runUntil(h, [&] { return d.enumerationDelay()->armed(); }));
  h.model.config->inResetIs(true);
  h.model.config->inResetIs(false);
  // The second pass shows the shadow left by the first, 0x355, printed in hex without a prefix. No
  // time has passed since the restart, so the new read cannot have supplied it.
  EXPECT_TRUE(hasTrace(traces, 1,
                       "void TolvaneAgent::SwitchDriver::doReadUpstreamPort()sw"
                       " UpstreamPort is 355"));
}

TEST(UpstreamPortRead, FailureCountsAndRestartsTheSequence) {
  Harness8600 h(shared35());
  h.make();
  h.segment->runFailureIs(h.requests.upstreamPort, 1);
  ScopedTraceLevels levels;
  Zel::TraceCapture traces;
  SwitchDriver8600& d = h.start();
  // Stops as soon as the second read has been issued. Its success would clear the consecutive
  // count, so the value 1 can be seen only before that read completes.
  ASSERT_TRUE(runUntil(h, [&] { return d.upstreamPort()->runCount() == 2; }));
  EXPECT_TRUE(hasTrace(traces, 6, "handleUpstreamPort sw Failed"));
  EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 1u);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 1u);
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
  // The second read succeeds and the sequence goes on.
  ASSERT_TRUE(runUntil(h, [&] { return d.enumerationDelay()->armed(); }));
  // Success clears only the run of consecutive errors.
  EXPECT_EQ(d.consecutiveSmbusErrors(), 0u);
}

TEST(UpstreamPortRead, StatusOtherThanSuccessOrFailureOnlyTraces) {
  Harness8600 h(shared35());
  ScopedTraceLevels levels;
  Zel::TraceCapture traces;
  SwitchDriver8600& d = h.start();  // the read is started: its status is now running
  ASSERT_EQ(d.upstreamPort()->status(), Zel::Request::running);
  d.consecutiveSmbusErrorsIs(3);
  // Drops what start() traced, so that the single record counted below belongs to the direct call.
  traces.clear();
  d.handleUpstreamPort();
  ASSERT_EQ(traces.records().size(), 1u);
  EXPECT_EQ(traces.records()[0].level, 3);
  EXPECT_NE(traces.records()[0].text.find("handleUpstreamPort sw"), std::string::npos);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 3u);
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
}

TEST(UpstreamPortRead, NothingInStateUnknown) {
  Harness8600 h(shared35());
  ScopedTraceLevels levels;
  // init() leaves the driver short of the reset sequence, in the state where a completion must be
  // ignored without even a trace.
  SwitchDriver8600& d = h.init();
  Zel::TraceCapture traces;
  d.handleUpstreamPort();
  EXPECT_TRUE(traces.records().empty());
}

// ---- Upstream port not found while running -----------------------------------------------------

TEST(UpstreamPortNumErrors, RaisedOnEveryEleventhCallWhileRunning) {
  DriverHarness<TestSwitchDriver> h(ModelBuilder("sw").upstreamBridge("up", {{0}}).build());
  Zel::LogCapture logs;
  ScopedTraceLevels levels;
  Zel::TraceCapture traces;
  auto& d = h.make();

  // Outside running every call is traced and nothing is counted.
  d.maybeLogUpstreamPortNumErrors();
  EXPECT_TRUE(hasTrace(traces, 4, "maybeLogUpstreamPortNumErrorssw"));
  h.start();
  ASSERT_EQ(d.state(), SwitchDriver::inReset);
  // Thirty calls are more than two full rounds of eleven, so counting in this state would have
  // raised the log.
  for (int k = 0; k < 30; ++k) d.maybeLogUpstreamPortNumErrors();
  EXPECT_EQ(d.upstreamPortNumErrors(), 0u);
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SWITCH_NO_UPSTREAM), 0u);

  ASSERT_TRUE(h.runUntilRunning());
  // The count may reach 10 without a message; the call that would take it past 10 logs once and
  // sets it back to 0.
  for (int k = 1; k <= 10; ++k) d.maybeLogUpstreamPortNumErrors();
  EXPECT_EQ(d.upstreamPortNumErrors(), 10u);
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SWITCH_NO_UPSTREAM), 0u);
  d.maybeLogUpstreamPortNumErrors();  // the 11th
  EXPECT_EQ(d.upstreamPortNumErrors(), 0u);
  ASSERT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SWITCH_NO_UPSTREAM), 1u);
  EXPECT_EQ(logs.entries().back().text, "Unable to find upstream device for sw");
  // Calls 12 to 22 are another eleven, so the second message shows that the count restarts from
  // zero after each report.
  for (int k = 12; k <= 22; ++k) d.maybeLogUpstreamPortNumErrors();
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_PCIE_SWITCH_NO_UPSTREAM), 2u);
  EXPECT_EQ(d.upstreamPortNumErrors(), 0u);
}

}  // namespace
