#include "agent/PeerPciDeviceStatusDirMounter.h"

#include "platform/zel/Type.h"

namespace TolvaneAgent {

Zel::Ptr<PeerPciDeviceStatusDirMounter>
PeerPciDeviceStatusDirMounter::PeerPciDeviceStatusDirMounterIs(
    Zel::String8 const& label, Zel::String8 const& path,
    Zel::Ptr<Vantor::EntityManager> const& entityManager, Zel::Ptr<Zel::Clock const> const& clock,
    bool standbyMode, Agent* agent) {
  return Zel::Ptr<PeerPciDeviceStatusDirMounter>(
      new PeerPciDeviceStatusDirMounter(label, path, entityManager, clock, standbyMode, agent));
}

PeerPciDeviceStatusDirMounter::PeerPciDeviceStatusDirMounter(
    Zel::String8 const& label, Zel::String8 const& path,
    Zel::Ptr<Vantor::EntityManager> const& entityManager, Zel::Ptr<Zel::Clock const> const& clock,
    bool standbyMode, Agent* agent)
    : DirMounter(label, path, "Hardware::PciDeviceStatusDir", "r", entityManager, clock),
      standbyMode_(standbyMode),
      tolvaneAgent_(agent) {}

PeerPciDeviceStatusDirMounter::~PeerPciDeviceStatusDirMounter() = default;

Zel::Type const* PeerPciDeviceStatusDirMounter::fwkType() const {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().type("TolvaneAgent::PeerPciDeviceStatusDirMounter");
  return type;
}

}  // namespace TolvaneAgent
