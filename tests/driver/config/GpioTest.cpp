/*
 * Checks how the driver turns configured GPIO pins into register codes and levels, programs them
 * in the in-reset sequence, polls inputs while running and redrives outputs on entering running,
 * on simulated chips of both families. A test adds pins to oneUpstream(), gives the builder to a
 * GpioRig, then stops at init() for pure conversions or goes through bringUp() when registers and
 * the clock matter. Results are read at two ends: the chip registers show what was programmed, the
 * pin status entries show the logical value published. Time is simulated, so chip presets must
 * come before bringUp(), and input changes before the fast-forward that crosses the tick meant to
 * see them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "TolvaneAgent.h"
#include "driver/config/GpioFixture.h"
#include "platform/zel/Trace.h"
#include "support/DriverHarness.h"
#include "support/ModelBuilder.h"

namespace {

using TestSupport::GpioRig;
using TestSupport::ModelBuilder;
using TestSupport::ScopedTraceLevels;
using TestSupport::StepRecorder;
using TolvaneAgent::SwitchDriver;
using PinConfig = Hardware::Gpio::PinConfig;
using Hardware::Gpio::valueNotSet;

constexpr auto kIn = PinConfig::input;
constexpr auto kOut = PinConfig::output;
constexpr auto kUnmon = PinConfig::unmonitored;
constexpr auto kFamily = PinConfig::familySpecific;

// The smallest model these tests bring up, without pins; each test chains on the ones it needs. It
// is returned by value, so tests never share a builder.
ModelBuilder oneUpstream() {
  ModelBuilder b("sw");
  b.upstreamBridge("up", {{0, 4}}).bridge("slot", {{2, 4}});
  return b;
}

// Keeps the capture's order and matches function and level exactly. Comparing the whole vector
// therefore also fails on an extra or repeated trace, not only on a missing one.
std::vector<std::string> textsOf(Zel::TraceCapture const& cap, char const* function, int level) {
  std::vector<std::string> out;
  for (auto const& r : cap.records()) {
    if (r.function == function && r.level == level) out.push_back(r.text);
  }
  return out;
}

// ---- Register code and electrical level -------------------------------------------------------

struct CodeCase {
  // The first four fields are set on the pin; the last two are the direction code expected from
  // each family for that same pin. Code 0 is an input in both families, while an output is 2 on
  // the 8600 and 4 on the 8700.
  PinConfig::Direction direction;
  U32 value;
  bool inputIfInactive;
  bool inputIfActive;
  U8 code8600;
  U8 code8700;
};

class GpioCode : public ::testing::TestWithParam<CodeCase> {};

// Only init() is needed, since the code is worked out from the pin handed in. That pin is never
// added to the model, so nothing has to be programmed or polled first.
TEST_P(GpioCode, BothFamilies) {
  CodeCase const c = GetParam();
  for (GpioRig::Family f : {GpioRig::f8600, GpioRig::f8700}) {
    SCOPED_TRACE(f == GpioRig::f8600 ? "8600" : "8700");
    GpioRig rig(f, oneUpstream());
    SwitchDriver& d = rig.init();
    auto pin = Zel::makePtr<PinConfig>("p", 4);
    pin->directionIs(c.direction);
    pin->valueIs(c.value);
    pin->setToInputIfInactiveIs(c.inputIfInactive);
    pin->setToInputIfActiveIs(c.inputIfActive);
    // The braces widen U8 to unsigned, so a failure prints a number instead of a raw character.
    EXPECT_EQ(unsigned{d.gpioConfigDirectionToRegVal(pin)},
              unsigned{f == GpioRig::f8600 ? c.code8600 : c.code8700});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GpioCode,
    ::testing::Values(CodeCase{kIn, 1, false, false, 0, 0}, CodeCase{kUnmon, 1, false, false, 0, 0},
                      CodeCase{kFamily, 0, false, false, 3, 1},
                      CodeCase{kOut, 1, false, false, 2, 4}, CodeCase{kOut, 0, false, false, 2, 4},
                      // An unset output is left an input.
                      CodeCase{kOut, valueNotSet, false, false, 0, 0},
                      CodeCase{kOut, 0, true, false, 0, 0}, CodeCase{kOut, 1, true, false, 2, 4},
                      CodeCase{kOut, 1, false, true, 0, 0}, CodeCase{kOut, 0, false, true, 2, 4},
                      // "Active" is any nonzero value, not only its low byte.
                      CodeCase{kOut, 0x100, false, true, 0, 0},
                      // The rules only apply to outputs.
                      CodeCase{kIn, 1, false, true, 0, 0}));

// The two polarities treat the value differently. Active high looks at the low byte, so 0x100
// gives 0 and 0x1ff gives 1. Active low tests the whole value for zero, so 0x100 gives 0 there as
// well, not the inverse of the active-high result. Any nonzero activeLow counts, even when only
// its top bit is set.
TEST(GpioLevel, ValueAndPolarity) {
  struct Case {
    U32 value;
    U32 activeLow;
    U8 level;
  };
  for (Case const c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{0x100, 0, 0}, Case{0x1ff, 0, 1},
                       Case{valueNotSet, 0, 1}, Case{0, 1, 1}, Case{1, 1, 0}, Case{0x100, 1, 0},
                       Case{valueNotSet, 1, 0}, Case{0, 0x80000000u, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.value << " activeLow " << c.activeLow);
    PinConfig pin("p", 0);
    pin.valueIs(c.value);
    pin.activeLowIs(c.activeLow);
    EXPECT_EQ(unsigned{SwitchDriver::gpioOutputLevel(pin)}, unsigned{c.level});
  }
}

TEST(GpioCodeTrace, OutputPinsOnlyWithRawBytes) {
  GpioRig rig(GpioRig::f8600, oneUpstream());
  SwitchDriver& d = rig.init();
  ScopedTraceLevels levels;
  Zel::TraceCapture cap;
  auto pin = Zel::makePtr<PinConfig>("p", 5);
  pin->pinNameIs("ledAmber");
  pin->directionIs(kOut);
  pin->valueIs(1);
  // Seeds the driver's own direction record with 1, a code that differs from the 2 computed below,
  // so the trace shows which of the two each field comes from.
  d.setGpioDirectionInRegister(5, 1);
  EXPECT_EQ(d.gpioConfigDirectionToRegVal(pin), 2u);
  pin->directionIs(kIn);
  // The same pin as an input must add no trace; the one-element comparison at the end depends on
  // it.
  d.gpioConfigDirectionToRegVal(pin);

  // The U8 fields go into the text as raw bytes, hence the appended characters, whereas
  // logicalValue is printed as a digit. The first field is still the seeded 1 after the conversion
  // returned 2: the conversion reports a code but does not store it.
  std::string expected =
      "virtual U8 TolvaneAgent::SwitchDriver::gpioConfigDirectionToRegVal(const Zel::Ptr<const "
      "Hardware::Gpio::PinConfig>&) : sw : GPIO direction in register (afterward): ";
  expected += '\x01';
  expected += "; pin : ";
  expected += '\x05';
  expected += "; pinName : ledAmber; logicalValue : 1; actualOutputValue : ";
  expected += '\x01';
  expected += "; actualConfigValue : ";
  expected += '\x02';
  expected += "; logicalConfigValue : ";
  expected += '\x02';
  EXPECT_EQ(textsOf(cap, "gpioConfigDirectionToRegVal", 9), std::vector<std::string>{expected});
}

// ---- The in-reset step -------------------------------------------------------------------------

TEST(GpioConfig, ProgramsEveryPin8600) {
  // Pins are added out of numeric order and cover each direction, both output registers, and set
  // and unset values, so one bring-up exercises the whole packing.
  GpioRig rig(GpioRig::f8600, oneUpstream()
                                  .pin(20, kOut, 1)
                                  .pin(1, kOut, 0)
                                  .pin(3, kIn, valueNotSet, 1)
                                  .pin(5, kOut, valueNotSet, 1)
                                  .pin(7, kFamily)
                                  .pin(9, kUnmon));
  auto const& o = TolvaneAgent::RegisterOffset::family8600();
  // Whatever the chip held before: unconfigured pins end up inputs driving 0.
  rig.chip->regIs(o.plxGpioOutputLow(), 0xffff);
  rig.chip->regIs(o.plxGpioDirectionLow(), 0xffffffff);
  // Set before bring-up because the published input levels are taken from these lines. Pin 3 is
  // active low, so its 0 has to come out as 1.
  rig.chip->gpioInputIs(0, 0);
  ASSERT_TRUE(rig.bringUp());

  // Sixteen pins share a register at two bits each. Pin 1 has code 2 at bits 2-3, giving 0x8; pin
  // 7 has code 3 at bits 14-15, giving 0xC000. Pins 3, 5 and 9 contribute 0.
  EXPECT_EQ(rig.chipReg(o.plxGpioDirectionLow()), 0xC008u);  // pin 1 output, pin 7 code 3
  EXPECT_EQ(rig.chipReg(o.plxGpioDirectionHigh()), 0x200u);  // pin 20: bits 8-9
  EXPECT_EQ(rig.chipReg(o.plxGpioOutputLow()), 0u);
  EXPECT_EQ(rig.chipReg(o.plxGpioOutputHigh()), 0x10u);  // pin 20: bit 4

  auto const& st = rig.model;
  EXPECT_EQ(st.pinStatus(20)->value(), 1u);
  EXPECT_EQ(st.pinStatus(1)->value(), 0u);
  EXPECT_EQ(st.pinStatus(3)->value(), 1u);  // active low, the line reads 0
  // Unset and active low: programmed as an input, its bit left clear, published as 1.
  EXPECT_EQ(st.pinStatus(5)->value(), 1u);
  // Family-specific and unmonitored pins have no level to publish, so their status stays unset
  // even though pin 7 was given a direction code.
  EXPECT_EQ(st.pinStatus(7)->value(), valueNotSet);
  EXPECT_EQ(st.pinStatus(9)->value(), valueNotSet);
}

// The 8700 packs directions at three bits a pin, ten pins to a register, but keeps its output bits
// in wider words. Pin 11 is thus in the high direction register and still in the low output word.
TEST(GpioConfig, ProgramsEveryPin8700) {
  GpioRig rig(GpioRig::f8700,
              oneUpstream().pin(11, kOut, 1).pin(2, kIn).pin(0, kOut, valueNotSet).pin(4, kFamily));
  auto const& o = TolvaneAgent::RegisterOffset::family8700();
  rig.chip->gpioInputIs(0, 0x4);
  ASSERT_TRUE(rig.bringUp());

  // Pin 4's field starts at bit 3 * 4 = 12. Pin 2 is an input and adds nothing.
  EXPECT_EQ(rig.chipReg(o.plxGpioDirectionLow()), 1u << 12);  // pin 4 code 1; pin 0 an input
  EXPECT_EQ(rig.chipReg(o.plxGpioDirectionHigh()), 4u << 3);  // pin 11: bits 3-5
  // Pin 11 in word 0 at bit 11; pin 0 unset drives 1 although programmed as an input.
  EXPECT_EQ(rig.chipReg(o.plxGpioOutputLow()), 0x801u);
  EXPECT_EQ(rig.model.pinStatus(11)->value(), 1u);
  EXPECT_EQ(rig.model.pinStatus(0)->value(), 1u);
  EXPECT_EQ(rig.model.pinStatus(2)->value(), 1u);
  EXPECT_EQ(rig.model.pinStatus(4)->value(), valueNotSet);
}

// An active output with this rule gets direction code 0 but keeps its output bit. With the line
// held low, a published 1 can only come from the driver's output value; reading the line would
// give 0.
TEST(GpioConfig, SetToInputIfActivePublishesTheOutputShadow) {
  ModelBuilder b = oneUpstream().pin(4, kOut, 1);
  // GpioRig calls build() again on this builder, so the test relies on a pin changed through one
  // build being seen in the next.
  b.build().pin(4)->setToInputIfActiveIs(true);
  GpioRig rig(GpioRig::f8600, b);
  auto const& o = TolvaneAgent::RegisterOffset::family8600();
  rig.chip->gpioInputIs(0, 0);
  ASSERT_TRUE(rig.bringUp());
  EXPECT_EQ(rig.chipReg(o.plxGpioDirectionLow()), 0u);
  EXPECT_EQ(rig.chipReg(o.plxGpioOutputLow()), 0x10u);
  EXPECT_EQ(rig.model.pinStatus(4)->value(), 1u);
}

// With no pins configured the step must still write its registers, or the stale 0x1234 and 0x5
// would survive, and it must still let the sequence go on to running.
TEST(GpioConfig, NoPinsWritesZerosAndMovesOn) {
  GpioRig rig(GpioRig::f8700, oneUpstream());
  auto const& o = TolvaneAgent::RegisterOffset::family8700();
  rig.chip->regIs(o.plxGpioDirectionLow(), 0x1234);
  rig.chip->regIs(o.plxGpioOutputLow(), 0x5);
  // Has to exist before bringUp(), or the steps passed on the way would not be recorded.
  StepRecorder steps;
  ASSERT_TRUE(rig.bringUp());
  EXPECT_EQ(rig.chipReg(o.plxGpioDirectionLow()), 0u);
  EXPECT_EQ(rig.chipReg(o.plxGpioOutputLow()), 0u);
  auto const s = steps.steps();
  EXPECT_NE(std::find(s.begin(), s.end(), "configGpios"), s.end());
}

TEST(GpioConfig, FailedOutputWriteRestartsTheSequence) {
  GpioRig rig(GpioRig::f8600, oneUpstream().pin(20, kOut, 1));
  // The number picks the run that fails: the first output write fails and the one after the
  // restart succeeds.
  rig.segment->runFailureIs(rig.requests.gpioOutRequest, 1);
  StepRecorder steps;
  ASSERT_TRUE(rig.bringUp());
  auto const s = steps.steps();
  // Seeing this step twice shows that the sequence went through it again after the failure. The
  // single counted error and the published 1 show that the second pass went through.
  EXPECT_EQ(std::count(s.begin(), s.end(), "setSignalDetectLevel"), 2);
  EXPECT_EQ(rig.model.status->registerAccessErrorCounter(), 1u);
  EXPECT_EQ(rig.model.pinStatus(20)->value(), 1u);
}

// Pins the chip cannot have and pins without a status entry are passed over.
TEST(GpioConfig, PinsOffTheChipOrWithoutStatusAreSkipped) {
  // Pins 25 and 12 are beyond what this family has, while pins 6 and 1 are valid but lose their
  // status entries below.
  ModelBuilder b = oneUpstream().pin(25, kOut, 1).pin(12, kIn).pin(6, kOut, 1).pin(1, kIn);
  b.build().status->pinDel(6);
  b.build().status->pinDel(1);
  GpioRig rig(GpioRig::f8700, b);
  auto const& o = TolvaneAgent::RegisterOffset::family8700();
  // Every line in the low sixteen bits is high, so a level wrongly taken for pin 12 would show up
  // as 1 instead of unset.
  rig.chip->gpioInputIs(0, 0xffffu);
  ASSERT_TRUE(rig.bringUp());
  // A missing status entry only stops publishing. Pin 6 is still programmed: code 4 at bit 3 * 6 =
  // 18, and output bit 6, which is 0x40.
  EXPECT_EQ(rig.chipReg(o.plxGpioDirectionLow()), 4u << 18);  // pin 6 only
  EXPECT_EQ(rig.chipReg(o.plxGpioDirectionHigh()), 0u);
  EXPECT_EQ(rig.chipReg(o.plxGpioOutputLow()), 0x40u);
  EXPECT_EQ(rig.model.pinStatus(25)->value(), valueNotSet);
  EXPECT_EQ(rig.model.pinStatus(12)->value(), valueNotSet);
  rig.env.fastForwardBy(3);  // polling passes them over too
  EXPECT_EQ(rig.driver->state(), SwitchDriver::running);
  EXPECT_EQ(rig.model.pinStatus(12)->value(), valueNotSet);
}

// ---- Input polling while running ---------------------------------------------------------------

TEST(GpioInput, PolledDirectlyThenOverSmbus) {
  // On the 8600 the inputs are split into words of sixteen, so pin 18 is bit 2 of word 1. Being
  // active low, it goes from 1 to 0 when that bit is raised.
  GpioRig rig(GpioRig::f8600, oneUpstream().pin(3, kIn).pin(18, kIn, valueNotSet, 1));
  rig.chip->gpioInputIs(0, 0);
  rig.chip->gpioInputIs(1, 0);
  ASSERT_TRUE(rig.bringUp());
  EXPECT_EQ(rig.model.pinStatus(3)->value(), 0u);
  EXPECT_EQ(rig.model.pinStatus(18)->value(), 1u);

  U64 const smbusReads = rig.driver->gpioInRequest()->runCount();
  rig.chip->gpioInputIs(1, 1u << 2);
  // bringUp() ends about 0.2 s after running began, so one second more crosses one tick and leaves
  // time for an SMBus read started by it to finish.
  rig.env.fastForwardBy(1.0);
  EXPECT_EQ(rig.model.pinStatus(18)->value(), 0u);
  EXPECT_EQ(rig.driver->gpioInRequest()->runCount(), smbusReads);  // a direct read

  // Takes away direct access, so the next tick has to fetch the inputs through gpioInRequest.
  rig.ham->hardwarePresentIs(false);
  rig.chip->gpioInputIs(0, 1u << 3);
  rig.env.fastForwardBy(1.0);
  EXPECT_EQ(rig.model.pinStatus(3)->value(), 1u);
  EXPECT_GT(rig.driver->gpioInRequest()->runCount(), smbusReads);
}

// Between ticks the pins may change in every way the tick reads them: each tick publishes
// the inputs as they stand then.
TEST(GpioInput, EachTickPublishesThePinsAsTheyStandThen) {
  GpioRig rig(GpioRig::f8700, oneUpstream().pin(3, kIn).pin(5, kIn));
  rig.chip->gpioInputIs(0, 1u << 3);
  ASSERT_TRUE(rig.bringUp());
  auto const& cfg = rig.model.config;
  auto const& status = rig.model.status;
  using Levels = std::vector<std::pair<Hardware::Gpio::PinId, U32>>;
  struct Step {
    char const* what;
    std::function<void()> change;
    Levels levels;
  };
  std::vector<Step> const steps = {
      {"as brought up", [] {}, {{3, 1}, {5, 0}}},
      {"pin 5 active low", [&] { cfg->pin(5)->activeLowIs(1); }, {{3, 1}, {5, 1}}},
      {"pin 3's status entry replaced",
       [&] { status->pinIs(Zel::makePtr<Hardware::Gpio::PinStatus>("pin3", 3)); },
       {{3, 1}, {5, 1}}},
      {"pin 7 configured without a status entry",
       [&] {
         auto pin = Zel::makePtr<PinConfig>("pin7", 7);
         pin->activeLowIs(1);
         cfg->pinIs(pin);
       },
       {{3, 1}, {5, 1}}},
      {"then given one",
       [&] { status->pinIs(Zel::makePtr<Hardware::Gpio::PinStatus>("pin7", 7)); },
       {{3, 1}, {5, 1}, {7, 1}}},
      {"pin 3 made an output",
       [&] { cfg->pin(3)->directionIs(kOut); },
       {{3, valueNotSet}, {5, 1}, {7, 1}}},
      {"pin 5 removed", [&] { cfg->pinDel(5); }, {{3, valueNotSet}, {5, valueNotSet}, {7, 1}}},
  };
  for (Step const& s : steps) {
    s.change();
    // A change such as turning pin 3 into an output starts register work of its own. Letting it
    // finish first keeps its publishing from being mistaken for the tick's once the statuses are
    // cleared.
    rig.settle();
    // Only the tick publishes from here on.
    for (Hardware::Gpio::PinId const id : {3, 5, 7}) {
      if (auto st = status->pin(id)) st->valueIs(valueNotSet);
    }
    rig.env.fastForwardBy(1.0);
    ASSERT_EQ(rig.driver->state(), SwitchDriver::running) << s.what;
    for (auto const& [id, level] : s.levels) {
      // Looked up afresh in every step, because an entry may have been replaced and the tick must
      // write to the current one. A pin it no longer handles as an input keeps the valueNotSet put
      // there above.
      ASSERT_TRUE(status->pin(id)) << s.what;
      EXPECT_EQ(status->pin(id)->value(), level) << s.what << ", pin " << unsigned{id};
    }
  }
}

// Runs its reaction to every value a pin's status is given.
struct PinWatcher : Hardware::Gpio::PinStatus::NotifieeConst {
  PinWatcher(Zel::Ptr<Hardware::Gpio::PinStatus const> const& st, std::function<void()> f)
      : NotifieeConst(st), react(std::move(f)) {
    // Activated in the constructor body, when react is already initialised, so a notification
    // cannot reach an empty function.
    hasNotificationActiveIs(true);
  }
  void onValue() override { react(); }
  std::function<void()> react;
};

// Publishing a level notifies whoever watches the pin; what that reactor changes shows in
// the rest of the same walk, and a status entry it removes is not written to.
TEST(GpioInput, AReactorToAPublishedLevelChangesTheLaterPins) {
  GpioRig rig(GpioRig::f8700, oneUpstream().pin(3, kIn).pin(5, kIn).pin(7, kIn));
  rig.chip->gpioInputIs(0, 0);
  ASSERT_TRUE(rig.bringUp());
  auto const& cfg = rig.model.config;
  auto const& status = rig.model.status;
  // Holds on to the entry so that its last value can still be read after the reactor has removed
  // it from the status collection.
  Zel::Ptr<Hardware::Gpio::PinStatus> const seven = status->pin(7);
  // Pin 3 comes first in the walk, so these changes happen before pins 5 and 7 are reached. Both
  // can be repeated harmlessly if the reactor runs again.
  PinWatcher const watcher(status->pin(3), [&] {
    cfg->pin(5)->activeLowIs(1);
    status->pinDel(7);
  });
  rig.chip->gpioInputIs(0, 1u << 3);
  rig.env.fastForwardBy(1.0);
  EXPECT_EQ(status->pin(3)->value(), 1u);
  EXPECT_EQ(status->pin(5)->value(), 1u);  // low, active low
  EXPECT_EQ(status->pin(7), nullptr);
  EXPECT_EQ(seven->value(), 0u);  // as published before it left
}

// A reactor to a published level may add pins and have the plan worked out anew at once
// (its lists then move): the walk goes on after the pin it published, the new pins too.
TEST(GpioInput, AReactorThatGrowsThePlanMidWalkHasTheNewPinsPublished) {
  GpioRig rig(GpioRig::f8700, oneUpstream().pin(3, kIn).pin(5, kIn));
  rig.chip->gpioInputIs(0, 0);
  ASSERT_TRUE(rig.bringUp());
  auto const& cfg = rig.model.config;
  auto const& status = rig.model.status;
  PinWatcher const watcher(status->pin(3), [&] {
    for (Hardware::Gpio::PinId id = 6; id <= 11; ++id) {
      // Makes a second run of the reactor harmless: pins added by the first are left alone. The
      // new pins get no direction, and the levels expected below show that they are read as
      // inputs.
      if (cfg->pin(id)) continue;
      cfg->pinIs(Zel::makePtr<PinConfig>(Zel::format("pin%u", unsigned{id}), id));
      status->pinIs(Zel::makePtr<Hardware::Gpio::PinStatus>(Zel::format("pin%u", unsigned{id}), id));
    }
    // Forces the rebuild while the tick's walk is still going on, which is what would break a walk
    // holding on to positions in the old lists.
    rig.driver->tickPlan();
  });
  rig.chip->gpioInputIs(0, 1u << 3 | 1u << 5 | 1u << 8 | 1u << 10);
  rig.env.fastForwardBy(1.0);
  for (auto const& [id, level] : std::vector<std::pair<Hardware::Gpio::PinId, U32>>{
           {3, 1}, {5, 1}, {6, 0}, {7, 0}, {8, 1}, {9, 0}, {10, 1}, {11, 0}}) {
    ASSERT_TRUE(status->pin(id)) << unsigned{id};
    EXPECT_EQ(status->pin(id)->value(), level) << "pin " << unsigned{id};
  }
}

TEST(GpioInput, FailedReadIsTriedAgainASecondLater) {
  GpioRig rig(GpioRig::f8700, oneUpstream().pin(3, kIn));
  rig.chip->gpioInputIs(0, 0);
  ASSERT_TRUE(rig.bringUp());
  rig.ham->hardwarePresentIs(false);
  rig.driver->stuckDownstreamPortPollingIntervalIs(1000);
  SwitchDriver& d = *rig.driver;
  U64 const run = d.gpioInRequest()->runCount();
  U32 const errors = rig.model.status->registerAccessErrorCounter();
  // Runs are numbered from the start, so run + 1 makes just the next read fail and lets the retry
  // succeed.
  rig.segment->runFailureIs(rig.requests.gpioInRequest, run + 1);
  rig.chip->gpioInputIs(0, 1u << 3);
  // The next tick's read fails; the clock is armed again from its completion.
  while (d.gpioInRequest()->runCount() == run) rig.env.fastForwardBy(0.01);
  rig.env.fastForwardBy(0.05);
  EXPECT_EQ(rig.model.status->registerAccessErrorCounter(), errors + 1);
  // The line is already high, but a failed read must leave the last published level in place.
  EXPECT_EQ(rig.model.pinStatus(3)->value(), 0u);
  ASSERT_TRUE(d.clock()->armed());
  // The completion lies at most about 0.06 s back, from the 0.01 s polling step plus the 0.05 s
  // above, so nearly the whole second remains.
  EXPECT_NEAR(d.clock()->timeMin() - rig.env.now(), 0.95, 0.05);
  rig.env.fastForwardBy(1.0);
  EXPECT_EQ(d.gpioInRequest()->runCount(), run + 2);
  EXPECT_EQ(rig.model.pinStatus(3)->value(), 1u);
  EXPECT_EQ(d.state(), SwitchDriver::running);
}

// A direction change while running writes the directions, then reads the inputs again:
// that read's completion arms the clock a second after it, replacing the tick's arming.
TEST(GpioInput, ReadAfterADirectionWriteArmsTheClockFromItsCompletion) {
  GpioRig rig(GpioRig::f8600, oneUpstream().pin(3, kIn).pin(4, kIn));
  ASSERT_TRUE(rig.bringUp());
  SwitchDriver& d = *rig.driver;
  ASSERT_TRUE(d.clock()->armed());
  double const tick = d.clock()->timeMin();
  rig.env.fastForwardBy(tick - rig.env.now());  // the tick ran and armed the next one
  ASSERT_NEAR(d.clock()->timeMin(), tick + 1.0, 1e-9);
  U64 const reads = d.gpioInRequest()->runCount();
  rig.model.pin(4)->directionIs(Hardware::Gpio::PinConfig::output);
  rig.env.fastForwardBy(0.05);
  ASSERT_EQ(d.gpioInRequest()->runCount(), reads + 1);
  // If the tick ran at T, it armed the clock for T + 1. A read completing at T + c, with c below
  // 0.05, moves that to T + 1 + c, so the expiry must be later than T + 1 but by less than 0.05.
  EXPECT_GT(d.clock()->timeMin(), tick + 1.0);
  EXPECT_LT(d.clock()->timeMin(), tick + 1.05);
}

// ---- Entering running --------------------------------------------------------------------------

TEST(GpioEnteringRunning, NothingToWriteWhenEveryValueIsPublished) {
  GpioRig rig(GpioRig::f8600, oneUpstream().pin(20, kOut, 1).pin(1, kOut, 0));
  ASSERT_TRUE(rig.bringUp());
  ScopedTraceLevels levels;
  // Starts after bring-up, so it records only the direct call below and not the one made on
  // entering running.
  Zel::TraceCapture cap;
  U64 const writes = rig.driver->gpioOutRequest()->runCount();
  rig.driver->maybeWriteGpioOutput();
  EXPECT_EQ(textsOf(cap, "maybeWriteGpioOutput", 3),
            std::vector<std::string>{"maybeWriteGpioOutput sw"});
  EXPECT_TRUE(textsOf(cap, "maybeWriteGpioOutput", 4).empty());
  EXPECT_EQ(rig.driver->gpioOutRequest()->runCount(), writes);
}

// A value changed after configGpios, while the reactor ignores it, reaches the chip on
// entering running.
TEST(GpioEnteringRunning, RedrivesAValueChangedInReset) {
  GpioRig rig(GpioRig::f8600, oneUpstream().pin(20, kOut, 1).pin(2, kOut, 1));
  auto const& o = TolvaneAgent::RegisterOffset::family8600();
  ScopedTraceLevels levels;
  Zel::TraceCapture cap;
  rig.start();
  SwitchDriver& d = *rig.driver;
  while (d.inResetState() != SwitchDriver::waitForLinkUp && d.state() != SwitchDriver::running) {
    ASSERT_LT(rig.env.now(), 60.0);
    // A small step, so the loop stops inside waitForLinkUp rather than jumping past it into
    // running, where the pin's reactor would handle the change itself.
    rig.env.fastForwardBy(0.0005);
  }
  ASSERT_EQ(d.state(), SwitchDriver::inReset);
  rig.model.pin(20)->valueIs(0);
  ASSERT_TRUE(rig.runUntilRunning());
  rig.settle();
  EXPECT_EQ(rig.chipReg(o.plxGpioOutputHigh()), 0u);
  EXPECT_EQ(rig.chipReg(o.plxGpioOutputLow()), 0x4u);  // pin 2 untouched
  EXPECT_EQ(rig.model.pinStatus(20)->value(), 0u);
  // The capture covers the whole bring-up, so the single entry also shows that pin 2, whose value
  // matched its published status, was not picked for writing.
  EXPECT_EQ(textsOf(cap, "maybeWriteGpioOutput", 4),
            std::vector<std::string>{"maybeWriteGpioOutputwriting Gpio output pin 20"});
}

// An input whose configured value differs from its level counts as written: the unchanged
// output register goes out again.
TEST(GpioEnteringRunning, InputPinWithDifferingValueRewritesTheOutputs) {
  GpioRig rig(GpioRig::f8600, oneUpstream().pin(3, kIn, 1).pin(20, kOut, 1));
  rig.chip->gpioInputIs(0, 0);
  ASSERT_TRUE(rig.bringUp());
  auto const& o = TolvaneAgent::RegisterOffset::family8600();
  U64 const writes = rig.driver->gpioOutRequest()->runCount();
  rig.driver->maybeWriteGpioOutput();
  rig.settle();
  // The comparison is between configured and published value whatever the direction: pin 3 is
  // configured as 1 but published as 0 from its low line. The write changes neither its direction
  // nor its status, so a further call would find the same difference.
  EXPECT_EQ(rig.driver->gpioOutRequest()->runCount(), writes + 1);
  EXPECT_EQ(rig.chipReg(o.plxGpioOutputHigh()), 0x10u);
  EXPECT_EQ(rig.chipReg(o.plxGpioDirectionLow()), 0u);
  EXPECT_EQ(rig.model.pinStatus(3)->value(), 0u);
}

}  // namespace
