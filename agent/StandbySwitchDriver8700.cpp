// Gives the standby takeover the 8700 family's register layout, in which the port-enable image has
// one word per station and a port number is first mapped to its station. The offsets must be set
// up before any register access. The upstream-port register is read into its image before the port
// fields are replaced there and written back, so that its other bits keep the values last read.
#define TOLVANE_TRACE_SOURCE "Tolvane8700"
#include "agent/StandbySwitchDriver8700.h"

#include "TolvaneAgent.h"
#include "driver/SmbusAddress.h"
#include "driver/family/SwitchDriver8700.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

// The type is registered with the program's others at load; looked up on first use so that
// this source never registers it first.
Zel::Type const* StandbySwitchDriver8700::fwkType() const {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().typeIs("TolvaneAgent::StandbySwitchDriver8700");
  return type;
}

void StandbySwitchDriver8700::setupRegOffsets() {
  using F = RegisterOffset::Field;
  // No high port-enable offset is kept: the further words are the same low register, reached
  // through another station's window.
  RegisterOffset o = RegisterOffset::family8700().only(
      {F::plxSlotStatus, F::plxConfigUpstreamPort, F::plxDebugControl, F::plxSoftwareConfigEnable,
       F::plxPortEnableLow, F::plxNtLinkBar2TranslationLower, F::plxNtLinkBar2TranslationUpper,
       F::plxNtLinkLut01, F::plxNtLinkBar2Setup, F::plxNtLinkCmdStatus, F::plxNtVirtCmdStatus});
  // ACS capability, per port: only the takeover touches it.
  o.plxAcsCapabilityIs(0xf28);
  regOffsetIs(o);
}

void StandbySwitchDriver8700::setPortDisableInRegister(U32 portNum) {
  U2 const station(port2StnNum(portNum));  // raises before the image changes
  portEnableReg_[station.value()] |= SwitchDriver8700::portEnableBit(portNum);
}

void StandbySwitchDriver8700::setPortEnableInRegister(U32 portNum,
                                                      Zel::Ptr<Fru::HamImpl> const& hamImpl) {
  U2 const station(port2StnNum(portNum));
  portEnableReg_[station.value()] &= ~SwitchDriver8700::portEnableBit(portNum);
  if (!hamImpl) return;
  // Only this port's station is written, so disables pending for other stations stay in the image
  // until doWritePortEnableRegister.
  hamImpl->write32(RegisterBits::stationWindow(station.value()) + regOffset().plxPortEnableLow(),
                   portEnableReg_[station.value()]);
}

void StandbySwitchDriver8700::doWritePortEnableRegister() {
  // Stations 0, 1 and 2 carry the ports; station 3 holds none.
  U32 const low = regOffset().plxPortEnableLow();
  // The position in the list selects the image word: word 2, for instance, goes to station 2's
  // window.
  writePortEnableWords(
      {low, RegisterBits::stationWindow(1) + low, RegisterBits::stationWindow(2) + low});
}

void StandbySwitchDriver8700::doReadUpstreamPort() {
  RegisterOffset const& o = regOffset();
  upstreamPortRegIs(readRegister(o.plxConfigUpstreamPort()));
  debugControlRegIs(readRegister(o.plxDebugControl()));
  softwareConfigEnableRegIs(readRegister(o.plxSoftwareConfigEnable()));
}

U8 StandbySwitchDriver8700::doGetUpstreamPort() {
  // The field starts at bit 0, so the mask alone yields the port number, without neighbouring
  // bits.
  return static_cast<U8>(upstreamPortReg() & SwitchDriver8700::upstreamPortFieldMask);
}

void StandbySwitchDriver8700::doSetNtPortAndUpstreamPort() {
  U32 const up = upstreamPortNum();
  U32 const nt = ntPortNum();
  // The old fields are cleared first, since OR-ing port 2 over port 1 would give 3.
  upstreamPortRegIs((upstreamPortReg() & ~SwitchDriver8700::portFieldsMask) | up |
                    nt << SwitchDriver8700::ntPortFieldShift);
  doWriteUpstreamPort();
}

}  // namespace TolvaneAgent
