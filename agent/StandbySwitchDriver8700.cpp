#define TOLVANE_TRACE_SOURCE "Tolvane8700"
#include "agent/StandbySwitchDriver8700.h"

#include "TolvaneAgent.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

namespace {

// The type is registered with the program's others at load; looked up on first use so that
// this source never registers it first.
Zel::Type const* registeredType() {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().typeIs("TolvaneAgent::StandbySwitchDriver8700");
  return type;
}

// Upstream-port register: upstream port in bits 0-4, NT port in bits 8-12.
constexpr U32 ntPortShift = 8;
constexpr U32 portFieldsMask = 0x1f1f;
constexpr U32 upstreamPortMask = 0x1f;
// Station port-enable registers: one per station of eight ports, 0x8000 apart.
constexpr U32 stationStride = 0x8000;
constexpr U32 stationsWritten = 3;

}  // namespace

StandbySwitchDriver8700::StandbySwitchDriver8700(ConfigPtr const& switchConfig,
                                                 StatusPtr const& switchStatus,
                                                 PciConfigDirPtr const& sysPciDeviceConfigDir,
                                                 PciConfigDirPtr const& cellPciDeviceConfigDir,
                                                 PciStatusDirPtr const& pciDeviceStatusDir)
    : StandbySwitchDriver(switchConfig, switchStatus, sysPciDeviceConfigDir, cellPciDeviceConfigDir,
                          pciDeviceStatusDir) {}

StandbySwitchDriver8700::~StandbySwitchDriver8700() = default;

Zel::Ptr<StandbySwitchDriver8700> StandbySwitchDriver8700::StandbySwitchDriver8700Is(
    ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
    PciConfigDirPtr const& sysPciDeviceConfigDir, PciConfigDirPtr const& cellPciDeviceConfigDir,
    PciStatusDirPtr const& pciDeviceStatusDir) {
  auto driver =
      Zel::makePtr<StandbySwitchDriver8700>(switchConfig, switchStatus, sysPciDeviceConfigDir,
                                            cellPciDeviceConfigDir, pciDeviceStatusDir);
  driver->hasNotificationActiveIs(true);
  return driver;
}

Zel::Type const* StandbySwitchDriver8700::fwkType() const { return registeredType(); }

void StandbySwitchDriver8700::hasNotificationActiveIs(bool on) {
  StandbySwitchDriver::hasNotificationActiveIs(on);
}

void StandbySwitchDriver8700::zelDoZombieReactors(bool on) {
  StandbySwitchDriver::zelDoZombieReactors(on);
}

void StandbySwitchDriver8700::setupRegOffsets() {
  RegisterOffset o;
  o.plxSlotStatusIs(0x80);
  o.plxConfigUpstreamPortIs(0x360);
  o.plxDebugControlIs(0xa30);
  o.plxSoftwareConfigEnableIs(0x350);
  o.plxPortEnableLowIs(0x208);
  o.plxAcsCapabilityIs(0xf28);
  o.plxNtLinkBar2TranslationLowerIs(0x3fc3c);
  o.plxNtLinkBar2TranslationUpperIs(0x3fc40);
  o.plxNtLinkLut01Is(0x3fdb4);
  o.plxNtLinkBar2SetupIs(0x3f0e8);
  o.plxNtLinkCmdStatusIs(0x3f004);
  o.plxNtVirtCmdStatusIs(0x3e004);
  regOffsetIs(o);
}

void StandbySwitchDriver8700::setPortDisableInRegister(U32 portNum) {
  U2 const station(portNum >> 3);  // raises before the image changes
  portEnableReg_[station.value()] |= 1u << (portNum & 7);
}

void StandbySwitchDriver8700::setPortEnableInRegister(U32 portNum,
                                                      Zel::Ptr<Fru::HamImpl> const& hamImpl) {
  U2 const station(portNum >> 3);
  portEnableReg_[station.value()] &= ~(1u << (portNum & 7));
  if (!hamImpl) return;
  hamImpl->write32(((portNum & ~7u) << 12) + regOffset().plxPortEnableLow(),
                   portEnableReg_[station.value()]);
}

void StandbySwitchDriver8700::doWritePortEnableRegister() {
  auto const br = switchConfig() ? switchConfig()->bridge(Zel::Name(upstreamBr())) : nullptr;
  Fru::HamImpl* const h = br && br->ham() ? br->ham()->hamImpl().ptr() : nullptr;
  if (!h) {
    TRACE(1, "doWritePortEnableRegister " << name() << " upstream bridge has no hardware access");
    return;
  }
  // Station 3 holds no port of the chip.
  for (U32 s = 0; s < stationsWritten; ++s) {
    h->write32(regOffset().plxPortEnableLow() + s * stationStride, portEnableReg_[s]);
  }
}

void StandbySwitchDriver8700::doReadUpstreamPort() {
  Fru::HamImpl* const h = hamImplReactor() ? hamImplReactor()->hamImpl().ptr() : nullptr;
  // No access object: as a chip that does not answer.
  U32 up = 0xffffffff;
  U32 debug = 0xffffffff;
  U32 enable = 0xffffffff;
  if (h) {
    h->read32(regOffset().plxConfigUpstreamPort(), &up);
    h->read32(regOffset().plxDebugControl(), &debug);
    h->read32(regOffset().plxSoftwareConfigEnable(), &enable);
  }
  upstreamPortRegIs(up);
  debugControlRegIs(debug);
  softwareConfigEnableRegIs(enable);
}

void StandbySwitchDriver8700::doWriteUpstreamPort() {
  if (Fru::HamImpl* const h = hamImplReactor() ? hamImplReactor()->hamImpl().ptr() : nullptr) {
    h->write32(regOffset().plxConfigUpstreamPort(), upstreamPortReg());
  }
}

U8 StandbySwitchDriver8700::doGetUpstreamPort() {
  return static_cast<U8>(upstreamPortReg() & upstreamPortMask);
}

void StandbySwitchDriver8700::doSetNtPortAndUpstreamPort() {
  U32 const up = upstreamPortNum();
  U32 const nt = ntPortNum();
  upstreamPortRegIs((upstreamPortReg() & ~portFieldsMask) | up | nt << ntPortShift);
  doWriteUpstreamPort();
}

}  // namespace TolvaneAgent
