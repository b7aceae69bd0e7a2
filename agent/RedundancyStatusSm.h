// The redundancy watcher of the system agent: follows this supervisor's redundancy
// protocol and mode, which decide whether the peer supervisor's PCI device status is
// mounted and for whom. Built by the agent once its mounts are complete.
#pragma once

#include "platform/redundancy/RedundancyStatus.h"

namespace TolvaneAgent {

class Agent;

class RedundancyStatusSm : public Zel::PtrInterface {
 public:
  using RedundancyStatusPtr = Zel::Ptr<Redundancy::RedundancyStatus const>;

  // Builds the watcher on the status (which may be absent) for its agent.
  static Zel::Ptr<RedundancyStatusSm> RedundancyStatusSmIs(RedundancyStatusPtr const& status,
                                                           Agent* agent);

  Zel::Type const* fwkType() const override;

  RedundancyStatusPtr const& redundancyStatus() const { return redundancyStatus_; }
  // The owning agent (plain back pointer).
  Agent* tolvaneAgent() const { return tolvaneAgent_; }

 protected:
  RedundancyStatusSm(RedundancyStatusPtr const& status, Agent* agent);
  ~RedundancyStatusSm() override;

 private:
  RedundancyStatusPtr redundancyStatus_;
  Agent* tolvaneAgent_;
};

}  // namespace TolvaneAgent
