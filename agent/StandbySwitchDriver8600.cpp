// Gives the standby takeover the 8600 family's register layout. Port enables and the upstream port
// are changed in images held by the driver, which are then written whole to the chip. The offsets
// must be set up before any register access, and the upstream-port register must be read before
// its port fields change, because its other bits are written back from the image.
#define TOLVANE_TRACE_SOURCE "Tolvane8600"
#include "agent/StandbySwitchDriver8600.h"

#include "TolvaneAgent.h"
#include "driver/family/SwitchDriver8600.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

// The type is registered with the program's others at load; looked up on first use so that
// this source never registers it first.
Zel::Type const* StandbySwitchDriver8600::fwkType() const {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().typeIs("TolvaneAgent::StandbySwitchDriver8600");
  return type;
}

void StandbySwitchDriver8600::setupRegOffsets() {
  using F = RegisterOffset::Field;
  RegisterOffset o = RegisterOffset::family8600().only(
      {F::plxSlotStatus, F::plxConfigUpstreamPort, F::plxPortEnableLow, F::plxPortEnableHigh,
       F::plxNtLinkBar2TranslationLower, F::plxNtLinkBar2TranslationUpper, F::plxNtLinkLut01,
       F::plxNtLinkCmdStatus, F::plxNtVirtCmdStatus});
  // ACS capability, per port: only the takeover touches it.
  o.plxAcsCapabilityIs(0x524);
  regOffsetIs(o);
}

void StandbySwitchDriver8600::setPortDisableInRegister(U32 portNum) {
  // A set bit disables the port. Only the image changes here; a later write of the port-enable
  // words carries it to the chip.
  portEnableReg_[SwitchDriver8600::portEnableWord(portNum)] |=
      SwitchDriver8600::portEnableBit(portNum);
}

void StandbySwitchDriver8600::setPortEnableInRegister(U32 portNum,
                                                      Zel::Ptr<Fru::HamImpl> const& hamImpl) {
  portEnableReg_[SwitchDriver8600::portEnableWord(portNum)] &=
      ~SwitchDriver8600::portEnableBit(portNum);
  if (!hamImpl) return;
  // Both words go out whole, so disables still pending in the image reach the chip along with this
  // enable.
  hamImpl->write32(regOffset().plxPortEnableLow(), portEnableReg_[0]);
  hamImpl->write32(regOffset().plxPortEnableHigh(), portEnableReg_[1]);
}

void StandbySwitchDriver8600::doWritePortEnableRegister() {
  writePortEnableWords({regOffset().plxPortEnableLow(), regOffset().plxPortEnableHigh()});
}

void StandbySwitchDriver8600::doReadUpstreamPort() {
  // Without an access object the image becomes 0xffffffff, and doGetUpstreamPort then returns
  // 0xff.
  upstreamPortRegIs(readRegister(regOffset().plxConfigUpstreamPort()));
}

U8 StandbySwitchDriver8600::doGetUpstreamPort() {
  return static_cast<U8>(upstreamPortReg() >> SwitchDriver8600::upstreamPortShift);
}

void StandbySwitchDriver8600::doSetNtPortAndUpstreamPort() {
  U32 const up = upstreamPortNum();
  U32 const nt = ntPortNum();
  // Neither port number is masked, so one wider than its field would spill into neighbouring bits.
  upstreamPortRegIs((upstreamPortReg() & ~SwitchDriver8600::takeoverPortFieldsClear) |
                    up << SwitchDriver8600::upstreamPortShift |
                    nt << SwitchDriver8600::ntPortShift);
  doWriteUpstreamPort();
}

}  // namespace TolvaneAgent
