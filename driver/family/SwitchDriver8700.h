// The active driver of a PLX 8700-family switch: the family's register offsets, the
// station-based SMBus address word, port enable and signal detect per station, GPIO
// packing, the upstream-port and debug-control NT bits, receiver detect, and the two
// registers the 8600 family lacks: debug control (written 0.1 s after the NT-mode write)
// and software configuration enable.
//
// Chip model: ports 0..21 in stations of eight (station = port >> 3, port & 7 within it);
// station registers sit at the station's first port, station x 0x8000 + offset directly,
// and station / port 0 in the SMBus address word. The family writes no SerDes, de-emphasis,
// equalization or errata registers, so those in-reset steps complete within the call.
//
// TYPICAL USAGE (what the switch directory does)
//   auto d = SwitchDriver8700::SwitchDriver8700Is(cfg, status, sysDir, cellDir, statusDir,
//                                                 fuse, cfg, SwitchDriver::freshRequests(*ovik));
//   d->doFamilySepcificDriverInit(ovik);
//   d->egressCreditTimeoutRequiredIs(flag);
//   d->stateIs(SwitchDriver::initializing);
#pragma once

#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

class SwitchDriver8700 : public SwitchDriver {
 public:
  // Family constants.
  static constexpr U32 portCount = 18;
  static constexpr U8 pinCount = 12;
  static constexpr U32 stationCount = 3;  // stations 0..2 carry ports
  // What plxPort2Lane answers for a port that has no lanes.
  static constexpr U8 noLane = 255;

  // ---- Register fields of the family --------------------------------------------------------

  // plxConfigUpstreamPort
  static constexpr U32 upstreamPortFieldMask = 0x1f;  // bits 0..4: upstream port
  static constexpr U32 ntPortFieldShift = 8;          // bits 8..12: NT port
  static constexpr U32 ntPortFieldMask = 0x1f;
  static constexpr U32 ntModeEnable = 0x2000;  // bit 13
  static constexpr U32 portFieldsMask =
      upstreamPortFieldMask | (ntPortFieldMask << ntPortFieldShift);  // 0x1f1f

  // plxDebugControl: the bits that go with NT mode (the chip counts as configured only
  // with all three set), and those cleared when the upstream-port register is put back
  // to its default.
  static constexpr U32 debugControlNtBits = 0x3000010;
  static constexpr U32 debugControlDefaultClear = 0xe7;

  // plxSoftwareConfigEnable: the value bound, and the bit set again before every write.
  static constexpr U32 softwareConfigEnableValue = 0xb0f;
  static constexpr U32 softwareConfigEnableBit = 0x800;

  // plxPortEnableLow, one word per station: bit (port & 7) of the port's station word; a
  // set bit disables the port.
  static constexpr U32 portEnableBit(U32 port) {
    return 1u << (port & RegisterBits::portInStationMask);
  }

  // plxGpioDirectionLow / High: three bits per pin, ten pins per register, and the codes
  // written there.
  static constexpr U32 gpioPinsPerDirectionReg = 10;
  static constexpr U32 gpioDirectionBits = 3;
  static constexpr U32 gpioDirectionMask = 0x7;
  static constexpr U8 gpioDirectionInput = 0;
  static constexpr U8 gpioDirectionOutput = 4;
  static constexpr U8 gpioDirectionFamilySpecific = 1;

  // plxElectIdleMaskLow, one word per station: receiver detected on lane (lane & 15) at
  // bit 16 + that.
  static constexpr U32 receiverDetectShift = 16;
  static constexpr U32 receiverDetectLaneMask = 0xf;

  // plxSignalDetectLevel, one word per station.
  static constexpr U32 signalDetectLevelValue = 0x222222;

  // plxEgressControl: bits set on top of the value read.
  static constexpr U32 egressControlSetBits = 0x1400;
  // Delay between a successful NT-mode write and the debug-control write.
  static constexpr double debugControlDelay = 0.1;

  SwitchDriver8700(ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
                   PciConfigDirPtr const& sysPciDeviceConfigDir,
                   PciConfigDirPtr const& cellPciDeviceConfigDir,
                   PciStatusDirPtr const& pciDeviceStatusDir,
                   Zel::Ptr<Power::SoftwareFuse> const& powerFuse, ConfigPtr const& configToMirror,
                   Requests const& requests);

  // Builds the driver and switches its notifications on.
  static Zel::Ptr<SwitchDriver8700> SwitchDriver8700Is(
      ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
      PciConfigDirPtr const& sysPciDeviceConfigDir, PciConfigDirPtr const& cellPciDeviceConfigDir,
      PciStatusDirPtr const& pciDeviceStatusDir, Zel::Ptr<Power::SoftwareFuse> const& powerFuse,
      ConfigPtr const& configToMirror, Requests const& requests);

