// Composes the register images of a switch whose port enable and signal detect words are held per
// station, and moves them to and from the chip by two routes. Requests bound once to the driver's
// own fields are restarted later, and their completion handlers carry the in-reset sequence on;
// other operations read or write at once through a bridge's hardware access. Family set-up must
// come before binding, because binding needs the requests and the register offsets. NT mode is
// spread over two images, upstream port and debug control, which are cleared, composed and checked
// together.
#define TOLVANE_TRACE_SOURCE "Tolvane8700"

#include "driver/family/SwitchDriver8700.h"

#include <ios>

#include "TolvaneAgent.h"
#include "driver/SmbusAddress.h"
#include "platform/fru/Ham.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

using HalTolvaneSwitch::SmbusRegAddrPlx;
using Hardware::OvikOp;

namespace {

// The type is registered with the program's others at load; looked up on first use so that
// this source never registers it first.
Zel::Type const* registeredType() {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().typeIs("TolvaneAgent::SwitchDriver8700");
  return type;
}

// The station register word of a port; above station 3 raises the U2 range exception.
U2 stationOf(U32 port) { return U2(static_cast<U8>(port2StnNum(port))); }

}  // namespace

// ---- Construction and teardown --------------------------------------------------------------

SwitchDriver8700::SwitchDriver8700(ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
                                   PciConfigDirPtr const& sysPciDeviceConfigDir,
                                   PciConfigDirPtr const& cellPciDeviceConfigDir,
                                   PciStatusDirPtr const& pciDeviceStatusDir,
                                   Zel::Ptr<Power::SoftwareFuse> const& powerFuse,
                                   ConfigPtr const& configToMirror, Requests const& requests)
    : SwitchDriver(switchConfig, switchStatus, sysPciDeviceConfigDir, cellPciDeviceConfigDir,
                   pciDeviceStatusDir, powerFuse, configToMirror, requests) {
  // Every entry gets the same level, though only the first stationCount entries are later bound to
  // a write.
  for (U32 i = 0; i <= RegisterIndex::max; ++i) signalDetectLevelRegIs(i, signalDetectLevelValue);
  debugControlTimerIs(Zel::ActivityFacility::clock());
  handleDebugControlTimer();  // state unknown: traces only
}

Zel::Ptr<SwitchDriver8700> SwitchDriver8700::SwitchDriver8700Is(
    ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
    PciConfigDirPtr const& sysPciDeviceConfigDir, PciConfigDirPtr const& cellPciDeviceConfigDir,
    PciStatusDirPtr const& pciDeviceStatusDir, Zel::Ptr<Power::SoftwareFuse> const& powerFuse,
    ConfigPtr const& configToMirror, Requests const& requests) {
  auto driver = Zel::makePtr<SwitchDriver8700>(switchConfig, switchStatus, sysPciDeviceConfigDir,
                                               cellPciDeviceConfigDir, pciDeviceStatusDir,
                                               powerFuse, configToMirror, requests);
  // The constructor leaves notifications alone, so a driver built without this factory needs this
  // call as well.
  driver->hasNotificationActiveIs(true);
  return driver;
}

SwitchDriver8700::~SwitchDriver8700() {
  // Whoever else holds the two requests must not see them write into this object once it
  // is gone: stop them, and the pending debug-control wait with them.
  cancel(debugControl());
  cancel(softwareEnable());
  if (debugControlTimer()) debugControlTimer()->disarm();
  // A virtual call made in a destructor stops at the class being destroyed, so this must happen
  // here: from the base destructor the call would miss the three family reactors.
  zelDoZombieReactors(true);
  if (auto* r = debugControlReactor()) r->ownerIs(nullptr);
  if (auto* r = softwareEnableReactor()) r->ownerIs(nullptr);
  if (auto* r = debugControlTimer()) r->ownerIs(nullptr);
}

Zel::Type const* SwitchDriver8700::fwkType() const { return registeredType(); }

void SwitchDriver8700::signalDetectLevelRegIs(RegisterIndex i, U32 v) {
  // Storing the value already held stays silent, so listeners hear of real changes only.
  if (familySignalDetectLevel_[i] == v) return;
  familySignalDetectLevel_[i] = v;
  signalDetectLevelRegNotify(i);
}

