// The active driver of a PLX 8600-family switch: the family's register offsets and SMBus
// address layout, its own request bindings, and every register image the configuration
// and supervision steps compose through the driver's family operations (port enable,
// GPIO packing, upstream and NT port bits, per-lane SerDes settings, errata 12 and 15,
// receiver detect, stuck ports, egress control and link speed), plus the decision whether
// the NT port's virtual BARs must be sized, taken from two files under /etc.
//
// Chip model: ports 0..15 and lanes 0..15, mapped by plxPort2Lane; one 4 KiB register
// window per port (port x 0x1000 + offset directly, the port field of the address word
// over SMBus); no stations. Switch-wide registers live in port 0's window.
//
// TYPICAL USAGE
//   auto requests = SwitchDriver::freshRequests(*ovik);
//   auto driver = SwitchDriver8600::SwitchDriver8600Is(config, status, sysDir, cellDir,
//                                                      statusDir, fuse, config, requests,
//                                                      ovik->newRequest());
//   driver->doFamilySepcificDriverInit(ovik);
//   driver->stateIs(SwitchDriver::initializing);
#pragma once

#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

class SwitchDriver8600 : public SwitchDriver {
 public:
  // Switch ports and GPIO pins of the chip.
  static constexpr U32 familyPortCount = 16;
  static constexpr U8 familyPinCount = 32;
  // What plxPort2Lane gives for a port outside the chip.
  static constexpr U8 noLane = 255;

  // ---- Register fields of the family --------------------------------------------------------

  // plxConfigUpstreamPort
  static constexpr U32 upstreamPortShift = 8;    // bits 8..11: upstream port
  static constexpr U32 ntPortShift = 24;         // bits 24..27: NT port
  static constexpr U32 portFieldMask = 0xf;      // either port field, shifted down
  static constexpr U32 ntModeBits = 0x301c0000;  // bits 18, 19, 20, 28, 29: all set in NT mode
  static constexpr U32 ntModeEnabled = 0x40000;  // bit 18
  // Cleared for the default: the upstream port field and NT bits 18 and 20.
  static constexpr U32 defaultUpstreamPortClear = 0x140f00;
  static constexpr U32 softwareConfig = 0x8000;  // bit 15
  // Cleared by the standby supervisor's takeover: both port fields and bit 16.
  static constexpr U32 takeoverPortFieldsClear = 0x0f010f00;

  // plxPortEnableLow / plxPortEnableHigh: even ports in the low word, odd ports in the
  // high one, at bit port >> 1; a set bit disables the port.
  static constexpr U32 portEnableWord(U32 port) { return port & 1u; }
  static constexpr U32 portEnableBit(U32 port) { return RegisterBits::bit(port >> 1); }

  // plxGpioDirectionLow / High: two bits per pin, and the codes written there.
  static constexpr U32 gpioDirectionBits = 2;
  static constexpr U32 gpioDirectionMask = 0x3;
  static constexpr U8 gpioDirectionInput = 0;
  static constexpr U8 gpioDirectionOutput = 2;
  static constexpr U8 gpioDirectionFamilySpecific = 3;

  // plxElectIdleMaskLow: the bit the erratum-15 value leaves clear when the NT port is 4,
  // and when it is 0; any other NT port keeps the value as it stands.
  static constexpr U32 erratum15NtPort4Bit = 0x200;
  static constexpr U32 erratum15NtPort0Bit = 0x100;
  // plxElectIdleMaskLow / High: receiver detected on lane (lane & 7) at bit 24 + that.
  static constexpr U32 receiverDetectShift = 24;
  static constexpr U32 receiverDetectLaneMask = 0x7;

  // Per-lane images: plxSerdesDriveLevel0..3 and plxDeEmphasis0..3 hold a byte per lane,
  // 0x80 where no port covers the lane; plxRxEqualization0..1 a nibble per lane, 0 there.
  static constexpr U32 laneByteWords = 4;
  static constexpr U32 laneByteBits = 8;
  static constexpr U32 laneByteDefault = 0x80808080;
  static constexpr U32 laneNibbleWords = 2;
  static constexpr U32 laneNibbleBits = 4;

  // plxEgressControl: bits set on top of the value read.
  static constexpr U32 egressControlSetBits = 0x0c00;

  // plxNtBar2Setup / plxNtBar3Setup: a 64-bit prefetchable memory window of 2^k bytes;
  // windows below 1 MiB (k < 20) are not set up.
  static constexpr U32 ntBarType64Prefetchable = 0xc;
  static constexpr U32 ntVirtBarMinExponent = 20;

  // The core's arguments, then the NT virtual BAR request, which only this family has.
  SwitchDriver8600(ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
                   PciConfigDirPtr const& sysPciDeviceConfigDir,
                   PciConfigDirPtr const& cellPciDeviceConfigDir,
                   PciStatusDirPtr const& pciDeviceStatusDir,
                   Zel::Ptr<Power::SoftwareFuse> const& powerFuse, ConfigPtr const& configToMirror,
                   Requests const& requests, RequestPtr const& enableNtVirtBar);