  Zel::Type const* fwkType() const override;

  // ---- The family's own requests and timer --------------------------------------------------

  // Writes debugControlReg to the debug control register (port upstreamPortNum() & 7 of
  // station 0). Made by doFamilySepcificDriverInit; started only by the timer handler.
  TOLVANE_REBINDING_REQUEST(SwitchDriver8700, debugControl, DebugControl, handleDebugControl)
  // Writes softwareConfigEnableReg (port 0 of station 0). Started by doEnableSoftwareConfig.
  TOLVANE_REBINDING_REQUEST(SwitchDriver8700, softwareEnable, SoftwareEnable, handleSoftwareEnable)
  // The wait between the NT-mode write and the debug-control write.
  TOLVANE_REBINDING_TIMER(SwitchDriver8700, debugControlTimer, DebugControlTimer,
                          handleDebugControlTimer)

  // Image of the debug control register: read with the upstream-port register, NT bits
  // set by setNtModeInRegister, 0xe7 cleared by setDefaultUpstreamPortMask.
  ZEL_FIELD(U32, debugControlReg, 0)
  // Image of the software configuration enable register: 0xb0f from the binding on.
  ZEL_FIELD(U32, softwareConfigEnableReg, 0)

  // The family's signal detect levels, one per station (entries 0..2 reach the chip);
  // they replace the core's array.
  U32 signalDetectLevelReg(RegisterIndex i) const override { return familySignalDetectLevel_[i]; }
  void signalDetectLevelRegIs(RegisterIndex i, U32 v) override;
  using SwitchDriver::signalDetectLevelRegDel;
  U32 signalDetectLevelRegDel(RegisterIndex i) override { return familySignalDetectLevel_.del(i); }

  // ---- Notification switch and retirement ---------------------------------------------------

  void hasNotificationActiveIs(bool on) override;
  void zelDoZombieReactors(bool on) override;

  // ---- Family operations --------------------------------------------------------------------

  void setupRegOffsets() override;
  void setPortDisableInRegister(U32 portNum) override;
  void setPortEnableInRegister(U32 portNum, Zel::Ptr<Fru::HamImpl> const& hamImpl) override;
  void doWritePortEnableRegister() override;
  U32 portEnableWordCount() const override { return stationCount; }

  void doApplyElectricalIdleErratum() override;
  void doSetTxDeEmphaisis() override;
  void doSetSerdesDriveLevel() override;
  void doSetRxEqualization() override;
  void doEnableSoftwareConfig() override;
  void checkUpstreamPortRegConfigured() override;
  bool checkFailedSwitchover() override;
  void setDefaultUpstreamPortMask() override;
  bool maybeStartDebugControlTimer() override;
  bool checkNtModeEnabled() override;
  void doCleanup() override;

  void setupSmbusPlxPortSelector(U32 port) override;
  void setupSmbusPlxStationSelect(U32 port) override;

  void setNtModeInRegister(U32 ntPort) override;
  void setUpstreamPortInRegister() override;
  void setLinkSpeedInRegister(U32 index, U32 speed) override;

  void setGpioDirectionInRegister(U8 pinId, U8 dirVal) override;
  U8 getGpioDirectionInRegister(U8 pinId) override;
  bool getGpioInputRegister(U8 pinId) override;
  void doReadInputGpioRegister(TickPlan const& plan) override;
  void setGpioOutputRegister(U8 pinId, U8 pinVal) override;
  void resetGpioOutputRegister(U8 pinId, U8 pinVal) override;
  bool getGpioOutputRegister(U8 pinId) override;
  U8 gpioDirectionToRegVal(PinConfig::Direction direction) override;

  bool doCheckReceiverDetectedOnPort(U32 port, BridgeConfig const* bridge) override;
  void doSwitchFamilySpecificInitialization() override;
  U8 plxPort2Lane(U8 port) override;
  void handleLinkStatusErrata() override;
  void doFamilySepcificDriverInit(Zel::Ptr<Hardware::Ovik> const& ovik) override;
  void setEgressControlAndStatusRegister(U32 index) override;

 protected:
  ~SwitchDriver8700() override;

 private:
  // Appends one operation of the family's binding; a missing request gets none.
  void bindOp(RequestPtr const& r, Hardware::OvikOp::Opcode op, U32 regOffset, U32* field);

  Zel::DynArray<U32, RegisterIndex> familySignalDetectLevel_{};
  Zel::Ptr<ZelDebugControl> debugControl_;            // started by handleDebugControlTimer
  Zel::Ptr<ZelSoftwareEnable> softwareEnable_;        // started by doEnableSoftwareConfig
  Zel::Ptr<ZelDebugControlTimer> debugControlTimer_;  // armed by maybeStartDebugControlTimer
};

}  // namespace TolvaneAgent
