/*
 * Follows each switch's latest state and in-reset step through the agent's trace lines, and
 * formats rows of switch status as a text table, a line of JSON or a list of failed checks. The
 * tracker picks its lines by facility, level and fixed text, and reports a value only when it
 * changes. The formatters do not touch the tracker: they work on the rows their caller has filled
 * in.
 */
#include "runner/Status.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/hardware/Gpio.h"

namespace Runner {

namespace {

constexpr std::string_view kStatePrefix = "Switch handle state: ";
constexpr std::string_view kInit = " Init: ";
constexpr std::string_view kStep = " state: ";

// Joins with commas and no blanks, "a,b"; an empty list gives "-" so that its table cell is not
// blank.
std::string listText(std::vector<std::string> const& names) {
  std::string out;
  for (std::string const& n : names) out += (out.empty() ? "" : ",") + n;
  return out.empty() ? "-" : out;
}

std::string pinValueText(U32 v) {
  return v == Hardware::Gpio::valueNotSet ? std::string("?") : std::to_string(v);
}

}  // namespace

// Goes by the function name within the facility and level; the text is not looked at.
bool isReaction(Zel::TraceRecord const& r) {
  return r.facility == agentTraceFacility && r.level == stateTraceLevel &&
         (r.function == "doCheckLinkUp" || r.function == "handleBadDLLPCountOvik");
}

bool StateTracker::take(Zel::TraceRecord const& r) {
  if (r.facility != agentTraceFacility || r.level != stateTraceLevel) return false;
  std::string const& t = r.text;
  if (t.rfind(kStatePrefix, 0) == 0) {
    // The last blank parts switch from state: "Switch handle state: sw1 running" gives "sw1" and
    // "running". With no switch name the last blank is the prefix's own, at 20 and so below its
    // size of 21, and the line is refused.
    auto const blank = t.rfind(' ');
    if (blank == std::string::npos || blank < kStatePrefix.size()) return false;
    update(t.substr(kStatePrefix.size(), blank - kStatePrefix.size()), Kind::state,
           t.substr(blank + 1));
    return true;
  }
  if (r.function == "handleOvikCompletionInReset") {
    auto const init = t.find(kInit);
    if (init == std::string::npos) return false;
    // Searched from behind " Init: ", so an earlier " state: " is not taken for the step. All that
    // follows the match is the step.
    auto const step = t.find(kStep, init + kInit.size());
    if (step == std::string::npos) return false;
    std::size_t const from = init + kInit.size();
    update(t.substr(from, step - from), Kind::step, t.substr(step + kStep.size()));
    return true;
  }
  return false;
}

void StateTracker::update(std::string const& sw, Kind kind, std::string const& value) {
  // Creates the entry on a switch's first line. If that is a step line, the state stays "none"
  // until a state line comes.
  Seen& s = seen_[sw];
  std::string& field = kind == Kind::state ? s.state : s.step;
  if (field == value) return;
  // Stored before the callback runs, so a callback that asks state() or step() gets the new value.
  field = value;
  if (onChange_) onChange_(sw, kind, value);
}

std::string StateTracker::state(std::string const& sw) const {
  // Looked up with find, so that asking about an unknown switch adds no entry.
  auto it = seen_.find(sw);
  return it == seen_.end() ? "none" : it->second.state;
}

std::string StateTracker::step(std::string const& sw) const {
  auto it = seen_.find(sw);
  return it == seen_.end() ? "" : it->second.step;
}

std::vector<std::string> checkFailures(std::vector<SwitchRow> const& rows) {
  std::vector<std::string> out;
  for (SwitchRow const& r : rows) {
    // These two pass whatever inService says; it is checked for running switches alone, so a row
    // gives one text at most.
    if (r.state == "standby" || r.state == "takenOver") continue;
    if (r.state != "running") {
      std::string state = r.state;
      if (r.state == "inReset" && !r.step.empty()) state += " (" + r.step + ")";
      out.push_back(r.name + " state is " + state + ", expected running");
    } else if (!r.inService) {
      out.push_back(r.name + " inService is false, expected true");
    }
  }
  return out;
}

std::string tableText(std::vector<SwitchRow> const& rows) {
  std::vector<std::string> const head = {"switch",
                                         "family",
                                         "agent",
                                         "state",
                                         "in service",
                                         "NT configured",
                                         "register access errors",
                                         "disabled bridges",
                                         "reset pending",
                                         "GPIO"};
  // All cells are built before anything is printed, since a column's width depends on every row.
  std::vector<std::vector<std::string>> cells;
  for (SwitchRow const& r : rows) {
    std::string state = r.state;
    if (r.state == "inReset" && !r.step.empty()) state += " (" + r.step + ")";
    std::string pins;
    for (auto const& [name, value] : r.gpio) {
      pins += (pins.empty() ? "" : " ") + name + "=" + pinValueText(value);
    }
    // One cell per heading, in the order of head: the width loop below indexes each row by the
    // heading's column.
    cells.push_back({r.name, r.family, r.agent, state, r.inService ? "yes" : "no",
                     r.ntModeConfigured ? "yes" : "no", std::to_string(r.registerAccessErrors),
                     listText(r.disabledBridges), listText(r.resetPendingBridges),
                     pins.empty() ? "-" : pins});
  }
  std::vector<std::size_t> width(head.size());
  for (std::size_t c = 0; c < head.size(); ++c) {
    width[c] = head[c].size();
    for (auto const& row : cells) width[c] = std::max(width[c], row[c].size());
  }
  std::ostringstream out;
  auto line = [&](std::vector<std::string> const& row) {
    std::string text;
    for (std::size_t c = 0; c < row.size(); ++c) {
      text += row[c];
      // Pads to the column's width plus two blanks: "cell" in a column 6 wide gets 6 - 4 + 2 = 4.
      // The width is the column's maximum, so the subtraction cannot wrap. The last column gets no
      // padding.
      if (c + 1 < row.size()) text += std::string(width[c] - row[c].size() + 2, ' ');
    }
    out << text << '\n';
  };
  line(head);
  std::vector<std::string> rule;
  for (std::size_t w : width) rule.push_back(std::string(w, '-'));
  line(rule);
  for (auto const& row : cells) line(row);
  return out.str();
}

std::string jsonText(std::vector<SwitchRow> const& rows, double time) {
  nlohmann::ordered_json doc;
  doc["type"] = "status";
  doc["time"] = time;
  // Set up front, so that no rows give an empty array instead of a missing member.
  doc["switches"] = nlohmann::ordered_json::array();
  for (SwitchRow const& r : rows) {
    nlohmann::ordered_json s;
    s["switch"] = r.name;
    s["family"] = r.family;
    s["agent"] = r.agent;
    s["state"] = r.state;
    if (r.state == "inReset" && !r.step.empty()) s["inResetStep"] = r.step;
    s["inService"] = r.inService;
    s["ntConfigured"] = r.ntModeConfigured;
    s["registerAccessErrors"] = r.registerAccessErrors;
    s["writes"] = r.writes;
    // Starts as an object, so that a switch without bridges shows {} and not null; the pins below
    // do the same.
    nlohmann::ordered_json bridges = nlohmann::ordered_json::object();
    for (SwitchRow::Bridge const& b : r.bridges) {
      bridges[b.name] = {{"disabled", b.disabled}, {"resetBridge", b.resetBridge}};
    }
    s["bridges"] = std::move(bridges);
    nlohmann::ordered_json pins = nlohmann::ordered_json::object();
    for (auto const& [name, value] : r.gpio) {
      // A pin not yet published becomes null, which keeps its name in the output without passing
      // the marker value off as a reading.
      pins[name] = value == Hardware::Gpio::valueNotSet ? nlohmann::ordered_json()
                                                        : nlohmann::ordered_json(value);
    }
    s["gpio"] = std::move(pins);
    doc["switches"].push_back(std::move(s));
  }
  return doc.dump() + "\n";
}

}  // namespace Runner