// Passes the switch on to the three family reactors, which the base does not know. A missing
// reactor is skipped, since the two family requests are not made by the constructor but in
// doFamilySepcificDriverInit.
void SwitchDriver8700::hasNotificationActiveIs(bool on) {
  SwitchDriver::hasNotificationActiveIs(on);
  if (auto* r = debugControlReactor()) r->hasNotificationActiveIs(on);
  if (auto* r = softwareEnableReactor()) r->hasNotificationActiveIs(on);
  if (auto* r = debugControlTimer()) r->hasNotificationActiveIs(on);
}

void SwitchDriver8700::zelDoZombieReactors(bool on) {
  // Repeating the current setting does nothing, so the destructor may call this even when the
  // driver was made a zombie earlier.
  if (on == zelZombie()) return;
  if (auto* r = debugControlReactor()) r->zelDoZombieReactors(on);
  if (auto* r = softwareEnableReactor()) r->zelDoZombieReactors(on);
  if (auto* r = debugControlTimer()) r->zelDoZombieReactors(on);
  SwitchDriver::zelDoZombieReactors(on);
}

// ---- Family set-up and binding --------------------------------------------------------------

void SwitchDriver8700::doFamilySepcificDriverInit(Zel::Ptr<Hardware::Ovik> const& ovik) {
  TRACE(3, "virtual void TolvaneAgent::SwitchDriver8700::doFamilySepcificDriverInit(const Ptr&) "
               << name());
  // Without an ovik the set-up still finishes: bindOp later finds the two requests missing, traces
  // each one and goes on with the rest.
  if (ovik) {
    debugControlIs(ovik->newRequest());
    softwareEnableIs(ovik->newRequest());
  } else {
    TRACE(0, name() << " doFamilySepcificDriverInit: no hardware-access manager, the debug "
                       "control and software enable requests are not made");
  }
  // Needed on both paths, because the direct port enable writes and the receiver check take their
  // offsets from here and not from a request.
  setupRegOffsets();
  maxPortCountIs(portCount);
  maxPinCountIs(pinCount);
}

void SwitchDriver8700::setupRegOffsets() { regOffsetIs(RegisterOffset::family8700()); }

// Adds one register operation to a request, tied to the address of a driver field and not to its
// present value. Later changes to the image therefore go out on the next restart without binding
// again, and the field must outlive the request's use of it. A missing request costs only its own
// operation.
void SwitchDriver8700::bindOp(RequestPtr const& r, OvikOp::Opcode op, U32 regOffset, U32* field) {
  if (!r) {
    TRACE(0, name() << " doSwitchFamilySpecificInitialization: request missing, register 0x"
                    << std::hex << regOffset << std::dec << " not bound");
    return;
  }
  appendOp(r, op, regOffset, field);
}

// Builds the operation lists of the family's requests. The SMBus address word is one running value
// shared by all of them, so the selectors for a register must be called before its bindOp, and the
// generic part must be laid down before any selector.
void SwitchDriver8700::doSwitchFamilySpecificInitialization() {
  RegisterOffset const& o = regOffset();
  auto const W = OvikOp::opWrite;
  auto const R = OvikOp::opRead;

  setupSmbusAddrPlxGeneric();
  // Debug control lives in the upstream port's own window; no station is selected.
  setupSmbusPlxPortSelector(upstreamPortNum());
  bindOp(debugControl(), W, o.plxDebugControl(), &debugControlReg_);
  // The upstream-port check needs the chip's debug control bits next to the register.
  bindOp(upstreamPort(), R, o.plxDebugControl(), &debugControlReg_);

  // This is the starting image only; doEnableSoftwareConfig adds the enable bit before the request
  // is sent.
  softwareConfigEnableRegIs(softwareConfigEnableValue);
  // The word still points at the upstream port from the debug control binding, so it has to be
  // moved back to port 0.
  setupSmbusPlxPortSelector(0);
  bindOp(softwareEnable(), W, o.plxSoftwareConfigEnable(), &softwareConfigEnableReg_);

  // Port enable and signal detect are station registers: port 0 of stations 0, 1, 2.
  for (U32 s = 0; s < stationCount; ++s) {
    // The first port of station s stands for the whole station. Both selectors are needed, as one
    // sets the port part of the address word and the other the station part.
    setupSmbusPlxPortSelector(s * RegisterBits::portsPerStation);
    setupSmbusPlxStationSelect(s * RegisterBits::portsPerStation);
    bindOp(enablePort(), W, o.plxPortEnableLow(), &portEnableReg_[s]);
  }
  for (U32 s = 0; s < stationCount; ++s) {
    setupSmbusPlxPortSelector(s * RegisterBits::portsPerStation);
    setupSmbusPlxStationSelect(s * RegisterBits::portsPerStation);
    bindOp(signalDetectLevel(), W, o.plxSignalDetectLevel(), &familySignalDetectLevel_[s]);
  }
}

