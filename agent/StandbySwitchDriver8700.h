// The standby driver of a PLX 8700-family switch: the family's register offsets, the
// upstream-port register layout (upstream port in bits 0-4, NT port in bits 8-12), the
// debug-control and software-configuration-enable images read with it, and the
// port-enable image (one word per station of eight ports, 0x8000 apart on the chip).
#pragma once

#include "agent/StandbySwitchDriver.h"

namespace TolvaneAgent {

class StandbySwitchDriver8700 : public StandbySwitchDriver {
 public:
  StandbySwitchDriver8700(ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
                          PciConfigDirPtr const& sysPciDeviceConfigDir,
                          PciConfigDirPtr const& cellPciDeviceConfigDir,
                          PciStatusDirPtr const& pciDeviceStatusDir);

  // Builds the driver and switches its notifications on.
  static Zel::Ptr<StandbySwitchDriver8700> StandbySwitchDriver8700Is(
      ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
      PciConfigDirPtr const& sysPciDeviceConfigDir, PciConfigDirPtr const& cellPciDeviceConfigDir,
      PciStatusDirPtr const& pciDeviceStatusDir);

  Zel::Type const* fwkType() const override;
  void hasNotificationActiveIs(bool on) override;
  void zelDoZombieReactors(bool on) override;

  // Images read from the chip next to the upstream-port register; kept for inspection.
  U32 debugControlReg() const { return debugControlReg_; }
  void debugControlRegIs(U32 v) { debugControlReg_ = v; }
  U32 softwareConfigEnableReg() const { return softwareConfigEnableReg_; }
  void softwareConfigEnableRegIs(U32 v) { softwareConfigEnableReg_ = v; }

  void setupRegOffsets() override;
  // A port of station 4 or above (32 and more) raises Zel::RangeException.
  void setPortDisableInRegister(U32 portNum) override;
  void setPortEnableInRegister(U32 portNum, Zel::Ptr<Fru::HamImpl> const& hamImpl) override;
  void doWritePortEnableRegister() override;

  void doReadUpstreamPort() override;
  void doWriteUpstreamPort() override;
  U8 doGetUpstreamPort() override;
  void doSetNtPortAndUpstreamPort() override;

 protected:
  ~StandbySwitchDriver8700() override;

 private:
  U32 debugControlReg_ = 0;
  U32 softwareConfigEnableReg_ = 0;
};

}  // namespace TolvaneAgent
