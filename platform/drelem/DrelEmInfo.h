// The system-controller info: the agent's view of the supervisor's system controller.
// It carries the kernel's switchover events and the local redundancy mode they report,
// and takes requests for the peer supervisor's power state.
//
// TYPICAL USAGE
//   auto uio = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, true);
//   uio->localRedundancyModeIs("active");
//   uio->kernelEventIs("switchover");         // onKernelEvent() on every event
//   uio->peerStateConfigIs("Power on");       // the request to power the peer on
//   DrelEm::DrelEmInfo::infosOf(1);           // {uio}: the system controller's listeners
#pragma once

#include <vector>

#include "platform/zel/Attribute.h"

namespace DrelEm {

// Kernel events are delivered only by an info made for a standby supervisor under the
// sso protocol (ssoStandby true): only that supervisor listens for the switchover
// interrupt. An info made with ssoStandby false records the event and tells nobody.
class DrelEmInfo : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<DrelEmInfo> {
   public:
    virtual void onKernelEvent() {}
    virtual void onLocalRedundancyMode() {}
    virtual void onPeerStateConfig() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<DrelEmInfo const> const& n) : BaseNotifiee(n) {}
  };
  // The notifiee of an owner that also writes requests into the info.
  class Notifiee : public NotifieeConst {
   protected:
    using NotifieeConst::NotifieeConst;
  };

  DrelEmInfo(Zel::Name name, U32 cellId, bool ssoStandby);
  ~DrelEmInfo() override;
  Zel::Type const* fwkType() const override;

  // The infos that exist now for the supervisor of cellId, oldest first: whoever plays
  // that supervisor's system controller (the simulated chassis) reaches them through it.
  static std::vector<DrelEmInfo*> infosOf(U32 cellId);

  U32 cellId() const { return cellId_; }
  bool ssoStandby() const { return ssoStandby_; }

  // This supervisor's role as the kernel last reported it: "active", "standby", ...;
  // before any report "standby" for an info made with ssoStandby, else "unknown".
  Zel::String8 const& localRedundancyMode() const { return localRedundancyMode_; }
  void localRedundancyModeIs(Zel::String8 const& mode);

  // One kernel event; every call is an event (notified even when the text repeats).
  void kernelEventIs(Zel::String8 const& event);
  Zel::String8 const& kernelEvent() const { return kernelEvent_; }
  U32 kernelEvents() const { return kernelEvents_; }

  // The requested power state of the peer supervisor ("Power on"). Notifies on a change;
  // every request counts in peerStateConfigWrites.
  Zel::String8 const& peerStateConfig() const { return peerStateConfig_; }
  void peerStateConfigIs(Zel::String8 const& state);
  U32 peerStateConfigWrites() const { return peerStateConfigWrites_; }

 private:
  U32 cellId_;
  bool ssoStandby_;
  Zel::String8 localRedundancyMode_;
  Zel::String8 kernelEvent_;
  U32 kernelEvents_ = 0;
  Zel::String8 peerStateConfig_;
  U32 peerStateConfigWrites_ = 0;
};

}  // namespace DrelEm
