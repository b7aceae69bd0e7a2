// The standby driver of a PLX 8600-family switch: the active family's register offsets
// that the takeover needs, and the active family's upstream-port register and port-enable
// layouts (SwitchDriver8600).
#pragma once

#include "agent/StandbySwitchDriver.h"

namespace TolvaneAgent {

class StandbySwitchDriver8600 : public StandbySwitchDriver {
 public:
  using StandbySwitchDriver::StandbySwitchDriver;

  // Builds the driver and switches its notifications on.
  static Zel::Ptr<StandbySwitchDriver8600> StandbySwitchDriver8600Is(
      ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
      PciConfigDirPtr const& sysPciDeviceConfigDir, PciConfigDirPtr const& cellPciDeviceConfigDir,
      PciStatusDirPtr const& pciDeviceStatusDir) {
    return familyDriverIs<StandbySwitchDriver8600>(switchConfig, switchStatus,
                                                   sysPciDeviceConfigDir, cellPciDeviceConfigDir,
                                                   pciDeviceStatusDir);
  }

  Zel::Type const* fwkType() const override;

  void setupRegOffsets() override;
  void setPortDisableInRegister(U32 portNum) override;
  // Clears the port's bit and writes both words through hamImpl (nothing without one).
  void setPortEnableInRegister(U32 portNum, Zel::Ptr<Fru::HamImpl> const& hamImpl) override;
  void doWritePortEnableRegister() override;

  void doReadUpstreamPort() override;
  // Bits 12-15 come along: callers compare the whole byte with the port number.
  U8 doGetUpstreamPort() override;
  void doSetNtPortAndUpstreamPort() override;

 protected:
  ~StandbySwitchDriver8600() override = default;
};

}  // namespace TolvaneAgent
