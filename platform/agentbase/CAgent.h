// The agent base: what every agent of the platform derives from. The agent runner gives
// the agent its environment (cell, extra arguments, database, redundancy status and
// manager), then calls its hooks in order: doPreInit, doInit and, once the mount group
// that doInit closed has completed, doMountsComplete (the agent is the mounter of its
// own mount group).
//
// TYPICAL USAGE (runner)
//   Zel::Ptr<MyAgent> a = ...;                     // from the agent library's factory
//   AgentBase::AgentEnvironment env;
//   env.cellId = 1;
//   env.extraArg.is("system", "");
//   env.entityManager = em;
//   env.redundancyStatus = em->getEntity<Redundancy::RedundancyStatus>("cell/1/redundancy/status");
//   a->environmentIs(env);
//   a->doStart();                                  // doPreInit, doInit
//   activity.runUntilIdle();                       // doMountsComplete
//   if (a->stopped()) exit(a->exitStatus());
#pragma once

#include "platform/redundancy/RedundancyStatus.h"
#include "platform/vantor/EntityManager.h"

namespace AgentBase {

using ExtraArgs = Zel::HashMap<Zel::String8, Zel::String8>;

// What the runner hands an agent before it starts it. The redundancy status is the one
// the database holds at "cell/<cellId>/redundancy/status"; either redundancy member may
// be absent (a single-supervisor system has no manager).
struct AgentEnvironment {
  U16 cellId = 1;
  ExtraArgs extraArg;
  Zel::Ptr<Vantor::EntityManager> entityManager;
  Zel::Ptr<Redundancy::RedundancyStatus> redundancyStatus;
  Zel::Ptr<Redundancy::Agent::RedundancyStatusManager> redundancyStatusMgr;
};

class CAgent : public Vantor::Mounter {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<CAgent> {
   public:
    virtual void onAgentVantorName() {}
    virtual void onWarm() {}
    virtual void onStopped() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<CAgent const> const& n) : BaseNotifiee(n) {}
  };
  class Notifiee : public NotifieeConst {
   protected:
    using NotifieeConst::NotifieeConst;
  };

  ~CAgent() override;

  // Hooks, called by the runner (doPreInit, doInit) and by the agent's mount group
  // (doMountsComplete). The base versions do nothing.
  virtual void doPreInit();
  virtual void doInit();
  void doMountsComplete(Vantor::MountStatus status,
                        Zel::Ptr<Vantor::EntityManager> const& entityManager) override;

  // The agent's name in the database.
  ZEL_ATTR(Zel::String8, agentVantorName, AgentVantorName, {})
  // Set once the agent has taken over its work after a start.
  ZEL_ATTR(bool, warm, Warm, false)

  U16 cellId() const { return env_.cellId; }
  // The extra arguments of the agent's start, key to value.
  ExtraArgs const& extraArg() const { return env_.extraArg; }
  // The value of one extra argument; empty when absent (test presence with extraArg()).
  Zel::String8 extraArg(Zel::String8 const& key) const { return env_.extraArg.get(key); }
  Zel::Ptr<Vantor::EntityManager> const& entityManager() const { return env_.entityManager; }
  Zel::Ptr<Redundancy::RedundancyStatus> const& redundancyStatus() const {
    return env_.redundancyStatus;
  }
  Zel::Ptr<Redundancy::Agent::RedundancyStatusManager> const& redundancyStatusMgr() const {
    return env_.redundancyStatusMgr;
  }

  // Runner side: the environment, then the first two hooks.
  void environmentIs(AgentEnvironment const& env) { env_ = env; }
  AgentEnvironment const& environment() const { return env_; }
  void doStart();

  // The agent asks to be ended with exitStatus (after a failed mount, say). The first
  // request counts; the runner watches onStopped and ends the process.
  void doStop(int exitStatus);
  bool stopped() const { return stopped_; }
  int exitStatus() const { return exitStatus_; }

  // The text form of one attribute, for introspection; empty for an unknown name.
  virtual Zel::String8 attributeText(Zel::Name const& attribute) const;

 protected:
  explicit CAgent(Zel::Name name);

 private:
  AgentEnvironment env_;
  bool stopped_ = false;
  int exitStatus_ = 0;
};

}  // namespace AgentBase