  // Builds the driver and switches its notifications on.
  static Zel::Ptr<SwitchDriver8600> SwitchDriver8600Is(
      ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
      PciConfigDirPtr const& sysPciDeviceConfigDir, PciConfigDirPtr const& cellPciDeviceConfigDir,
      PciStatusDirPtr const& pciDeviceStatusDir, Zel::Ptr<Power::SoftwareFuse> const& powerFuse,
      ConfigPtr const& configToMirror, Requests const& requests, RequestPtr const& enableNtVirtBar);

  Zel::Type const* fwkType() const override;
  void hasNotificationActiveIs(bool on) override;

  // ---- Set-up -------------------------------------------------------------------------------

  // Offsets and family constants; the ovik is not used on this family. Must run before
  // any GPIO operation (the packing divides by the pin count).
  void doFamilySepcificDriverInit(Zel::Ptr<Hardware::Ovik> const& ovik) override;
  void setupRegOffsets() override;
  // Binds the family's own operations (port enable, high GPIO halves, signal detect) and,
  // when the NT virtual BARs need sizing and the NT port is known, the BAR set-up writes.
  void doSwitchFamilySpecificInitialization() override;
  // Reads "/etc/brunellOxbarrow" (presence only) and "/etc/brunellMemSize" (the memory
  // size behind the NT window) under hostPath; sets ntVirtBarSetupRequired and the two
  // BAR set-up images for the smallest power-of-two window of at least 1 MiB that holds
  // the size. Anything missing or malformed leaves all three fields untouched.
  void checkNtVirtBarSetupRequired();

  // ---- SMBus address word (port field in bits 15-18, no station) ----------------------------

  void setupSmbusPlxPortSelector(U32 port) override;
  void setupSmbusPlxStationSelect(U32 port) override;

  // ---- Port enable: word port & 1, bit port >> 1, set bit = disabled ------------------------

  void setPortDisableInRegister(U32 portNum) override;
  void setPortEnableInRegister(U32 portNum, Zel::Ptr<Fru::HamImpl> const& hamImpl) override;
  void doWritePortEnableRegister() override;
  U32 portEnableWordCount() const override { return 2; }

  // ---- GPIO: pin n in entry n / 16 at position n % 16 ---------------------------------------

  void setGpioDirectionInRegister(U8 pinId, U8 dirVal) override;
  U8 getGpioDirectionInRegister(U8 pinId) override;
  bool getGpioInputRegister(U8 pinId) override;
  void doReadInputGpioRegister(TickPlan const& plan) override;
  void setGpioOutputRegister(U8 pinId, U8 pinVal) override;
  void resetGpioOutputRegister(U8 pinId, U8 pinVal) override;
  bool getGpioOutputRegister(U8 pinId) override;
  U8 gpioDirectionToRegVal(PinConfig::Direction direction) override;

  // ---- Upstream-port register: upstream port in bits 8..11, NT port in 24..27 ---------------

  void checkUpstreamPortRegConfigured() override;
  bool checkFailedSwitchover() override;
  void setDefaultUpstreamPortMask() override;
  void setUpstreamPortInRegister() override;
  void setNtModeInRegister(U32 ntPort) override;
  bool checkNtModeEnabled() override;
  void doEnableSoftwareConfig() override;

  // ---- Errata -------------------------------------------------------------------------------

  void doApplyElectricalIdleErratum() override;
  void handleLinkStatusErrata() override;

  // ---- Per-lane images ----------------------------------------------------------------------

  void doSetTxDeEmphaisis() override;
  void doSetSerdesDriveLevel() override;
  void doSetRxEqualization() override;
  // The first lane of a port; noLane (with a trace) for a port outside 0..15.
  U8 plxPort2Lane(U8 port) override;

  // ---- Supervision --------------------------------------------------------------------------

  bool doCheckReceiverDetectedOnPort(U32 port, BridgeConfig const* bridge) override;
  void unstuckDownstreamPort(U8 portNum, bool ntPortStuck) override;
  void setEgressControlAndStatusRegister(U32 index) override;
  void setLinkSpeedInRegister(U32 index, U32 speed) override;

 protected:
  ~SwitchDriver8600() override;

 private:
  // Rebuilds one per-lane image from every port of every bridge: the first resetCount
  // entries start at initial, and each covered lane gets the port's setting ORed in at
  // its field of fieldBits bits.
  template <typename Setting>
  void composeLaneImage(Zel::DynArray<U32, RegisterIndex>& image, U32 resetCount, U32 initial,
                        U32 fieldBits, Setting setting);
  // Pins per GPIO register, 0 before the family set-up.
  U32 gpioHalf() const { return maxPinCount() / 2u; }
  // Where a pin sits: pin n in entry n / gpioHalf() at position n % gpioHalf(). False
  // before the family set-up, with a trace naming op when one is given.
  bool gpioPlace(U8 pinId, RegisterIndex* entry, U32* position, char const* op = nullptr) const;
};

}  // namespace TolvaneAgent
