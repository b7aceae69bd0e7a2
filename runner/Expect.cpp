/*
 * Compares what a scenario run did with what the scenario expects. The observer is fed trace,
 * console and log lines and call results as they occur, and keeps the time of each match under the
 * expectation's index and the item's index within it. unmetOf reads those times together with the
 * live state of the chassis and the tracker, and returns one text per mismatch. An expectation
 * with a window needs windowStartIs when the window opens, because its counters are judged by
 * their growth since then. libraryFaultsOf needs no run: it checks the names a scenario uses
 * against those the libraries know.
 */
#include "runner/Expect.h"

#include <algorithm>
#include <cctype>

#include "driver/SwitchDriver.h"
#include "platform/drelem/DrelEmInfo.h"
#include "platform/stage/Stage.h"
#include "platform/zel/Log.h"
#include "platform/zel/Operation.h"

namespace Runner {

namespace {

using Sim::Expectation;

std::string yesNo(bool b) { return b ? "true" : "false"; }

// The cast matters: std::isalnum is undefined for a negative char, which a byte above 0x7f may be.
// A hyphen is no name character, so "sw-1" does name "sw".
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the line names the switch: its name as a whole word ("fabricSwitch" is not
// named by "fabricSwitch2").
bool names(std::string const& line, std::string const& sw) {
  // A hit inside a longer word does not end the search. In "fabricSwitch2 fabricSwitch" the hit at
  // 0 fails because of the '2' after it, and the one at 14 succeeds at the end of the line. The
  // name must not be empty; lineIs tests that first.
  for (std::size_t at = line.find(sw); at != std::string::npos; at = line.find(sw, at + 1)) {
    bool const before = at > 0 && nameChar(line[at - 1]);
    bool const after = at + sw.size() < line.size() && nameChar(line[at + sw.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// Counts the times from "from" to "to", both ends included: of 1, 2, 2, 3 the range 2 to 3 holds
// three. The binary searches need ascending times, and "from" must not exceed "to", since the
// difference is returned unsigned.
U64 countIn(std::vector<double> const& times, double from, double to) {
  auto const lo = std::lower_bound(times.begin(), times.end(), from);
  auto const hi = std::upper_bound(times.begin(), times.end(), to);
  return static_cast<U64>(hi - lo);
}

char const* kindName(Expectation::Line::Kind k) {
  switch (k) {
    case Expectation::Line::Kind::trace:
      return "trace";
    case Expectation::Line::Kind::console:
      return "console";
    case Expectation::Line::Kind::log:
      return "log";
  }
  return "";
}

std::string listOf(std::vector<Zel::String8> const& names) {
  std::string out;
  for (Zel::String8 const& n : names) out += (out.empty() ? "" : ", ") + n.str();
  return out.empty() ? "none" : out;
}

}  // namespace

// Sizes the per-expectation tables once, so that the indices i and j stored in each watch stay
// valid for the whole run. Expectations, lines and logs must therefore keep their order and number
// after this.
Observer::Observer(Sim::Scenario const& scenario) : scenario_(scenario) {
  std::size_t const n = scenario.expectations.size();
  lineTimes_.resize(n);
  logTimes_.resize(n);
  starts_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Expectation const& x = scenario.expectations[i];
    lineTimes_[i].resize(x.lines.size());
    logTimes_[i].resize(x.logs.size());
    for (std::size_t j = 0; j < x.lines.size(); ++j) {
      Expectation::Line const& l = x.lines[j];
      wants_[static_cast<int>(l.kind)] = true;
      // Each regular expression is compiled once here rather than per line; a malformed one makes
      // the constructor throw std::regex_error. A plain pattern gets an empty regex that lineIs
      // does not search with.
      lines_.push_back({i, j, l.kind, l.pattern.str(),
                        l.regex ? std::regex(l.pattern.str(), std::regex::ECMAScript) : std::regex(),
                        l.regex, x.switchName.string().str()});
    }
  }
}

// Tests the line against each watch of its kind, so one line may count for several expectations,
// but once per watch however often the pattern occurs in it. Calls must come in order of time,
// because the times are appended and countIn searches them as sorted.
void Observer::lineIs(Kind kind, std::string const& line, double time) {
  for (LineWatch const& w : lines_) {
    if (w.kind != kind) continue;
    if (!w.switchName.empty() && !names(line, w.switchName)) continue;
    // Both forms match anywhere in the line; a regular expression that is to cover the whole line
    // needs its own anchors.
    bool const match =
        w.isRegex ? std::regex_search(line, w.regex) : line.find(w.pattern) != std::string::npos;
    if (match) lineTimes_[w.expectation][w.index].push_back(time);
  }
}

// Serves two sorts of expectation: the rendered text goes through lineIs as a log line, then name
// and arguments are matched on their own. A caller must not also pass the same text to lineIs as a
// log line, or it counts twice.
void Observer::logIs(std::string const& name, std::vector<Zel::String8> const& args,
                     std::string const& line, double time) {
  lineIs(Kind::log, line, time);
  for (std::size_t i = 0; i < scenario_.expectations.size(); ++i) {
    Expectation const& x = scenario_.expectations[i];
    for (std::size_t j = 0; j < x.logs.size(); ++j) {
      Expectation::Log const& l = x.logs[j];
      if (l.name != name) continue;
      // Here the switch must equal one whole argument, at whatever position; the word search of
      // names() is not used.
      if (!x.switchName.empty() &&
          std::find(args.begin(), args.end(), x.switchName.string()) == args.end()) {
        continue;
      }
      bool match = true;
      // Arguments are compared from the front, and an unset one accepts anything, even an argument
      // that is not there. Expecting (*, "up") matches ("sw0", "up", "x"), as surplus arguments
      // are ignored, but not ("sw0"), which has no second argument.
      for (std::size_t a = 0; a < l.args.size() && match; ++a) {
        match = !l.args[a] || (a < args.size() && args[a] == *l.args[a]);
      }
      if (match) logTimes_[i][j].push_back(time);
    }
  }
}

// Each result is stored under its switch and again under the empty name, which thus holds the
// latest result on any switch. A later call replaces the earlier result, so no history is kept.
void Observer::callIs(std::string const& operation, std::string const& switchName,
                      std::string const& result) {
  calls_[{operation, switchName}] = result;
  calls_[{operation, ""}] = result;
}

// With a null switch the chip and status counters keep their initial values. Peer power-ons are
// summed over all the infos of the chassis's cell, so they do not depend on the switch.
Observer::Counters Observer::countersOf(Sim::Chassis const& chassis,
                                        Sim::Chassis::Switch const* sw) {
  Counters c;
  if (sw) {
    c.writes = sw->chip->writes();
    c.reads = sw->chip->reads();
    c.registerAccessErrors = sw->status->registerAccessErrorCounter();
  }
  for (DrelEm::DrelEmInfo const* info : DrelEm::DrelEmInfo::infosOf(chassis.scenario().cell)) {
    c.peerPowerOns += info->peerStateConfigWrites();
  }
  return c;
}

// Takes the snapshot that unmetOf later subtracts; calling it again for the same expectation moves
// the base. An index out of range throws std::out_of_range.
void Observer::windowStartIs(std::size_t x, Sim::Chassis const& chassis) {
  starts_.at(x) = countersOf(chassis, chassis.switchOf(scenario_.expectations.at(x).switchName));
}

U64 Observer::lineCount(std::size_t x, std::size_t j, double from, double to) const {
  return countIn(lineTimes_.at(x).at(j), from, to);
}

U64 Observer::logCount(std::size_t x, std::size_t j, double from, double to) const {
  return countIn(logTimes_.at(x).at(j), from, to);
}

// Null until a matching call has returned. The pointer refers to the stored text, so it should be
// read before the next callIs.
std::string const* Observer::callResult(std::string const& operation,
                                        std::string const& sw) const {
  auto it = calls_.find({operation, sw});
  return it == calls_.end() ? nullptr : &it->second;
}

// Returns an empty list when the expectation is met; optional parts that are not set are skipped.
// Any check other than Check::all leaves out the register access, write, read, line, log and peer
// power-on counts, and compares only states and results.
std::vector<std::string> unmetOf(std::size_t i, Check check, Probe const& probe) {
  Expectation const& x = probe.chassis.scenario().expectations.at(i);
  Sim::Chassis const& chassis = probe.chassis;
  std::vector<std::string> out;
  auto const miss = [&](std::string const& what, std::string const& got, std::string const& want) {
    out.push_back(what + " is " + got + ", expected " + want);
  };
  bool const counts = check == Check::all;
  // Counts are those of the window when there is one, else those so far.
  double const from = x.during ? x.during->first : 0;
  // Without a window the base is all initial values and the counters are taken as they stand. With
  // one, 10 writes at its start and 14 now count as 4. The window's end only appears in the text:
  // counting runs up to probe.time, so the caller chooses the moment that closes it.
  Observer::Counters const base = x.during ? probe.observer.windowStart(i) : Observer::Counters{};
  std::string const window =
      x.during ? Zel::format(" from %g to %g s", x.during->first, x.during->second).str() : "";
  Sim::Chassis::Switch const* s = nullptr;
  std::string const sw = x.switchName.string().str();
  if (!x.switchName.empty()) {
    s = chassis.switchOf(x.switchName);
    // Ends the check with this single text, since the comparisons below would have no switch to
    // read from.
    if (!s) return {sw + " is not in the chassis"};
  }
  Observer::Counters const now = counts ? Observer::countersOf(chassis, s) : Observer::Counters{};
  if (s) {
    Hardware::PcieSwitch::PcieSwitchStatus const& status = *s->status;
    if (x.state && probe.tracker.state(sw) != *x.state) {
      miss(sw + " state", probe.tracker.state(sw), *x.state);
    }
    if (x.inResetStep && probe.tracker.step(sw) != *x.inResetStep) {
      std::string const step = probe.tracker.step(sw);
      miss(sw + " in-reset step", step.empty() ? "none yet" : step, *x.inResetStep);
    }
    if (x.inService && status.inService() != *x.inService) {
      miss(sw + " inService", yesNo(status.inService()), yesNo(*x.inService));
    }
    if (x.ntConfigured && status.ntModeConfigured() != *x.ntConfigured) {
      miss(sw + " ntConfigured", yesNo(status.ntModeConfigured()), yesNo(*x.ntConfigured));
    }
    if (counts) {
      auto const count = [&](char const* what, std::optional<Sim::CountRange> const& want,
                             U64 got) {
        if (want && !want->has(got)) {
          miss(sw + " " + what + window, std::to_string(got), want->text());
        }
      };
      count("registerAccessErrors", x.registerAccessErrors,
            now.registerAccessErrors - base.registerAccessErrors);
      count("writes", x.writes, now.writes - base.writes);
      count("reads", x.reads, now.reads - base.reads);
    }
    // The scenario gives a pin by name but the status finds it by id, so the switch's pin list
    // translates. A pin that is not listed or has no status reads as valueNotSet, which also means
    // that expecting this value is met by an absent pin.
    for (auto const& [pin, value] : x.gpio) {
      Zel::Ptr<Hardware::Gpio::PinStatus> p;
      for (Sim::ScenarioPin const& sp : s->spec->pins) {
        if (sp.name == pin) p = status.pin(sp.id);
      }
      U32 const got = p ? p->value() : Hardware::Gpio::valueNotSet;
      if (got != value) {
        miss(sw + " gpio " + pin, Zel::format("0x%x", got), Zel::format("0x%x", value));
      }
    }
    for (auto const& [name, b] : x.bridges) {
      std::string const what = sw + " bridge " + name.string();
      auto const bs = status.bridge(name);
      if (!bs) {
        out.push_back(what + " has no status");
        // One text for the missing status is enough, and the tests below would dereference null.
        continue;
      }
      if (b.disabled && bs->disableDownstreamPort() != *b.disabled) {
        miss(what + " disabled", yesNo(bs->disableDownstreamPort()), yesNo(*b.disabled));
      }
      if (b.disabledAtInit && bs->disabledAtInit() != *b.disabledAtInit) {
        miss(what + " disabledAtInit", yesNo(bs->disabledAtInit()), yesNo(*b.disabledAtInit));
      }
      if (b.resetBridge && bs->resetBridge() != *b.resetBridge) {
        miss(what + " resetBridge", std::to_string(bs->resetBridge()),
             std::to_string(*b.resetBridge));
      }
    }
    for (auto const& [port, up] : x.links) {
      if (s->chip->linkUp(port) != up) {
        miss(sw + " link of port " + std::to_string(port), s->chip->linkUp(port) ? "up" : "down",
             up ? "up" : "down");
      }
    }
    for (Expectation::Register const& r : x.registers) {
      // The mask is applied to both sides, so bits outside it never matter: with mask 0xff, a
      // register of 0x5634 meets an expected 0x1234, both giving 0x34.
      U32 const got = s->chip->reg(r.offset) & r.mask;
      if (got != (r.value & r.mask)) {
        miss(Zel::format("%s register 0x%x & 0x%x", sw.c_str(), r.offset, r.mask),
             Zel::format("0x%x", got), Zel::format("0x%x", r.value & r.mask));
      }
    }
  }
  std::string const of = sw.empty() ? "" : " of " + sw;
  if (counts) {
    for (std::size_t j = 0; j < x.logs.size(); ++j) {
      Expectation::Log const& l = x.logs[j];
      // i and j are the positions the observer used when it recorded, so it must have been built
      // from the same scenario as the probe's chassis.
      U64 const n = probe.observer.logCount(i, j, from, probe.time);
      if (l.count.has(n)) continue;
      std::string args;
      // An unset argument is shown as "*", so an expected "sw0" followed by an unset one prints as
      // "sw0, *".
      for (auto const& a : l.args) args += (args.empty() ? "" : ", ") + (a ? a->str() : "*");
      miss("log " + l.name.str() + (args.empty() ? "" : "(" + args + ")") + of + " count" + window,
           std::to_string(n), l.count.text());
    }
    for (std::size_t j = 0; j < x.lines.size(); ++j) {
      Expectation::Line const& l = x.lines[j];
      U64 const n = probe.observer.lineCount(i, j, from, probe.time);
      if (l.count.has(n)) continue;
      miss(Zel::format("%s lines%s %s \"%s\"%s", kindName(l.kind), of.c_str(),
                       l.regex ? "matching" : "with", l.pattern.c_str(), window.c_str()),
           std::to_string(n), l.count.text());
    }
    if (x.peerPowerOns && !x.peerPowerOns->has(now.peerPowerOns - base.peerPowerOns)) {
      miss("peer power-on requests" + window, std::to_string(now.peerPowerOns - base.peerPowerOns),
           x.peerPowerOns->text());
    }
  }
  Vantor::EntityManager const& em = *chassis.entityManager();
  if (!x.powerCycleRequested.empty()) {
    // The fuse may be absent; each card then counts as not requested, which meets an expected
    // false and misses an expected true.
    auto const fuse = em.getEntity<Power::SoftwareFuse>(Sim::Chassis::powerFusePath);
    for (auto const& [card, want] : x.powerCycleRequested) {
      bool const got = fuse && fuse->powerCycleRequested(card) != 0;
      if (got != want) miss("power-cycle request of card " + card.str(), yesNo(got), yesNo(want));
    }
  }
  if (!x.stagesComplete.empty()) {
    auto const stages = em.getEntity<Stage::AgentConfig>(
        Sim::Chassis::stageConfigPath(chassis.scenario().cell, "Tolvane-system"));
    for (auto const& [stage, want] : x.stagesComplete) {
      // A missing stage configuration or an event it does not hold counts as not complete, rather
      // than as an error of its own.
      auto const event = stages ? stages->event(Zel::Name(stage)) : nullptr;
      bool const got = event && event->complete("default");
      if (got != want) miss("stage " + stage.str() + " complete", yesNo(got), yesNo(want));
    }
  }
  if (x.ssoReady || !x.moduleSsoReady.empty()) {
    auto const sso =
        em.getEntity<Hardware::PcieSwitch::PcieSsoStatus>(Sim::Chassis::ssoStatusPath);
    // An absent SSO status counts as not ready, here and for the modules below.
    if (x.ssoReady && (sso && sso->pcieSsoReady()) != *x.ssoReady) {
      miss("PCIe SSO ready", yesNo(sso && sso->pcieSsoReady()), yesNo(*x.ssoReady));
    }
    for (auto const& [module, want] : x.moduleSsoReady) {
      bool const got = sso && sso->pcieModuleSsoReady(module);
      if (got != want) miss("PCIe SSO ready of module " + module.str(), yesNo(got), yesNo(want));
    }
  }
  for (auto const& [op, want] : x.callResults) {
    // For an expectation without a switch, sw is empty and selects the slot callIs fills on every
    // call.
    std::string const* got = probe.observer.callResult(op.str(), sw);
    std::string const what = "result of " + op.str() + of;
    if (!got) {
      out.push_back(what + " is not there: no call has returned yet");
    } else if (*got != want.str()) {
      miss(what, "\"" + *got + "\"", "\"" + want.str() + "\"");
    }
  }
  return out;
}

// Returns one text per unknown name or bad argument, each starting with its place in the scenario;
// an empty list means none was found. The names are compared with what the libraries report at the
// moment of the call, so their registrations must be done by then.
std::vector<std::string> libraryFaultsOf(Sim::Scenario const& s) {
  std::vector<std::string> out;
  std::vector<Zel::String8> const logNames = Zel::logHandleNames();
  std::vector<Zel::String8> stages = Stage::declaredEventNames();
  // Adds the scenario's own stages to the declared ones, for switchover events only;
  // stagesComplete below is held to the declared ones alone. Skipping duplicates keeps the list in
  // the message free of repeats.
  for (Zel::String8 const& st : s.stages) {
    if (std::find(stages.begin(), stages.end(), st) == stages.end()) stages.push_back(st);
  }
  Zel::EnumNames const& steps = TolvaneAgent::SwitchDriver::InResetStateNames();
  std::vector<Zel::String8> const stepNames(steps.names, steps.names + steps.count);
  auto const known = [](std::vector<Zel::String8> const& list, Zel::String8 const& n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  for (Sim::Event const& e : s.events) {
    // An event that lacks its stage parameter passes here without a text, as does a call without
    // an operation further down.
    if (e.action == "switchoverStage" && e.has("stage") && !known(stages, e.param("stage"))) {
      out.push_back(e.where.str() + ".stage: unknown stage \"" + e.param("stage").str() +
                    "\" (one of " + listOf(stages) +
                    "; the scenario's \"stages\" names the platform's others)");
    }
    if (e.action != "call" || !e.has("operation")) continue;
    Zel::OperationRegistry const& reg = Zel::OperationRegistry::instance();
    Zel::String8 const& op = e.param("operation");
    if (!reg.operationKnown(op)) {
      out.push_back(e.where.str() + ".operation: no operation \"" + op.str() +
                    "\" is callable by name (one of " + listOf(reg.operationNames()) + ")");
    } else {
      // argumentFault reports which argument it objects to through index. With two arguments,
      // index 1 gives ".args[1]: ", while index 2 lies past the end and gives ".args: " for the
      // list as a whole.
      std::size_t index = 0;
      Zel::String8 const fault = reg.argumentFault(op, e.args, &index);
      if (fault.empty()) continue;
      out.push_back(e.where.str() +
                    (index < e.args.size() ? Zel::format(".args[%zu]: ", index).str()
                                           : std::string(".args: ")) +
                    fault.str());
    }
  }
  for (Sim::Expectation const& x : s.expectations) {
    for (Sim::Expectation::Log const& l : x.logs) {
      if (!known(logNames, l.name)) {
        out.push_back(x.where.str() + ".logs." + l.name.str() + ": no log message \"" +
                      l.name.str() + "\" (one of " + listOf(logNames) + ")");
      }
    }
    for (auto const& [stage, flag] : x.stagesComplete) {
      if (!known(Stage::declaredEventNames(), stage)) {
        out.push_back(x.where.str() + ".stagesComplete." + stage.str() +
                      ": the agents take part in no stage \"" + stage.str() + "\" (one of " +
                      listOf(Stage::declaredEventNames()) + ")");
      }
    }
    if (x.inResetStep && !known(stepNames, *x.inResetStep)) {
      out.push_back(x.where.str() + ".inResetStep: unknown in-reset step \"" +
                    x.inResetStep->str() + "\" (one of " + listOf(stepNames) + ")");
    }
  }
  return out;
}

}  // namespace Runner
