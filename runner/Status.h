// What the runner shows of the switches: each driver's state and in-reset step, followed
// through the agent's level-1 trace lines, and the status table (or JSON) built from
// them and the switches' published status.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/zel/Trace.h"
#include "platform/zel/Types.h"

namespace Runner {

// The trace facility of the agent library, and the level of its state and step lines.
inline constexpr char const* agentTraceFacility = "TolvaneAgent";
inline constexpr int stateTraceLevel = 1;
// The functions whose level-1 lines the runner follows: those that carry the states and
// steps (an active driver's state machine and in-reset sequencer, a standby driver's
// state), then the driver's reactions it shows besides (an upstream link checked and
// retried, the bad DLLP counts read on a retry).
inline constexpr char const* stateTraceFunctions[] = {
    "handleState", "handleOvikCompletionInReset", "stateTrace", "doCheckLinkUp",
    "handleBadDLLPCountOvik"};
// A followed line of a driver's reaction.
bool isReaction(Zel::TraceRecord const& r);

// Follows "Switch handle state: <switch> <state>" and the sequencer's
// "... Init: <switch> state: <step>" lines.
class StateTracker {
 public:
  enum class Kind { state, step };
  using Change = std::function<void(std::string const& sw, Kind kind, std::string const& value)>;

  explicit StateTracker(Change onChange = {}) : onChange_(std::move(onChange)) {}

  // Takes one trace record; true when it was a state or step line. onChange runs only
  // when the value differs from the switch's last one.
  bool take(Zel::TraceRecord const& r);

  // "none" before the switch's first driver state; "" before its first step.
  std::string state(std::string const& sw) const;
  std::string step(std::string const& sw) const;

 private:
  void update(std::string const& sw, Kind kind, std::string const& value);
  struct Seen {
    std::string state = "none";
    std::string step;
  };
  std::map<std::string, Seen> seen_;
  Change onChange_;
};

struct SwitchRow {
  std::string name;
  std::string family;
  std::string agent;  // "cell" or "system"
  std::string state;
  std::string step;
  bool inService = false;
  bool ntModeConfigured = false;
  U32 registerAccessErrors = 0;
  // Bridges whose status acknowledges a disable request, and those with a reset request
  // not yet acknowledged.
  std::vector<std::string> disabledBridges;
  std::vector<std::string> resetPendingBridges;
  // Each bridge's status as the expectations name it, in bridge order.
  struct Bridge {
    std::string name;
    bool disabled = false;
    U32 resetBridge = 0;
  };
  std::vector<Bridge> bridges;
  U64 writes = 0;  // register writes that reached the chip
  // Published pin values by pin name, in pin order; valueNotSet until published.
  std::vector<std::pair<std::string, U32>> gpio;
};

std::string tableText(std::vector<SwitchRow> const& rows);
// What --check finds wrong at the end, one text per switch: "fabricSwitch state is
// inReset (readUpstreamPort), expected running", "... inService is false, expected true".
// A switch is healthy running and in service, or held by a standby supervisor's driver
// (standby, takenOver).
std::vector<std::string> checkFailures(std::vector<SwitchRow> const& rows);
// One line of JSON: {"type": "status", "time": t, "switches": [{...}, ...]}, each switch's
// members named as the expectations name them; "inResetStep" only while in reset.
std::string jsonText(std::vector<SwitchRow> const& rows, double time);

}  // namespace Runner
