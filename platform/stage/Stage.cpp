/*
 * Keeps an agent's stage events by name, each recording per key whether the agent has finished. An
 * agent obtains an event through eventIs and reports on it with completeIs, and both levels notify
 * with the changed name or key. Separately, a process-wide set gathers declared event names; it is
 * not tied to any configuration.
 */
#include "platform/stage/Stage.h"

#include <set>

#include "platform/zel/Type.h"

namespace Stage {

namespace {

// The agent's own stage configuration is created by its mount ("wcf"): the database
// builds it by type name, the first text naming it.
Zel::Ptr<Zel::PtrInterface> makeAgentConfig(std::vector<Zel::String8> const& args) {
  return Zel::makePtr<AgentConfig>(args.empty() ? Zel::Name() : Zel::Name(args.front().str()));
}

Zel::TypeRegistration const agentConfigType("Stage::AgentConfig", &makeAgentConfig);
Zel::TypeRegistration const eventConfigType("Stage::EventConfig");

// The function-local static is built on first use, so declarations running during static
// initialisation of other source files find a constructed set.
std::set<Zel::String8>& declared() {
  static std::set<Zel::String8> names;
  return names;
}

}  // namespace

EventConfig::EventConfig(Zel::Name name, Zel::String8 agentName)
    : Entity(std::move(name)), agentName_(std::move(agentName)) {}
EventConfig::~EventConfig() = default;
Zel::Type const* EventConfig::fwkType() const { return eventConfigType.type(); }

void EventConfig::completeIs(Zel::String8 const& key, bool done) {
  ++completeWrites_;
  if (complete_.is(key, done)) notify(&NotifieeConst::onComplete, key);
}

AgentConfig::AgentConfig(Zel::Name name) : Entity(std::move(name)) {}
AgentConfig::~AgentConfig() = default;
Zel::Type const* AgentConfig::fwkType() const { return agentConfigType.type(); }

Zel::Ptr<EventConfig> AgentConfig::eventIs(Zel::Name const& name, Zel::String8 const& agentName) {
  Zel::Ptr<EventConfig> e = events_.get(name);
  // Asking again as the same agent keeps recorded completions. A different agent gets a fresh
  // event with no completions and a write count of 0, and holders of the previous one are left
  // with an object no longer in the map.
  if (e && e->agentName() == agentName) return e;
  e = Zel::makePtr<EventConfig>(name, agentName);
  events_.is(name, e);
  notify(&NotifieeConst::onEvent, name);
  return e;
}

Zel::Ptr<EventConfig> AgentConfig::eventDel(Zel::Name const& name) {
  Zel::Ptr<EventConfig> old = events_.del(name);
  if (old) notify(&NotifieeConst::onEvent, name);
  return old;
}

void eventNameDeclare(Zel::String8 const& name) { declared().insert(name); }

std::vector<Zel::String8> declaredEventNames() {
  // The set merges duplicate declarations and supplies the ascending order.
  return {declared().begin(), declared().end()};
}

}  // namespace Stage
