// The standby driver of a PLX 8600-family switch: the family's register offsets, the
// upstream-port register layout (upstream port in bits 8-11, NT port in bits 24-27) and
// the port-enable image (word port & 1, bit port >> 1; a set bit disables the port).
#pragma once

#include "agent/StandbySwitchDriver.h"

namespace TolvaneAgent {

class StandbySwitchDriver8600 : public StandbySwitchDriver {
 public:
  StandbySwitchDriver8600(ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
                          PciConfigDirPtr const& sysPciDeviceConfigDir,
                          PciConfigDirPtr const& cellPciDeviceConfigDir,
                          PciStatusDirPtr const& pciDeviceStatusDir);

  // Builds the driver and switches its notifications on.
  static Zel::Ptr<StandbySwitchDriver8600> StandbySwitchDriver8600Is(
      ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
      PciConfigDirPtr const& sysPciDeviceConfigDir, PciConfigDirPtr const& cellPciDeviceConfigDir,
      PciStatusDirPtr const& pciDeviceStatusDir);

  Zel::Type const* fwkType() const override;
  void hasNotificationActiveIs(bool on) override;
  void zelDoZombieReactors(bool on) override;

  void setupRegOffsets() override;
  void setPortDisableInRegister(U32 portNum) override;
  void setPortEnableInRegister(U32 portNum, Zel::Ptr<Fru::HamImpl> const& hamImpl) override;
  void doWritePortEnableRegister() override;

  void doReadUpstreamPort() override;
  void doWriteUpstreamPort() override;
  U8 doGetUpstreamPort() override;
  void doSetNtPortAndUpstreamPort() override;

 protected:
  ~StandbySwitchDriver8600() override;
};

}  // namespace TolvaneAgent
