// The reactor of one configured NT device, SwitchDriver::ZelNtd; the driver keeps one per
// NT device of the configuration.
#pragma once

#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

// One configured NT device. Reacts to nothing: it holds the entry and its device access
// object while the entry is configured, and keeps a PCI device's removal from ending
// the process, as the bridges' devices do.
class SwitchDriver::ZelNtd : public MemberReactor<NonTransparentDevice> {
 public:
  // Watches the device's access object; every notification keeps its empty default.
  class ZelNtdHamImpl : public Fru::HamImpl::Notifiee {
   public:
    ZelNtdHamImpl(Zel::Ptr<Fru::HamImpl> const& impl, ZelNtd* owner);
    ~ZelNtdHamImpl() override;
    ZelNtd* zelNtd() const { return zelNtd_; }
    void zelNtdIs(ZelNtd* owner) { zelNtd_ = owner; }
    Zel::Ptr<Fru::HamImpl> const& impl() const { return impl_; }
    void notifierIs(Zel::Ptr<Fru::HamImpl> const& impl);

   private:
    ZelNtd* zelNtd_;               // the owning NT device reactor; null once dropped
    Zel::Ptr<Fru::HamImpl> impl_;  // the watched object, writable for its set-up
  };

  ZelNtd(Zel::Ptr<NonTransparentDevice const> const& entry, SwitchDriver* driver);
  ~ZelNtd() override;

  Zel::Name fwkKey() const { return watched() ? watched()->name() : Zel::Name(); }
  Zel::Name name() const { return fwkKey(); }

  // The reactor on the device's access object; null when the entry gives none.
  ZelNtdHamImpl* ntdHamImpl() const { return ntdHamImpl_.ptr(); }
  Zel::Ptr<ZelNtdHamImpl> newNtdHamImpl(Zel::Ptr<Fru::HamImpl> const& impl);
  // Keeps, re-targets, builds or (for null) drops the access object reactor.
  void ntdHamImplIs(Zel::Ptr<Fru::HamImpl> const& impl);
  void ntdHamImplDel();

  void zelDoZombieReactors(bool on) override;

 private:
  // Run once at the end of construction.
  void initImpl();
  Zel::Ptr<ZelNtdHamImpl> ntdHamImpl_;
};

}  // namespace TolvaneAgent
