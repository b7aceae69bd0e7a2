/*
 * Checks how the switch driver mirrors the non-transparent devices of its configuration: a reactor
 * per entry, which may in turn hold an access reactor on the device's access object. Tests fill
 * the model first and build the driver afterwards, because the access object is picked up when the
 * entry's reactor is built. They then change the configuration or call the driver's mutators, and
 * compare pointers, retirement flags and the access object's terminate-on-removal setting.
 */
#include <gtest/gtest.h>

#include <string>

#include "driver/config/NtDevice.h"
#include "driver/family/FamilyFixture8600.h"
#include "platform/fru/Ham.h"
#include "support/DriverHarness.h"
#include "support/TestSwitchDriver.h"

namespace {

using TestSupport::DriverHarness;
using TestSupport::ModelBuilder;
using TestSupport::SwitchModel;
using TestSupport::TestSwitchDriver;
using TolvaneAgent::SwitchDriver;
using ZelNtd = SwitchDriver::ZelNtd;

// The address is the same for all objects made here, so the tests tell them apart by pointer and
// name.
Zel::Ptr<Fru::PciHamImpl> pciImpl(Zel::Name name) {
  return Fru::PciHamImpl::pciHamImplIs(std::move(name), Hardware::PciDeviceAddr(0, 5, 0, 0),
                                       nullptr);
}

// Neither device has a Ham yet; a test attaches what it needs before it hands the model to a
// harness.
SwitchModel ntModel() {
  return ModelBuilder("sw")
      .upstreamBridge("up", {{0}})
      .ntDevice("dma0")
      .ntDevice("dma1", 3, 0)
      .build();
}

TEST(NtDevice, PciDevicesKeepTheProcessOnRemoval) {
  SwitchModel m = ntModel();
  auto a = pciImpl("dma0.ham");
  auto b = pciImpl("dma1.ham");
  m.ntDevice("dma0")->deviceHamIs(Fru::Ham::hamIs("dma0", a));
  m.ntDevice("dma1")->deviceHamIs(Fru::Ham::hamIs("dma1", b));
  // The flag starts out true, so the false found at the end comes from the driver's set-up.
  ASSERT_TRUE(a->terminateOnHardwareRemoval());
  DriverHarness<TestSwitchDriver> h(m);
  auto& d = h.make();
  ASSERT_EQ(d.ntdIter().size(), 2u);
  for (auto const& [name, impl] : {std::pair{"dma0", a}, std::pair{"dma1", b}}) {
    ZelNtd* r = d.ntd(name);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_EQ(r->fwkKey(), Zel::Name(name));
    EXPECT_EQ(r->name(), Zel::Name(name));
    EXPECT_EQ(r->switchDriver(), &d);
    ASSERT_NE(r->ntdHamImpl(), nullptr);
    EXPECT_EQ(r->ntdHamImpl()->impl(), impl);
    EXPECT_EQ(r->ntdHamImpl()->zelNtd(), r);
    EXPECT_FALSE(impl->terminateOnHardwareRemoval()) << name;
  }
}

// A plain access object still gets an access reactor, while a Ham with no access object gets none;
// the device's own reactor exists either way.
TEST(NtDevice, OtherAccessObjectsAreLeftAlone) {
  SwitchModel m = ntModel();
  auto plain = Fru::HamImpl::hamImplIs("dma0.ham", nullptr);
  m.ntDevice("dma0")->deviceHamIs(Fru::Ham::hamIs("dma0", plain));
  m.ntDevice("dma1")->deviceHamIs(Fru::Ham::hamIs("dma1"));  // no access object
  DriverHarness<TestSwitchDriver> h(m);
  auto& d = h.make();
  ASSERT_NE(d.ntd("dma0"), nullptr);
  ASSERT_NE(d.ntd("dma0")->ntdHamImpl(), nullptr);
  EXPECT_EQ(d.ntd("dma0")->ntdHamImpl()->impl(), plain);
  ASSERT_NE(d.ntd("dma1"), nullptr);
  EXPECT_EQ(d.ntd("dma1")->ntdHamImpl(), nullptr);
}

TEST(NtDevice, EntryWithoutDeviceHamHasNoAccessReactor) {
  DriverHarness<TestSwitchDriver> h(ntModel());
  auto& d = h.make();
  ASSERT_NE(d.ntd("dma0"), nullptr);
  EXPECT_EQ(d.ntd("dma0")->ntdHamImpl(), nullptr);
}

TEST(NtDevice, PresenceChangesAreIgnored) {
  SwitchModel m = ntModel();
  auto impl = pciImpl("dma0.ham");
  m.ntDevice("dma0")->deviceHamIs(Fru::Ham::hamIs("dma0", impl));
  DriverHarness<TestSwitchDriver> h(m);
  auto& d = h.start();
  ASSERT_TRUE(h.runUntilRunning());
  // Capture and count begin after bring-up, so its traces and transactions stay out of the
  // comparison. No simulated time passes before the checks, so a poll cannot disturb them.
  TestSupport::ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  U64 const transactions = h.segment->transactionCount();
  impl->hardwarePresentIs(true);
  impl->hardwarePresentIs(false);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(h.segment->transactionCount(), transactions);
  EXPECT_EQ(d.state(), SwitchDriver::running);
}

TEST(NtDevice, RemovedEntryLosesItsReactor) {
  SwitchModel m = ntModel();
  m.ntDevice("dma0")->deviceHamIs(Fru::Ham::hamIs("dma0", pciImpl("dma0.ham")));
  DriverHarness<TestSwitchDriver> h(m);
  auto& d = h.make();
  // Holding a reference keeps the reactor alive past its removal, so that its retired state can
  // still be read.
  Zel::Ptr<ZelNtd> const kept(d.ntd("dma0"));
  ASSERT_TRUE(kept);
  m.config->nonTransparentDeviceDel("dma0");
  EXPECT_EQ(d.ntd("dma0"), nullptr);
  EXPECT_NE(d.ntd("dma1"), nullptr);
  EXPECT_EQ(kept->switchDriver(), nullptr);
  EXPECT_TRUE(kept->zelZombie());
  ASSERT_NE(kept->ntdHamImpl(), nullptr);
  EXPECT_TRUE(kept->ntdHamImpl()->zelZombie());
}

TEST(NtDevice, ReplacedEntryKeepsItsReactorAndAccessObject) {
  SwitchModel m = ntModel();
  auto first = pciImpl("first");
  m.ntDevice("dma0")->deviceHamIs(Fru::Ham::hamIs("dma0", first));
  DriverHarness<TestSwitchDriver> h(m);
  auto& d = h.make();
  ZelNtd* const r = d.ntd("dma0");

  auto second = pciImpl("second");
  // The name is the key of the entry, so it has to match for this to replace the device and not
  // add another.
  auto replacement = Zel::makePtr<Hardware::PcieSwitch::NonTransparentDevice>("dma0");
  replacement->deviceHamIs(Fru::Ham::hamIs("dma0", second));
  m.config->nonTransparentDeviceIs(replacement);
  EXPECT_EQ(d.ntd("dma0"), r);
  EXPECT_EQ(r->watched(), replacement);
  EXPECT_EQ(r->ntdHamImpl()->impl(), first);
  EXPECT_TRUE(second->terminateOnHardwareRemoval());  // no second set-up

  // Only a reactor built anew for the name binds to the new object.
  m.config->nonTransparentDeviceDel("dma0");
  m.config->nonTransparentDeviceIs(replacement);
  // Looked up again, because r belonged to the entry just deleted.
  ASSERT_NE(d.ntd("dma0"), nullptr);
  EXPECT_EQ(d.ntd("dma0")->ntdHamImpl()->impl(), second);
  EXPECT_FALSE(second->terminateOnHardwareRemoval());
}

TEST(NtDevice, NullEntryIsARangeErrorAndChangesNothing) {
  DriverHarness<TestSwitchDriver> h(ntModel());
  auto& d = h.make();
  try {
    d.ntdIs(nullptr);
    FAIL() << "no exception";
  } catch (Zel::RangeException const& e) {
    EXPECT_STREQ(
        e.what(),
        "null _ntd parameter to mutator for TolvaneAgent::SwitchDriver::ntd not allowed\"");
  }
  EXPECT_EQ(d.ntdIter().size(), 2u);
}

TEST(NtDevice, RetirementReachesTheAccessReactor) {
  SwitchModel m = ntModel();
  m.ntDevice("dma0")->deviceHamIs(Fru::Ham::hamIs("dma0", pciImpl("dma0.ham")));
  DriverHarness<TestSwitchDriver> h(m);
  auto& d = h.make();
  ZelNtd* const r = d.ntd("dma0");
  // Retirement is reversible: true retires the reactor and its access reactor together, and false
  // brings both back.
  d.zelDoZombieReactors(true);
  EXPECT_TRUE(r->zelZombie());
  EXPECT_FALSE(r->notificationActive());
  EXPECT_TRUE(r->ntdHamImpl()->zelZombie());
  d.zelDoZombieReactors(false);
  EXPECT_FALSE(r->zelZombie());
  EXPECT_TRUE(r->notificationActive());
  EXPECT_FALSE(r->ntdHamImpl()->zelZombie());
}

// Walks ntdHamImplIs through its cases: the same object keeps the reactor, another one re-targets
// it, null drops it, and an object given after null gets a reactor again.
TEST(NtDevice, AccessReactorFollowsTheObjectItIsGiven) {
  SwitchModel m = ntModel();
  auto first = pciImpl("first");
  m.ntDevice("dma0")->deviceHamIs(Fru::Ham::hamIs("dma0", first));
  DriverHarness<TestSwitchDriver> h(m);
  auto& d = h.make();
  ZelNtd* const r = d.ntd("dma0");
  auto* const reactor = r->ntdHamImpl();
  r->ntdHamImplIs(first);
  EXPECT_EQ(r->ntdHamImpl(), reactor);
  auto second = pciImpl("second");
  r->ntdHamImplIs(second);
  EXPECT_EQ(r->ntdHamImpl(), reactor);  // re-targeted, not rebuilt
  EXPECT_EQ(reactor->impl(), second);
  EXPECT_EQ(reactor->notifier(), second);
  r->ntdHamImplIs(nullptr);
  EXPECT_EQ(r->ntdHamImpl(), nullptr);
  r->ntdHamImplIs(first);
  // Not compared with the earlier pointer, whose reactor was let go by the null above.
  ASSERT_NE(r->ntdHamImpl(), nullptr);
  EXPECT_TRUE(r->ntdHamImpl()->notificationActive());
}

}  // namespace
