/*
 * Drives the NT steps of the driver's reset sequence: programming NT mode, the virtual BAR set-up,
 * and the link BAR2 set-up with its read-back and retries. Many tests park the driver in reset,
 * set the registers and the step the method expects, call it, and advance simulated time so that
 * requests and retry timers complete. Parking has to come before the step is set, since entering
 * reset goes back to the first step. Results are read from the SMBus log, from a recording backend
 * for direct register access, or from the simulated chip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "driver/family/FamilyFixture8600.h"
#include "driver/family/SwitchDriver8600.h"
#include "driver/family/SwitchDriver8700.h"
#include "platform/cell/Cell.h"
#include "support/DriverHarness.h"
#include "support/TestSwitchDriver.h"

namespace {

using TestSupport::tracesOf;

using TestSupport::DriverHarness;
using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TestSupport::RecordingBackend;
using TestSupport::ScopedHostRoot;
using TestSupport::ScopedTraceLevels;
using TestSupport::sharedSwitch;
using TestSupport::StepRecorder;
using TestSupport::SwitchModel;
using TolvaneAgent::SwitchDriver;
using TolvaneAgent::SwitchDriver8600;
using TolvaneAgent::SwitchDriver8700;

// Virtual-side registers of the 8600 sit in the block at 0x10000 and link-side ones 0x1000 above
// it, so 0x11004 is the link counterpart of 0x10004.
constexpr U32 kNtVirtCmd = 0x10004;
constexpr U32 kNtLinkCmd = 0x11004;
constexpr U32 kNtLinkStatus2 = 0x11098;
constexpr U32 kNtLinkBar2 = 0x110e8;

// Binds the requests, then holds the driver in reset with the configuration's park flag.
template <typename H>
auto& park(H& h) {
  // Set before start, so that start stops in inReset instead of running on through the sequence.
  h.model.config->inResetIs(true);
  auto& d = h.start();
  EXPECT_EQ(d.state(), SwitchDriver::inReset);
  return d;
}

// The offsets and values the first run of a request wrote over SMBus.
template <typename H>
std::vector<std::pair<U32, U32>> writesOf(H const& h, Zel::Ptr<Hardware::OvikRequest> const& r) {
  std::vector<std::pair<U32, U32>> out;
  for (auto const& t : h.segment->log()) {
    // What is left keeps log order, and a request that ran twice would show the writes of both
    // runs.
    if (t.request != r->name() || !t.write) continue;
    auto const a = h.chip->smbusDecode(t.word);
    out.emplace_back(a.offset, t.value);
  }
  return out;
}

// The writes a backend saw to the NT registers (all above the port windows).
std::vector<std::pair<U32, U32>> ntWrites(RecordingBackend const& b) {
  std::vector<std::pair<U32, U32>> out;
  for (auto const& w : b.writes) {
    // Port-enable writes at 0x230 and 0x234 fall below this limit and are left out.
    if (w.first >= 0x10000) out.push_back(w);
  }
  return out;
}

// ---- doSetNtMode -------------------------------------------------------------------------------

TEST(NtMode, Family8600ProgramsTheNtPortAndWritesTheRegister) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  Harness8600 h(sharedSwitch(1, 2));
  auto& d = park(h);
  d.upstreamPortRegIs(1u << 8);
  d.inResetStateIs(SwitchDriver::initFromReset);
  capture.clear();
  d.doSetNtMode();
  // The upstream port sits from bit 8 and the NT port from bit 24, so ports 1 and 2 give
  // 0x301c0000 | 2 << 24 | 1 << 8 = 0x321c0100.
  EXPECT_EQ(d.upstreamPortReg(), 0x321c0100u);
  EXPECT_EQ(tracesOf(capture, "doSetNtMode"),
            (std::vector<std::string>{
                "doSetNtModesw Program NtMode in register",
                "void TolvaneAgent::SwitchDriver::doSetNtMode()sw UpstreamPort is 321c0100"}));
  h.env.fastForwardBy(0.005);
  EXPECT_EQ(writesOf(h, d.enableNtMode()), (std::vector<std::pair<U32, U32>>{{0x1dc, 0x321c0100}}));
}

TEST(NtMode, WithoutNtPortTheImageIsWrittenUnchanged) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  Harness8600 h(TestSupport::singleUpstream());
  auto& d = park(h);
  d.upstreamPortRegIs(0x8000);
  capture.clear();
  d.doSetNtMode();
  EXPECT_EQ(d.upstreamPortReg(), 0x8000u);
  // The first of the two traces is absent without an NT port, yet the request still runs and
  // writes the image as it stood.
  EXPECT_EQ(tracesOf(capture, "doSetNtMode"),
            std::vector<std::string>{
                "void TolvaneAgent::SwitchDriver::doSetNtMode()sw UpstreamPort is 8000"});
  h.env.fastForwardBy(0.005);
  EXPECT_EQ(writesOf(h, d.enableNtMode()), (std::vector<std::pair<U32, U32>>{{0x1dc, 0x8000}}));
}

// A success clears the error count here too, from 4 to 0, but outside reset it leaves both the
// step and the state alone.
TEST(NtMode, CompletionOutsideResetOnlyCounts) {
  Harness8600 h(sharedSwitch(0, 2));
  auto& d = h.start();
  ASSERT_TRUE(h.runUntilRunning());
  d.consecutiveSmbusErrorsIs(4);
  auto const step = d.inResetState();
  SwitchDriver::restart(d.enableNtMode());
  h.env.fastForwardBy(0.005);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 0);
  EXPECT_EQ(d.inResetState(), step);
  EXPECT_EQ(d.state(), SwitchDriver::running);
}

TEST(NtMode, FailureInResetRestartsTheSequence) {
  Harness8600 h(sharedSwitch(0, 2));
  auto& d = park(h);
  d.inResetStateIs(SwitchDriver::setNtMode);
  // Failures are set by run number, so the next run is the current count plus one. Its failure
  // counts as one error and sends the step back to initFromReset.
  h.segment->runFailureIs(d.enableNtMode(), d.enableNtMode()->runCount() + 1);
  d.doSetNtMode();
  h.env.fastForwardBy(0.005);
  EXPECT_EQ(d.enableNtMode()->status(), Zel::Request::failure);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 1);
  EXPECT_EQ(d.inResetState(), SwitchDriver::initFromReset);
}

// The 8700 family writes the debug-control register 0.1 s after the upstream-port register
// and only that write moves the sequence on.
TEST(NtMode, Family8700WaitsForTheDebugControlWrite) {
  DriverHarness<SwitchDriver8700> h(ModelBuilder("sw")
                                        .family(Hardware::PcieSwitch::plx8700)
                                        .upstreamBridge("up", {{0}, {9}})
                                        .upstreamPortOwner("upDevice", {{0, 1}, {9, 2}})
                                        .build(),
                                    Sim::PlxChip::family8700);
  Cell::cellIdIs(1);
  // The requests come first because the driver is given them when it is made, and the family's own
  // init runs before the state moves to initializing.
  h.requests = SwitchDriver::freshRequests(*h.desc->ovik());
  h.driver = SwitchDriver8700::SwitchDriver8700Is(h.model.config, h.model.status, nullptr, nullptr,
                                                  nullptr, nullptr, h.model.config, h.requests);
  h.model.config->inResetIs(true);
  auto& d = *h.driver;
  d.doFamilySepcificDriverInit(h.desc->ovik());
  d.stateIs(SwitchDriver::initializing);
  ASSERT_EQ(d.state(), SwitchDriver::inReset);
  // Both images start at zero, so the step alone composes what follows: NT port 9 from bit 8 is
  // 0x900, and with 0x2000 that makes 0x2900.
  d.upstreamPortRegIs(0);
  d.debugControlRegIs(0);
  d.inResetStateIs(SwitchDriver::setNtMode);
  d.doSetNtMode();
  EXPECT_EQ(d.upstreamPortReg(), 0x2900u);
  EXPECT_EQ(d.debugControlReg(), 0x3000010u);
  h.env.fastForwardBy(0.05);
  EXPECT_EQ(d.enableNtMode()->status(), Zel::Request::success);
  EXPECT_EQ(d.inResetState(), SwitchDriver::setNtMode);
  EXPECT_EQ(d.enablePort()->runCount(), 0u);
  // Small steps stop the clock close to the change, and the 1 s limit turns a stuck sequence into
  // a failed check instead of an endless loop.
  while (d.inResetState() == SwitchDriver::setNtMode && h.env.now() < 1) {
    h.env.fastForwardBy(0.0005);
  }
  EXPECT_EQ(d.inResetState(), SwitchDriver::renablingAllPorts);
  EXPECT_GT(h.env.now(), 0.1);
  EXPECT_EQ(d.debugControl()->status(), Zel::Request::success);
}

// ---- doSetupNtVirtBar ------------------------------------------------------------------------

TEST(NtVirtBar, RequiredSetUpWritesTheFourRegistersAndGoesOn) {
  ScopedHostRoot root;
  root.markerIs();
  root.memSizeIs("0x100000\n");
  StepRecorder rec;
  Harness8600 h(sharedSwitch(0, 5, 3));
  auto& d = h.start();
  ASSERT_TRUE(d.ntVirtBarSetupRequired());
  ASSERT_TRUE(h.runUntilRunning());
  // The pair of values is written twice: in the window of port 5, where 5 * 0x1000 + 0xd4 =
  // 0x50d4, and again at 0xd84 and 0xd88.
  EXPECT_EQ(h.chip->reg(5 * 0x1000 + 0xd4), d.ntVirtBar2SetupReg());
  EXPECT_EQ(h.chip->reg(5 * 0x1000 + 0xd8), d.ntVirtBar3SetupReg());
  EXPECT_EQ(h.chip->reg(0xd84), d.ntVirtBar2SetupReg());
  EXPECT_EQ(h.chip->reg(0xd88), d.ntVirtBar3SetupReg());
  std::vector<std::string> const steps = rec.steps();
  std::vector<std::string> const nt = {"setNtMode", "setupNtVirtBar", "renablingAllPorts"};
  // The three steps must follow each other directly; a step slipping in between fails the search.
  EXPECT_NE(std::search(steps.begin(), steps.end(), nt.begin(), nt.end()), steps.end());
}

TEST(NtVirtBar, NotRequiredSkipsTheStep) {
  StepRecorder rec;
  Harness8600 h(sharedSwitch(0, 5));
  auto& d = h.start();
  ASSERT_TRUE(h.runUntilRunning());
  EXPECT_EQ(d.enableNtVirtBar()->runCount(), 0u);
  std::vector<std::string> const steps = rec.steps();
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "setupNtVirtBar"), steps.end());
}

// The method has its own guard: called directly, past the skip in the sequence, it starts no
// request.
TEST(NtVirtBar, RefusedWhenNotRequired) {
  Harness8600 h(sharedSwitch(0, 5));
  auto& d = park(h);
  d.doSetupNtVirtBar();
  EXPECT_EQ(d.enableNtVirtBar()->runCount(), 0u);
}

// ---- configNtLinkBar2 --------------------------------------------------------------------------

// Direct access to the NT registers that ignores the first `stubborn` writes of the link
// BAR2 set-up, as an NT side that is not ready yet does.
class StubbornBackend : public RecordingBackend {
 public:
  int stubborn = 0;
  bool write32(U32 offset, U32 value) override {
    // The write is recorded and reported as successful although the register keeps its value, so
    // the driver can notice it only by reading back. Writes to other registers do not use up the
    // count.
    if (offset == kNtLinkBar2 && stubborn > 0) {
      --stubborn;
      writes.emplace_back(offset, value);
      return true;
    }
    return RecordingBackend::write32(offset, value);
  }
};

// An 8600 driver parked at the NT link step, NT mode on, its upstream bridge's device on a
// backend the test controls.
struct NtLinkFixture {
  explicit NtLinkFixture(SwitchModel m) : h(std::move(m)) {
    auto& drv = park(h);
    d = &drv;
    backend = Zel::makePtr<StubbornBackend>();
    // The start values show what survives: 0x00100000 keeps its upper half when 0x406 is set, and
    // the trailing 1 of 0x00010001 gives way to the link speed.
    backend->regs = {{kNtVirtCmd, 0x00100000},
                     {kNtLinkCmd, 0x00100002},
                     {kNtLinkStatus2, 0x00010001},
                     {kNtLinkBar2, 0}};
    impl = TestSupport::recordingHamImpl(backend, "nt");
    // Replaced after start, so the tests depend on the driver looking up the bridge's Ham when it
    // runs the step.
    h.model.bridge("up")->hamIs(Fru::Ham::hamIs("up", impl));
    // Cleared first, so that the image holds NT mode with NT port 2 and nothing from bring-up.
    d->upstreamPortRegIs(0);
    d->setNtModeInRegister(2);
    d->inResetStateIs(SwitchDriver::setupNtLinkBar2);
  }
  Harness8600 h;
  SwitchDriver8600* d = nullptr;
  Zel::Ptr<StubbornBackend> backend;
  Zel::Ptr<Fru::HamImpl> impl;
};

TEST(NtLinkBar2, VerifiedSetUpEnablesTheNtPortAndRuns) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  NtLinkFixture f(sharedSwitch(0, 2));
  // Whatever the image held before (a driver whose pass wrote none), the NT step writes
  // the one the in-reset enabling composes, with the NT port now enabled.
  f.d->portEnableRegIs(0, 0x3);
  // A count left by earlier failures, to show that a verified pass does not reset it.
  f.d->retryNtSetupCtrIs(3);
  f.d->upstreamPortRegConfiguredIs(false);
  capture.clear();
  f.d->configNtLinkBar2();
  // Order is part of the check: the four NT registers come first, and the port enables at 0x230
  // and 0x234 follow once the read-back matches. The 0x3 set above is not carried over.
  std::vector<std::pair<U32, U32>> const writes = {{kNtVirtCmd, 0x00100406},
                                                   {kNtLinkCmd, 0x00100406},
                                                   {kNtLinkStatus2, 0x00010000},
                                                   {kNtLinkBar2, 0xFFF00000},
                                                   {0x230, 0x0},
                                                   {0x234, 0x0}};
  // (Entering running may write more through the device, after these.)
  ASSERT_GE(f.backend->writes.size(), writes.size());
  using Writes = std::vector<std::pair<U32, U32>>;
  Writes const first(f.backend->writes.begin(), f.backend->writes.begin() + writes.size());
  EXPECT_EQ(first, writes);
  EXPECT_EQ(f.d->state(), SwitchDriver::running);
  EXPECT_TRUE(f.d->upstreamPortRegConfigured());
  EXPECT_EQ(f.d->retryNtSetupCtr(), 3u);
  EXPECT_EQ(tracesOf(capture, "configNtLinkBar2"),
            (std::vector<std::string>{"configNtLinkBar2 sw", "sw Hardware is present",
                                      "sw read values:  0x100406 0x100406 0x10000 0xfff00000",
                                      "sw expected values:  0x100406 0x100406 0x10000 0xfff00000",
                                      "sw verified NT port setup"}));
}

TEST(NtLinkBar2, NtLinkSpeedComesFromTheFirstUpstreamPort) {
  struct Case {
    U8 firstSpeed;
    U32 expected;
  };
  // Port 2 has speed 2 in all three cases, so 0 and 1 are the telling ones: a speed taken from
  // port 2 would give 0x00010002 there.
  for (Case c : {Case{2, 0x00010002}, Case{0, 0x00010000}, Case{1, 0x00010001}}) {
    SCOPED_TRACE(static_cast<int>(c.firstSpeed));
    // Port 0 comes first in the collection; port 2 has another speed.
    NtLinkFixture f(ModelBuilder("sw")
                        .upstreamBridge("up", {{0, 4, c.firstSpeed}, {2, 4, 2}})
                        .upstreamPortOwner("upDevice", {{0, 1}, {2, 2}})
                        .build());
    f.d->configNtLinkBar2();
    EXPECT_EQ(f.backend->regs[kNtLinkStatus2], c.expected);
  }
}

TEST(NtLinkBar2, EmptyUpstreamBridgeWritesSpeedOneAndEnablesNoPort) {
  NtLinkFixture f(ModelBuilder("sw").upstreamBridge("up", {}).build());
  f.d->configNtLinkBar2();
  EXPECT_EQ(f.backend->regs[kNtLinkStatus2], 0x00010001u);
  // Verified, but with no NT port there is nothing to enable.
  for (auto const& w : f.backend->writes) {
    EXPECT_TRUE(w.first != 0x230 && w.first != 0x234) << std::hex << w.first;
  }
  EXPECT_EQ(f.d->state(), SwitchDriver::running);
  EXPECT_TRUE(f.d->upstreamPortRegConfigured());
}

TEST(NtLinkBar2, NtModeOffOrSupervisorSwitchRunsWithoutAccess) {
  for (bool supervisor : {false, true}) {
    SCOPED_TRACE(supervisor ? "supervisor switch" : "NT mode off");
    NtLinkFixture f(ModelBuilder("sw")
                        .supervisorSwitch(supervisor)
                        .upstreamBridge("up", {{0}, {2}})
                        .upstreamPortOwner("upDevice", {{0, 1}, {2, 2}})
                        .build());
    // The fixture has switched NT mode on, so the first case clears the image again. The
    // supervisor case leaves it on, which shows that the switch's role alone is enough to skip the
    // step.
    if (!supervisor) f.d->upstreamPortRegIs(0);
    f.d->configNtLinkBar2();
    EXPECT_TRUE(ntWrites(*f.backend).empty());
    EXPECT_EQ(f.d->state(), SwitchDriver::running);
    EXPECT_FALSE(f.d->upstreamPortRegConfigured());
  }
}

// An absent device is not treated as a mismatch: no retry is scheduled and the step stays where it
// is.
TEST(NtLinkBar2, AbsentDeviceWaitsWithoutATimer) {
  NtLinkFixture f(sharedSwitch(0, 2));
  f.impl->hardwarePresentIs(false);
  f.d->configNtLinkBar2();
  EXPECT_TRUE(ntWrites(*f.backend).empty());
  EXPECT_FALSE(f.d->hamTimer()->armed());
  EXPECT_EQ(f.d->state(), SwitchDriver::inReset);
  EXPECT_EQ(f.d->inResetState(), SwitchDriver::setupNtLinkBar2);
}

TEST(NtLinkBar2, MissingUpstreamAccessIsSkipped) {
  NtLinkFixture f(sharedSwitch(0, 2));
  f.h.model.bridge("up")->hamIs(nullptr);
  f.d->configNtLinkBar2();
  EXPECT_FALSE(f.d->hamTimer()->armed());
  EXPECT_EQ(f.d->state(), SwitchDriver::inReset);
}

TEST(NtLinkBar2, MismatchRetriesOnceASecond) {
  NtLinkFixture f(sharedSwitch(0, 2));
  f.d->portEnableRegIs(0, 0x3);
  f.backend->stubborn = 1;
  f.d->configNtLinkBar2();
  EXPECT_EQ(f.d->retryNtSetupCtr(), 1u);
  EXPECT_DOUBLE_EQ(f.d->hamTimer()->timeMin(), f.h.env.now() + 1.0);
  EXPECT_EQ(f.d->state(), SwitchDriver::inReset);
  // The two advances straddle the one-second retry: nothing has changed at 0.999 s, and the second
  // attempt has run by 1.001 s.
  f.h.env.fastForwardBy(0.999);
  EXPECT_EQ(f.d->state(), SwitchDriver::inReset);
  f.h.env.fastForwardBy(0.002);
  EXPECT_EQ(f.d->state(), SwitchDriver::running);
  EXPECT_EQ(f.d->retryNtSetupCtr(), 1u);  // a success leaves the count
  EXPECT_EQ(f.backend->regs[0x230], 0x0u);
}

TEST(NtLinkBar2, TenthMismatchGivesUp) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  NtLinkFixture f(sharedSwitch(0, 2));
  f.backend->stubborn = 1000;
  testing::internal::CaptureStderr();
  f.d->configNtLinkBar2();
  // Attempts fall at 0 to 9 s, so 30 s leaves ample time for an eleventh that must not come.
  // Giving up resets the count but leaves the driver in the same reset step.
  f.h.env.fastForwardBy(30);
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "sw cannot setup NT link and virtual interface regs\n");
  std::vector<std::string> const calls = tracesOf(capture, "configNtLinkBar2");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "configNtLinkBar2 sw"), 10);
  EXPECT_EQ(f.d->retryNtSetupCtr(), 0u);
  EXPECT_FALSE(f.d->hamTimer()->armed());
  EXPECT_EQ(f.d->state(), SwitchDriver::inReset);
  EXPECT_EQ(f.d->inResetState(), SwitchDriver::setupNtLinkBar2);
}

TEST(NtLinkBar2, FailuresOfEarlierPassesCountTowardsTheGiveUp) {
  NtLinkFixture f(sharedSwitch(0, 2));
  f.backend->stubborn = 3;
  f.d->configNtLinkBar2();
  // Mismatches at 0, 1 and 2 s bring the count to 3, and the attempt at 3 s verifies.
  f.h.env.fastForwardBy(5);
  ASSERT_EQ(f.d->state(), SwitchDriver::running);
  ASSERT_EQ(f.d->retryNtSetupCtr(), 3u);

  // A later pass: the seventh mismatch in a row is the tenth one counted.
  f.d->stateIs(SwitchDriver::inReset);
  f.d->inResetStateIs(SwitchDriver::setupNtLinkBar2);
  f.backend->regs[kNtLinkBar2] = 0;  // the NT side lost its set-up
  f.backend->stubborn = 1000;
  testing::internal::CaptureStderr();
  f.d->configNtLinkBar2();
  // The count goes from 3 to 4 at once and reaches 9 at 5 s, so 5.5 s ends just before the tenth
  // mismatch at 6 s.
  f.h.env.fastForwardBy(5.5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(f.d->retryNtSetupCtr(), 9u);
  testing::internal::CaptureStderr();
  f.h.env.fastForwardBy(1.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sw cannot setup NT link and virtual interface regs\n");
  EXPECT_EQ(f.d->retryNtSetupCtr(), 0u);
}

TEST(NtLinkBar2, StaleRetryAfterARestartDoesNothing) {
  NtLinkFixture f(sharedSwitch(0, 2));
  f.backend->stubborn = 1;
  f.d->configNtLinkBar2();
  ASSERT_TRUE(f.d->hamTimer()->armed());
  f.d->handleInReset();  // parks again, at the first step
  // Cleared so that a write by the old retry, due at 1 s, would stand out within the 2 s below.
  f.backend->writes.clear();
  f.h.env.fastForwardBy(2);
  EXPECT_TRUE(f.backend->writes.empty());
  EXPECT_EQ(f.d->state(), SwitchDriver::inReset);
}

// The value the set-up writes counts as configured; a zero register, an absent device and a bridge
// with no Ham all give the same false.
TEST(NtLinkBar2, ConfiguredReadsTheLinkBar2Directly) {
  NtLinkFixture f(sharedSwitch(0, 2));
  EXPECT_FALSE(f.d->ntLinkBar2Configured());
  f.backend->regs[kNtLinkBar2] = 0xFFF00000;
  EXPECT_TRUE(f.d->ntLinkBar2Configured());
  f.impl->hardwarePresentIs(false);
  EXPECT_FALSE(f.d->ntLinkBar2Configured());
  f.h.model.bridge("up")->hamIs(nullptr);
  EXPECT_FALSE(f.d->ntLinkBar2Configured());
}

// The simulated chip keeps what the NT link set-up writes once NT mode is on, so the
// whole sequence verifies on the first attempt and enables the NT port.
TEST(NtLinkBar2, SimulatedChipVerifiesOnTheFirstAttempt) {
  for (auto family : {Sim::PlxChip::family8600, Sim::PlxChip::family8700}) {
    SCOPED_TRACE(family == Sim::PlxChip::family8600 ? "8600" : "8700");
    auto chip = Sim::PlxChip::plxChipIs("sw", family);
    chip->cardPresentIs(2, true);
    auto impl = chip->pciHamImplIs("sw.up", Hardware::PciDeviceAddr(0, 2, 0, 0));
    U32 const base = family == Sim::PlxChip::family8600 ? 0x10000 : 0x3e000;
    U32 const link = family == Sim::PlxChip::family8600 ? 0x11000 : 0x3f000;
    // Both rounds share one chip, so their order matters: before NT mode is on, writes are dropped
    // and read back as 0; the second round switches it on and expects them to be kept.
    for (bool const ntMode : {false, true}) {
      if (ntMode && family == Sim::PlxChip::family8600) {
        impl->write32(0x1dc, 0x301c0000 | (2u << 24));
      } else if (ntMode) {
        impl->write32(0x350, 0xb0f);
        impl->write32(0x360, 0x2000 | (2u << 8));
        impl->write32(0xa30, 0x3000010);
      }
      // Built from the family's two bases, these are the registers the link step uses; for the
      // 8600 they come out as 0x10004, 0x11004, 0x11098 and 0x110e8.
      for (U32 off : {base + 0x004, link + 0x004, link + 0x098, link + 0x0e8}) {
        impl->write32(off, 0xFFF00406);
        U32 v = 0;
        impl->read32(off, &v);
        EXPECT_EQ(v, ntMode ? 0xFFF00406u : 0u) << std::hex << off;
      }
    }
  }
  StepRecorder rec;
  Harness8600 h(sharedSwitch(0, 2));
  auto& d = h.start();
  ASSERT_TRUE(h.runUntilRunning());
  // A success leaves the count alone, so 0 here means that no attempt failed.
  EXPECT_EQ(d.retryNtSetupCtr(), 0u);
  EXPECT_TRUE(d.upstreamPortRegConfigured());
  EXPECT_EQ(h.chip->reg(kNtLinkBar2), 0xFFF00000u);
  EXPECT_TRUE(h.chip->portEnabled(2));
  EXPECT_TRUE(h.model.status->ntModeConfigured());
}

}  // namespace