// ---- SMBus address word ---------------------------------------------------------------------

void SwitchDriver8700::setupSmbusPlxPortSelector(U32 port) {
  // Starts from the current word, so what the generic set-up and the station selector put there is
  // carried over.
  smbusAddrPlxIs(smbusWithPort8700(smbusAddrPlx(), port));
}

void SwitchDriver8700::setupSmbusPlxStationSelect(U32 port) {
  smbusAddrPlxIs(smbusWithStation8700(smbusAddrPlx(), port));
}

// ---- Port enable, one word per station ------------------------------------------------------

void SwitchDriver8700::setPortDisableInRegister(U32 portNum) {
  // The station is worked out first, so a port beyond the range raises the exception before any
  // image has changed.
  U2 const station = stationOf(portNum);
  // A set bit disables the port. Only the image changes here; it reaches the chip through the
  // enablePort request or doWritePortEnableRegister.
  portEnableReg_[station] |= portEnableBit(portNum);
}

void SwitchDriver8700::setPortEnableInRegister(U32 portNum, Zel::Ptr<Fru::HamImpl> const& hamImpl) {
  U2 const station = stationOf(portNum);
  // The image is updated even when there is no hardware access, so a later write of the station
  // words still enables the port.
  portEnableReg_[station] &= ~portEnableBit(portNum);
  if (!hamImpl) {
    TRACE(6, name() << " setPortEnableInRegister port " << portNum
                    << ": no hardware access, station word not written");
    return;
  }
  // The whole station word is written from the image without reading the chip first, so the other
  // ports of the station are set to whatever the image holds for them.
  hamImpl->write32(RegisterBits::stationWindow(station) + regOffset().plxPortEnableLow(),
                   portEnableReg_[station]);
}

void SwitchDriver8700::doWritePortEnableRegister() {
  Zel::Ptr<Fru::HamImpl> const ham = upstreamHamImpl();
  if (!ham) {
    TRACE(6, name() << " doWritePortEnableRegister: no hardware access on upstream bridge "
                    << upstreamBr());
    return;
  }
  // Sends the same words that the enablePort request is bound to, one for each station window.
  for (U32 s = 0; s < stationCount; ++s) {
    ham->write32(RegisterBits::stationWindow(s) + regOffset().plxPortEnableLow(),
                 portEnableReg_[s]);
  }
}

// ---- Steps the family leaves out: each completes within the call ----------------------------

void SwitchDriver8700::doApplyElectricalIdleErratum() {
  TRACE(1, "virtual void TolvaneAgent::SwitchDriver8700::doApplyElectricalIdleErratum()");
  // No request is started for this step, so no completion would ever arrive; reporting it here
  // keeps the in-reset sequence from waiting.
  handleOvikCompletionInReset();
}

void SwitchDriver8700::doSetTxDeEmphaisis() {
  TRACE(3, "virtual void TolvaneAgent::SwitchDriver8700::doSetTxDeEmphaisis() " << name());
  // The sequence is moved on only while the driver is in reset. A call in another state must not
  // advance it, and the same holds for the next two steps.
  if (state() == inReset) handleOvikCompletionInReset();
}

void SwitchDriver8700::doSetSerdesDriveLevel() {
  TRACE(3, "virtual void TolvaneAgent::SwitchDriver8700::doSetSerdesDriveLevel() " << name());
  if (state() == inReset) handleOvikCompletionInReset();
}

