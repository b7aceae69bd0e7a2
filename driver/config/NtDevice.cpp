// The NT device reactors: one per configured non-transparent device, holding the entry and
// its device access object while the entry is configured.
#include "driver/config/NtDevice.h"

#include "TolvaneAgent.h"
#include "platform/fru/Ham.h"

namespace TolvaneAgent {

// ---- ZelNtdHamImpl ------------------------------------------------------------------------

SwitchDriver::ZelNtd::ZelNtdHamImpl::ZelNtdHamImpl(Zel::Ptr<Fru::HamImpl> const& impl,
                                                   ZelNtd* owner)
    : Notifiee(impl), zelNtd_(owner), impl_(impl) {}

SwitchDriver::ZelNtd::ZelNtdHamImpl::~ZelNtdHamImpl() = default;

void SwitchDriver::ZelNtd::ZelNtdHamImpl::notifierIs(Zel::Ptr<Fru::HamImpl> const& impl) {
  impl_ = impl;
  Notifiee::notifierIs(impl);
}

// ---- ZelNtd -----------------------------------------------------------------------------------

SwitchDriver::ZelNtd::ZelNtd(Zel::Ptr<NonTransparentDevice const> const& entry,
                             SwitchDriver* driver)
    : MemberReactor(entry, driver) {
  Zel::Ptr<Fru::HamImpl> impl;
  if (entry && entry->deviceHam()) impl = entry->deviceHam()->hamImpl();
  ntdHamImplIs(impl);
  initImpl();
}

SwitchDriver::ZelNtd::~ZelNtd() {
  zelDoZombieReactors(true);
  ntdHamImplDel();
}

void SwitchDriver::ZelNtd::initImpl() {
  if (!ntdHamImpl_ || !ntdHamImpl_->impl()) return;
  // The standby side reaches the device through the NT window and catches the bus error
  // of a vanished device itself; the process must not end on it.
  if (auto* pci = dynamic_cast<Fru::PciHamImpl*>(ntdHamImpl_->impl().ptr())) {
    pci->terminateOnHardwareRemovalIs(false);
  }
}

Zel::Ptr<SwitchDriver::ZelNtd::ZelNtdHamImpl> SwitchDriver::ZelNtd::newNtdHamImpl(
    Zel::Ptr<Fru::HamImpl> const& impl) {
  auto reactor = Zel::makePtr<ZelNtdHamImpl>(impl, this);
  reactor->hasNotificationActiveIs(true);
  return reactor;
}

void SwitchDriver::ZelNtd::ntdHamImplIs(Zel::Ptr<Fru::HamImpl> const& impl) {
  if (!impl) {
    ntdHamImplDel();
    return;
  }
  if (ntdHamImpl_) {
    if (ntdHamImpl_->impl() != impl) ntdHamImpl_->notifierIs(impl);
    return;
  }
  ntdHamImpl_ = newNtdHamImpl(impl);
  ntdHamImpl_->zelDoZombieReactors(zelZombie());
}

void SwitchDriver::ZelNtd::ntdHamImplDel() {
  if (!ntdHamImpl_) return;
  ntdHamImpl_->zelNtdIs(nullptr);
  ntdHamImpl_->zelDoZombieReactors(true);
  ntdHamImpl_ = nullptr;
}

void SwitchDriver::ZelNtd::zelDoZombieReactors(bool on) {
  if (on == zelZombie()) return;
  hasNotificationActiveIs(!on);
  if (ntdHamImpl_) ntdHamImpl_->zelDoZombieReactors(on);
  MemberReactor::zelDoZombieReactors(on);
}

}  // namespace TolvaneAgent
