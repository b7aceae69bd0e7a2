#define TOLVANE_TRACE_SOURCE "Tolvane8600"
#include "agent/StandbySwitchDriver8600.h"

#include "TolvaneAgent.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

namespace {

// The type is registered with the program's others at load; looked up on first use so that
// this source never registers it first.
Zel::Type const* registeredType() {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().typeIs("TolvaneAgent::StandbySwitchDriver8600");
  return type;
}

// Upstream-port register: upstream port in bits 8-11, NT port in bits 24-27; bit 16 is
// cleared with them when the ports are set.
constexpr U32 upstreamPortShift = 8;
constexpr U32 ntPortShift = 24;
constexpr U32 portFieldsKeepMask = 0xf0fef0ff;

}  // namespace

StandbySwitchDriver8600::StandbySwitchDriver8600(ConfigPtr const& switchConfig,
                                                 StatusPtr const& switchStatus,
                                                 PciConfigDirPtr const& sysPciDeviceConfigDir,
                                                 PciConfigDirPtr const& cellPciDeviceConfigDir,
                                                 PciStatusDirPtr const& pciDeviceStatusDir)
    : StandbySwitchDriver(switchConfig, switchStatus, sysPciDeviceConfigDir, cellPciDeviceConfigDir,
                          pciDeviceStatusDir) {}

StandbySwitchDriver8600::~StandbySwitchDriver8600() = default;

Zel::Ptr<StandbySwitchDriver8600> StandbySwitchDriver8600::StandbySwitchDriver8600Is(
    ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
    PciConfigDirPtr const& sysPciDeviceConfigDir, PciConfigDirPtr const& cellPciDeviceConfigDir,
    PciStatusDirPtr const& pciDeviceStatusDir) {
  auto driver =
      Zel::makePtr<StandbySwitchDriver8600>(switchConfig, switchStatus, sysPciDeviceConfigDir,
                                            cellPciDeviceConfigDir, pciDeviceStatusDir);
  driver->hasNotificationActiveIs(true);
  return driver;
}

Zel::Type const* StandbySwitchDriver8600::fwkType() const { return registeredType(); }

void StandbySwitchDriver8600::hasNotificationActiveIs(bool on) {
  StandbySwitchDriver::hasNotificationActiveIs(on);
}

void StandbySwitchDriver8600::zelDoZombieReactors(bool on) {
  StandbySwitchDriver::zelDoZombieReactors(on);
}

void StandbySwitchDriver8600::setupRegOffsets() {
  RegisterOffset o;
  o.plxSlotStatusIs(0x80);
  o.plxConfigUpstreamPortIs(0x1dc);
  o.plxPortEnableLowIs(0x230);
  o.plxPortEnableHighIs(0x234);
  o.plxAcsCapabilityIs(0x524);
  o.plxNtLinkBar2TranslationLowerIs(0x11c3c);
  o.plxNtLinkBar2TranslationUpperIs(0x11c40);
  o.plxNtLinkLut01Is(0x11db4);
  o.plxNtLinkCmdStatusIs(0x11004);
  o.plxNtVirtCmdStatusIs(0x10004);
  regOffsetIs(o);
}

void StandbySwitchDriver8600::setPortDisableInRegister(U32 portNum) {
  portEnableReg_[portNum & 1] |= 1u << ((portNum >> 1) & 31);
}

void StandbySwitchDriver8600::setPortEnableInRegister(U32 portNum,
                                                      Zel::Ptr<Fru::HamImpl> const& hamImpl) {
  portEnableReg_[portNum & 1] &= ~(1u << ((portNum >> 1) & 31));
  if (!hamImpl) return;
  hamImpl->write32(regOffset().plxPortEnableLow(), portEnableReg_[0]);
  hamImpl->write32(regOffset().plxPortEnableHigh(), portEnableReg_[1]);
}

void StandbySwitchDriver8600::doWritePortEnableRegister() {
  auto const br = switchConfig() ? switchConfig()->bridge(Zel::Name(upstreamBr())) : nullptr;
  Fru::HamImpl* const h = br && br->ham() ? br->ham()->hamImpl().ptr() : nullptr;
  if (!h) {
    TRACE(1, "doWritePortEnableRegister " << name() << " upstream bridge has no hardware access");
    return;
  }
  h->write32(regOffset().plxPortEnableLow(), portEnableReg_[0]);
  h->write32(regOffset().plxPortEnableHigh(), portEnableReg_[1]);
}

void StandbySwitchDriver8600::doReadUpstreamPort() {
  U32 v = 0xffffffff;  // no access object: as a chip that does not answer
  if (Fru::HamImpl* const h = hamImplReactor() ? hamImplReactor()->hamImpl().ptr() : nullptr) {
    h->read32(regOffset().plxConfigUpstreamPort(), &v);
  }
  upstreamPortRegIs(v);
}

void StandbySwitchDriver8600::doWriteUpstreamPort() {
  if (Fru::HamImpl* const h = hamImplReactor() ? hamImplReactor()->hamImpl().ptr() : nullptr) {
    h->write32(regOffset().plxConfigUpstreamPort(), upstreamPortReg());
  }
}

U8 StandbySwitchDriver8600::doGetUpstreamPort() {
  // Bits 12-15 come along: callers compare the whole byte with the port number.
  return static_cast<U8>((upstreamPortReg() >> upstreamPortShift) & 0xff);
}

void StandbySwitchDriver8600::doSetNtPortAndUpstreamPort() {
  U32 const up = upstreamPortNum();
  U32 const nt = ntPortNum();
  upstreamPortRegIs((upstreamPortReg() & portFieldsKeepMask) | up << upstreamPortShift |
                    nt << ntPortShift);
  doWriteUpstreamPort();
}

}  // namespace TolvaneAgent
