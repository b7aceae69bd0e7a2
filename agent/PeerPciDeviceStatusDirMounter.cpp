/*
 * Passes the peer's PCI device status directory on when its mount completes. The factory returns a
 * mounter with notifications on but not yet started; the caller starts it, and the result arrives
 * in handleComplete(). That method checks with the agent that this mounter is still the current
 * one, then picks the receiver by the flag fixed at construction.
 */
#include "agent/PeerPciDeviceStatusDirMounter.h"

#include "TolvaneAgent.h"
#include "agent/Agent.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

Zel::Ptr<PeerPciDeviceStatusDirMounter>
PeerPciDeviceStatusDirMounter::PeerPciDeviceStatusDirMounterIs(
    Zel::String8 const& label, Zel::String8 const& path,
    Zel::Ptr<Vantor::EntityManager> const& entityManager, Zel::Ptr<Zel::Clock const> const& clock,
    bool standbyMode, Agent* agent) {
  Zel::Ptr<PeerPciDeviceStatusDirMounter> const m(
      new PeerPciDeviceStatusDirMounter(label, path, entityManager, clock, standbyMode, agent));
  m->hasNotificationActiveIs(true);
  return m;
}

// The type name given to the base has to agree with the class handleComplete() casts to, or the
// receiver would get null for a mount that succeeded.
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

// The check for the current mounter compares addresses, so the agent must already hold this object
// when the mount completes; a completion before that would be dropped as stale.
void PeerPciDeviceStatusDirMounter::handleComplete(Zel::Ptr<Zel::Entity> const& entity) {
  TRACE(8, "PeerPciDeviceStatusDirMounter::handleComplete(): "
               << text() << " " << (entity ? entity->name().string() : Zel::String8("null")));
  // A mount that completes after the redundancy mode moved on belongs to a decision that
  // no longer holds; only the mounter the agent still holds may hand anything over.
  if (!tolvaneAgent_ || tolvaneAgent_->peerPciDeviceStatusDirMounter() != this) {
    TRACE(8, "PeerPciDeviceStatusDirMounter::handleComplete(): " << text()
                                                                 << " no longer in use, dropped");
    return;
  }
  // A null entity or one of another type becomes a null directory, which is still passed on, so
  // the receiver learns that there is nothing to read.
  Zel::Ptr<Hardware::PciDeviceStatusDir const> const dir =
      Zel::dynamicCast<Hardware::PciDeviceStatusDir>(entity);
  if (!standbyMode_) {
    tolvaneAgent_->pciDeviceStatusDirRemoteIs(dir);
    return;
  }
  if (auto const& reactor = tolvaneAgent_->switchDirReactor()) {
    reactor->pciDeviceStatusDirRemoteIs(dir);
  } else {
    TRACE(8, "PeerPciDeviceStatusDirMounter::handleComplete(): " << text()
                                                                 << " no switch directory yet");
  }
}

}  // namespace TolvaneAgent
