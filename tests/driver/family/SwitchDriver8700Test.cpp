/*
 * Drives the 8700 switch driver against a simulated chip and checks the register images it keeps,
 * the SMBus words it binds and the order and timing of its in-reset sequence. Image tests call the
 * setters directly on a freshly constructed driver, while binding and sequence tests first run the
 * family set-up and then set the state to initializing. From there a simulated clock carries the
 * sequence forward, and the bus log, request run counts and captured traces show what happened.
 * Direct register access goes through a recording backend instead, which logs reads and writes and
 * can be told to fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TolvaneAgent.h"
#include "driver/family/SwitchDriver8700.h"
#include "platform/cell/Cell.h"
#include "platform/fru/Ham.h"
#include "platform/zel/Trace.h"
#include "platform/zel/Type.h"
#include "support/DriverHarness.h"
#include "support/ModelBuilder.h"
#include "support/RangeError.h"
#include "support/RecordingBackend.h"
#include "support/SwitchModels.h"
#include "support/TraceHelpers.h"

namespace {

using TestSupport::kIndexText;

using TestSupport::DriverHarness;
using TestSupport::ModelBuilder;
using TestSupport::RecordingBackend;
using TestSupport::recordingHamImpl;
using TestSupport::ScopedTraceLevels;
using TestSupport::sharedSwitch;
using TestSupport::singleUpstream;
using TestSupport::StepRecorder;
using TestSupport::SwitchModel;
using TolvaneAgent::RegisterIndex;
using TolvaneAgent::RegisterOffset;
using TolvaneAgent::SwitchDriver;
using TolvaneAgent::SwitchDriver8700;
using Direction = Hardware::Gpio::PinConfig::Direction;

// Raised when a station number does not fit its two bits. Port 32 gives station 32 >> 3 = 4, one
// more than the largest value of 3, so it ends in this message, while ports up to 31 do not.
constexpr char kU2Text[] = "U2::value < 0 or > 0x03 not allowed";
RegisterOffset const kOffsets = RegisterOffset::family8700();

// The address word of one 8700 SMBus operation.
U32 word(U32 cmd, U32 offset, U32 portInStation, U32 station) {
  // The low ten bits hold the register offset in 32-bit words, bits 10 to 13 are set in each word
  // built here, the port within its station starts at bit 15 and the station at bit 18. A read of
  // 0xfb0 on port 17 is word(4, 0xfb0, 1, 2): 0x4000000 + 0x80000 + 0x8000 + 0x3c00 + 0x3ec =
  // 0x0408bfec.
  return (cmd << 24) | (portInStation << 15) | (station << 18) | (0xfu << 10) | (offset >> 2);
}
// Command codes for the top byte of the address word. They are spelled out here so that the
// expected words do not depend on the driver's own constants.
constexpr U32 kWrite = 3;
constexpr U32 kRead = 4;

// Watches one request and runs a hook on each status change.
class StatusHook : public Zel::Request::NotifieeConst {
 public:
  // The hook is stored by value, but what its lambda captures by reference must outlive this
  // object. The notifiee does nothing until the caller switches its notifications on.
  StatusHook(Zel::Ptr<Hardware::OvikRequest> const& r, std::function<void()> fn)
      : NotifieeConst(r), fn_(std::move(fn)) {}
  void onStatus() override { fn_(); }

 private:
  std::function<void()> fn_;
};

// An 8700 driver on a simulated 8700 chip, built through the family factory.
struct Harness : DriverHarness<SwitchDriver8700> {
  // The requests are made before the driver because the factory takes them as an argument. The
  // family set-up is left to init(), so a test can look at a driver that has its images and timer
  // but not yet its debug-control and software-enable requests.
  explicit Harness(SwitchModel m, U32 chipUpstreamPort = 0)
      : DriverHarness(std::move(m), Sim::PlxChip::family8700, chipUpstreamPort) {
    Cell::cellIdIs(1);
    requests = SwitchDriver::freshRequests(*desc->ovik());
    driver = SwitchDriver8700::SwitchDriver8700Is(model.config, model.status, nullptr, nullptr,
                                                  nullptr, nullptr, model.config, requests);
  }
  // Runs the family set-up with the descriptor's request source and hands back the driver. It
  // leaves the state at unknown; a test starts the sequence itself by setting the state to
  // initializing.
  SwitchDriver8700& init() {
    driver->doFamilySepcificDriverInit(desc->ovik());
    return *driver;
  }
  // The SMBus transactions of one request, in order.
  std::vector<Sim::SmbusSegment::Transaction> transactionsOf(
      Zel::Ptr<Hardware::OvikRequest> const& r) const {
    std::vector<Sim::SmbusSegment::Transaction> out;
    // Matching goes by request name, so runs of the same request from different passes all land in
    // the result. A null request gives an empty list instead of a crash.
    for (auto const& t : segment->log()) {
      if (r && t.request == r->name()) out.push_back(t);
    }
    return out;
  }
  // Runs the clock in small steps until pred holds or the time is up.
  template <typename Pred>
  bool runUntil(Pred pred, double limit = 30) {
    // The predicate is tested before the first step, so a condition that already holds costs no
    // simulated time. An event is noticed up to 0.0005 s after it happened, which is why the
    // timing checks in this file leave a small tolerance.
    double const end = env.now() + limit;
    while (!pred() && env.now() < end) env.fastForwardBy(0.0005);
    // The predicate is evaluated once more here, so it must have no side effects. This also lets a
    // condition that became true on the last step count as reached.
    return pred();
  }
  bool ntModeWritten() const {
    // Both halves are needed. The request's success alone can be left over from an earlier pass,
    // and the step alone is already setNtMode while the write is still on the bus.
    return driver->enableNtMode()->status() == Zel::Request::success &&
           driver->inResetState() == SwitchDriver::setNtMode;
  }
};

// ---- Construction and family set-up ----------------------------------------------------------

TEST(SwitchDriver8700, ConstructionTracesTheTimerOnceAndArmsNothing) {
  // Trace levels and the capture must be in place before the harness, since the trace looked for
  // is emitted while the driver is being constructed.
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = *h.driver;

  // The timer's handler runs once during construction. With the state still unknown it writes a
  // trace and leaves the timer unarmed, so constructing a driver starts no wait.
  int timerTraces = 0;
  for (auto const& r : capture.records()) {
    if (r.function == "handleDebugControlTimer") {
      ++timerTraces;
      EXPECT_EQ(r.source, "Tolvane8700");
      EXPECT_EQ(r.level, 2);
      EXPECT_EQ(r.text, "handleDebugControlTimer sw state unknown inResetState initFromReset");
    }
  }
  EXPECT_EQ(timerTraces, 1);
  ASSERT_NE(d.debugControlTimer(), nullptr);
  EXPECT_FALSE(d.debugControlTimer()->armed());
  EXPECT_TRUE(d.notificationActive());
  EXPECT_TRUE(d.debugControlTimer()->notificationActive());
  EXPECT_EQ(d.debugControl(), nullptr);  // made by the family set-up
  EXPECT_EQ(d.softwareEnable(), nullptr);
  EXPECT_EQ(d.enableNtVirtBar(), nullptr);
  // The bound is inclusive because max is the last valid index, not a count. The signal detect
  // images start at their default here, before any family set-up, while the debug-control and
  // software-enable images start at 0.
  for (U32 i = 0; i <= RegisterIndex::max; ++i) EXPECT_EQ(d.signalDetectLevelReg(i), 0x222222u);
  EXPECT_EQ(d.debugControlReg(), 0u);
  EXPECT_EQ(d.softwareConfigEnableReg(), 0u);
  ASSERT_NE(d.fwkType(), nullptr);
  EXPECT_EQ(d.fwkType()->name(), "TolvaneAgent::SwitchDriver8700");
}

TEST(SwitchDriver8700, FamilySetUpMakesItsRequestsAndStoresTheOffsets) {
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = h.init();

  // These two requests were null after construction and must come out as two distinct objects,
  // each with an active reactor. Setting up the family does not start the sequence, so the state
  // stays unknown.
  ASSERT_NE(d.debugControl(), nullptr);
  ASSERT_NE(d.softwareEnable(), nullptr);
  EXPECT_NE(d.debugControl(), d.softwareEnable());
  EXPECT_TRUE(d.debugControlReactor()->notificationActive());
  EXPECT_TRUE(d.softwareEnableReactor()->notificationActive());
  EXPECT_EQ(d.regOffset(), kOffsets);
  EXPECT_EQ(d.maxPortCount(), 18u);
  EXPECT_EQ(d.maxPinCount(), 12);
  EXPECT_EQ(d.state(), SwitchDriver::unknown);

  bool traced = false;
  for (auto const& r : capture.records()) {
    if (r.function == "doFamilySepcificDriverInit") {
      traced = true;
      EXPECT_EQ(r.level, 3);
      // Spelled out, the same under every compiler.
      EXPECT_EQ(r.text,
                "virtual void TolvaneAgent::SwitchDriver8700::doFamilySepcificDriverInit(const "
                "Ptr&) sw");
    }
  }
  EXPECT_TRUE(traced);
}

// The family's own traces name their functions in full, the same under every compiler.
TEST(SwitchDriver8700, TracesSpellTheirFunctionNames) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = h.init();
  // The capture starts after init(), which keeps the traces of the set-up itself out of the list
  // compared below.
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  d.doApplyElectricalIdleErratum();
  d.doSetTxDeEmphaisis();
  d.doSetSerdesDriveLevel();
  d.doSetRxEqualization();
  d.maybeStartDebugControlTimer();
  d.doCleanup();
  std::vector<std::string> texts;
  // Keeps the traces that begin with a full function signature, in the order they were emitted, so
  // the comparison pins the call order as well as the spelling.
  for (auto const& r : capture.records()) {
    if (r.text.rfind("virtual ", 0) == 0) texts.push_back(r.text);
  }
  std::string const c = "TolvaneAgent::SwitchDriver8700::";
  // The idle erratum trace has no switch name at its end. The single doCleanup() call yields two
  // entries, because the family's version goes on to the core's and both trace.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "virtual void " + c + "doApplyElectricalIdleErratum()",
                       "virtual void " + c + "doSetTxDeEmphaisis() sw",
                       "virtual void " + c + "doSetSerdesDriveLevel() sw",
                       "virtual void " + c + "doSetRxEqualization() sw",
                       "virtual bool " + c + "maybeStartDebugControlTimer() sw",
                       "virtual void " + c + "doCleanup() sw",
                       "virtual void TolvaneAgent::SwitchDriver::doCleanup()",
                   }));
}

TEST(SwitchDriver8700, NotificationAndRetirementReachTheFamilyReactors) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = h.init();

  // Switching the driver off must reach the family's three reactors as well as those of the core,
  // here represented by the upstream-port reactor. A family reactor left out of the forwarding
  // would keep handling events for a driver that was switched off.
  d.hasNotificationActiveIs(false);
  EXPECT_FALSE(d.debugControlReactor()->notificationActive());
  EXPECT_FALSE(d.softwareEnableReactor()->notificationActive());
  EXPECT_FALSE(d.debugControlTimer()->notificationActive());
  EXPECT_FALSE(d.upstreamPortReactor()->notificationActive());
  d.hasNotificationActiveIs(true);
  EXPECT_TRUE(d.debugControlReactor()->notificationActive());
  EXPECT_TRUE(d.debugControlTimer()->notificationActive());

  // Retirement is forwarded in the same way and can be undone: passing false clears the mark on
  // the family's reactors again.
  d.zelDoZombieReactors(true);
  EXPECT_TRUE(d.debugControlReactor()->zelZombie());
  EXPECT_TRUE(d.softwareEnableReactor()->zelZombie());
  EXPECT_TRUE(d.debugControlTimer()->zelZombie());
  EXPECT_TRUE(d.upstreamPortReactor()->zelZombie());
  EXPECT_TRUE(d.zelZombie());
  d.zelDoZombieReactors(false);
  EXPECT_FALSE(d.debugControlReactor()->zelZombie());
  EXPECT_FALSE(d.debugControlTimer()->zelZombie());
}

TEST(SwitchDriver8700, SignalDetectLevelsAreTheFamilysOwn) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = *h.driver;
  // No set-up is needed, because the images belong to the driver object and exist from
  // construction on.
  d.signalDetectLevelRegIs(1, 0x1234);
  EXPECT_EQ(d.signalDetectLevelReg(1), 0x1234u);
  SwitchDriver& core = d;
  EXPECT_EQ(core.signalDetectLevelReg(1), 0x1234u);  // the virtual reader is the family's
  // Deleting an entry returns its old value and leaves 0 behind, not the 0x222222 it had after
  // construction.
  EXPECT_EQ(d.signalDetectLevelRegDel(1), 0x1234u);
  EXPECT_EQ(d.signalDetectLevelReg(1), 0u);
  d.signalDetectLevelRegDelAll();
  for (U32 i = 0; i <= RegisterIndex::max; ++i) EXPECT_EQ(d.signalDetectLevelReg(i), 0u);
  // The images end at index 21, so 22 is the first index refused.
  EXPECT_THROW(d.signalDetectLevelRegIs(22, 1), Zel::RangeException);
}

// ---- Binding
// ------------------------------------------------------------------------------------------

struct BindCase {
  // Becomes the suffix of the generated test name, so it must be unique in the list and made of
  // characters that are valid in an identifier.
  char const* name;
  // A function rather than a ready model, so that each test run builds its own bridges and status
  // objects and no state leaks between cases. The lambdas in the list convert to this pointer
  // because they capture nothing.
  SwitchModel (*model)();
  // The low three bits of the upstream port number: 9 gives 1, 16 gives 0, 21 gives 5, and the
  // unknown port 255 gives 7.
  U32 upstreamInStation;  // the debug-control port field
};

class FamilyBinding : public ::testing::TestWithParam<BindCase> {};

TEST_P(FamilyBinding, BindsTheFamilysOperationsWithTheirAddressWords) {
  Harness h(GetParam().model());
  SwitchDriver8700& d = h.init();
  // Setting this state binds the operations and moves on to inReset within the same call, so the
  // requests can be inspected right away without running the clock.
  d.stateIs(SwitchDriver::initializing);
  ASSERT_EQ(d.state(), SwitchDriver::inReset);
  U32 const up = GetParam().upstreamInStation;

  // Debug control: the upstream port's field of station 0, whatever its station.
  ASSERT_EQ(d.debugControl()->opCount(), 1u);
  // For upstream port 9 the expected word is word(3, 0xa30, 1, 0) = 0x0300be8c: the port field is
  // 1, but the station field stays 0 although port 9 lies in station 1.
  auto const& dc = d.debugControl()->op(0);
  EXPECT_EQ(dc.opcode, Hardware::OvikOp::opWrite);
  EXPECT_EQ(dc.address, word(kWrite, 0xa30, up, 0));
  // The upstream-port request reads the register, then debug control.
  ASSERT_EQ(d.upstreamPort()->opCount(), 2u);
  EXPECT_EQ(d.upstreamPort()->op(0).address, word(kRead, 0x360, 0, 0));
  auto const& dcRead = d.upstreamPort()->op(1);
  EXPECT_EQ(dcRead.opcode, Hardware::OvikOp::opRead);
  EXPECT_EQ(dcRead.address, word(kRead, 0xa30, up, 0));
  // The read and the later write use the same image word. What the chip holds is read in, changed
  // in place and written back, so bits the driver does not touch survive the sequence.
  EXPECT_EQ(dcRead.data, dc.data);
  d.debugControlRegIs(0xabc);
  EXPECT_EQ(*dc.data, 0xabcu);

  ASSERT_EQ(d.softwareEnable()->opCount(), 1u);
  EXPECT_EQ(d.softwareEnable()->op(0).address, word(kWrite, 0x350, 0, 0));
  // The value is stored in the image during binding; after construction it was still 0. The
  // operation points at the image, so both views must agree.
  EXPECT_EQ(*d.softwareEnable()->op(0).data, 0xb0fu);
  EXPECT_EQ(d.softwareConfigEnableReg(), 0xb0fu);

  // Port enable and signal detect: port 0 of stations 0, 1, 2, one word each.
  ASSERT_EQ(d.enablePort()->opCount(), 3u);
  ASSERT_EQ(d.signalDetectLevel()->opCount(), 3u);
  // The data pointers are checked by changing each image word through its setter and reading it
  // back through the operation. An operation that held a copy, or pointed at another station's
  // word, would show the old value.
  for (U32 s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    auto const& pe = d.enablePort()->op(s);
    EXPECT_EQ(pe.opcode, Hardware::OvikOp::opWrite);
    EXPECT_EQ(pe.address, word(kWrite, 0x208, 0, s));
    d.portEnableRegIs(static_cast<U8>(s), 0x10 + s);
    EXPECT_EQ(*pe.data, 0x10 + s);
    auto const& sd = d.signalDetectLevel()->op(s);
    EXPECT_EQ(sd.address, word(kWrite, 0xbdc, 0, s));
    EXPECT_EQ(*sd.data, 0x222222u);
    d.signalDetectLevelRegIs(s, 0x20 + s);
    EXPECT_EQ(*sd.data, 0x20 + s);
  }
  // Nothing of the family goes to the registers this chip does not need.
  EXPECT_EQ(d.serDesDriveLevel()->runCount(), 0u);
  EXPECT_EQ(d.thisPcieSwitchIsBuggyErratum15()->runCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    SwitchDriver8700, FamilyBinding,
    ::testing::Values(
        BindCase{"upstreamPort0", [] { return singleUpstream(0); }, 0},
        BindCase{"upstreamPort9", [] { return singleUpstream(9); }, 1},
        BindCase{"upstreamPort16", [] { return singleUpstream(16); }, 0},
        BindCase{"upstreamPort21", [] { return singleUpstream(21); }, 5},
        // Two upstream ports and no owner record yet: the port is 255.
        BindCase{"upstreamPortUnknown",
                 [] {
                   // Two upstream bridge ports with no record of the owner leave the upstream port
                   // undecided. The binding still goes through, with 255 & 7 = 7 in the port field
                   // of debug control.
                   return ModelBuilder("sw").upstreamBridge("up", {{0, 4}, {8, 4}}).build();
                 },
                 7}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(SwitchDriver8700, PortsOfStationTwoCarryStationTwoInTheirWords) {
  // Bridges are bound in name order, so the port of "up" takes the first operation and ports 16 to
  // 21 of "x" follow it. The index arithmetic below depends on this order.
  Harness h(ModelBuilder("sw")
                .upstreamBridge("up", {{0, 4}})
                .bridge("x", {{16}, {17}, {18}, {19}, {20}, {21}})  // after "up"
                .build());
  SwitchDriver8700& d = h.init();
  d.stateIs(SwitchDriver::initializing);
  ASSERT_EQ(d.state(), SwitchDriver::inReset);

  // The bad-DLLP request covers each port, one upstream and six downstream, which makes 7. The
  // stuck-port request covers the six downstream ports with two operations each, which makes 12.
  ASSERT_EQ(d.badDLLPCountOvik()->opCount(), 7u);
  EXPECT_EQ(d.badDLLPCountOvik()->op(0).address, word(kRead, 0xfb0, 0, 0));
  ASSERT_EQ(d.stuckDownstreamPortRequest()->opCount(), 12u);
  for (U32 p = 16; p <= 21; ++p) {
    SCOPED_TRACE(p);
    // Port 16 sits at index 1 because index 0 belongs to the upstream port. The egress list starts
    // with port 16 itself, hence the different offset p - 16 there. In the address, port 21
    // becomes 5 in station 2.
    EXPECT_EQ(d.badDLLPCountOvik()->op(p - 15).address, word(kRead, 0xfb0, p & 7, 2));
    EXPECT_EQ(d.stuckDownstreamPortRequest()->op(2 * (p - 16)).address,
              word(kRead, 0x78, p & 7, 2));
    EXPECT_EQ(d.egressControlAndStatusOvik()->op(p - 16).address, word(kWrite, 0xf30, p & 7, 2));
  }
}

TEST(SwitchDriver8700, APortBeyondStationThreeEndsTheBinding) {
  Harness h(singleUpstream(0));
  // Added after the chip is set up: the simulated chip has no port 32 to put a card in.
  auto bridge = Zel::makePtr<Hardware::PcieSwitch::BridgeConfig>("far");
  bridge->upstreamPortIs(Zel::makePtr<Hardware::PcieSwitch::BridgePort>("far.32", 32));
  // The bridge is added before the driver's binding, which happens when the state is set to
  // initializing, so the binding does meet it. Port 32 would be station 4, which does not fit the
  // station field.
  h.model.config->bridgeIs(bridge);
  SwitchDriver8700& d = h.init();
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  d.stateIs(SwitchDriver::initializing);  // contained: nothing escapes
  EXPECT_TRUE(
      TestSupport::hasTrace(capture, std::string("sw request binding failed at bridge far: ") +
                                         kU2Text + "; the switch stays out of service"));
  // The failed binding leaves the driver in initializing instead of inReset, so the in-reset
  // sequence is not entered with half-bound requests.
  EXPECT_EQ(d.state(), SwitchDriver::initializing);
  EXPECT_EQ(d.enablePort()->opCount(), 0u);  // refused before anything was appended
}

// Ports 22..31 fit the 8700 address word but not the per-port images.
TEST(SwitchDriver8700, APortAboveTheImagesIsABindingError) {
  // Port 22 is the first one past the images and 31 the last one whose station, 3, still fits the
  // address word. Both therefore pass the station check and fail on the image index, which gives a
  // different message from the one for port 32.
  for (U8 const port : {22, 31}) {
    SCOPED_TRACE(unsigned{port});
    Harness h(singleUpstream(0));
    auto bridge = Zel::makePtr<Hardware::PcieSwitch::BridgeConfig>("far");
    bridge->upstreamPortIs(Zel::makePtr<Hardware::PcieSwitch::BridgePort>("far.p", port));
    h.model.config->bridgeIs(bridge);
    SwitchDriver8700& d = h.init();
    ScopedTraceLevels levels;
    Zel::TraceCapture capture;
    d.stateIs(SwitchDriver::initializing);
    EXPECT_TRUE(TestSupport::hasTrace(capture, std::string("sw request binding failed at bridge "
                                                           "far: ") +
                                                   kIndexText +
                                                   "; the switch stays out of service"));
    EXPECT_EQ(d.state(), SwitchDriver::initializing);
  }
}

// The family's mutators move an existing reactor to a new request, which runs its handler
// once; the family's signal detect images have the array accessors of the core's.
TEST(SwitchDriver8700, MutatorsRebindTheExistingReactor) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = h.init();
  d.stateIs(SwitchDriver::initializing);
  // Keeps the address of the reactor so that the test can tell a rebound reactor from a newly made
  // one after the request is exchanged.
  auto* const reactor = d.debugControlReactor();
  ASSERT_NE(reactor, nullptr);
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  auto const fresh = h.desc->ovik()->newRequest();
  d.debugControlIs(fresh);
  EXPECT_EQ(d.debugControlReactor(), reactor);
  EXPECT_EQ(d.debugControl(), fresh);
  std::size_t handled = 0;
  // Adds 1 for each record that starts with the handler's name. The trailing space in the prefix
  // keeps handleDebugControlTimer out of the count.
  for (auto const& r : capture.records()) handled += r.text.rfind("handleDebugControl ", 0) == 0;
  EXPECT_EQ(handled, 1u);
  auto* const timer = d.debugControlTimer();
  // Setting the clock that is already watched keeps the same reactor. Deleting it returns the
  // clock and drops the reactor, so the accessor gives null afterwards.
  d.debugControlTimerIs(Zel::ActivityFacility::clock());  // already watched: nothing
  EXPECT_EQ(d.debugControlTimer(), timer);
  EXPECT_EQ(d.debugControlTimerDel(), Zel::ActivityFacility::clock());
  EXPECT_EQ(d.debugControlTimer(), nullptr);

  d.signalDetectLevelRegIs(1, 0x77);
  // This overload takes an ArrayIterator instead of a plain index and must do the same: return the
  // old value and leave 0.
  EXPECT_EQ(d.signalDetectLevelRegDel(Zel::ArrayIterator(1)), 0x77u);
  EXPECT_EQ(d.signalDetectLevelReg(1), 0u);
  d.signalDetectLevelRegDelAll();
  EXPECT_EQ(d.signalDetectLevelReg(0), 0u);
}

// The per-port groups on the 8700 layout: bridges of several ports, the upstream port in
// station 1, the index running over all ports in bridge order.
TEST(SwitchDriver8700, PerPortBindingOfMultiPortBridges) {
  // The upstream bridge is added first but bound last, since the binding order is a, b, up. The
  // running index is therefore 0 for port 1, 1 for port 17, 2 for port 3 and 3 for port 9.
  Harness h(ModelBuilder("sw")
                .upstreamBridge("up", {{9, 4}})
                .bridge("a", {{1, 4}, {17, 4}})
                .bridge("b", {{3, 4}})
                .build(),
            9);
  SwitchDriver8700& d = h.init();
  d.stateIs(SwitchDriver::initializing);
  auto const& o = d.regOffset();
  // Pairs each address word with the image pointer it uses. Comparing both catches an operation
  // with the right address that would store its result in another port's field.
  auto fieldsOf = [](Zel::Ptr<Hardware::OvikRequest> const& r) {
    std::vector<std::pair<U32, U32 const*>> out;
    for (auto const& op : r->ops()) out.emplace_back(static_cast<U32>(op.address), op.data);
    return out;
  };
  using Fields = std::vector<std::pair<U32, U32 const*>>;
  EXPECT_EQ(fieldsOf(d.badDLLPCountOvik()),
            (Fields{{word(kRead, o.plxBadDllpCount(), 1, 0), d.badDLLPCountRegField(0)},
                    {word(kRead, o.plxBadDllpCount(), 1, 2), d.badDLLPCountRegField(1)},
                    {word(kRead, o.plxBadDllpCount(), 3, 0), d.badDLLPCountRegField(2)},
                    {word(kRead, o.plxBadDllpCount(), 1, 1), d.badDLLPCountRegField(3)}}));
  // The link status image is indexed by port number, 9, and not by the running index 3 that the
  // other groups use for the same port.
  EXPECT_EQ(fieldsOf(d.portLinkStatus()),
            (Fields{{word(kRead, o.plxLinkStatus(), 1, 1), d.portLinkStatusRegField(9)}}));
  // One request carries two kinds of write: slot capability for the downstream ports and link
  // status 2 for the upstream port. They share the running index, so the upstream port takes speed
  // field 3 although the hot-plug fields stop at 2.
  EXPECT_EQ(fieldsOf(d.hotplugAndSpeedOvik()),
            (Fields{{word(kWrite, o.plxSlotCapability(), 1, 0), d.hotplugRegField(0)},
                    {word(kWrite, o.plxSlotCapability(), 1, 2), d.hotplugRegField(1)},
                    {word(kWrite, o.plxSlotCapability(), 3, 0), d.hotplugRegField(2)},
                    {word(kWrite, o.plxLinkStatus2(), 1, 1), d.speedRegField(3)}}));
}

TEST(SwitchDriver8700, AddressWordFieldsComposeIncrementally) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = *h.driver;
  // Sets the base word of 0xf << 10 = 0x3c00. The calls after it each replace their own field and
  // leave the others as they were, so the steps below build on one another.
  d.setupSmbusAddrPlxGeneric();
  EXPECT_EQ(d.smbusAddrPlx().value(), 0x3c00u);
  d.setupSmbusAddrPlxCommand(HalTolvaneSwitch::SmbusRegAddrPlx::cmdRead);
  // Takes the offset already divided by 4. 0x3ff is the largest value its ten bits hold, and 0x400
  // is refused further down.
  d.setupSmbusPlxRegAddr(0x3ff);
  // Both selectors take the full chip port number and pick their part of it. For 21 the port field
  // is 21 & 7 = 5, adding 0x28000, and the station field is 21 >> 3 = 2, adding 0x80000, which
  // together with the rest gives 0x040abfff.
  d.setupSmbusPlxPortSelector(21);
  d.setupSmbusPlxStationSelect(21);
  EXPECT_EQ(d.smbusAddrPlx().value(), 0x040abfffu);
  d.setupSmbusPlxPortSelector(8);  // port within the station only
  EXPECT_EQ(d.smbusAddrPlx().value(), 0x04083fffu);
  d.setupSmbusPlxStationSelect(0);
  EXPECT_EQ(d.smbusAddrPlx().value(), 0x04003fffu);
  d.setupSmbusPlxStationSelect(31);
  EXPECT_EQ(d.smbusAddrPlx().value(), 0x040c3fffu);
  // Port 32 would be station 4. The last check of this test shows that a refused value leaves the
  // address word as it was.
  EXPECT_THROW(d.setupSmbusPlxStationSelect(32), Zel::RangeException);
  EXPECT_THROW(d.setupSmbusPlxRegAddr(0x400), Zel::RangeException);
  EXPECT_EQ(d.smbusAddrPlx().value(), 0x040c3fffu);
}

// ---- Port enable
// --------------------------------------------------------------------------------------

TEST(SwitchDriver8700, PortDisableSetsOneBitOfItsStationWord) {
  struct Case {
    U32 port;
    U32 word;
    U32 bit;
  };
  // The word is the port divided by 8 and the bit is the remainder: 21 is word 2, bit 5, and 26 is
  // word 3, bit 2. Word 3 is accepted here although the port-enable request binds stations 0 to 2
  // only.
  Case const cases[] = {{0, 0, 0}, {7, 0, 7}, {9, 1, 1}, {16, 2, 0}, {21, 2, 5}, {26, 3, 2}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.port);
    Harness h(singleUpstream(0));
    SwitchDriver8700& d = *h.driver;
    d.setPortDisableInRegister(c.port);
    // A set bit means the port is disabled. All four words are compared, so a bit that lands in
    // another station's word is noticed too.
    for (U8 w = 0; w < 4; ++w) EXPECT_EQ(d.portEnableReg(w), w == c.word ? 1u << c.bit : 0u);
  }

  Harness h(singleUpstream(0));
  SwitchDriver8700& d = *h.driver;
  d.setPortDisableInRegister(9);
  auto backend = Zel::makePtr<RecordingBackend>();
  // 32 is the first port whose station does not fit two bits. 255 is the value used for an unknown
  // port, so passing it on by mistake ends in an exception rather than in a changed bit.
  for (U32 port : {32u, 255u}) {
    try {
      d.setPortDisableInRegister(port);
      FAIL() << "no range exception for port " << port;
    } catch (Zel::RangeException const& e) {
      EXPECT_STREQ(e.what(), kU2Text);
    }
    // The range check comes before the hardware access: the backend must have recorded no write,
    // and the image must still hold only port 9's bit, 1 << 1 = 2 in word 1.
    EXPECT_THROW(d.setPortEnableInRegister(port, recordingHamImpl(backend)), Zel::RangeException);
  }
  EXPECT_EQ(d.portEnableReg(0), 0u);
  EXPECT_EQ(d.portEnableReg(1), 2u);
  EXPECT_EQ(d.portEnableReg(2), 0u);
  EXPECT_EQ(d.portEnableReg(3), 0u);
  EXPECT_TRUE(backend->writes.empty());
}

TEST(SwitchDriver8700, PortEnableWritesOnlyItsStationWord) {
  struct Case {
    U32 port;
    U32 offset;
  };
  // In direct access each station's registers lie 0x8000 apart: port 9 is in station 1, so 0x8000
  // + 0x208 = 0x8208, and port 21 in station 2 gives 0x10208.
  Case const cases[] = {{2, 0x208}, {9, 0x8208}, {21, 0x10208}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.port);
    Harness h(singleUpstream(0));
    SwitchDriver8700& d = h.init();
    d.setPortDisableInRegister(c.port);
    d.setPortDisableInRegister(c.port ^ 1);  // a neighbour in the same station stays off
    auto backend = Zel::makePtr<RecordingBackend>();
    d.setPortEnableInRegister(c.port, recordingHamImpl(backend));
    // What remains is the neighbour's disable bit. For port 21 the neighbour is 20, bit 4, so the
    // word written is 0x10; a value of 0 would mean that enabling one port had switched its
    // neighbour on as well.
    U32 const expected = 1u << ((c.port ^ 1) & 7);
    ASSERT_EQ(backend->writes.size(), 1u);
    EXPECT_EQ(backend->writes[0], std::make_pair(c.offset, expected));
    EXPECT_EQ(d.portEnableReg(static_cast<U8>(c.port >> 3)), expected);
  }
}

TEST(SwitchDriver8700, PortEnableWithoutHardwareAccessOnlyChangesTheImage) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = h.init();
  d.setPortDisableInRegister(9);
  // A null access object is allowed: the disable bit is cleared in the image and nothing is
  // written to the chip.
  d.setPortEnableInRegister(9, nullptr);
  EXPECT_EQ(d.portEnableReg(1), 0u);
}

TEST(SwitchDriver8700, WritingThePortEnableImageWritesThreeStationWordsInOrder) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = h.init();
  auto backend = Zel::makePtr<RecordingBackend>();
  // The write goes through the access object of the upstream bridge, so the recording backend has
  // to be attached there and not to a downstream slot.
  h.model.bridge("up")->hamIs(Fru::Ham::hamIs("up", recordingHamImpl(backend)));
  // Fills four words with different values. The expected list holds three of them, which shows
  // that 0xa3 in the fourth word is not written.
  for (U8 w = 0; w < 4; ++w) d.portEnableRegIs(w, 0xa0 + w);
  d.doWritePortEnableRegister();
  std::vector<std::pair<U32, U32>> const expected = {
      {0x208, 0xa0}, {0x8208, 0xa1}, {0x10208, 0xa2}};
  EXPECT_EQ(backend->writes, expected);

  // No access object on the upstream bridge: nothing to write through.
  h.model.bridge("up")->hamIs(nullptr);
  d.doWritePortEnableRegister();
  // Still the three writes of the first call, so the second call returned without touching the old
  // backend.
  EXPECT_EQ(backend->writes.size(), 3u);
}

// ---- GPIO
// -------------------------------------------------------------------------------------------------

TEST(SwitchDriver8700, GpioDirectionsPackThreeBitsPerPinTenPinsPerWord) {
  struct Case {
    U8 pin;
    U8 code;
    U32 entry;
    U32 word;
  };
  // The entry is pin / 10 and the shift is 3 * (pin % 10). Pin 9 with code 1 is 1 << 27 =
  // 0x8000000, the last field of entry 0, and pin 11 with code 7 is 7 << 3 = 0x38 in entry 1.
  Case const cases[] = {
      {0, 4, 0, 0x4}, {3, 4, 0, 0x800}, {9, 1, 0, 0x8000000}, {10, 4, 1, 0x4}, {11, 7, 1, 0x38},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(unsigned{c.pin});
    Harness h(singleUpstream(0));
    SwitchDriver8700& d = *h.driver;
    d.setGpioDirectionInRegister(c.pin, c.code);
    EXPECT_EQ(d.directionGpioReg(c.entry), c.word);
    EXPECT_EQ(d.directionGpioReg(1 - c.entry), 0u);
    EXPECT_EQ(d.getGpioDirectionInRegister(c.pin), c.code);
    d.setGpioDirectionInRegister(c.pin, 0);  // the field is cleared, not ORed
    EXPECT_EQ(d.directionGpioReg(c.entry), 0u);
  }

  Harness h(singleUpstream(0));
  SwitchDriver8700& d = *h.driver;
  // Starting from all ones shows that exactly three bits change. Pin 10, the neighbour in the bits
  // below, must still read back as 7.
  d.directionGpioRegIs(1, 0xffffffff);
  d.setGpioDirectionInRegister(11, 1);
  EXPECT_EQ(d.directionGpioReg(1), 0xffffffcfu);  // bits 3..5 := 1, the rest kept
  EXPECT_EQ(d.getGpioDirectionInRegister(11), 1);
  EXPECT_EQ(d.getGpioDirectionInRegister(10), 7);
  try {
    // Pin 220 would use entry 220 / 10 = 22, the first one past the images, so the pin number is
    // limited by the size of the image array and not by the chip's pin count.
    d.setGpioDirectionInRegister(220, 4);
    FAIL() << "no range exception";
  } catch (Zel::RangeException const& e) {
    EXPECT_STREQ(e.what(), kIndexText);
  }
  EXPECT_THROW(d.getGpioDirectionInRegister(255), Zel::RangeException);
}

TEST(SwitchDriver8700, GpioDirectionCodes) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = *h.driver;
  EXPECT_EQ(d.gpioDirectionToRegVal(Direction::input), 0);
  EXPECT_EQ(d.gpioDirectionToRegVal(Direction::output), 4);
  EXPECT_EQ(d.gpioDirectionToRegVal(Direction::unmonitored), 0);
  EXPECT_EQ(d.gpioDirectionToRegVal(Direction::familySpecific), 1);
  // A value outside the enumeration gets code 0, the same as an input, so an unknown direction
  // does not turn a pin into an output.
  EXPECT_EQ(d.gpioDirectionToRegVal(static_cast<Direction>(9)), 0);
}

TEST(SwitchDriver8700, GpioOutputAndInputBitsArePinsOfEntryZero) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = *h.driver;
  d.setGpioOutputRegister(3, 1);
  d.setGpioOutputRegister(11, 1);
  // Pins 3 and 11 give 0x8 + 0x800. Unlike the direction fields, these are single bits and are not
  // split over entries at pin 10.
  EXPECT_EQ(d.outputGpioReg(0), 0x808u);
  EXPECT_TRUE(d.getGpioOutputRegister(3));
  EXPECT_FALSE(d.getGpioOutputRegister(4));
  d.resetGpioOutputRegister(3, 1);
  EXPECT_EQ(d.outputGpioReg(0), 0x800u);
  // Pin 35 therefore lands on bit 35 - 32 = 3, which brings back the 0x8 just cleared in entry 0
  // and leaves entry 1 at 0.
  d.setGpioOutputRegister(35, 1);  // the shift count is taken modulo 32
  EXPECT_EQ(d.outputGpioReg(0), 0x808u);
  EXPECT_TRUE(d.getGpioOutputRegister(35));
  d.resetGpioOutputRegister(11, 0);  // value 0 clears nothing
  EXPECT_EQ(d.outputGpioReg(0), 0x808u);
  EXPECT_EQ(d.outputGpioReg(1), 0u);

  d.inputGpioRegIs(0, 0x20);
  EXPECT_TRUE(d.getGpioInputRegister(5));
  EXPECT_TRUE(d.getGpioInputRegister(37));
  EXPECT_FALSE(d.getGpioInputRegister(4));
}

TEST(SwitchDriver8700, GpioInputReadOfAllOnesKeepsThePreviousImage) {
  ScopedTraceLevels levels;
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = h.init();
  auto backend = Zel::makePtr<RecordingBackend>();
  h.model.bridge("up")->hamIs(Fru::Ham::hamIs("up", recordingHamImpl(backend)));

  // Sets bit 5 in the register the driver is going to read, so a good read stores 0x20 in the
  // image and pin 5 reads as high.
  backend->regs[0x61c] = 0x20;
  d.doReadInputGpioRegister(d.tickPlan());
  EXPECT_EQ(d.inputGpioReg(0), 0x20u);
  EXPECT_TRUE(d.getGpioInputRegister(5));
  EXPECT_EQ(backend->reads, std::vector<U32>{0x61c});  // one read, no second register

  Zel::TraceCapture capture;
  // All ones is treated as a failed read. If it were stored, each input pin would suddenly read as
  // high, so the last good image stays and a trace reports the value.
  backend->regs[0x61c] = 0xffffffff;
  d.doReadInputGpioRegister(d.tickPlan());
  EXPECT_EQ(d.inputGpioReg(0), 0x20u);
  bool traced = false;
  for (auto const& r : capture.records()) {
    if (r.function == "doReadInputGpioRegister" && r.level == 6) {
      traced = true;
      EXPECT_EQ(r.text,
                "doReadInputGpioRegister Failed to read GPIO Input Register 0x61c = 0xffffffff");
    }
  }
  EXPECT_TRUE(traced);
}

// ---- Upstream-port register, NT mode and debug control ------------------------------------------

TEST(SwitchDriver8700, NtModeSetsTheNtFieldAndTheDebugControlBits) {
  Harness h(sharedSwitch(0, 8));
  SwitchDriver8700& d = *h.driver;
  d.setNtModeInRegister(8);
  // The NT port number goes into the field at bit 8 and bit 13 switches the mode on: 0x800 +
  // 0x2000 = 0x2800. In debug control, bits 4, 24 and 25 are set, which makes 0x3000010.
  EXPECT_EQ(d.upstreamPortReg(), 0x2800u);
  EXPECT_EQ(d.debugControlReg(), 0x3000010u);
  EXPECT_TRUE(d.checkNtModeEnabled());

  // Not a port of this chip: refused, both images unchanged.
  d.setNtModeInRegister(22);
  d.setNtModeInRegister(255);
  EXPECT_EQ(d.upstreamPortReg(), 0x2800u);
  EXPECT_EQ(d.debugControlReg(), 0x3000010u);

  // The check looks at the upstream-port image: debug control still holds its NT bits here, yet
  // the mode counts as off.
  d.upstreamPortRegIs(0);
  EXPECT_FALSE(d.checkNtModeEnabled());
}

TEST(SwitchDriver8700, DefaultMaskClearsThePortFieldsAndTheLowDebugBits) {
  Harness h(sharedSwitch(0, 8));
  SwitchDriver8700& d = *h.driver;
  d.upstreamPortRegIs(0xffffffff);
  d.debugControlRegIs(0x30000ff);
  d.setDefaultUpstreamPortMask();
  // Clears two five-bit fields, the upstream port in bits 0 to 4 and the NT port in bits 8 to 12,
  // a mask of 0x1f1f. The setters OR their numbers in, so bits left from an older port number
  // would otherwise mix with the new one.
  EXPECT_EQ(d.upstreamPortReg(), 0xffffe0e0u);  // bit 13 kept
  EXPECT_EQ(d.debugControlReg(), 0x3000018u);   // bits 3, 4, 24, 25 left
}

TEST(SwitchDriver8700, UpstreamPortIsOredIntoTheLowField) {
  Harness h(sharedSwitch(9, 0));
  SwitchDriver8700& d = *h.driver;
  d.upstreamPortRegIs(0x2000);
  d.setUpstreamPortInRegister();
  // The number is ORed in and bit 13 is untouched: 0x2000 | 9 = 0x2009. The field has to be clear
  // beforehand, which is what the default mask is for.
  EXPECT_EQ(d.upstreamPortReg(), 0x2009u);

  // Upstream port not known yet: 255 would spill into the neighbouring bits.
  Harness unknown(ModelBuilder("sw").upstreamBridge("up", {{0, 4}, {8, 4}}).build());
  ASSERT_EQ(unknown.driver->upstreamPortNum(), TolvaneAgent::noPort);
  unknown.driver->upstreamPortRegIs(0x2800);
  unknown.driver->setUpstreamPortInRegister();
  // With 255 ORed in, the register would read 0x28ff. The setter leaves the image unchanged
  // instead when the upstream port is not known.
  EXPECT_EQ(unknown.driver->upstreamPortReg(), 0x2800u);
}

struct ConfiguredCase {
  char const* name;
  U32 upstreamPortReg;
  U32 debugControlReg;
  // True when the register names this supervisor's port as upstream and the peer's as NT port,
  // with NT mode on and debug-control bits 4, 24 and 25 set.
  bool configured;
  // True when the two ports are the other way round, with the same mode and debug bits set: the
  // chip is then configured for the peer. Neither flag is set when one of the conditions fails.
  bool failedSwitchover;
};

class UpstreamPortChecks : public ::testing::TestWithParam<ConfiguredCase> {};

// This supervisor on port 0, the peer (NT port) on 8.
TEST_P(UpstreamPortChecks, ConfiguredAndFailedSwitchoverMatrix) {
  ConfiguredCase const& c = GetParam();
  Harness h(sharedSwitch(0, 8));
  SwitchDriver8700& d = *h.driver;
  ASSERT_EQ(d.upstreamPortNum(), 0);
  ASSERT_EQ(d.ntPortNum(), 8);
  d.upstreamPortRegIs(c.upstreamPortReg);
  d.debugControlRegIs(c.debugControlReg);
  // Starts from the opposite of the expected result, so the check has to store its answer in both
  // directions. A check that only ever set the flag would fail the negative cases.
  d.upstreamPortRegConfiguredIs(!c.configured);
  d.checkUpstreamPortRegConfigured();
  EXPECT_EQ(d.upstreamPortRegConfigured(), c.configured);
  EXPECT_EQ(d.checkFailedSwitchover(), c.failedSwitchover);
}

INSTANTIATE_TEST_SUITE_P(
    SwitchDriver8700, UpstreamPortChecks,
    ::testing::Values(ConfiguredCase{"ours", 0x2800, 0x3000010, true, false},
                      ConfiguredCase{"oursWithOtherBits", 0xffff4800 | 0x2800, 0xff3000ff, true,
                                     false},
                      ConfiguredCase{"peers", 0x2008, 0x3000010, false, true},
                      ConfiguredCase{"oursWithoutDebugBit4", 0x2800, 0x3000000, false, false},
                      ConfiguredCase{"oursWithoutDebugBit24", 0x2800, 0x2000010, false, false},
                      ConfiguredCase{"peersWithoutDebugBit25", 0x2008, 0x1000010, false, false},
                      ConfiguredCase{"ntModeOff", 0x0800, 0x3000010, false, false},
                      ConfiguredCase{"peersNtModeOff", 0x0008, 0x3000010, false, false},
                      ConfiguredCase{"wrongNtPort", 0x2900, 0x3000010, false, false},
                      ConfiguredCase{"nothing", 0, 0, false, false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(SwitchDriver8700, ChecksTraceTheImages) {
  ScopedTraceLevels levels;
  Harness h(sharedSwitch(0, 8));
  SwitchDriver8700& d = *h.driver;
  d.upstreamPortRegIs(0x2800);
  d.debugControlRegIs(0x3000010);
  Zel::TraceCapture capture;
  d.checkUpstreamPortRegConfigured();
  d.checkFailedSwitchover();
  std::vector<std::string> texts;
  for (auto const& r : capture.records()) {
    // Limits the comparison to level 2. The first trace prints both images in hexadecimal without
    // a prefix, together with the flag after it has been updated.
    if (r.level == 2) texts.push_back(r.text);
  }
  std::vector<std::string> const expected = {
      "checkUpstreamPortRegConfigured sw upstreamPort is 2800 debugControl is 3000010 "
      "upstreamPortRegConfigured is 1",
      "checkFailedSwitchover sw"};
  EXPECT_EQ(texts, expected);
}

TEST(SwitchDriver8700, WithoutAnNtPortTheRegisterIsNeverConfigured) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = *h.driver;
  d.upstreamPortRegIs(0x2000);
  d.debugControlRegIs(0x3000010);
  // The flag starts as true, and the image has NT mode on with port 0 as upstream. Since the
  // switch has no NT port to match, the check must still take the flag back to false.
  d.upstreamPortRegConfiguredIs(true);
  d.checkUpstreamPortRegConfigured();
  EXPECT_FALSE(d.upstreamPortRegConfigured());
  EXPECT_FALSE(d.checkFailedSwitchover());
}

// ---- Link speed and egress control
// -------------------------------------------------------------------

TEST(SwitchDriver8700, LinkSpeedAndEgressImagesComeFromTheValuesRead) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = *h.driver;
  // Nothing has been read for port 3, so the result is the bits the driver adds, 0x1400. For port
  // 21 they are ORed onto the value read: 0x10003 | 0x1400 = 0x11403.
  d.setEgressControlAndStatusRegister(3);
  EXPECT_EQ(d.egressControlAndStatusReg(3), 0x1400u);
  d.egressControlAndStatusReadRegIs(21, 0x10003);
  d.setEgressControlAndStatusRegister(21);
  EXPECT_EQ(d.egressControlAndStatusReg(21), 0x11403u);

  d.speedReadRegIs(2, 0xabc7);
  // The low speed field is replaced, not ORed: 0xabc7 becomes 0xabc1, whereas an OR with 1 would
  // have left the old 7 in place. The upper bits come from the value read.
  d.setLinkSpeedInRegister(2, 1);
  EXPECT_EQ(d.speedReg(2), 0xabc1u);

  // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
  // have different types and the braced list would have no common element type.
  for (auto call : {+[](SwitchDriver8700& x) { x.setEgressControlAndStatusRegister(22); },
                    +[](SwitchDriver8700& x) { x.setLinkSpeedInRegister(22, 1); }}) {
    try {
      call(d);
      FAIL() << "no range exception";
    } catch (Zel::RangeException const& e) {
      EXPECT_STREQ(e.what(), kIndexText);
    }
  }
}

// ---- Receiver detect
// ---------------------------------------------------------------------------------

TEST(SwitchDriver8700, PortToLaneMap) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = *h.driver;
  // The expected table is written out because the step is not uniform: port 1 starts at lane 8 and
  // port 2 at lane 10. Ports 5 to 7, 14, 15 and those from 22 up have no entry and must give
  // noLane.
  std::map<U8, U8> const lanes = {{0, 0},   {1, 8},   {2, 10},  {3, 12},  {4, 14},  {8, 16},
                                  {9, 18},  {10, 20}, {11, 22}, {12, 24}, {13, 26}, {16, 32},
                                  {17, 34}, {18, 36}, {19, 38}, {20, 40}, {21, 42}};
  // The counter is wider than U8 on purpose; a U8 would wrap from 255 to 0 and the loop would not
  // end.
  for (unsigned p = 0; p < 256; ++p) {
    auto const it = lanes.find(static_cast<U8>(p));
    EXPECT_EQ(d.plxPort2Lane(static_cast<U8>(p)),
              it == lanes.end() ? SwitchDriver8700::noLane : it->second)
        << "port " << p;
  }
}

TEST(SwitchDriver8700, ReceiverDetectTestsTheLaneBitOfTheStationWord) {
  struct Case {
    U32 port;
    U32 offset;
    U32 bit;
  };
  // The bit is 16 plus the lane within its group of 16. Port 4 is on lane 14, giving bit 30, and
  // port 21 is on lane 42, which is 10 within the group, giving bit 26. The offset is 0x200 plus
  // 0x8000 for each station.
  Case const cases[] = {{9, 0x8200, 18}, {16, 0x10200, 16}, {4, 0x200, 30}, {21, 0x10200, 26}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.port);
    Harness h(singleUpstream(0));
    SwitchDriver8700& d = h.init();
    auto backend = Zel::makePtr<RecordingBackend>();
    auto bridge = h.model.bridge("slot");
    bridge->hamIs(Fru::Ham::hamIs("slot", recordingHamImpl(backend)));

    backend->regs[c.offset] = 1u << c.bit;
    EXPECT_TRUE(d.doCheckReceiverDetectedOnPort(c.port, bridge.ptr()));
    // The complement sets every bit but the port's own, so receivers on other lanes must not be
    // taken for one on this port.
    backend->regs[c.offset] = ~(1u << c.bit);
    EXPECT_FALSE(d.doCheckReceiverDetectedOnPort(c.port, bridge.ptr()));
    EXPECT_EQ(backend->reads, (std::vector<U32>{c.offset, c.offset}));

    backend->fail = true;  // a failed read detects nothing
    EXPECT_FALSE(d.doCheckReceiverDetectedOnPort(c.port, bridge.ptr()));
  }
}

TEST(SwitchDriver8700, ReceiverDetectRefusesWhatItCannotRead) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = h.init();
  auto backend = Zel::makePtr<RecordingBackend>();
  auto bridge = h.model.bridge("slot");
  bridge->hamIs(Fru::Ham::hamIs("slot", recordingHamImpl(backend)));
  // With all bits set, a wrongly accepted port would report a receiver. Port 256 matters most: cut
  // down to eight bits it would become port 0 and return true.
  backend->regs[0x200] = 0xffffffff;
  EXPECT_FALSE(d.doCheckReceiverDetectedOnPort(5, bridge.ptr()));    // no lanes
  EXPECT_FALSE(d.doCheckReceiverDetectedOnPort(256, bridge.ptr()));  // not a port
  // The two ports were refused before any register access, not after reading a word that happened
  // to say no.
  EXPECT_TRUE(backend->reads.empty());
  EXPECT_FALSE(d.doCheckReceiverDetectedOnPort(0, nullptr));
  bridge->hamIs(nullptr);
  EXPECT_FALSE(d.doCheckReceiverDetectedOnPort(0, bridge.ptr()));
}

// ---- In-reset steps on the simulated chip
// ---------------------------------------------------------

TEST(SwitchDriver8700, StepsWithoutRegistersCompleteWithinTheCall) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = h.init();
  StepRecorder rec;
  d.stateIs(SwitchDriver::initializing);
  // Stops at the first step that has to wait for the bus. The steps before it that have no
  // registers on this chip must pass on by themselves, or the sequence would hang there.
  ASSERT_TRUE(h.runUntil([&] { return d.inResetState() == SwitchDriver::enableSoftwareConfig; }));
  // The recorder's list ends with the step before the current one, so enableSoftwareConfig is not
  // in it yet while its write is still running.
  std::vector<std::string> const expected = {
      "initFromReset",       "readUpstreamPort", "applyingElectricalIdleErratum",
      "readHotplugAndSpeed", "setTxDeEmphaisis", "setSerdesDriveLevel"};
  EXPECT_EQ(rec.steps(), expected);
  EXPECT_EQ(d.softwareEnable()->status(), Zel::Request::running);

  // While running a per-port SerDes change writes nothing and moves nothing.
  d.inResetStateIs(SwitchDriver::setRxEqualization);
  d.stateIs(SwitchDriver::running);
  rec.clear();
  auto const runs = d.softwareEnable()->runCount();
  d.doSetSerdesDriveLevel();
  d.doSetTxDeEmphaisis();
  d.doSetRxEqualization();
  EXPECT_TRUE(rec.steps().empty());
  EXPECT_EQ(d.softwareEnable()->runCount(), runs);
  EXPECT_EQ(d.serDesDriveLevel()->runCount(), 0u);
  EXPECT_EQ(d.txDeEmphasis()->runCount(), 0u);
  EXPECT_EQ(d.rxEqualization()->runCount(), 0u);
}

TEST(SwitchDriver8700, SoftwareEnableWritesItsWordAndMovesOnToEqualization) {
  Harness h(sharedSwitch(0, 8));
  SwitchDriver8700& d = h.init();
  StepRecorder rec;
  d.stateIs(SwitchDriver::initializing);
  ASSERT_TRUE(h.runUntil([&] { return d.inResetState() == SwitchDriver::setSignalDetectLevel; }));

  auto const writes = h.transactionsOf(d.softwareEnable());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].write);
  EXPECT_EQ(writes[0].word, word(kWrite, 0x350, 0, 0));
  EXPECT_EQ(writes[0].value, 0xb0fu);
  EXPECT_EQ(h.chip->reg(0x350), 0xb0fu);
  auto const steps = rec.steps();
  ASSERT_GE(steps.size(), 2u);
  // At setSignalDetectLevel the last step recorded is the equalization, which has no registers
  // here and passed at once. The software enable is therefore the entry before it.
  EXPECT_EQ(steps[steps.size() - 2], "enableSoftwareConfig");
  EXPECT_EQ(steps.back(), "setRxEqualization");

  // The signal detect levels go to port 0 of each station.
  ASSERT_TRUE(h.runUntil([&] { return d.inResetState() == SwitchDriver::configGpios; }));
  auto const levels = h.transactionsOf(d.signalDetectLevel());
  ASSERT_EQ(levels.size(), 3u);
  for (U32 s = 0; s < 3; ++s) {
    EXPECT_EQ(levels[s].word, word(kWrite, 0xbdc, 0, s));
    EXPECT_EQ(levels[s].value, 0x222222u);
    // The SMBus word names the station in its own field, while the simulated chip is addressed
    // flat, with 0x8000 between stations. Checking both shows that the word reached the intended
    // register.
    EXPECT_EQ(h.chip->reg(s * 0x8000 + 0xbdc), 0x222222u);
  }
}

TEST(SwitchDriver8700, DebugControlIsWrittenATenthOfASecondAfterNtMode) {
  Harness h(sharedSwitch(0, 8));
  SwitchDriver8700& d = h.init();
  // The chip's own debug control bits outside the default mask (0xe7) are kept.
  h.chip->regIs(0xa30, 0x100);
  d.stateIs(SwitchDriver::initializing);
  ASSERT_TRUE(h.runUntil([&] { return h.ntModeWritten(); }));
  ASSERT_TRUE(d.debugControlTimer()->armed());
  // The tolerance covers the clock step of runUntil, which may notice the finished write up to
  // 0.0005 s late.
  EXPECT_NEAR(d.debugControlTimer()->timeMin() - h.env.now(), 0.1, 0.001);
  double const due = d.debugControlTimer()->timeMin();

  // Goes to 1 ms before the expiry, where nothing may have been written yet. The next advance of
  // 1.5 ms ends half a millisecond past it, late enough for the timer but before the step has
  // moved on.
  h.env.fastForwardBy(due - h.env.now() - 0.001);
  EXPECT_TRUE(h.transactionsOf(d.debugControl()).empty());
  EXPECT_EQ(d.inResetState(), SwitchDriver::setNtMode);
  EXPECT_EQ(d.debugControl()->runCount(), 0u);

  h.env.fastForwardBy(0.0015);
  EXPECT_EQ(d.debugControl()->runCount(), 1u);
  EXPECT_FALSE(d.debugControlTimer()->armed());
  EXPECT_EQ(d.inResetState(), SwitchDriver::setNtMode);  // only its success moves on

  ASSERT_TRUE(h.runUntil([&] { return d.inResetState() != SwitchDriver::setNtMode; }, 1));
  EXPECT_EQ(d.inResetState(), SwitchDriver::renablingAllPorts);
  auto const writes = h.transactionsOf(d.debugControl());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_GE(writes[0].time, due);
  EXPECT_EQ(writes[0].word, word(kWrite, 0xa30, 0, 0));
  EXPECT_EQ(writes[0].value, d.debugControlReg());
  // Bit 8 was set in the chip and not by the driver. Finding it in the value written shows that
  // the write is built on what was read.
  EXPECT_EQ(writes[0].value & 0x100u, 0x100u);
  EXPECT_EQ(h.chip->reg(0xa30), writes[0].value);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 0);
}

TEST(SwitchDriver8700, ATimerExpiryInAnotherStepOnlyTraces) {
  ScopedTraceLevels levels;
  Harness h(sharedSwitch(0, 8));
  SwitchDriver8700& d = h.init();
  d.stateIs(SwitchDriver::initializing);
  ASSERT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
  // Forces an expiry while the driver is still at readUpstreamPort. The handler looks at the step
  // before it starts the write, so debug control must not run.
  d.debugControlTimer()->armIn(0.0);
  Zel::TraceCapture capture;
  h.env.runUntilIdle();
  EXPECT_EQ(d.debugControl()->runCount(), 0u);
  bool traced = false;
  for (auto const& r : capture.records()) {
    if (r.function == "handleDebugControlTimer") {
      traced = true;
      EXPECT_EQ(r.text, "handleDebugControlTimer sw state inReset inResetState readUpstreamPort");
    }
  }
  EXPECT_TRUE(traced);
}

TEST(SwitchDriver8700, AStaleDebugControlWaitDoesNotMoveARestartedSequence) {
  Harness h(sharedSwitch(0, 8));
  SwitchDriver8700& d = h.init();
  d.stateIs(SwitchDriver::initializing);
  ASSERT_TRUE(h.runUntil([&] { return h.ntModeWritten(); }));
  // Remembers when the first pass's wait would have ended, since the restart cancels that wait and
  // the timer can no longer be asked.
  double const staleDue = d.debugControlTimer()->timeMin();

  // The sequence restarts within the wait (a park flag cleared, say). The next pass's
  // NT-mode write is made slow, so that the old expiry falls while that pass is at
  // setNtMode with its write still on the bus.
  h.env.fastForwardBy(0.01);
  // The hook changes the bus speed at the moment the NT-mode write starts running, so the steps
  // before it still run at normal speed.
  auto slowNtWrite = Zel::makePtr<StatusHook>(d.enableNtMode(), [&] {
    if (d.enableNtMode()->status() == Zel::Request::running) h.segment->transactionTimeIs(0.5);
  });
  slowNtWrite->hasNotificationActiveIs(true);
  double const restartedAt = h.env.now();
  d.handleInReset();
  // This is what protects the second pass: a wait left armed would expire at its setNtMode step,
  // pass the handler's step check and write debug control before NT mode has been written.
  EXPECT_FALSE(d.debugControlTimer()->armed());

  ASSERT_TRUE(h.runUntil([&] { return h.env.now() > staleDue + 0.001; }));
  // Confirms that the old expiry time really fell into the critical window. Without these two
  // checks the test could pass merely because the second pass was at some other step.
  ASSERT_EQ(d.inResetState(), SwitchDriver::setNtMode);
  ASSERT_EQ(d.enableNtMode()->status(), Zel::Request::running);
  EXPECT_EQ(d.debugControl()->runCount(), 0u);

  // The hook goes before the bus speed is restored, so that a further status change cannot slow
  // the bus down again.
  slowNtWrite = nullptr;
  h.segment->transactionTimeIs(Sim::SmbusSegment::defaultTransactionTime);
  ASSERT_TRUE(h.runUntil([&] { return h.ntModeWritten(); }));
  double const ntDoneAt = h.env.now();
  ASSERT_TRUE(h.runUntil([&] { return d.inResetState() == SwitchDriver::renablingAllPorts; }, 1));
  for (auto const& t : h.transactionsOf(d.debugControl())) {
    if (t.time > restartedAt) {
      // 0.099 rather than 0.1, because runUntil may notice the end of the NT-mode write slightly
      // late, which makes ntDoneAt later than the true start of the wait.
      EXPECT_GE(t.time, ntDoneAt + 0.099);
    }
  }
  EXPECT_EQ(d.debugControl()->runCount(), 1u);
}

TEST(SwitchDriver8700, AFailedDebugControlWriteRestartsTheSequence) {
  Harness h(sharedSwitch(0, 8));
  SwitchDriver8700& d = h.init();
  d.stateIs(SwitchDriver::initializing);
  // The second argument is the number of the run that fails, counted from 1. The first
  // debug-control write fails and the one in the next pass goes through.
  h.segment->runFailureIs(d.debugControl(), 1);
  ASSERT_TRUE(h.runUntil([&] { return d.debugControl()->status() == Zel::Request::failure; }));
  EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 1u);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 1);
  // The sequence goes back to reading the upstream port instead of repeating the write alone. The
  // restart also stops the software-enable request, and the later success sets the count of
  // consecutive errors back to 0.
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
  EXPECT_EQ(d.upstreamPort()->runCount(), 2u);  // debug control is read from the chip again
  EXPECT_EQ(d.softwareEnable()->state(), Zel::Request::stopped);

  ASSERT_TRUE(h.runUntil([&] { return d.inResetState() == SwitchDriver::renablingAllPorts; }));
  EXPECT_EQ(d.debugControl()->runCount(), 2u);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 0);
}

TEST(SwitchDriver8700, AFailedSoftwareEnableWriteRestartsTheSequence) {
  ScopedTraceLevels levels;
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = h.init();
  d.stateIs(SwitchDriver::initializing);
  h.segment->runFailureIs(d.softwareEnable(), 1);
  Zel::TraceCapture capture;
  ASSERT_TRUE(h.runUntil([&] { return d.softwareEnable()->status() == Zel::Request::failure; }));
  EXPECT_EQ(h.model.status->registerAccessErrorCounter(), 1u);
  EXPECT_EQ(d.inResetState(), SwitchDriver::readUpstreamPort);
  std::vector<std::string> texts;
  for (auto const& r : capture.records()) {
    if (r.text.rfind("handleSoftwareEnable ", 0) == 0) texts.push_back(r.text);
  }
  // The handler traces each status it is called with, and a failure adds a second line before the
  // sequence restarts.
  std::vector<std::string> const expected = {"handleSoftwareEnable sw running",
                                             "handleSoftwareEnable sw failure",
                                             "handleSoftwareEnable sw Failed"};
  EXPECT_EQ(texts, expected);
}

TEST(SwitchDriver8700, OutsideTheSequenceTheHandlersOnlyCount) {
  Harness h(singleUpstream(0));
  SwitchDriver8700& d = h.init();
  // State unknown: a completion is ignored.
  SwitchDriver::restart(d.softwareEnable());
  h.env.runUntilIdle();
  EXPECT_EQ(d.softwareEnable()->status(), Zel::Request::success);
  EXPECT_EQ(d.state(), SwitchDriver::unknown);

  d.stateIs(SwitchDriver::initializing);
  ASSERT_TRUE(h.runUntilRunning());
  // A count other than 0 is set up first, so that the successful write has something to clear.
  // While running, success resets the count and failure raises it, but neither moves the state or
  // the step.
  d.consecutiveSmbusErrorsIs(3);
  auto const step = d.inResetState();
  SwitchDriver::restart(d.debugControl());
  h.env.fastForwardBy(0.01);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 0);
  EXPECT_EQ(d.state(), SwitchDriver::running);
  EXPECT_EQ(d.inResetState(), step);

  // The run number to fail is taken relative to the runs so far, because the sequence has already
  // used this request.
  h.segment->runFailureIs(d.softwareEnable(), d.softwareEnable()->runCount() + 1);
  SwitchDriver::restart(d.softwareEnable());
  h.env.fastForwardBy(0.01);
  EXPECT_EQ(d.consecutiveSmbusErrors(), 1);
  EXPECT_EQ(d.state(), SwitchDriver::running);
}

// The port-enable word of each station at each step (this supervisor on port 0 in station
// 0, the NT port 8 in station 1): both down before the hot-plug write, then only the NT
// port until its link is verified.
TEST(SwitchDriver8700, PortEnableWordsOfEachStep) {
  auto m = sharedSwitch(0, 8);
  m.bridge("slot")->hotplugCapableIs(true);  // the pass rewrites the slot's hot-plug bits
  Harness h(m);
  h.init().stateIs(SwitchDriver::initializing);
  ASSERT_TRUE(h.runUntilRunning());
  U32 const pe = kOffsets.plxPortEnableLow();
  // Labels are keyed by flat register address: 0x1000 for each port, so 0x8000 for each station of
  // eight, and the slot's register is looked up at port 2.
  std::vector<std::string> const writes =
      h.labelledWrites({{pe, "station0"},
                        {0x8000 + pe, "station1"},
                        {0x10000 + pe, "station2"},
                        {2 * 0x1000 + kOffsets.plxSlotCapability(), "slot"}});
  // A 1 means the station's first port is held down, port 0 in station 0 and port 8 in station 1.
  // After the hot-plug write station 0 goes to 0x0 while station 1 stays at 0x1.
  EXPECT_EQ(writes, (std::vector<std::string>{"station0=0x1", "station1=0x1", "station2=0x0",
                                              "slot=0x60", "station0=0x0", "station1=0x1",
                                              "station2=0x0"}));
  EXPECT_TRUE(h.chip->portEnabled(8));
}

TEST(SwitchDriver8700, ReachesRunningWithoutTheEnumerationDelay) {
  Harness h(sharedSwitch(0, 8));
  SwitchDriver8700& d = h.init();
  StepRecorder rec;
  d.stateIs(SwitchDriver::initializing);
  double const end = h.env.now() + 60;
  bool delayArmed = false;
  while (d.state() != SwitchDriver::running && h.env.now() < end) {
    // The clock moves from expiry to expiry here, and the flag is looked at between them, so even
    // a delay that is armed for a short time is seen.
    delayArmed = delayArmed || d.enumerationDelay()->armed();
    if (!h.env.advanceToNextExpiry()) break;
  }
  ASSERT_EQ(d.state(), SwitchDriver::running);
  EXPECT_FALSE(delayArmed);
  EXPECT_TRUE(h.model.status->inService());

  // Nothing goes to the SerDes, de-emphasis, equalization or errata registers.
  for (auto const& t : h.segment->log()) {
    // Undoes the address word: the low ten bits are the offset divided by 4. The station and port
    // fields are ignored, so a write to these registers is caught on whichever port it goes to.
    U32 const offset = (t.word & 0x3ff) << 2;
    EXPECT_FALSE(offset >= 0xb98 && offset <= 0xbbc) << Sim::SmbusSegment::lineOf(t);
    EXPECT_NE(offset, 0x22c) << Sim::SmbusSegment::lineOf(t);
    EXPECT_NE(offset, 0x224) << Sim::SmbusSegment::lineOf(t);
  }
  for (auto const& r : {d.serDesDriveLevel(), d.txDeEmphasis(), d.rxEqualization(),
                        d.thisPcieSwitchIsBuggyErratum12(), d.thisPcieSwitchIsBuggyErratum15()}) {
    EXPECT_EQ(r->runCount(), 0u);
  }
  auto const steps = rec.steps();
  for (char const* s : {"enableSoftwareConfig", "setNtMode", "renablingAllPorts"}) {
    EXPECT_NE(std::find(steps.begin(), steps.end(), s), steps.end()) << s;
  }
  EXPECT_EQ(d.debugControl()->runCount(), 1u);
  EXPECT_EQ(d.softwareEnable()->runCount(), 1u);
}

TEST(SwitchDriver8700, CleanupStopsTheFamilysRequestsAndItsWait) {
  Harness h(sharedSwitch(0, 8));
  SwitchDriver8700& d = h.init();
  d.stateIs(SwitchDriver::initializing);
  // Both requests are started and the timer armed by hand, so that the cleanup has something to
  // stop in each case, whichever step the sequence has reached.
  SwitchDriver::restart(d.debugControl());
  SwitchDriver::restart(d.softwareEnable());
  d.debugControlTimer()->armIn(0.1);
  d.doCleanup();
  EXPECT_EQ(d.debugControl()->state(), Zel::Request::stopped);
  EXPECT_EQ(d.softwareEnable()->state(), Zel::Request::stopped);
  EXPECT_EQ(d.upstreamPort()->state(), Zel::Request::stopped);
  EXPECT_FALSE(d.debugControlTimer()->armed());
}

TEST(SwitchDriver8700, ADeletedDriverIsNeverWrittenByItsRequests) {
  Harness h(sharedSwitch(0, 8));
  SwitchDriver8700& d = h.init();
  d.stateIs(SwitchDriver::initializing);
  // These references keep the requests alive after the driver is gone, which allows their state to
  // be checked at the end.
  Zel::Ptr<Hardware::OvikRequest> const debugControl = d.debugControl();
  Zel::Ptr<Hardware::OvikRequest> const softwareEnable = d.softwareEnable();
  Zel::Ptr<Hardware::OvikRequest> const upstreamPort = d.upstreamPort();
  ASSERT_TRUE(h.runUntil([&] { return h.ntModeWritten(); }));
  // Puts the requests on the bus when the driver is destroyed. Their operations point into its
  // images, so a read that finished later would store its value in freed memory; the driver has to
  // stop them as it goes.
  SwitchDriver::restart(debugControl);
  SwitchDriver::restart(softwareEnable);
  SwitchDriver::restart(upstreamPort);  // reads into the driver's debug control image

  // From here on the reference d is dangling and must not be used.
  h.driver = nullptr;  // the requests outlive the driver
  EXPECT_EQ(debugControl->state(), Zel::Request::stopped);
  EXPECT_EQ(softwareEnable->state(), Zel::Request::stopped);
  // Runs well past the time these transactions need, so a run that had not really been stopped
  // would have reported by now.
  h.env.fastForwardBy(1);
  EXPECT_EQ(debugControl->status(), Zel::Request::running);  // stopped runs never report
  EXPECT_EQ(softwareEnable->status(), Zel::Request::running);
}

}  // namespace
