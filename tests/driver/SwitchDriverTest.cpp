/*
 * Tests the driver's accessors, its reactors and its lifetime rather than its bring-up path. A
 * reactor ties a watched object, such as a clock, a request or a configuration entry, to the
 * driver as its owner, and the tests follow reactors through creation, replacement, retirement and
 * removal. Apart from the enumeration test, which needs no driver, they share one model and mostly
 * use make(), which builds the reactors but starts nothing. The last test calls start() and drops
 * the driver while work is pending.
 */
#include <gtest/gtest.h>

#include "driver/SwitchDriver.h"
#include "driver/config/NtDevice.h"
#include "driver/config/PinReactor.h"
#include "driver/supervision/BridgeReactor.h"
#include "support/DriverHarness.h"
#include "support/InstanceCounter.h"
#include "support/TestSwitchDriver.h"

namespace {

using TestSupport::DriverHarness;
using TestSupport::ModelBuilder;
using TestSupport::TestSwitchDriver;
using TolvaneAgent::SwitchDriver;

// Gives each collection of the driver something to hold: two pins, one NT device and two bridges.
TestSupport::SwitchModel pinsNtdAndBridges() {
  return ModelBuilder("sw")
      .upstreamBridge("br0", {{0}})
      .bridge("br1", {{1}})
      .pin(3, Hardware::Gpio::PinConfig::output, 1)
      .pin(7, Hardware::Gpio::PinConfig::input)
      .ntDevice("dma0")
      .build();
}

TEST(SwitchDriver, ConstructionStartsNothing) {
  DriverHarness<TestSwitchDriver> h(pinsNtdAndBridges());
  auto& d = h.make();
  EXPECT_EQ(d.state(), SwitchDriver::unknown);
  EXPECT_EQ(d.pinConfigIter().size(), 2u);
  EXPECT_EQ(d.ntdIter().size(), 1u);
  // The upstream bridge br0 counts here too, next to br1.
  EXPECT_EQ(d.bridgeConfigIter().size(), 2u);
  EXPECT_NE(d.switchConfigCopy(), nullptr);
  EXPECT_EQ(h.env.pendingCount(), 0u);  // no timer armed, no request started
  // The casts bring the timer reactors to one common base, so a single loop can check them.
  for (auto* t : {static_cast<Zel::Clock::NotifieeConst*>(d.clock()),
                  static_cast<Zel::Clock::NotifieeConst*>(d.hamTimer()),
                  static_cast<Zel::Clock::NotifieeConst*>(d.resetTimer()),
                  static_cast<Zel::Clock::NotifieeConst*>(d.enumerationDelay())}) {
    ASSERT_NE(t, nullptr);
    // A timer with no expiry set reports infinity, which is how an unarmed timer is recognised.
    EXPECT_EQ(t->timeMin(), Zel::infinity);
  }
  EXPECT_EQ(d.upstreamPort()->runCount(), 0u);
  EXPECT_FALSE(h.model.status->inService());
}

TEST(SwitchDriver, InitialValues) {
  DriverHarness<TestSwitchDriver> h(pinsNtdAndBridges());
  auto& d = h.make();
  // RegisterIndex::max is itself a valid index, hence the <= in the loop.
  for (U32 i = 0; i <= TolvaneAgent::RegisterIndex::max; ++i) {
    EXPECT_EQ(d.portLinkCapabilityReg(i), 0x100000u);
    for (U32 v : {d.portLinkStatusReg(i), d.portSlotStatusReg(i), d.hotplugReg(i), d.speedReg(i),
                  d.badDLLPCountReg(i), d.signalDetectLevelReg(i), d.outputGpioReg(i),
                  d.egressControlAndStatusReg(i)}) {
      EXPECT_EQ(v, 0u);
    }
  }
  EXPECT_EQ(d.ntLinkBar2SetupReg(), 0xFFF00000u);
  EXPECT_EQ(d.workaroundValueForErratum12(), 0x149C80u);
  EXPECT_EQ(d.stuckDownstreamPortPollingInterval(), 5u);
  EXPECT_EQ(d.stuckDownstreamPortVerifyInterval(), 10u);
  EXPECT_EQ(d.stuckDownstreamPortDisableInterval(), 2u);
  EXPECT_EQ(d.logUpstreamPortNumErrorInterval(), 10u);
  EXPECT_EQ(d.egressCreditTimeoutPortPollingInterval(), 10u);
  EXPECT_EQ(d.inResetState(), SwitchDriver::initFromReset);
  EXPECT_EQ(d.stuckDownstreamPortState(), SwitchDriver::polling);
  EXPECT_EQ(d.enableNtVirtBar(), nullptr);
}

TEST(SwitchDriver, ArrayAccessors) {
  DriverHarness<TestSwitchDriver> h(pinsNtdAndBridges());
  auto& d = h.make();
  d.portSlotStatusRegIs(5, 0x400000);
  // Del hands back the old value and clears the entry, as the next line confirms.
  EXPECT_EQ(d.portSlotStatusRegDel(5), 0x400000u);
  EXPECT_EQ(d.portSlotStatusReg(5), 0u);
  // Entries 0 and 21 are the two ends of the array, so DelAll has to cover its whole range.
  d.portSlotStatusRegIs(0, 1);
  d.portSlotStatusRegIs(21, 1);
  d.portSlotStatusRegDelAll();
  for (U32 v : d.portSlotStatusRegArray()) EXPECT_EQ(v, 0u);
  // The array has 22 entries; a plain index past the end throws.
  EXPECT_THROW(d.portSlotStatusReg(22), Zel::RangeException);

  // The iterator forms: the entry the iterator stands on; past the last one, nothing.
  d.portSlotStatusRegIs(7, 0x99);
  EXPECT_EQ(d.portSlotStatusRegDel(Zel::ArrayIterator(7)), 0x99u);
  EXPECT_EQ(d.portSlotStatusReg(7), 0u);
  // An iterator at 22 is past the end too, but this form returns 0 instead of throwing.
  EXPECT_EQ(d.portSlotStatusRegDel(Zel::ArrayIterator(22)), 0u);
  d.portEnableRegIs(2, 0x81);
  EXPECT_EQ(d.portEnableRegDel(Zel::ArrayIterator(2)), 0x81u);
  EXPECT_EQ(d.portEnableReg(2), 0u);
  // The port enable array has four entries, so 4 is already past its end.
  EXPECT_EQ(d.portEnableRegDel(Zel::ArrayIterator(4)), 0u);
  d.signalDetectLevelRegIs(3, 0x55);
  EXPECT_EQ(d.signalDetectLevelRegDel(Zel::ArrayIterator(3)), 0x55u);
  d.signalDetectLevelRegIs(21, 0x55);
  d.signalDetectLevelRegDelAll();
  EXPECT_EQ(d.signalDetectLevelReg(21), 0u);
}

// An exception report names the driver's reactor by its kind and its switch.
TEST(SwitchDriver, ReactorsNameTheirSwitch) {
  DriverHarness<TestSwitchDriver> h(pinsNtdAndBridges());
  auto& d = h.make();
  // Samples four kinds of reactor: a timer, a request, the switch configuration and a bridge. Each
  // name must contain the switch's name.
  for (Zel::NotifieeBase const* r :
       {static_cast<Zel::NotifieeBase const*>(d.hamTimer()),
        static_cast<Zel::NotifieeBase const*>(d.upstreamPortReactor()),
        static_cast<Zel::NotifieeBase const*>(d.switchConfigCopy()),
        static_cast<Zel::NotifieeBase const*>(d.bridgeConfig("br1"))}) {
    ASSERT_NE(r, nullptr);
    std::string const name = r->zelReactorName();
    EXPECT_NE(name.find(" of switch sw"), std::string::npos) << name;
  }
  EXPECT_NE(d.upstreamPortReactor()->zelReactorName().find("handleUpstreamPort"),
            std::string::npos);
}

// The generated members of a timer: the factory, the mutator that keeps a reactor on the
// same clock, and the remover that hands the clock back.
TEST(SwitchDriver, TimerMembers) {
  DriverHarness<TestSwitchDriver> h(pinsNtdAndBridges());
  auto& d = h.make();
  auto* const before = d.hamTimer();
  ASSERT_NE(before, nullptr);
  d.hamTimerIs(Zel::ActivityFacility::clock());  // the same clock: kept
  EXPECT_EQ(d.hamTimer(), before);
  // Removal returns the watched clock, not the reactor; a second removal finds nothing and returns
  // null.
  EXPECT_EQ(d.hamTimerDel(), Zel::ActivityFacility::clock());
  EXPECT_EQ(d.hamTimer(), nullptr);
  EXPECT_EQ(d.hamTimerDel(), nullptr);
  // The factory only builds a reactor bound to the driver. It is not stored, so hamTimer() stays
  // null until hamTimerIs() is called below.
  auto fresh = d.newClock(Zel::ActivityFacility::clock());
  EXPECT_TRUE(fresh->notificationActive());
  EXPECT_EQ(fresh->owner(), &d);
  // The test alone holds this reactor, so it cuts the link to the driver itself.
  fresh->ownerIs(nullptr);
  // With the attribute empty, the same clock now leads to a new reactor, unlike the call above
  // that kept the old one.
  d.hamTimerIs(Zel::ActivityFacility::clock());
  EXPECT_NE(d.hamTimer(), nullptr);
}

TEST(SwitchDriver, EnumerationTextForms) {
  // 7 is not a State value; the text form then shows the type and the number instead of throwing.
  EXPECT_EQ(stringValue(static_cast<SwitchDriver::State>(7)), "SwitchDriver::State(7)");
  EXPECT_EQ(valueToStrep(SwitchDriver::inReset), "'inReset'");
  // 22 is the highest value of this enumeration, so 23 in the table below is the first one
  // rejected.
  EXPECT_EQ(SwitchDriver::InResetStateInstance(22), SwitchDriver::done);
  EXPECT_EQ(stringValue(SwitchDriver::setTxDeEmphaisis), "setTxDeEmphaisis");
  EXPECT_EQ(stringValue(SwitchDriver::verifyingBadPort), "verifyingBadPort");
  // A bad number is reported with the qualified type name, a bad text with the short one. Running
  // and Done are refused although running and done are enumerators, so case matters.
  struct Case {
    std::function<void()> f;
    char const* text;
  } const cases[] = {
      {[] { SwitchDriver::InResetStateInstance(23); }, "SwitchDriver::InResetState"},
      {[] { SwitchDriver::StateInstance(Zel::String8("Running")); }, "State"},
      {[] { SwitchDriver::StuckDownstreamPortStateInstance(3); },
       "SwitchDriver::StuckDownstreamPortState"},
      {[] { SwitchDriver::InResetStateInstance(Zel::String8("Done")); }, "InResetState"},
  };
  for (auto const& c : cases) {
    try {
      c.f();
      ADD_FAILURE() << "no exception: " << c.text;
    } catch (Zel::RangeException const& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(SwitchDriver, RequestReactorsBindQuietlyAndAreReplacedWhole) {
  DriverHarness<TestSwitchDriver> h(pinsNtdAndBridges());
  auto& d = h.make();
  // A reference held by the test keeps the old reactor alive after the driver replaces it, so its
  // state can still be read.
  Zel::Ptr<SwitchDriver::ZelUpstreamPort> reactor(d.upstreamPortReactor());
  ASSERT_NE(reactor, nullptr);
  EXPECT_EQ(reactor->request(), h.requests.upstreamPort);
  EXPECT_TRUE(reactor->notificationActive());
  EXPECT_EQ(d.thisPcieSwitchIsBuggyErratum12(), h.requests.thisPcieSwitchIsBuggyErratum12);
  // A new request under the attribute: a new reactor; the old one is retired.
  auto other = h.desc->ovik()->newRequest();
  d.upstreamPortIs(other);
  EXPECT_EQ(d.upstreamPort(), other);
  // The old reactor still exists at this point, so its address cannot have been reused and the
  // comparison is meaningful.
  EXPECT_NE(d.upstreamPortReactor(), reactor.ptr());
  EXPECT_TRUE(reactor->zelZombie());
  // Without an owner the retired reactor has no way back to the driver if its old request
  // completes late.
  EXPECT_EQ(reactor->owner(), nullptr);
  EXPECT_EQ(d.upstreamPortDel(), other);
  EXPECT_EQ(d.upstreamPort(), nullptr);
}

TEST(SwitchDriver, NotificationSwitchAndRetirementReachEveryReactor) {
  DriverHarness<TestSwitchDriver> h(pinsNtdAndBridges());
  auto& d = h.make();
  // The checks below sample one reactor each of the configuration, request, timer and pin kinds to
  // see that the switch reaches them all.
  d.hasNotificationActiveIs(false);
  EXPECT_FALSE(d.switchConfigCopy()->notificationActive());
  EXPECT_FALSE(d.gpioOutRequestReactor()->notificationActive());
  EXPECT_FALSE(d.clock()->notificationActive());
  EXPECT_FALSE(d.pinConfig(3)->notificationActive());
  d.hasNotificationActiveIs(true);
  d.zelDoZombieReactors(true);
  EXPECT_TRUE(d.egressControlAndStatusReadOvikReactor()->zelZombie());
  EXPECT_TRUE(d.bridgeConfig("br1")->zelZombie());
  EXPECT_TRUE(d.enumerationDelay()->zelZombie());
  // The call works in both directions: false takes the mark back, and the reactor is still in its
  // collection.
  d.zelDoZombieReactors(false);
  EXPECT_FALSE(d.ntd("dma0")->zelZombie());
}

TEST(SwitchDriver, CollectionMutatorsRejectNullAndKeepOneReactorPerKey) {
  DriverHarness<TestSwitchDriver> h(pinsNtdAndBridges());
  auto& d = h.make();
  EXPECT_THROW(d.pinConfigIs(nullptr), Zel::RangeException);
  EXPECT_THROW(d.bridgeConfigIs(nullptr), Zel::RangeException);
  EXPECT_THROW(d.ntdIs(nullptr), Zel::RangeException);
  // Kept to show by address that setting the same bridge again does not build a new reactor.
  auto* r = d.bridgeConfig("br1");
  d.bridgeConfigIs(h.model.bridge("br1"));  // the same object: nothing
  EXPECT_EQ(d.bridgeConfig("br1"), r);
  // Returns the watched bridge configuration rather than the reactor, and takes the key out of the
  // collection.
  auto const watched = d.bridgeConfigDel("br1");
  EXPECT_EQ(watched, h.model.bridge("br1"));
  EXPECT_EQ(d.bridgeConfig("br1"), nullptr);
  EXPECT_EQ(d.bridgeConfigDel("br1"), nullptr);
}

// The driver is dropped while its requests are in flight: no completion may touch it.
TEST(SwitchDriver, DeletedWithRequestsInFlight) {
  DriverHarness<TestSwitchDriver> h(pinsNtdAndBridges());
  auto& d = h.start();
  TolvaneAgent::SwitchDriver::restart(d.badDLLPCountOvik());   // not cancelled by the clean-up
  TolvaneAgent::SwitchDriver::restart(d.signalDetectLevel());  // nor this one
  TolvaneAgent::SwitchDriver::restart(d.thisPcieSwitchIsBuggyErratum12());
  // If nothing were pending, the checks after the deletion would pass without proving anything.
  ASSERT_GT(h.env.pendingCount(), 0u);
  // The copy keeps the request handles at hand for the checks made after the driver is gone.
  auto const requests = h.requests;
  // Drops the driver in the middle of its work; the reference d must not be used from here on.
  h.driver = nullptr;
  // Every request is stopped with its driver, and the bus sees nothing after it.
  for (auto const& r : {requests.gpioOutRequest,
                        requests.gpioInRequest,
                        requests.gpioDirectionRequest,
                        requests.stuckDownstreamPortRequest,
                        requests.serDesDriveLevel,
                        requests.txDeEmphasis,
                        requests.rxEqualization,
                        requests.enablePort,
                        requests.hotplugAndSpeedOvik,
                        requests.enableNtMode,
                        requests.hotplugAndSpeedReadOvik,
                        requests.thisPcieSwitchIsBuggyErratum12,
                        requests.thisPcieSwitchIsBuggyErratum15,
                        requests.upstreamPort,
                        requests.portLinkStatus,
                        requests.badDLLPCountOvik,
                        requests.signalDetectLevel,
                        requests.readDownstreamReset,
                        requests.writeDownstreamReset,
                        requests.egressControlAndStatusOvik,
                        requests.egressControlAndStatusReadOvik}) {
    // Expected also of requests that this test never started, such as enableNtMode: they must end
    // up stopped, not idle. The name in the message tells which of the 21 requests failed.
    EXPECT_EQ(r->state(), Zel::Request::stopped) << r->name();
  }
  // Counted after the deletion, so any transaction during the next 30 units of simulated time
  // would come from a request that outlived its driver.
  U64 const transactions = h.segment->transactionCount();
  h.env.fastForwardBy(30);
  EXPECT_EQ(h.segment->transactionCount(), transactions);
  EXPECT_EQ(h.env.pendingCount(), 0u);
}

}  // namespace
