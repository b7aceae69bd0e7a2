// The mounter of the peer supervisor's PCI device status directory, for the agent (the
// SSO readiness of an active supervisor) or for the switch directory (the standby
// drivers), as its standbyMode flag says.
#pragma once

#include "platform/vantor/DirMounter.h"

namespace TolvaneAgent {

class Agent;

class PeerPciDeviceStatusDirMounter : public Vantor::DirMounter {
 public:
  // Mounts the "Hardware::PciDeviceStatusDir" at path, read-only.
  static Zel::Ptr<PeerPciDeviceStatusDirMounter> PeerPciDeviceStatusDirMounterIs(
      Zel::String8 const& label, Zel::String8 const& path,
      Zel::Ptr<Vantor::EntityManager> const& entityManager, Zel::Ptr<Zel::Clock const> const& clock,
      bool standbyMode, Agent* agent);

  Zel::Type const* fwkType() const override;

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
