/*
 * Gives the switch model's entities their constructors and destructors, and registers the two
 * directories and the switchover status so that they can be built from a type name. The remaining
 * entities have no registration here and are constructed directly with their name, plus a port
 * number for the two port types. The per-module readiness map is edited by hand: a change updates
 * the map first and then notifies with the module's key.
 */
#include "platform/hardware/PcieSwitch.h"

#include "platform/zel/Type.h"

namespace Hardware::PcieSwitch {

namespace {

// The database builds the entities it mounts by type name; the first text names the
// entity.
template <typename T>
Zel::Ptr<Zel::PtrInterface> makeNamed(std::vector<Zel::String8> const& args) {
  // Texts after the first are ignored, and an empty list yields a default-constructed name instead
  // of reading front() of an empty vector.
  return Zel::makePtr<T>(args.empty() ? Zel::Name() : Zel::Name(args.front().str()));
}

Zel::TypeRegistration const pcieSwitchConfigDirType("Hardware::PcieSwitch::PcieSwitchConfigDir",
                                                    &makeNamed<PcieSwitchConfigDir>);
Zel::TypeRegistration const pcieSwitchStatusDirType("Hardware::PcieSwitch::PcieSwitchStatusDir",
                                                    &makeNamed<PcieSwitchStatusDir>);
Zel::TypeRegistration const pcieSsoStatusType("Hardware::PcieSwitch::PcieSsoStatus",
                                              &makeNamed<PcieSsoStatus>);

}  // namespace

BridgePort::BridgePort(Zel::Name name, U8 port) : Entity(std::move(name)), port_(port) {}
BridgePort::~BridgePort() = default;

BridgeConfig::BridgeConfig(Zel::Name name) : Entity(std::move(name)) {}
BridgeConfig::~BridgeConfig() = default;

NonTransparentDevice::NonTransparentDevice(Zel::Name name) : Entity(std::move(name)) {}
NonTransparentDevice::~NonTransparentDevice() = default;

UpstreamPortOwnerPort::UpstreamPortOwnerPort(Zel::Name name, U8 port)
    : Entity(std::move(name)), port_(port) {}
UpstreamPortOwnerPort::~UpstreamPortOwnerPort() = default;

UpstreamPortOwner::UpstreamPortOwner(Zel::Name name) : Entity(std::move(name)) {}
UpstreamPortOwner::~UpstreamPortOwner() = default;

BridgeStatus::BridgeStatus(Zel::Name name) : Entity(std::move(name)) {}
BridgeStatus::~BridgeStatus() = default;

PcieSwitchStatus::PcieSwitchStatus(Zel::Name name) : Entity(std::move(name)) {}
PcieSwitchStatus::~PcieSwitchStatus() = default;

PcieSwitchConfig::PcieSwitchConfig(Zel::Name name) : Entity(std::move(name)) {}
PcieSwitchConfig::~PcieSwitchConfig() = default;

PcieSwitchConfigDir::PcieSwitchConfigDir(Zel::Name name) : Entity(std::move(name)) {}
PcieSwitchConfigDir::~PcieSwitchConfigDir() = default;
Zel::Type const* PcieSwitchConfigDir::fwkType() const { return pcieSwitchConfigDirType.type(); }

PcieSwitchStatusDir::PcieSwitchStatusDir(Zel::Name name) : Entity(std::move(name)) {}
PcieSwitchStatusDir::~PcieSwitchStatusDir() = default;
Zel::Type const* PcieSwitchStatusDir::fwkType() const { return pcieSwitchStatusDirType.type(); }

PcieSsoStatus::PcieSsoStatus(Zel::Name name) : Entity(std::move(name)) {}
PcieSsoStatus::~PcieSsoStatus() = default;
Zel::Type const* PcieSsoStatus::fwkType() const { return pcieSsoStatusType.type(); }

// The value is stored before the hook runs, so a listener reading it back sees the new one.
// pcieSsoReady is a separate attribute that this leaves untouched.
void PcieSsoStatus::pcieModuleSsoReadyIs(Zel::String8 const& module, bool ready) {
  if (pcieModuleSsoReady_.is(module, ready)) notify(&NotifieeConst::onPcieModuleSsoReady, module);
}

// Removal reuses the change hook, and a listener then reads false, just as for a stored false;
// looking the key up in the map tells them apart. An absent key returns without notifying. module
// is read again after the erase, so it must not refer to the key held inside the map.
void PcieSsoStatus::pcieModuleSsoReadyDel(Zel::String8 const& module) {
  if (!pcieModuleSsoReady_.contains(module)) return;
  pcieModuleSsoReady_.del(module);
  notify(&NotifieeConst::onPcieModuleSsoReady, module);
}

void PcieSsoStatus::pcieModuleSsoReadyDelAll() {
  for (auto const& entry : pcieModuleSsoReady_) pcieModuleSsoReadyDel(Zel::String8(entry.first));
}

}  // namespace Hardware::PcieSwitch
