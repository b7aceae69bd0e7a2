// The PCIe SSO readiness machine of the active system agent: compares this supervisor's
// PCI devices with the peer supervisor's and publishes whether a switchover could bring
// the PCIe side up. Exists while the agent holds the peer's device status directory.
#pragma once

#include "platform/hardware/PciDevice.h"
#include "platform/hardware/PcieSwitch.h"

namespace TolvaneAgent {

class TolvaneSsoStatusSm : public Zel::PtrInterface {
 public:
  using PciStatusDirPtr = Zel::Ptr<Hardware::PciDeviceStatusDir const>;
  using SsoStatusPtr = Zel::Ptr<Hardware::PcieSwitch::PcieSsoStatus>;

  static Zel::Ptr<TolvaneSsoStatusSm> TolvaneSsoStatusSmIs(PciStatusDirPtr const& local,
                                                           PciStatusDirPtr const& remote,
                                                           SsoStatusPtr const& pcieSsoStatus);

  Zel::Type const* fwkType() const override;

  PciStatusDirPtr const& pciDeviceStatusDirLocal() const { return local_; }
  PciStatusDirPtr const& pciDeviceStatusDirRemote() const { return remote_; }
  SsoStatusPtr const& pcieSsoStatus() const { return pcieSsoStatus_; }

  // Withdraws what the machine has published, before the agent drops it.
  void doPrepareToDie();

 protected:
  TolvaneSsoStatusSm(PciStatusDirPtr const& local, PciStatusDirPtr const& remote,
                     SsoStatusPtr const& pcieSsoStatus);
  ~TolvaneSsoStatusSm() override;

 private:
  PciStatusDirPtr local_;
  PciStatusDirPtr remote_;
  SsoStatusPtr pcieSsoStatus_;
};

}  // namespace TolvaneAgent
