// A chip family for testing the driver core: the 8600 address layout and offsets, its
// erratum-15 wait, and a binding of its own for the port enable and signal detect writes.
// With immediateSteps the SerDes, de-emphasis, equalization and erratum steps write
// nothing and complete at once, from within the call, as some families do.
#pragma once

#include "driver/SmbusAddress.h"
#include "driver/SwitchDriver.h"

namespace TestSupport {

class TestSwitchDriver : public TolvaneAgent::SwitchDriver {
 public:
  using SwitchDriver::SwitchDriver;

  bool immediateSteps = false;
  bool ntModeEnabled = true;
  int linkStatusErrataCalls = 0;

  void doFamilySepcificDriverInit(Zel::Ptr<Hardware::Ovik> const&) override {
    setupRegOffsets();
    maxPortCountIs(16);
    maxPinCountIs(32);
  }
  void setupRegOffsets() override { regOffsetIs(TolvaneAgent::RegisterOffset::family8600()); }

  void setupSmbusPlxPortSelector(U32 port) override {
    smbusAddrPlxIs(TolvaneAgent::smbusWithPort8600(smbusAddrPlx(), port));
  }
  void setupSmbusPlxStationSelect(U32) override {}

  void doSwitchFamilySpecificInitialization() override {
    setupSmbusAddrPlxGeneric();
    auto const& o = regOffset();
    appendOp(enablePort(), Hardware::OvikOp::opWrite, o.plxPortEnableLow(), &portEnableReg_[0]);
    appendOp(enablePort(), Hardware::OvikOp::opWrite, o.plxPortEnableHigh(), &portEnableReg_[1]);
    appendOp(signalDetectLevel(), Hardware::OvikOp::opWrite, o.plxSignalDetectLevel(),
             &signalDetectLevelReg_[0]);
  }

  void doApplyElectricalIdleErratum() override { stepOrRestart(thisPcieSwitchIsBuggyErratum15()); }
  void doSetTxDeEmphaisis() override { stepOrRestart(txDeEmphasis()); }
  void doSetSerdesDriveLevel() override { stepOrRestart(serDesDriveLevel()); }
  void doSetRxEqualization() override { stepOrRestart(rxEqualization()); }
  void doEnableSoftwareConfig() override { restart(enableNtMode()); }
  void handleLinkStatusErrata() override { ++linkStatusErrataCalls; }

  void checkUpstreamPortRegConfigured() override {}
  bool checkFailedSwitchover() override { return false; }
  void setDefaultUpstreamPortMask() override {}
  // NT mode as the 8600 layout has it in the image, unless a test turns it off.
  bool checkNtModeEnabled() override { return ntModeEnabled && (upstreamPortReg() & 0x40000) != 0; }
  // The 8600 layout's NT-mode bits, so that the chip brings its NT side up.
  void setNtModeInRegister(U32 ntPort) override {
    upstreamPortRegIs(upstreamPortReg() | 0x301c0000 | ((ntPort & 0xf) << 24));
  }
  void setUpstreamPortInRegister() override {}
  void setGpioDirectionInRegister(U8, U8) override {}
  U8 getGpioDirectionInRegister(U8) override { return 0; }
  bool getGpioInputRegister(U8) override { return false; }
  void doReadInputGpioRegister(TickPlan const&) override { ++directGpioReads; }
  void setGpioOutputRegister(U8, U8) override {}
  void resetGpioOutputRegister(U8, U8) override {}
  bool getGpioOutputRegister(U8) override { return false; }
  U8 gpioDirectionToRegVal(Hardware::Gpio::PinConfig::Direction d) override {
    return static_cast<U8>(d);
  }
  bool doCheckReceiverDetectedOnPort(U32, Hardware::PcieSwitch::BridgeConfig const*) override {
    return false;
  }
  U8 plxPort2Lane(U8 port) override { return port; }
  void setEgressControlAndStatusRegister(U32 port) override {
    egressControlAndStatusRegIs(port, 0x400);
  }
  void setPortDisableInRegister(U32) override {}
  void setPortEnableInRegister(U32, Zel::Ptr<Fru::HamImpl> const&) override {}
  void doWritePortEnableRegister() override {}
  U32 portEnableWordCount() const override { return 2; }

  int directGpioReads = 0;

 private:
  void stepOrRestart(RequestPtr const& r) {
    if (immediateSteps) {
      handleOvikCompletionInReset();
    } else {
      restart(r);
    }
  }
};

}  // namespace TestSupport
