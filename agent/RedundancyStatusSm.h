// The redundancy watcher of the system agent: follows this supervisor's redundancy
// protocol and mode, which decide whether the peer supervisor's PCI device status is
// mounted and for whom. Built by the agent once its mounts are complete.
//
//   protocol sso, mode active   -> mount for the agent (SSO readiness)
//   protocol sso, mode standby  -> mount for the switch directory (standby drivers)
//   anything else               -> no mount; the agent's peer directory is cleared
//
// TYPICAL USAGE
//   auto w = agent->redundancyStatusSmIs(agent->redundancyStatus(), agent);  // decides at once
//   status->modeIs(Redundancy::RedundancyMode::switchover);                 // mount dropped
#pragma once

#include "platform/redundancy/RedundancyStatus.h"

namespace TolvaneAgent {

class Agent;

class RedundancyStatusSm : public Zel::PtrInterface {
 public:
  using RedundancyStatusPtr = Zel::Ptr<Redundancy::RedundancyStatus const>;

  // Watches the protocol and the mode of one redundancy status. Retired, it calls nothing.
  class ZelRedundancyStatus : public Redundancy::RedundancyStatus::NotifieeConst {
   public:
    // Binds without deciding; the owner decides when it is ready.
    ZelRedundancyStatus(RedundancyStatusPtr const& status, RedundancyStatusSm* owner);
    ~ZelRedundancyStatus() override;

    RedundancyStatusSm* redundancyStatusSm() const { return owner_; }
    void redundancyStatusSmIs(RedundancyStatusSm* owner) { owner_ = owner; }

    void onProtocol() override;
    void onMode() override;
    // A new status to watch: decide again at once.
    void onNotifierIs() override;

   private:
    void handle();
    RedundancyStatusSm* owner_;
  };

  // Builds the watcher on the status (which may be absent) for its agent, decides once
  // and turns its notifications on.
  static Zel::Ptr<RedundancyStatusSm> RedundancyStatusSmIs(RedundancyStatusPtr const& status,
                                                           Agent* agent);

  Zel::Type const* fwkType() const override;

  // The watched status; empty without a reactor.
  RedundancyStatusPtr redundancyStatus() const;
  ZelRedundancyStatus* redundancyStatusWatcher() const { return redundancyStatus_.ptr(); }
  // Rebinds the reactor (which decides again), builds one for a first status, or with an
  // empty status removes it.
  void redundancyStatusIs(RedundancyStatusPtr const& status);
  // Retires and removes the reactor; returns the status it watched.
  RedundancyStatusPtr redundancyStatusDel();
  // A reactor on the status, bound but not yet deciding, following this watcher's flags.
  Zel::Ptr<ZelRedundancyStatus> newRedundancyStatus(RedundancyStatusPtr const& status);

  // The owning agent (plain back pointer).
  Agent* tolvaneAgent() const { return tolvaneAgent_; }

  // Mounts, remounts or drops the peer's PCI device status by protocol and mode.
  void handleRedundancyStatus();

  // Set on this watcher first, then on its reactor.
  void hasNotificationActiveIs(bool on) override;
  void zelDoZombieReactors(bool on) override;

 protected:
  RedundancyStatusSm(RedundancyStatusPtr const& status, Agent* agent);
  ~RedundancyStatusSm() override;

 private:
  // The peer's directory for the switch directory (standby) or for the agent (active).
  void doMountPeer(bool standbyMode);
  void doDropPeer();

  Zel::Ptr<ZelRedundancyStatus> redundancyStatus_;
  Agent* tolvaneAgent_;
};

}  // namespace TolvaneAgent
