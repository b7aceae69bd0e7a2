/*
 * Exercises HamImpl as the gate between register accesses and a backend, here a map-based fake
 * device. An access goes through while the hardware is marked present and a backend is set;
 * otherwise it returns resultNotPresent, and a refused read yields all ones. Driver parameters
 * take the same path but report trouble by exception. Presence changes are also sent to notifiees,
 * and the last tests cover the PCI variant and the Ham that holds an impl.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "platform/fru/Ham.h"

namespace {

class FakeDevice : public Fru::HamBackend {
 public:
  // Indexing inserts a missing offset as 0 even on a read, so while fail is false an empty map
  // proves that neither reads nor writes got through.
  std::map<U32, U32> regs;
  bool fail = false;
  bool read32(U32 offset, U32* value) override {
    if (fail) {
      *value = 0xFFFFFFFF;
      return false;
    }
    *value = regs[offset];
    return true;
  }
  bool write32(U32 offset, U32 value) override {
    if (fail) return false;
    regs[offset] = value;
    return true;
  }
  // Returns 0 or an errno value, and leaves the output alone for an unknown name.
  int parameterRead(Zel::String8 const& name, Zel::String8* out) override {
    if (name != "config") return ENOENT;
    *out = Zel::String8("\x01\x02\x03\x04", 4);
    return 0;
  }
};

class PresenceLog : public Fru::HamImpl::Notifiee {
 public:
  PresenceLog() { hasNotificationActiveIs(true); }
  void onHardwarePresent() override { seen.push_back(notifier()->hardwarePresent()); }
  std::vector<bool> seen;
};

struct HamTest : ::testing::Test {
  Zel::Ptr<FakeDevice> device = Zel::makePtr<FakeDevice>();
  // Must stay declared after device, which its initialiser passes as the backend.
  Zel::Ptr<Fru::HamImpl> impl = Fru::HamImpl::hamImplIs("bridge0", device);
};

TEST_F(HamTest, PresenceNotifiesOnChangeAndOnceOnBinding) {
  auto w = Zel::makePtr<PresenceLog>();
  // Binding calls the handler at once with the current value, which gives the first false.
  w->notifierIs(impl);
  EXPECT_EQ(w->seen, std::vector<bool>{false});
  impl->hardwarePresentIs(true);
  // A repeated value is silent, so the writes true, true, false add just true and false to the
  // log.
  impl->hardwarePresentIs(true);
  impl->hardwarePresentIs(false);
  EXPECT_EQ(w->seen, (std::vector<bool>{false, true, false}));
  w->notifierIs(nullptr);
}

TEST_F(HamTest, AccessesReachTheDeviceOnlyWhilePresent) {
  // Starts at 0 so that the all ones seen below must come from the refused read.
  U32 v = 0;
  EXPECT_EQ(impl->write32(0x78, 5), Fru::HamImpl::resultNotPresent);
  EXPECT_EQ(impl->read32(0x78, &v), Fru::HamImpl::resultNotPresent);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_TRUE(device->regs.empty());

  impl->hardwarePresentIs(true);
  EXPECT_EQ(impl->write32(0x3078, 5), Fru::HamImpl::resultOk);
  EXPECT_EQ(impl->read32(0x3078, &v), Fru::HamImpl::resultOk);
  EXPECT_EQ(v, 5u);

  // Present hardware with a failing backend gives resultFailed, distinct from resultNotPresent.
  device->fail = true;
  EXPECT_EQ(impl->read32(0x3078, &v), Fru::HamImpl::resultFailed);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(stringValue(Fru::HamImpl::resultFailed), "resultFailed");
}

// An access reaches the backend of the moment, and nothing once the device is gone or has
// no backend.
TEST_F(HamTest, AccessesFollowPresenceAndBackendChanges) {
  U32 v = 0;
  auto other = Zel::makePtr<FakeDevice>();
  other->regs[0x78] = 9;
  impl->hardwarePresentIs(true);
  // Swapped while present: the next access uses the new backend without presence being set again.
  impl->backendIs(other);
  EXPECT_EQ(impl->read32(0x78, &v), Fru::HamImpl::resultOk);
  EXPECT_EQ(v, 9u);

  // Without a backend the result is resultNotPresent although presence is still true.
  impl->backendIs(nullptr);
  EXPECT_EQ(impl->read32(0x78, &v), Fru::HamImpl::resultNotPresent);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(impl->write32(0x78, 1), Fru::HamImpl::resultNotPresent);
  EXPECT_THROW(impl->readDriverParameter("config"), Zel::ErrnoException);
  // Still 9, so the write of 1 did not reach the detached backend.
  EXPECT_EQ(other->regs[0x78], 9u);

  impl->backendIs(device);
  impl->hardwarePresentIs(false);
  EXPECT_EQ(impl->read32(0x78, &v), Fru::HamImpl::resultNotPresent);
  EXPECT_EQ(impl->write32(0x78, 1), Fru::HamImpl::resultNotPresent);
  EXPECT_TRUE(device->regs.empty());
  impl->hardwarePresentIs(true);
  EXPECT_EQ(impl->write32(0x78, 1), Fru::HamImpl::resultOk);
  EXPECT_EQ(device->regs[0x78], 1u);
}

TEST_F(HamTest, DriverParameterFillsResultOrRaisesErrno) {
  // Absent hardware raises an exception here, where register accesses return a result code.
  EXPECT_THROW(impl->readDriverParameter("config"), Zel::ErrnoException);
  impl->hardwarePresentIs(true);
  impl->readDriverParameter("config");
  EXPECT_EQ(impl->readDriverParameterResult(), Zel::String8("\x01\x02\x03\x04", 4));
  try {
    impl->readDriverParameter("resource9");
    FAIL() << "no exception";
  } catch (Zel::ErrnoException const& e) {
    // The backend's return value arrives unchanged as the exception's error.
    EXPECT_EQ(e.error(), ENOENT);
  }
  // A failed read leaves the last result in place.
  EXPECT_EQ(impl->readDriverParameterResult().size(), 4u);
}

TEST_F(HamTest, PciKindKeepsAddressAndRemovalSetting) {
  auto pci = Fru::PciHamImpl::pciHamImplIs("nt0", Hardware::PciDeviceAddr(0, 3, 0, 1), device);
  EXPECT_EQ(pci->address(), Hardware::PciDeviceAddr(0, 3, 0, 1));
  EXPECT_TRUE(pci->terminateOnHardwareRemoval());
  pci->terminateOnHardwareRemovalIs(false);
  EXPECT_FALSE(pci->terminateOnHardwareRemoval());
  // The cast back from the base handle depends on the object's real kind: the PCI impl is
  // recovered, a plain HamImpl gives null.
  Zel::Ptr<Fru::HamImpl> base = pci;
  EXPECT_EQ(Zel::dynamicCast<Fru::PciHamImpl>(base), pci);
  EXPECT_EQ(Zel::dynamicCast<Fru::PciHamImpl>(impl), nullptr);
}

TEST_F(HamTest, HamHoldsItsImplAndDeviceName) {
  auto ham = Fru::Ham::hamIs("bridge0");
  EXPECT_EQ(ham->hamImpl(), nullptr);
  ham->hamImplIs(impl);
  ham->deviceNameIs("dev0");
  EXPECT_EQ(ham->hamImpl(), impl);
  EXPECT_EQ(ham->deviceName(), Zel::Name("dev0"));
}

}  // namespace
