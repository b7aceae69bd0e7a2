// The chassis' timeline: events that change the chassis while the agents run (SMBus
// faults, chips and links, configuration changes through the database entities,
// redundancy, operator calls), each applied at its time on the activity, between work
// items.
//
// Every event names an action of one table; an action says which parameters it takes
// (each of a kind that is checked against the scenario before anything starts) and how it
// applies. New kinds of event join the table with actionIs; nothing else changes.
//
// TYPICAL USAGE
//   Sim::Event e = Sim::Event::make(2.5, "smbusFailureShare",
//                                   {{"segment", "systemSmbus"}, {"share", "0.1"}});
//   Sim::checkEvent(scenario, e);                  // raises ScenarioError
//   Sim::Timeline timeline(chassis, onApply, onFault);
//   timeline.start(scenario.events);               // at now() + each event's time
//   timeline.eventIs(e);                           // one more, at run time
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include "platform/zel/Activity.h"
#include "platform/zel/Types.h"

namespace Sim {

class Chassis;
struct Scenario;

// An event that cannot apply at its time (its bridge is gone by then, say).
class EventError : public std::runtime_error {
 public:
  explicit EventError(Zel::String8 const& what) : std::runtime_error(what) {}
};

struct Event {
  // Seconds from the start of the run.
  double at = 0;
  Zel::String8 action;
  // Parameter name -> value as text ("switch": "fabricSwitch", "share": "0.1").
  std::map<Zel::String8, Zel::String8> params;
  // An operation's arguments, for the actions that take them.
  std::vector<Zel::String8> args;
  // Where the event was given, for messages ("events[3]"); empty for one built in code.
  Zel::String8 where;

  static Event make(double at, Zel::String8 action,
                    std::map<Zel::String8, Zel::String8> params = {},
                    std::vector<Zel::String8> args = {});

  bool has(Zel::String8 const& name) const { return params.count(name) != 0; }
  // The parameter's text; EventError when absent.
  Zel::String8 const& param(Zel::String8 const& name) const;
  // Typed forms of a parameter that checkEvent has already checked.
  U32 number(Zel::String8 const& name) const;
  double real(Zel::String8 const& name) const;
  bool flag(Zel::String8 const& name) const;
  // "<action> name=value ... [args]" in the parameters' order, for display.
  Zel::String8 text() const;
};

// What a parameter must be; checkEvent checks each kind against the scenario.
enum class ParamKind {
  switchName,  // a switch of the scenario
  bridge,      // a bridge of the event's switch in the scenario
  newBridge,   // a name that is no bridge of the event's switch in the scenario
  port,        // a port a bridge of the event's switch uses (in the scenario or by an event)
  newPort,     // a port of the event's switch's family
  segment,     // an SMBus segment that a switch of the scenario names
  pin,         // a pin name of the event's switch, or a pin number of its chip
  share,       // a number 0..1
  u32,         // an integer or a text in C notation, 32 bits
  byte,        // the same, 0..255
  flag,        // true or false
  pciAddress,  // "dddd:bb:dd.f"
  mode,        // a redundancy mode
  protocol,    // a redundancy protocol
  direction,   // a GPIO pin direction
  text,        // any non-empty text
  anyText,     // any text, the empty one included
  cell,        // a cell of the scenario's "cells"
  pinNumber,   // a pin number of the event's switch's chip
  positive,    // an integer 1 .. 2^32-1
  choice,      // one of the parameter's choices
  card,        // a supervisor's card ("Supervisor<cell>") or a switch's card of the scenario
};

struct ParamSpec {
  Zel::String8 name;
  ParamKind kind = ParamKind::text;
  bool required = true;
  // The accepted words of a choice.
  std::vector<Zel::String8> choices = {};
};

struct Action {
  std::vector<ParamSpec> params;
  bool takesArgs = false;
  // Applies a checked event; EventError when it cannot apply now.
  std::function<void(Event const&, Chassis&)> apply;
};

// The process's action table: the chassis' own actions, and whatever a runner adds before
// it reads a scenario.
class ActionTable {
 public:
  static ActionTable& instance();
  // Adds or replaces an action.
  void actionIs(Zel::String8 const& name, Action action);
  Action const* action(Zel::String8 const& name) const;
  std::vector<Zel::String8> names() const;

 private:
  ActionTable();
  std::map<Zel::String8, Action> actions_;
};

// Checks an event against the action table and the scenario; raises ScenarioError naming
// the scenario's file, the event's member path and the fault.
void checkEvent(Scenario const& scenario, Event const& event);

// Applies events on the activity at their times.
class Timeline {
 public:
  using Report = std::function<void(Event const&)>;
  using Fault = std::function<void(Event const&, Zel::String8 const& why)>;

  // onApply runs just before each event applies; onFault when one cannot apply.
  Timeline(Chassis& chassis, Report onApply, Fault onFault);
  ~Timeline();
  Timeline(Timeline const&) = delete;
  Timeline& operator=(Timeline const&) = delete;

  // Schedules the events relative to now (each event's time from the start); later
  // calls add to the same start.
  void start(std::vector<Event> const& events);
  void eventIs(Event const& event);
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  void apply(std::uint64_t key);

  Chassis& chassis_;
  Report onApply_;
  Fault onFault_;
  double start_ = 0;
  bool started_ = false;
  std::uint64_t nextKey_ = 0;
  std::map<std::uint64_t, std::pair<Event, Zel::Activity::ItemId>> pending_;
};

}  // namespace Sim