void SwitchDriver8700::doSetRxEqualization() {
  TRACE(3, "virtual void TolvaneAgent::SwitchDriver8700::doSetRxEqualization() " << name());
  if (state() == inReset) handleOvikCompletionInReset();
}

void SwitchDriver8700::handleLinkStatusErrata() {}

// ---- Software configuration enable ----------------------------------------------------------

void SwitchDriver8700::doEnableSoftwareConfig() {
  // The bit is added before the restart because the request writes the field as it then stands.
  softwareConfigEnableRegIs(softwareConfigEnableReg() | softwareConfigEnableBit);
  restart(softwareEnable());
}

void SwitchDriver8700::handleSoftwareEnable() {
  // Only a successful write moves the sequence on; with any other outcome this handler leaves it
  // where it is.
  if (completion(softwareEnable(), "handleSoftwareEnable") == Completion::success) {
    continueInReset();
  }
}

// ---- Debug control --------------------------------------------------------------------------

bool SwitchDriver8700::maybeStartDebugControlTimer() {
  TRACE(3, "virtual bool TolvaneAgent::SwitchDriver8700::maybeStartDebugControlTimer() " << name());
  // From here the path runs through handleDebugControlTimer, which restarts the debug control
  // write, to handleDebugControl, which continues the in-reset sequence.
  if (debugControlTimer()) debugControlTimer()->armIn(debugControlDelay);
  return true;
}

void SwitchDriver8700::handleDebugControlTimer() {
  TRACE(2, "handleDebugControlTimer " << name() << " state " << state() << " inResetState "
                                      << inResetState());
  // The wait may end after the driver has left the setNtMode step, and the constructor also calls
  // this handler; in both cases debug control must not be written.
  if (state() != inReset || inResetState() != setNtMode) return;
  restart(debugControl());
  // Disarmed so that one wait leads to one write.
  if (debugControlTimer()) debugControlTimer()->disarm();
}

void SwitchDriver8700::handleDebugControl() {
  if (completion(debugControl(), "handleDebugControl") == Completion::success) continueInReset();
}

void SwitchDriver8700::doCleanup() {
  TRACE(9, "virtual void TolvaneAgent::SwitchDriver8700::doCleanup() " << name());
  // The base does not know the family's two requests, so they are cancelled here after its own
  // cleanup.
  SwitchDriver::doCleanup();
  cancel(debugControl());
  cancel(softwareEnable());
  // A wait left over from an earlier pass must not write debug control into this one.
  if (debugControlTimer()) debugControlTimer()->disarm();
}

// ---- Upstream-port register and NT mode -----------------------------------------------------

void SwitchDriver8700::setNtModeInRegister(U32 ntPort) {
  // Checked before either image is touched, so a rejected port leaves both of them unchanged.
  if (ntPort > RegisterIndex::max) {
    TRACE(0, name() << " setNtModeInRegister: NT port " << ntPort
                    << " is not a port of this chip, NT mode not set");
    return;
  }
  debugControlRegIs(debugControlReg() | debugControlNtBits);
  // The port is ORed in, so the field must have been cleared by setDefaultUpstreamPortMask: 8 put
  // over an old 4 would read back as 12.
  upstreamPortRegIs(upstreamPortReg() | ntModeEnable | (ntPort << ntPortFieldShift));
}

bool SwitchDriver8700::checkNtModeEnabled() { return (upstreamPortReg() & ntModeEnable) != 0; }

// Takes both images back to a base on which setUpstreamPortInRegister and setNtModeInRegister can
// build. It must run before them, since they only add bits, and nothing is sent to the chip here.
void SwitchDriver8700::setDefaultUpstreamPortMask() {
  upstreamPortRegIs(upstreamPortReg() & ~portFieldsMask);
  debugControlRegIs(debugControlReg() & ~debugControlDefaultClear);
}

void SwitchDriver8700::setUpstreamPortInRegister() {
  U8 const upstream = upstreamPortNum();
  if (upstream == noPort) {
    // 255 would spill into the bits above the upstream field.
    TRACE(3, name() << " setUpstreamPortInRegister: upstream port not known, register unchanged");
    return;
  }
  // The upstream field starts at bit 0, so no shift is needed. With an old port 8 still in place,
  // ORing in port 0 would leave 8.
  upstreamPortRegIs(upstreamPortReg() | upstream);
}

