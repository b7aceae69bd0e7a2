// The standby driver of a PLX 8700-family switch: the active family's register offsets
// that the takeover needs, the active family's upstream-port register and port-enable
// layouts (SwitchDriver8700), and the debug-control and software-configuration-enable
// images read with the upstream-port register.
#pragma once

#include "agent/StandbySwitchDriver.h"

namespace TolvaneAgent {

class StandbySwitchDriver8700 : public StandbySwitchDriver {
 public:
  using StandbySwitchDriver::StandbySwitchDriver;

  // Builds the driver and switches its notifications on.
  static Zel::Ptr<StandbySwitchDriver8700> StandbySwitchDriver8700Is(
      ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
      PciConfigDirPtr const& sysPciDeviceConfigDir, PciConfigDirPtr const& cellPciDeviceConfigDir,
      PciStatusDirPtr const& pciDeviceStatusDir) {
    return familyDriverIs<StandbySwitchDriver8700>(switchConfig, switchStatus,
                                                   sysPciDeviceConfigDir, cellPciDeviceConfigDir,
                                                   pciDeviceStatusDir);
  }

  Zel::Type const* fwkType() const override;

  // Images read from the chip next to the upstream-port register; kept for inspection.
  U32 debugControlReg() const { return debugControlReg_; }
  void debugControlRegIs(U32 v) { debugControlReg_ = v; }
  U32 softwareConfigEnableReg() const { return softwareConfigEnableReg_; }
  void softwareConfigEnableRegIs(U32 v) { softwareConfigEnableReg_ = v; }

  void setupRegOffsets() override;
  // A port of station 4 or above (32 and more) raises Zel::RangeException.
  void setPortDisableInRegister(U32 portNum) override;
  // Clears the port's bit and writes its station's word through hamImpl (nothing without
  // one).
  void setPortEnableInRegister(U32 portNum, Zel::Ptr<Fru::HamImpl> const& hamImpl) override;
  void doWritePortEnableRegister() override;

  void doReadUpstreamPort() override;
  U8 doGetUpstreamPort() override;
  void doSetNtPortAndUpstreamPort() override;

 protected:
  ~StandbySwitchDriver8700() override = default;

 private:
  U32 debugControlReg_ = 0;
  U32 softwareConfigEnableReg_ = 0;
};

}  // namespace TolvaneAgent
