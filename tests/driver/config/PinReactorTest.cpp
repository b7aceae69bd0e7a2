/*
 * Checks that a change to a pin's configuration entry reaches the chip's GPIO registers and comes
 * back as a value in the pin's status. On a running driver the change updates the register images
 * and restarts the GPIO requests inside the call, while the chip and the status follow once
 * simulated time has passed. Tests therefore compare run counts right after a change and let the
 * rig settle before they read the chip. Outside the running state the same changes start nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TolvaneAgent.h"
#include "driver/config/GpioFixture.h"
#include "driver/config/PinReactor.h"
#include "platform/zel/Trace.h"
#include "support/ModelBuilder.h"

namespace {

using TestSupport::GpioRig;
using TestSupport::ModelBuilder;
using TestSupport::ScopedTraceLevels;
using TolvaneAgent::SwitchDriver;
using PinConfig = Hardware::Gpio::PinConfig;
using PinStatus = Hardware::Gpio::PinStatus;
using Hardware::Gpio::valueNotSet;

constexpr auto kIn = PinConfig::input;
constexpr auto kOut = PinConfig::output;

// Hands back the builder, not a finished model, so that a test can chain its own pins onto it.
ModelBuilder oneUpstream() {
  ModelBuilder b("sw");
  b.upstreamBridge("up", {{0, 4}}).bridge("slot", {{2, 4}});
  return b;
}

// Run counts of the three GPIO requests.
struct Runs {
  U64 direction, out, in;
  bool operator==(Runs const&) const = default;
};
Runs runsOf(SwitchDriver const& d) {
  return {d.gpioDirectionRequest()->runCount(), d.gpioOutRequest()->runCount(),
          d.gpioInRequest()->runCount()};
}

// A running 8600 driver; the chip's input lines all read 0.
struct Running8600 {
  explicit Running8600(ModelBuilder b) : rig(GpioRig::f8600, b) {
    // Inputs are fixed before bring-up, so an input pin that later reads 1 was raised by the test.
    rig.chip->gpioInputIs(0, 0);
    rig.chip->gpioInputIs(1, 0);
    // The ASSERT macros of gtest cannot be used in a constructor, so the result is kept for the
    // test to assert on.
    ok = rig.bringUp();
  }
  SwitchDriver& d() { return *rig.driver; }
  // Adds a pin to the configuration (and its status entry), as the platform does.
  Zel::Ptr<PinConfig> addPin(Hardware::Gpio::PinId id, PinConfig::Direction dir, U32 value) {
    Zel::Name const name(Zel::format("pin%u", unsigned{id}).str());
    // The status entry goes in first: adding the configuration entry programs the pin at once, and
    // without a status entry its publication would be skipped. Direction and value are set before
    // pinIs for the same reason.
    rig.model.status->pinIs(Zel::makePtr<PinStatus>(name, id));
    auto pin = Zel::makePtr<PinConfig>(name, id);
    pin->directionIs(dir);
    pin->valueIs(value);
    rig.model.config->pinIs(pin);
    return pin;
  }
  U32 chipReg(U32 offset) const { return rig.chipReg(offset); }

  GpioRig rig;
  bool ok = false;
  TolvaneAgent::RegisterOffset const o = TolvaneAgent::RegisterOffset::family8600();
};

TEST(PinReactor, PinAddedWhileRunningIsProgrammedAtOnce) {
  Running8600 r(oneUpstream().pin(3, kIn));
  ASSERT_TRUE(r.ok);
  Runs const before = runsOf(r.d());
  ScopedTraceLevels levels;
  Zel::TraceCapture cap;
  r.addPin(20, kOut, 1);

  ASSERT_NE(r.d().pinConfig(20), nullptr);
  EXPECT_EQ(r.rig.model.pinStatus(20)->value(), valueNotSet);
  // An 8600 direction register holds 16 two-bit codes, so pin 20 is slot 4 of register 1: output
  // code 2 << 8 = 0x200, and output bit 1 << 4 = 0x10.
  EXPECT_EQ(r.d().directionGpioReg(1), 0x200u);
  EXPECT_EQ(r.d().outputGpioReg(1), 0x10u);
  EXPECT_EQ(runsOf(r.d()), (Runs{before.direction + 1, before.out + 1, before.in}));
  std::vector<std::string> traces;
  for (auto const& rec : cap.records()) {
    if (rec.function == "handleDirection" || rec.function == "handleValue") {
      traces.push_back(rec.text);
    }
  }
  EXPECT_EQ(traces,
            (std::vector<std::string>{"handleDirection pin20 output", "handleValue pin20 1"}));

  // Pin 3 read 0 at bring-up, so the 1 seen below must come from an input read made after this.
  r.rig.chip->gpioInputIs(0, 1u << 3);
  r.rig.settle();
  EXPECT_EQ(r.chipReg(r.o.plxGpioDirectionHigh()), 0x200u);
  EXPECT_EQ(r.chipReg(r.o.plxGpioOutputHigh()), 0x10u);
  EXPECT_EQ(r.rig.model.pinStatus(20)->value(), 1u);
  EXPECT_EQ(r.rig.model.pinStatus(3)->value(), 1u);  // the direction write republished the inputs
}

TEST(PinReactor, PinAddedOn8700) {
  GpioRig rig(GpioRig::f8700, oneUpstream());
  ASSERT_TRUE(rig.bringUp());
  rig.model.status->pinIs(Zel::makePtr<PinStatus>("pin11", 11));
  auto pin = Zel::makePtr<PinConfig>("pin11", 11);
  pin->directionIs(kOut);
  pin->valueIs(1);
  rig.model.config->pinIs(pin);
  rig.settle();
  auto const& o = TolvaneAgent::RegisterOffset::family8700();
  // Direction codes take three bits here: pin 11 sits at bit 3 of the high register with output
  // code 4, while its output bit is still bit 11 of the low register.
  EXPECT_EQ(rig.chipReg(o.plxGpioDirectionHigh()), 4u << 3);
  EXPECT_EQ(rig.chipReg(o.plxGpioOutputLow()), 1u << 11);
  EXPECT_EQ(rig.model.pinStatus(11)->value(), 1u);
}

TEST(PinReactor, RemovedPinKeepsItsProgramming) {
  Running8600 r(oneUpstream().pin(20, kOut, 1));
  ASSERT_TRUE(r.ok);
  // Keeps the entry alive past pinDel, so that it can be changed to show that nothing listens any
  // more.
  auto const pin = r.rig.model.pin(20);
  r.rig.model.config->pinDel(20);
  EXPECT_EQ(r.d().pinConfig(20), nullptr);
  Runs const before = runsOf(r.d());
  pin->valueIs(0);  // the retired reactor no longer listens
  pin->directionIs(kIn);
  r.rig.settle();
  EXPECT_EQ(runsOf(r.d()), before);
  EXPECT_EQ(r.chipReg(r.o.plxGpioOutputHigh()), 0x10u);
  EXPECT_EQ(r.rig.model.pinStatus(20)->value(), 1u);
  EXPECT_EQ(r.d().pinConfigDel(20), nullptr);
}

// The pin drives the bit the output shadow already holds until its value next changes.
TEST(PinReactor, DirectionChangeToOutputRewritesOnlyTheDirection) {
  Running8600 r(oneUpstream().pin(4, kIn));
  ASSERT_TRUE(r.ok);
  auto const pin = r.rig.model.pin(4);
  Runs const before = runsOf(r.d());
  pin->valueIs(1);  // an input's value is not applied
  EXPECT_EQ(runsOf(r.d()), before);
  pin->directionIs(kOut);
  r.rig.settle();
  // Output code 2 in slot 4 gives 2 << 8. The output bit stays 0 although the entry holds 1,
  // because that value was set while the pin was an input.
  EXPECT_EQ(r.chipReg(r.o.plxGpioDirectionLow()), 2u << 8);
  EXPECT_EQ(r.chipReg(r.o.plxGpioOutputLow()), 0u);
  EXPECT_EQ(r.rig.model.pinStatus(4)->value(), 0u);
  Runs const after = runsOf(r.d());
  EXPECT_EQ(after.direction, before.direction + 1);
  EXPECT_EQ(after.out, before.out + 1);  // from the direction write's completion only
}

TEST(PinReactor, DirectionChangeToAnUnpublishedKindLeavesNoValue) {
  for (auto dir : {PinConfig::unmonitored, PinConfig::familySpecific}) {
    SCOPED_TRACE(static_cast<unsigned>(dir));
    Running8600 r(oneUpstream().pin(3, kIn));
    ASSERT_TRUE(r.ok);
    r.rig.model.pin(3)->directionIs(dir);
    r.rig.settle();
    r.rig.env.fastForwardBy(2.0);  // polling passes it over
    EXPECT_EQ(r.rig.model.pinStatus(3)->value(), valueNotSet);
    // Family-specific is code 3, at bits 6 and 7 for pin 3; unmonitored is written as 0, the code
    // an input has.
    EXPECT_EQ(r.chipReg(r.o.plxGpioDirectionLow()),
              dir == PinConfig::familySpecific ? 3u << 6 : 0u);
  }
}

TEST(PinReactor, ValueChangesOutsideRunningDoNothing) {
  GpioRig rig(GpioRig::f8600, oneUpstream().pin(20, kOut, 1));
  // The driver is made but not brought up, so neither the register images nor the requests move.
  SwitchDriver& d = rig.init();
  rig.model.pin(20)->valueIs(0);
  rig.model.pin(20)->directionIs(kIn);
  EXPECT_EQ(runsOf(d), (Runs{0, 0, 0}));
  EXPECT_EQ(d.outputGpioReg(1), 0u);
  EXPECT_EQ(d.directionGpioReg(1), 0u);
  EXPECT_EQ(rig.model.pinStatus(20)->value(), valueNotSet);
}

// A value crossing a setToInput rule changes the code: direction first, then the output.
TEST(PinReactor, ValueCrossingSetToInputIfActiveRewritesBoth) {
  ModelBuilder b = oneUpstream().pin(6, kOut, 0);
  // The flag is set through a model built early, so the test relies on the rig receiving this same
  // pin object.
  b.build().pin(6)->setToInputIfActiveIs(true);
  Running8600 r(std::move(b));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.chipReg(r.o.plxGpioDirectionLow()), 2u << 12);
  Runs const before = runsOf(r.d());
  // Marks the end of the log, so that log[logged] below is the first transaction the value change
  // causes.
  std::size_t const logged = r.rig.segment->log().size();

  r.rig.model.pin(6)->valueIs(1);
  // The old value is withdrawn at once and stays unset until the writes are through. The direction
  // code drops from 2 to 0, while the output bit still takes the new value.
  EXPECT_EQ(r.rig.model.pinStatus(6)->value(), valueNotSet);
  EXPECT_EQ(r.d().getGpioDirectionInRegister(6), 0u);
  EXPECT_TRUE(r.d().getGpioOutputRegister(6));
  Runs const now = runsOf(r.d());
  EXPECT_EQ(now.direction, before.direction + 1);
  EXPECT_EQ(now.out, before.out + 1);

  r.rig.settle();
  auto const& log = r.rig.segment->log();
  ASSERT_GT(log.size(), logged);
  EXPECT_EQ(log[logged].request, r.d().gpioDirectionRequest()->name());
  EXPECT_EQ(r.chipReg(r.o.plxGpioDirectionLow()), 0u);
  EXPECT_EQ(r.chipReg(r.o.plxGpioOutputLow()), 1u << 6);
  EXPECT_EQ(r.rig.model.pinStatus(6)->value(), 1u);
}

// The flags take effect when a value or direction change is applied, so setting them alone leaves
// code 2 in place even though the pin's value is 1.
TEST(PinReactor, SetToInputFlagAloneHasNoEffect) {
  Running8600 r(oneUpstream().pin(6, kOut, 1));
  ASSERT_TRUE(r.ok);
  Runs const before = runsOf(r.d());
  r.rig.model.pin(6)->setToInputIfActiveIs(true);
  r.rig.model.pin(6)->setToInputIfInactiveIs(true);
  EXPECT_EQ(runsOf(r.d()), before);
  EXPECT_EQ(r.d().getGpioDirectionInRegister(6), 2u);
}

TEST(PinReactor, PinConfigIsRebindsOrIgnores) {
  Running8600 r(oneUpstream().pin(20, kOut, 1));
  ASSERT_TRUE(r.ok);
  auto const old = r.rig.model.pin(20);
  auto* const reactor = r.d().pinConfig(20);
  Runs const before = runsOf(r.d());
  r.d().pinConfigIs(old);  // the one it watches: nothing, also while running
  EXPECT_EQ(runsOf(r.d()), before);

  auto const replacement = Zel::makePtr<PinConfig>("pin20", 20);
  replacement->directionIs(kOut);
  replacement->valueIs(0);
  // The reactor is kept and pointed at the new entry, whose value 0 is applied within the call
  // because the driver is running.
  r.d().pinConfigIs(replacement);
  EXPECT_EQ(r.d().pinConfig(20), reactor);
  EXPECT_EQ(reactor->watched(), replacement);
  EXPECT_EQ(r.d().outputGpioReg(1), 0u);
  r.rig.settle();
  EXPECT_EQ(r.chipReg(r.o.plxGpioOutputHigh()), 0u);
  EXPECT_EQ(r.rig.model.pinStatus(20)->value(), 0u);

  Runs const rebound = runsOf(r.d());
  old->valueIs(1);  // the old entry is no longer watched
  EXPECT_EQ(runsOf(r.d()), rebound);
}

TEST(PinReactor, NullPinConfigIsRefused) {
  Running8600 r(oneUpstream().pin(20, kOut, 1));
  ASSERT_TRUE(r.ok);
  try {
    r.d().pinConfigIs(nullptr);
    FAIL() << "no exception";
  } catch (Zel::RangeException const& e) {
    EXPECT_STREQ(e.what(),
                 "null _pinConfig parameter to mutator for TolvaneAgent::SwitchDriver::pinConfig "
                 "not allowed\"");
  }
  EXPECT_NE(r.d().pinConfig(20), nullptr);
  EXPECT_EQ(r.d().pinConfigIter().size(), 1u);
}

// A pin without a status entry is still programmed; only the publication is skipped.
TEST(PinReactor, MissingStatusEntryIsSkipped) {
  // No pins at bring-up, and addPin is not used below because it would create the status entry as
  // well.
  Running8600 r(oneUpstream());
  ASSERT_TRUE(r.ok);
  auto pin = Zel::makePtr<PinConfig>("pin2", 2);
  pin->directionIs(kOut);
  pin->valueIs(1);
  r.rig.model.config->pinIs(pin);
  r.rig.settle();
  EXPECT_EQ(r.chipReg(r.o.plxGpioDirectionLow()), 2u << 4);
  EXPECT_EQ(r.chipReg(r.o.plxGpioOutputLow()), 1u << 2);
  EXPECT_EQ(r.d().state(), SwitchDriver::running);
}

TEST(PinReactor, DriverGoneLeavesTheConfigurationFree) {
  Running8600 r(oneUpstream().pin(20, kOut, 1));
  ASSERT_TRUE(r.ok);
  auto const pin = r.rig.model.pin(20);
  // Dropping the reference ends the driver, so d() must not be called past this point. The
  // reactors have to unsubscribe as they go, or the changes below would call into freed objects.
  r.rig.driver = nullptr;
  pin->valueIs(0);
  pin->directionIs(kIn);
  EXPECT_EQ(pin->notifieeCount(), 0u);
}

}  // namespace