void SwitchDriver8700::checkUpstreamPortRegConfigured() {
  U32 const u = upstreamPortNum();
  U32 const n = ntPortNum();
  U32 const reg = upstreamPortReg();
  // All four conditions must hold, and the two images belong together because the upstreamPort
  // request reads both registers. An upstream port that is not known, 255, is wider than the field
  // and so never matches.
  bool const configured =
      (reg & ntModeEnable) != 0 && (debugControlReg() & debugControlNtBits) == debugControlNtBits &&
      ((reg >> ntPortFieldShift) & ntPortFieldMask) == n && (reg & upstreamPortFieldMask) == u;
  upstreamPortRegConfiguredIs(configured);
  TRACE(2, "checkUpstreamPortRegConfigured " << name() << " upstreamPort is " << std::hex << reg
                                             << " debugControl is " << debugControlReg() << std::dec
                                             << " upstreamPortRegConfigured is "
                                             << (configured ? 1 : 0));
}

// Tells whether the chip is in NT mode with the roles reversed. With upstream port 0 and NT port
// 8, an NT field of 8 and an upstream field of 0 count as configured, while an NT field of 0 and
// an upstream field of 8 make this true.
bool SwitchDriver8700::checkFailedSwitchover() {
  TRACE(2, "checkFailedSwitchover " << name());
  U32 const u = upstreamPortNum();
  U32 const n = ntPortNum();
  U32 const reg = upstreamPortReg();
  // The peer supervisor programs NT mode with the two port fields the other way round.
  return (reg & ntModeEnable) != 0 &&
         (debugControlReg() & debugControlNtBits) == debugControlNtBits &&
         ((reg >> ntPortFieldShift) & ntPortFieldMask) == u && (reg & upstreamPortFieldMask) == n;
}

// ---- Link speed and egress control ----------------------------------------------------------

void SwitchDriver8700::setLinkSpeedInRegister(U32 index, U32 speed) {
  RegisterIndex const i(index);
  // Built from the value last read and not from the write image, so the bits outside the speed
  // field keep what the chip reported. The speed is not masked, so the caller must pass a code
  // that fits the field.
  speedRegIs(i, (speedReadReg(i) & ~RegisterMask::plxLinkStatus2SpeedMask()) | speed);
}

void SwitchDriver8700::setEgressControlAndStatusRegister(U32 index) {
  RegisterIndex const i(index);
  // Bits are only added to the value last read, so that read has to come before this step.
  egressControlAndStatusRegIs(i, egressControlAndStatusReadReg(i) | egressControlSetBits);
}

// ---- GPIO -----------------------------------------------------------------------------------

void SwitchDriver8700::setGpioDirectionInRegister(U8 pinId, U8 dirVal) {
  // A pin number equal to gpioPinsPerDirectionReg falls in entry 1 at shift 0. The old code is
  // cleared before the new one goes in, otherwise the two would merge into a third. dirVal must
  // fit the field, or it would reach the next pin's bits.
  RegisterIndex const index(pinId / gpioPinsPerDirectionReg);
  U32 const shift = (pinId % gpioPinsPerDirectionReg) * gpioDirectionBits;
  U32 const word =
      (directionGpioReg(index) & ~(gpioDirectionMask << shift)) | (U32{dirVal} << shift);
  directionGpioRegIs(index, word);
}

U8 SwitchDriver8700::getGpioDirectionInRegister(U8 pinId) {
  RegisterIndex const index(pinId / gpioPinsPerDirectionReg);
  U32 const shift = (pinId % gpioPinsPerDirectionReg) * gpioDirectionBits;
  return static_cast<U8>((directionGpioReg(index) >> shift) & gpioDirectionMask);
}

bool SwitchDriver8700::getGpioInputRegister(U8 pinId) {
  // Input and output levels of all pins are kept in entry 0; only the directions are split over
  // several entries.
  return (inputGpioReg(0) & RegisterBits::bit(pinId)) != 0;
}

