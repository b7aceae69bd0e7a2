// The mounter of the peer supervisor's PCI device status directory, for the agent (the
// SSO readiness of an active supervisor) or for the switch directory (the standby
// drivers), as its standbyMode flag says.
//
// TYPICAL USAGE (the redundancy watcher)
//   auto m = agent->peerPciDeviceStatusDirMounterIs("", "cell/2/hardware/pciDeviceStatusDir",
//                                                  em, clock, /*standbyMode=*/false, agent);
//   m->start();   // later: agent->pciDeviceStatusDirRemoteIs(the mounted directory)
#pragma once

#include "platform/hardware/PciDevice.h"
#include "platform/vantor/DirMounter.h"

namespace TolvaneAgent {

class Agent;

class PeerPciDeviceStatusDirMounter : public Vantor::DirMounter {
 public:
  // Mounts the "Hardware::PciDeviceStatusDir" at path, read-only; notifications on.
  static Zel::Ptr<PeerPciDeviceStatusDirMounter> PeerPciDeviceStatusDirMounterIs(
      Zel::String8 const& label, Zel::String8 const& path,
      Zel::Ptr<Vantor::EntityManager> const& entityManager, Zel::Ptr<Zel::Clock const> const& clock,
      bool standbyMode, Agent* agent);

  Zel::Type const* fwkType() const override;

  // Hands the mounted directory (null when the mount brought none, or something else) to
  // the switch-directory reactor (standbyMode) or to the agent. Only the agent's current
  // mounter delivers: one that was released or replaced keeps quiet.
  void handleComplete(Zel::Ptr<Zel::Entity> const& entity) override;

  // true: the directory goes to the switch-directory reactor; false: to the agent.
  bool standbyMode() const { return standbyMode_; }
  // The owning agent (plain back pointer).
  Agent* tolvaneAgent() const { return tolvaneAgent_; }

 protected:
  PeerPciDeviceStatusDirMounter(Zel::String8 const& label, Zel::String8 const& path,
                                Zel::Ptr<Vantor::EntityManager> const& entityManager,
                                Zel::Ptr<Zel::Clock const> const& clock, bool standbyMode,
                                Agent* agent);
  ~PeerPciDeviceStatusDirMounter() override;

 private:
  bool standbyMode_;
  Agent* tolvaneAgent_;
};

}  // namespace TolvaneAgent
