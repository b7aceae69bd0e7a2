// Staged switchover: an agent's stage configuration, in which the agent registers the
// stage events it takes part in, and each event's configuration, through which the agent
// reports that it has completed the stage.
//
// TYPICAL USAGE
//   Zel::Ptr<Stage::EventConfig> ev = agentConfig->eventIs("PCIEAcquired", "Tolvane-system");
//   ev->completeIs("default", true);         // onComplete("default") once
#pragma once

#include <vector>

#include "platform/zel/Attribute.h"

namespace Stage {

// One stage event of an agent. complete holds, per key ("default" for the event as a
// whole), whether the agent has completed the stage.
class EventConfig : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<EventConfig> {
   public:
    virtual void onComplete(Zel::String8) {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<EventConfig const> const& n) : BaseNotifiee(n) {}
  };

  EventConfig(Zel::Name name, Zel::String8 agentName);
  ~EventConfig() override;
  Zel::Type const* fwkType() const override;

  // The agent that registered the event.
  Zel::String8 const& agentName() const { return agentName_; }

  // false for a key never written.
  bool complete(Zel::String8 const& key) const { return complete_.get(key); }
  Zel::HashMap<Zel::String8, bool> const& completeIter() const { return complete_; }
  // Notifies onComplete(key) when the value changed. Every call counts in completeWrites,
  // so a report repeated with the same value is still visible.
  void completeIs(Zel::String8 const& key, bool done);
  U32 completeWrites() const { return completeWrites_; }

 private:
  Zel::String8 agentName_;
  Zel::HashMap<Zel::String8, bool> complete_;
  U32 completeWrites_ = 0;
};

// An agent's stage configuration: its stage events by name.
class AgentConfig : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<AgentConfig> {
   public:
    virtual void onEvent(Zel::Name) {}
    virtual void onEventzelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<AgentConfig const> const& n) : BaseNotifiee(n) {}
  };

  explicit AgentConfig(Zel::Name name);
  ~AgentConfig() override;
  Zel::Type const* fwkType() const override;

  // Registers the event for agentName and returns its configuration. An event of that
  // name registered for the same agent is kept and returned; one of another agent is
  // replaced by a new event.
  Zel::Ptr<EventConfig> eventIs(Zel::Name const& name, Zel::String8 const& agentName);
  Zel::Ptr<EventConfig> event(Zel::Name const& name) const { return events_.get(name); }
  Zel::HashMap<Zel::Name, Zel::Ptr<EventConfig>> const& eventIter() const { return events_; }
  Zel::Ptr<EventConfig> eventDel(Zel::Name const& name);

 private:
  Zel::HashMap<Zel::Name, Zel::Ptr<EventConfig>> events_;
};

// The stage events the loaded agents take part in, declared at static initialisation, so
// that a runner can check the stage names of a scenario before any agent starts.
void eventNameDeclare(Zel::String8 const& name);
std::vector<Zel::String8> declaredEventNames();  // in name order

class EventNameDeclaration {
 public:
  explicit EventNameDeclaration(Zel::String8 const& name) { eventNameDeclare(name); }
};

}  // namespace Stage
