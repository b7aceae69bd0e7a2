/*
 * Exercises two steps of the switch driver against a simulated chip: composing and writing the
 * port-disable image, and deciding after a link check whether to go on, retry or wait. Tests that
 * call a step directly first park the driver in reset, seed its register images, state or flags,
 * call the step, and then advance simulated time where a request has to complete. Others let the
 * driver reach its running state or go through the whole sequence. The same model serves both
 * groups, so port 0 as the own upstream port and port 2 as the NT port recur in the expected
 * values. Request run counts are compared with a value taken just before the call, because
 * starting the driver may already have issued the same requests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "driver/family/FamilyFixture8600.h"
#include "driver/family/SwitchDriver8600.h"
#include "platform/zel/Log.h"
#include "support/DriverHarness.h"

namespace {

using TestSupport::tracesOf;

using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TestSupport::ScopedTraceLevels;
using TestSupport::StepRecorder;
using TestSupport::SwitchModel;
using TolvaneAgent::SwitchDriver;
using TolvaneAgent::SwitchDriver8600;

// Upstream bridge "up": port 0 this supervisor's (cell 1), port 2 the peer's, run as NT
// port. Downstream bridge "down" with ports 4 and 5.
SwitchModel linkModel(bool downEnabled = true, bool supervisor = false) {
  // The ownership pairs tell the two upstream ports apart: with them port 0 resolves as the
  // upstream port and port 2 as the NT port. Tests that leave them out get noPort instead.
  return ModelBuilder("sw")
      .supervisorSwitch(supervisor)
      .upstreamBridge("up", {{0}, {2}})
      .upstreamPortOwner("upDevice", {{0, 1}, {2, 2}})
      .bridge("down", {{4}, {5}}, downEnabled)
      .build();
}

// Binds the requests, then holds the driver in reset with the configuration's park flag,
// so that nothing runs until the test calls a step.
SwitchDriver8600& park(Harness8600& h) {
  // The flag has to be set before start(), or the sequence could advance by itself and disturb the
  // state and run counts that the tests compare.
  h.model.config->inResetIs(true);
  auto& d = h.start();
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
  return d;
}

// The ports of the model whose disable bit the 8600 image holds.
std::set<unsigned> disabledPorts(SwitchDriver const& d) {
  std::set<unsigned> out;
  // The image spreads ports over two words by parity: the low bit of the port number picks the
  // word, the rest picks the bit. Port 4 is word 0 bit 2, port 5 is word 1 bit 2. Only the model's
  // four ports are looked at, so stray bits of other ports need a separate check.
  for (unsigned p : {0u, 2u, 4u, 5u}) {
    if ((d.portEnableReg(p & 1u) >> (p >> 1)) & 1u) out.insert(p);
  }
  return out;
}

// ---- doSetLinkEnable: which ports keep their link ------------------------------------------

struct EnableCase {
  char const* name;
  bool disableUpstream;
  bool disableNt;
  // One bit per port number, not in the layout of the register image: 1u << 4 names port 4, which
  // ends up in word 0 as bit 2.
  U32 mask;
  bool ntMode;
  bool upEnabled;
  bool downEnabled;
  // The complete set of ports expected to be disabled; a port missing here must have its bit
  // clear.
  std::set<unsigned> disabled;
};

// GoogleTest finds this overload through the namespace of EnableCase and prints the case name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(EnableCase const& c, std::ostream* os) { *os << c.name; }

class LinkEnableImage : public ::testing::TestWithParam<EnableCase> {};

TEST_P(LinkEnableImage, DisablesExactlyTheExpectedPorts) {
  EnableCase const& c = GetParam();
  Harness8600 h(linkModel(c.downEnabled));
  // The model is changed before the driver starts, so the driver sees the bridge's enabled flag
  // from the beginning.
  h.model.bridge("up")->enabledIs(c.upEnabled);
  auto& d = park(h);
  ASSERT_EQ(d.upstreamPortNum(), 0);
  ASSERT_EQ(d.ntPortNum(), 2);
  // Starts from a zero register value, so that the ntMode flag of the case decides whether port 2
  // is marked as an NT port.
  d.upstreamPortRegIs(0);
  if (c.ntMode) d.setNtModeInRegister(2);
  // Leftovers of an earlier call must not survive: every port starts out enabled.
  d.portEnableRegIs(0, 0xffffffff);
  d.portEnableRegIs(1, 0xffffffff);
  d.doSetLinkEnable(c.disableUpstream, c.disableNt, c.mask);
  EXPECT_EQ(disabledPorts(d), c.disabled);
  // Catches bits that disabledPorts does not look at. Word 0 may hold only bits 0 to 2 (ports 0, 2
  // and 4) and word 1 only bit 2 (port 5); a leftover of the 0xffffffff seed, such as bit 3, fails
  // here.
  EXPECT_EQ(d.portEnableReg(0) & ~0x7u, 0u);
  EXPECT_EQ(d.portEnableReg(1) & ~0x4u, 0u);
}

// The cases separate the reasons for a disabled port: the two arguments, the mask, NT mode being
// off, and a disabled bridge. Mask bit 0 has no effect on the upstream port, while bit 2 does hold
// the NT port. A disabled upstream bridge takes down ports 0 and 2 even though neither argument
// asks for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkEnableImage,
    ::testing::Values(
        EnableCase{"upstreamDown", true, true, 0, true, true, true, {0, 2}},
        EnableCase{"ntHeld", false, true, 0, true, true, true, {2}},
        EnableCase{"allUp", false, false, 0, true, true, true, {}},
        EnableCase{"ntModeOff", false, false, 0, false, true, true, {2}},
        EnableCase{"maskHoldsNt", false, false, 1u << 2, true, true, true, {2}},
        EnableCase{"maskNeverHoldsUpstream", false, false, 1u << 0, true, true, true, {}},
        EnableCase{"maskHoldsOneDownstream", false, false, 1u << 4, true, true, true, {4}},
        EnableCase{"downstreamBridgeDisabled", false, false, 0, true, true, false, {4, 5}},
        EnableCase{"upstreamBridgeDisabled", false, false, 0, true, false, true, {0, 2}}));

TEST(LinkEnable, TracesTheCallAndEveryDisabledPort) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  Harness8600 h(linkModel());
  auto& d = park(h);
  // Drops what was traced while the driver started, since the comparisons below are for exact
  // lists.
  capture.clear();
  d.doSetLinkEnable(true, false, 0x30);
  EXPECT_EQ(tracesOf(capture, "doSetLinkEnable"),
            std::vector<std::string>{
                "doSetLinkEnable sw disableUpstream=1 disableNt=0 disableMask=0x30"});
  // The order counts as well: the downstream ports from mask 0x30 (bits 4 and 5) come first, then
  // the upstream bridge's ports.
  std::vector<std::string> const disabled = {"sw disabling port 4", "sw disabling port 5",
                                             "sw disabling port 0", "sw disabling port 2"};
  EXPECT_EQ(tracesOf(capture, "composePortEnable"), disabled);
}

TEST(LinkEnable, InResetTheImageGoesOverSmbus) {
  Harness8600 h(linkModel());
  auto& d = park(h);
  U64 const runs = d.enablePort()->runCount();
  d.doSetLinkEnable(true, true, 0);
  EXPECT_EQ(d.enablePort()->runCount(), runs + 1);
  // The request only completes once simulated time moves, so the chip registers are read after
  // this.
  h.env.fastForwardBy(0.01);
  EXPECT_EQ(d.enablePort()->status(), Zel::Request::success);
  // Ports 0 and 2 share word 0, bits 0 and 1.
  EXPECT_EQ(h.chip->reg(0x230), 0x3u);
  EXPECT_EQ(h.chip->reg(0x234), 0x0u);
}

TEST(LinkEnable, RunningWritesDirectlyWhenTheUpstreamDeviceIsPresent) {
  Harness8600 h(linkModel());
  auto& d = h.start();
  ASSERT_TRUE(h.runUntilRunning());
  U64 const runs = d.enablePort()->runCount();
  // With the upstream device present the registers hold the new image as soon as the call returns,
  // with no time advanced.
  d.doSetLinkEnable(false, false, 1u << 5);
  EXPECT_EQ(d.enablePort()->runCount(), runs);  // no request: the write is done
  EXPECT_EQ(h.chip->reg(0x230), 0x0u);
  EXPECT_EQ(h.chip->reg(0x234), 0x4u);  // port 5: word 1, bit 2

  // Without the device the write goes over SMBus; its completion only clears the count.
  h.ham->hardwarePresentIs(false);
  // A nonzero count makes the reset to 0 by the successful completion visible.
  d.consecutiveSmbusErrorsIs(3);
  auto const step = d.inResetState();
  d.doSetLinkEnable(false, false, 1u << 4);
  EXPECT_EQ(d.enablePort()->runCount(), runs + 1);
  h.env.fastForwardBy(0.01);
  EXPECT_EQ(d.enablePort()->status(), Zel::Request::success);
  EXPECT_EQ(h.chip->reg(0x230), 0x4u);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 0);
  EXPECT_EQ(d.state(), SwitchDriver::running);
  EXPECT_EQ(d.inResetState(), step);
}

TEST(LinkEnable, UnknownUpstreamPortWritesNothing) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  // Two upstream ports and no ownership record: which one is ours is not known.
  Harness8600 h(ModelBuilder("sw").upstreamBridge("up", {{0}, {2}}).bridge("down", {{4}}).build());
  auto& d = park(h);
  ASSERT_EQ(d.upstreamPortNum(), TolvaneAgent::noPort);
  // Nonzero seeds show which words the call clears: 0 and 1 are zeroed even though nothing is then
  // written to the chip, and word 2 keeps its value.
  d.portEnableRegIs(0, 0x5);
  d.portEnableRegIs(1, 0x6);
  d.portEnableRegIs(2, 0x7);
  U64 const runs = d.enablePort()->runCount();
  capture.clear();
  d.doSetLinkEnable(false, true, 0);
  EXPECT_EQ(d.portEnableReg(0), 0u);
  EXPECT_EQ(d.portEnableReg(1), 0u);
  EXPECT_EQ(d.portEnableReg(2), 0x7u);  // not a word of this family's register
  EXPECT_EQ(d.enablePort()->runCount(), runs);
  EXPECT_EQ(tracesOf(capture, "doSetLinkEnable"),
            std::vector<std::string>{"doSetLinkEnable sw disableUpstream=0 disableNt=1 "
                                     "disableMask=0x0"});
  EXPECT_FALSE(tracesOf(capture, "maybeLogUpstreamPortNumErrors").empty());
}

TEST(LinkEnable, CompletionFailureInResetRestartsTheSequence) {
  Harness8600 h(linkModel());
  auto& d = park(h);
  // Any step other than initFromReset will do as a start; it makes the jump back to the beginning
  // observable.
  d.inResetStateIs(SwitchDriver::renablingAllPorts);
  // The failure is tied to a run number, so the next run is the one after those already made
  // during start.
  h.segment->runFailureIs(d.enablePort(), d.enablePort()->runCount() + 1);
  d.doSetLinkEnable(false, true, 0);
  h.env.fastForwardBy(0.01);
  EXPECT_EQ(d.enablePort()->status(), Zel::Request::failure);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 1);
  // The restart begins the sequence again (here it parks at once: the flag is set).
  EXPECT_EQ(d.inResetState(), SwitchDriver::initFromReset);
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
}

// ---- doCheckLinkUp ---------------------------------------------------------------------------

constexpr U32 kWidthX1 = 1u << 20;
// Clears the six bits 20 to 25 and sets all others, giving 0xfc0fffff. Together with kWidthX1,
// which sets bit 20 alone, it shows that the width field by itself decides whether the link counts
// as up.
constexpr U32 kAllButWidth = ~(0x3fu << 20);

TEST(LinkUpCheck, FirstCheckWaitsHalfASecondForTheStatusRead) {
  Harness8600 h(linkModel());
  auto& d = park(h);
  d.portLinkStatusReadDoneIs(false);
  d.doCheckLinkUp();
  EXPECT_DOUBLE_EQ(d.clock()->timeMin(), h.env.now() + 0.5);
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
}

TEST(LinkUpCheck, FirstCheckWithoutTheUpstreamBridgeArmsNothing) {
  Harness8600 h(linkModel());
  auto& d = park(h);
  // No bridge of that name exists in the model, so the lookup of the upstream bridge finds nothing
  // and the check must neither arm a timer nor leave reset.
  h.model.config->upstreamBridgeIs("gone");
  d.portLinkStatusReadDoneIs(false);
  d.doCheckLinkUp();
  EXPECT_FALSE(d.clock()->armed());
  EXPECT_FALSE(d.hamTimer()->armed());
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
}

TEST(LinkUpCheck, DisabledUpstreamBridgeRunsAtOnce) {
  for (bool ntMode : {true, false}) {
    SCOPED_TRACE(ntMode ? "NT mode on" : "NT mode off");
    Harness8600 h(linkModel());
    auto& d = park(h);
    h.model.bridge("up")->enabledIs(false);
    d.upstreamPortRegIs(0);
    if (ntMode) d.setNtModeInRegister(2);
    d.portLinkStatusReadDoneIs(false);
    d.doCheckLinkUp();
    EXPECT_EQ(d.state(), SwitchDriver::running);
    // The status records the bridge as disabled at init only when NT mode is on, though the driver
    // goes to running in both cases.
    EXPECT_EQ(h.model.bridgeStatus("up")->disabledAtInit(), ntMode);
    // Only the running tick is armed, not the half-second status read.
    EXPECT_DOUBLE_EQ(d.clock()->timeMin(), h.env.now() + 1.0);
  }
}

TEST(LinkUpCheck, LinkUpArmsTheNtSetupEightSecondsLater) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  Harness8600 h(linkModel());
  auto& d = park(h);
  d.portLinkStatusRegIs(0, kWidthX1);
  d.portLinkStatusReadDoneIs(true);
  d.doCheckLinkUp();
  EXPECT_DOUBLE_EQ(d.hamTimer()->timeMin(), h.env.now() + 8.0);
  EXPECT_EQ(tracesOf(capture, "doCheckLinkUp"),
            std::vector<std::string>{"Init: sw upstream port 0 link OK"});
  EXPECT_EQ(d.linkFailedCount(), 0u);
}

TEST(LinkUpCheck, LinkDownRetriesFromTheUpstreamDisable) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  Harness8600 h(linkModel());
  auto& d = park(h);
  // Seeds a later step, so that the move back to disableUpstream is a real change.
  d.inResetStateIs(SwitchDriver::setupNtLinkBar2);
  d.portLinkStatusRegIs(0, kAllButWidth);  // active and everything else, but no lanes
  d.portLinkStatusReadDoneIs(true);
  U64 const dllpRuns = d.badDLLPCountOvik()->runCount();
  U64 const enableRuns = d.enablePort()->runCount();
  d.doCheckLinkUp();
  // The message carries the count before it is incremented: it says 0 while linkFailedCount is 1
  // afterwards.
  EXPECT_EQ(tracesOf(capture, "doCheckLinkUp"),
            std::vector<std::string>{"Init: sw upstream port 0 failed to link, retrying 0... "});
  EXPECT_EQ(d.badDLLPCountOvik()->runCount(), dllpRuns + 1);
  EXPECT_EQ(d.enablePort()->runCount(), enableRuns + 1);
  EXPECT_EQ(disabledPorts(d), (std::set<unsigned>{0, 2}));
  EXPECT_EQ(d.inResetState(), SwitchDriver::disableUpstream);
  EXPECT_EQ(d.linkFailedCount(), 1u);
  EXPECT_FALSE(d.hamTimer()->armed());
}

TEST(LinkUpCheck, SupervisorSwitchReportsTheFailedLinkOnce) {
  Zel::LogCapture logs;
  // The second argument makes this a supervisor's switch, where a failed link is logged but not
  // retried: no counter read, no port write, no change of step and no timer.
  Harness8600 h(linkModel(true, true));
  auto& d = park(h);
  d.inResetStateIs(SwitchDriver::setupNtLinkBar2);
  d.portLinkStatusRegIs(0, kAllButWidth);
  d.portLinkStatusReadDoneIs(true);
  U64 const dllpRuns = d.badDLLPCountOvik()->runCount();
  U64 const enableRuns = d.enablePort()->runCount();
  d.doCheckLinkUp();
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_EQ(logs.entries()[0].handle, &TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_LINK_ERROR);
  EXPECT_EQ(d.badDLLPCountOvik()->runCount(), dllpRuns);
  EXPECT_EQ(d.enablePort()->runCount(), enableRuns);
  EXPECT_EQ(d.inResetState(), SwitchDriver::setupNtLinkBar2);
  EXPECT_EQ(d.linkFailedCount(), 0u);
  EXPECT_FALSE(d.hamTimer()->armed());
  EXPECT_FALSE(d.clock()->armed());
}

// A shared switch without its ownership record: no link to check, traced, and nothing
// thrown from the sequencer.
TEST(LinkUpCheck, UnknownUpstreamPortWaitsWithATrace) {
  Harness8600 h(ModelBuilder("sw").upstreamBridge("up", {{0}, {2}}).build());
  auto& d = park(h);
  // The link is reported as not up, yet the step below must not treat this as a failed link, so
  // the failure count stays 0.
  EXPECT_FALSE(d.checkUpstreamPortLinkUp());
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  d.portLinkStatusReadDoneIs(true);
  d.inResetStateIs(SwitchDriver::setupNtLinkBar2);
  testing::internal::CaptureStderr();
  d.doCheckLinkUp();
  // Ten seconds is longer than the half-second and eight-second delays of this step, so a timer
  // armed by mistake would have fired by now.
  h.env.fastForwardBy(10);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(TestSupport::hasTrace(capture, "Init: sw upstream port not known, link not checked"));
  EXPECT_EQ(d.inResetState(), SwitchDriver::setupNtLinkBar2);
  EXPECT_EQ(d.linkFailedCount(), 0u);
}

TEST(LinkUpCheck, StatusReadOutsideResetOnlyCounts) {
  Harness8600 h(linkModel());
  auto& d = h.start();
  ASSERT_TRUE(h.runUntilRunning());
  d.portLinkStatusReadDoneIs(false);
  d.consecutiveSmbusErrorsIs(2);
  auto const step = d.inResetState();
  SwitchDriver::restart(d.portLinkStatus());
  h.env.fastForwardBy(0.01);
  EXPECT_EQ(d.portLinkStatus()->status(), Zel::Request::success);
  // Outside reset the completion leaves the done flag alone; it clears the error count and moves
  // neither state nor step.
  EXPECT_FALSE(d.portLinkStatusReadDone());
  EXPECT_EQ(d.consecutiveSmbusErrors(), 0);
  EXPECT_EQ(d.inResetState(), step);
  EXPECT_EQ(d.state(), SwitchDriver::running);
}

// A link that comes up with no lanes at first: the pass is retried from the upstream
// disable, through the downstream reset, until the link shows its width.
TEST(LinkUpCheck, FailedLinkIsRetriedUntilItComesUp) {
  Harness8600 h(linkModel());
  // The width is zeroed before the start, and restored only after the first failure has been
  // counted, so the first pass is certain to fail.
  h.chip->linkWidthIs(0, 0);
  StepRecorder rec;
  auto& d = h.start();
  // Bounds the wait to 30 simulated seconds; if no failure is ever counted, the loop ends and the
  // assertion after it reports it.
  double const end = h.env.now() + 30;
  while (d.linkFailedCount() == 0 && h.env.now() < end) h.env.advanceToNextExpiry();
  ASSERT_EQ(d.linkFailedCount(), 1u);
  h.chip->linkWidthIs(0, 4);
  ASSERT_TRUE(h.runUntilRunning());
  // The count is still 1 when running is reached: the second pass added no failure, and success
  // does not clear the count.
  EXPECT_EQ(d.linkFailedCount(), 1u);
  // The failed check at waitForLinkUp sends the pass back to the upstream disable.
  std::vector<std::string> const steps = rec.steps();
  std::vector<std::string> const retry = {"waitForLinkUp",          "disableUpstream",
                                          "getDownstreamResetReg",  "enableDownstreamReset",
                                          "disableDownstreamReset", "setHotplugAndSpeed"};
  // The retry steps must appear as one unbroken run somewhere in the recorded sequence, so an
  // extra step between them fails the test.
  EXPECT_NE(std::search(steps.begin(), steps.end(), retry.begin(), retry.end()), steps.end());
  EXPECT_TRUE(h.model.status->inService());
}

}  // namespace