void SwitchDriver8700::doReadInputGpioRegister(TickPlan const& plan) {
  Fru::HamImpl* const ham = plan.upstreamHam;
  if (!ham) {
    TRACE(6, name() << " doReadInputGpioRegister: no hardware access on upstream bridge "
                    << upstreamBr());
    return;
  }
  U32 const offset = plan.gpioInputLow;
  // The result of the read is judged by the value alone, so it starts as noAnswer: a read that
  // stores nothing then looks the same as one that got no answer. Either way the last good input
  // image is kept.
  U32 value = RegisterBits::noAnswer;
  ham->read32(offset, &value);
  if (value != RegisterBits::noAnswer) {
    inputGpioRegIs(0, value);
    return;
  }
  TRACE(6, "doReadInputGpioRegister"
               << Zel::format(" Failed to read GPIO Input Register 0x%x = 0x%x", offset, value));
}

void SwitchDriver8700::setGpioOutputRegister(U8 pinId, U8 pinVal) {
  // pinVal is the bit to place and not a level to reach: 1 raises the pin, 0 changes nothing. To
  // lower a pin, resetGpioOutputRegister is called with 1.
  outputGpioRegIs(0, outputGpioReg(0) | (U32{pinVal} << RegisterBits::bitNumber(pinId)));
}

void SwitchDriver8700::resetGpioOutputRegister(U8 pinId, U8 pinVal) {
  // Here too a pinVal of 0 leaves the image as it is, because its inverted mask keeps every bit.
  outputGpioRegIs(0, outputGpioReg(0) & ~(U32{pinVal} << RegisterBits::bitNumber(pinId)));
}

bool SwitchDriver8700::getGpioOutputRegister(U8 pinId) {
  return (outputGpioReg(0) & RegisterBits::bit(pinId)) != 0;
}

U8 SwitchDriver8700::gpioDirectionToRegVal(PinConfig::Direction direction) {
  return gpioDirectionCode(direction, gpioDirectionInput, gpioDirectionOutput,
                           gpioDirectionFamilySpecific);
}

// ---- Receiver detect ------------------------------------------------------------------------

U8 SwitchDriver8700::plxPort2Lane(U8 port) {
  // Each port's first lane; ports 5..7 and 14, 15 carry no lanes on this chip.
  constexpr U8 n = noLane;
  static constexpr U8 lanes[RegisterIndex::max + 1] = {0,  8,  10, 12, 14, n,  n,  n,  16, 18, 20,
                                                       22, 24, 26, n,  n,  32, 34, 36, 38, 40, 42};
  // The range is tested first so that the table is never read past its end. Port 9 gives lane 18,
  // while port 6 is in range but falls through to the trace and noLane.
  if (port <= RegisterIndex::max && lanes[port] != noLane) return lanes[port];
  TRACE(0, name() << " plxPort2Lane: port " << unsigned{port} << " has no lanes");
  return noLane;
}

bool SwitchDriver8700::doCheckReceiverDetectedOnPort(U32 port, BridgeConfig const* bridge) {
  // The range is checked before the cast to U8, which would otherwise turn port 256 into port 0
  // and report on the wrong lane.
  U8 const lane = port <= RegisterIndex::max ? plxPort2Lane(static_cast<U8>(port)) : noLane;
  if (lane == noLane) return false;
  // The bridge, its ham and the ham's implementation may each be absent; all three cases end in
  // the same false.
  Zel::Ptr<Fru::HamImpl> const ham =
      bridge && bridge->ham() ? bridge->ham()->hamImpl() : Zel::Ptr<Fru::HamImpl>();
  if (!ham) {
    TRACE(6, name() << " doCheckReceiverDetectedOnPort port " << port << ": no hardware access");
    return false;
  }
  U32 const offset =
      RegisterBits::stationWindow(port2StnNum(port)) + regOffset().plxElectIdleMaskLow();
  U32 value = 0;
  // A failed read counts as no receiver detected, so false does not prove that the lane is empty.
  if (ham->read32(offset, &value) != Fru::HamImpl::resultOk) return false;
  // The mask brings the chip-wide lane number down to a position inside the word. Port 21 has lane
  // 42, which unmasked would lie beyond bit 31; the station window in the offset has already
  // picked the right group of lanes.
  return (value & RegisterBits::bit(receiverDetectShift + (lane & receiverDetectLaneMask))) != 0;
}

}  // namespace TolvaneAgent
