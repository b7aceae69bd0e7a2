// The PCIe SSO readiness machine of the active system agent: compares this supervisor's
// PCI devices with the peer supervisor's and publishes whether a switchover could bring
// the PCIe side up. Exists while the agent holds the peer's device status directory.
//
// Only devices named "<module>:SwitchcardSwitch..." take part. Per module it counts the
// local switch-card switch devices (an 8-bit count, modulo 256) and records whether the
// peer sees the module's device; a module is ready when it has no local device left or
// the peer sees it, and the whole is ready when every module with a local entry is.
//
// TYPICAL USAGE (the agent)
//   auto sm = TolvaneSsoStatusSm::TolvaneSsoStatusSmIs(localDir, peerDir, ssoStatus);
//   ssoStatus->pcieSsoReady();   // already published
//   sm->doPrepareToDie();        // withdraws it before the machine is dropped
#pragma once

#include "platform/hardware/PciDevice.h"
#include "platform/hardware/PcieSwitch.h"
#include "platform/zel/Containers.h"

namespace TolvaneAgent {

class TolvaneSsoStatusSm : public Zel::PtrInterface {
 public:
  using PciStatusDirPtr = Zel::Ptr<Hardware::PciDeviceStatusDir const>;
  using SsoStatusPtr = Zel::Ptr<Hardware::PcieSwitch::PcieSsoStatus>;

  // Watches one directory's device members for the owner; retired, it calls nothing.
  template <bool Local>
  class ZelPciDeviceStatusDir : public Hardware::PciDeviceStatusDir::NotifieeConst {
   public:
    ZelPciDeviceStatusDir(PciStatusDirPtr const& dir, TolvaneSsoStatusSm* owner)
        : NotifieeConst(dir), owner_(owner) {}
    ~ZelPciDeviceStatusDir() override { zelDoZombieReactors(true); }

    TolvaneSsoStatusSm* tolvaneSsoStatusSm() const { return owner_; }
    void tolvaneSsoStatusSmIs(TolvaneSsoStatusSm* owner) { owner_ = owner; }

    void onPciDeviceStatus(Zel::Name name) override {
      if (zelZombie() || !owner_) return;
      if constexpr (Local) {
        owner_->updateLocalDevices(name.string());
      } else {
        owner_->updateRemoteDevices(name.string());
      }
    }
    void onPciDeviceStatuszelImmediate() override {}

   private:
    TolvaneSsoStatusSm* owner_;
  };
  using ZelPciDeviceStatusDirLocal = ZelPciDeviceStatusDir<true>;
  using ZelPciDeviceStatusDirRemote = ZelPciDeviceStatusDir<false>;

  // Builds the machine, which counts, records and publishes at once, and turns its
  // notifications on.
  static Zel::Ptr<TolvaneSsoStatusSm> TolvaneSsoStatusSmIs(PciStatusDirPtr const& local,
                                                           PciStatusDirPtr const& remote,
                                                           SsoStatusPtr const& pcieSsoStatus);

  Zel::Type const* fwkType() const override;

  // ---- Inputs and output ----------------------------------------------------------------

  // The watched directories; empty without a reactor.
  PciStatusDirPtr pciDeviceStatusDirLocal() const;
  PciStatusDirPtr pciDeviceStatusDirRemote() const;
  ZelPciDeviceStatusDirLocal* pciDeviceStatusDirLocalWatcher() const { return local_.ptr(); }
  ZelPciDeviceStatusDirRemote* pciDeviceStatusDirRemoteWatcher() const { return remote_.ptr(); }
  // Rebind or build the reactor (an empty directory removes it); nothing is re-evaluated.
  void pciDeviceStatusDirLocalIs(PciStatusDirPtr const& dir);
  void pciDeviceStatusDirRemoteIs(PciStatusDirPtr const& dir);
  PciStatusDirPtr pciDeviceStatusDirLocalDel();
  PciStatusDirPtr pciDeviceStatusDirRemoteDel();
  // The published readiness.
  SsoStatusPtr const& pcieSsoStatus() const { return pcieSsoStatus_; }

  // ---- Per-module bookkeeping -------------------------------------------------------------

  // Local switch-card switch devices per module, modulo 256.
  Zel::HashMap<Zel::String8, U8> const& localDeviceSlotsIter() const { return localDeviceSlots_; }
  U8 localDeviceSlots(Zel::String8 const& module) const { return localDeviceSlots_.get(module); }
  // Adds amount to the module's count, modulo 256 (255 takes one off), creating it at 0.
  void localDeviceSlotsInc(Zel::String8 const& module, U8 amount);
  void localDeviceSlotsIs(Zel::String8 const& module, U8 count);
  void localDeviceSlotsDel(Zel::String8 const& module);
  void localDeviceSlotsDelAll();
  // Whether the peer sees the module's device (the device looked at last decides).
  Zel::HashMap<Zel::String8, bool> const& remoteDeviceSlotsIter() const {
    return remoteDeviceSlots_;
  }
  bool remoteDeviceSlots(Zel::String8 const& module) const {
    return remoteDeviceSlots_.get(module);
  }
  void remoteDeviceSlotsIs(Zel::String8 const& module, bool present);
  void remoteDeviceSlotsDel(Zel::String8 const& module);
  void remoteDeviceSlotsDelAll();

  // The first evaluation has finished.
  bool initialized() const { return initialized_; }

  // ---- Evaluation -----------------------------------------------------------------------

  // Every local device, then one (also each local notification).
  void updateLocalDevices();
  void updateLocalDevices(Zel::String8 const& name);
  // Every peer device, then one (also each peer notification).
  void updateRemoteDevices();
  void updateRemoteDevices(Zel::String8 const& name);
  // Publishes every module with a local entry and the overall flag.
  void updatePcieSsoStatus();
  // The first full evaluation, run by the constructor.
  void handleInitialized();
  // Withdraws every module and publishes not-ready, before the agent drops the machine.
  void doPrepareToDie();

  // Set on the machine first, then on its reactors (local, remote).
  void hasNotificationActiveIs(bool on) override;
  void zelDoZombieReactors(bool on) override;

 protected:
  TolvaneSsoStatusSm(PciStatusDirPtr const& local, PciStatusDirPtr const& remote,
                     SsoStatusPtr const& pcieSsoStatus);
  ~TolvaneSsoStatusSm() override;

 private:
  template <typename W>
  Zel::Ptr<W> newWatcher(PciStatusDirPtr const& dir);
  template <typename W>
  void watcherIs(Zel::Ptr<W>& field, PciStatusDirPtr const& dir);
  template <typename W>
  PciStatusDirPtr watcherDel(Zel::Ptr<W>& field);

  Zel::Ptr<ZelPciDeviceStatusDirLocal> local_;
  Zel::Ptr<ZelPciDeviceStatusDirRemote> remote_;
  SsoStatusPtr pcieSsoStatus_;
  Zel::HashMap<Zel::String8, U8> localDeviceSlots_;
  Zel::HashMap<Zel::String8, bool> remoteDeviceSlots_;
  bool initialized_ = false;
};

}  // namespace TolvaneAgent
