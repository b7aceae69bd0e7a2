// tolvane-run: the agent runner of the simulated chassis. Loads the agent library with
// dlopen, builds the chassis of a scenario, starts the per-cell agent and the system agent
// of this supervisor on it, and runs the activity until stopped, printing each switch's
// driver state as it changes and the status at exit.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "agent/Agent.h"
#include "platform/agentbase/CAgent.h"
#include "platform/cell/Cell.h"
#include "platform/drelem/DrelEmInfo.h"
#include "platform/zel/Activity.h"
#include "platform/zel/HostRoot.h"
#include "platform/zel/Log.h"
#include "platform/zel/Operation.h"
#include "platform/zel/Sleep.h"
#include "platform/zel/Trace.h"
#include "platform/zel/Type.h"
#include "runner/Expect.h"
#include "runner/LineFile.h"
#include "runner/Options.h"
#include "runner/Output.h"
#include "runner/Signals.h"
#include "runner/Status.h"
#include "runner/Supervisor.h"
#include "runner/Takeover.h"
#include "sim/Chassis.h"
#include "sim/HostTree.h"
#include "sim/NtDma.h"
#include "sim/Timeline.h"

namespace {

using Factory = Zel::Ptr<TolvaneAgent::Agent> (*)(Zel::Name);
static_assert(std::is_same_v<decltype(&TolvaneAgent::agentFactory), Factory>,
              "the factory's type no longer matches its mangled name below");
// TolvaneAgent::agentFactory(Zel::Name), as the library exports it.
constexpr char const* kFactorySymbol = "_ZN12TolvaneAgent12agentFactoryEN3Zel4NameE";

constexpr char const* kProgram = "tolvane-run";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRunning = 4;
constexpr int kExitUnmet = 5;
// The simulated seconds of --virtual without a number, for a scenario without "runFor".
constexpr double kDefaultRunFor = 60;

std::string defaultLibrary() {
  char buf[PATH_MAX];
  ssize_t const n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "libTolvaneAgent.so.0";
  std::string exe(buf, static_cast<std::size_t>(n));
  auto const slash = exe.rfind('/');
  return exe.substr(0, slash == std::string::npos ? 0 : slash) + "/../lib/libTolvaneAgent.so.0";
}

// The agent's state and step lines are level-1 traces of its facility. The runner follows
// just those lines (nothing else of an unasked level is built); only the levels the user
// asked for through ZEL_TRACE reach standard error.
void followStateTraces() {
  char const* user = std::getenv("ZEL_TRACE");
  Zel::TraceSetting const parsed = Zel::TraceSetting::parse(user ? user : "");
  if (user && *user && !parsed.valid()) {
    Runner::errors() << "tolvane-run: ZEL_TRACE=\"" << user << "\" is ignored: " << parsed.error() << '\n';
    unsetenv("ZEL_TRACE");
  }
  Zel::traceFollowIs(
      Runner::agentTraceFacility, Runner::stateTraceLevel,
      {std::begin(Runner::stateTraceFunctions), std::end(Runner::stateTraceFunctions)});
}

// Ends the run when an agent asks to be stopped, keeping its exit status; once the agent
// is warm (its bus-error handler in place) the supervisor watches for bus errors.
class StopWatch : public AgentBase::CAgent::NotifieeConst {
 public:
  StopWatch(Zel::Ptr<AgentBase::CAgent> const& agent, Runner::Supervisor& supervisor)
      : NotifieeConst(agent), supervisor_(supervisor) {}
  void onStopped() override { Zel::Activity::instance().stopIs(true); }
  void onWarm() override { supervisor_.busErrorWatchIs(); }

 private:
  Runner::Supervisor& supervisor_;
};

// The per-cell agent drives this supervisor's own switches, the system agent the
// chassis-wide ones and redundancy.
struct Started {
  Zel::Ptr<AgentBase::CAgent> agent;
  Zel::Ptr<StopWatch> watch;
  char const* name;
};

struct Run {
  Runner::Options options;
  std::unique_ptr<Sim::Scenario> scenario;
  std::unique_ptr<Sim::Chassis> chassis;
  Runner::StateTracker tracker;
  Runner::LineFile smbusLog;
  std::vector<Started> agents;  // the per-cell agent, then the system agent
  std::unique_ptr<Sim::Timeline> timeline;
  // What the expectations count of the run.
  std::unique_ptr<Runner::Observer> observer;
  // A standby supervisor's takeover, per switch and as a whole.
  Runner::TakeoverWatch takeover{[this](Runner::TakeoverReport const& r) {
    Runner::Output::Fields f = Runner::Output::Fields::object();
    if (!r.sw.empty()) {
      f = {{"switch", r.sw}, {"result", r.ok ? "done" : "failed"}, {"ms", r.ms}};
    } else {
      f = {{"switches", r.switches},
           {"takenOver", r.takenOver},
           {"ms", r.ms},
           {"settleSleepMs", r.settleSleepMs},
           {"beyondSettleMs", r.beyondSettleMs}};
      if (r.writeWindowKnown) f["writeWindowMs"] = r.writeWindowMs;
    }
    progress("takeover", r.text, f);
  }};
  // Requests to power the peer supervisor on, as the system controller counted them when
  // the last event applied.
  U32 peerPowerOns = 0;
  double start = 0;
  // Told what each expectation found, so that an early end still reports it.
  Runner::Supervisor* supervisor = nullptr;
  Factory factory = nullptr;
  // The expectations checked so far (by index) and what they found unmet.
  std::map<std::size_t, std::vector<std::string>> checked;

  // Every line of the run, in order, with its time.
  Runner::Output out{stdout, false};
  // A line about the run for the user (unless quiet), seen by the expectations.
  void progress(char const* type, std::string const& text, Runner::Output::Fields const& f) {
    if (observer) observer->lineIs(Runner::Observer::Kind::console, text, Zel::now() - start);
    if (!options.quiet) out.lineIs(Zel::now(), type, text, f);
  }
  // Whether a progress line is read at all: the frequent ones are not built otherwise.
  bool progressRead() const {
    return !options.quiet || (observer && observer->wants(Runner::Observer::Kind::console));
  }

  std::vector<Runner::SwitchRow> rows() const {
    std::vector<Runner::SwitchRow> out;
    for (Sim::Chassis::Switch const& sw : chassis->switches()) {
      Runner::SwitchRow r;
      r.name = sw.config->name().string();
      r.family = stringValue(sw.config->switchFamily());
      r.agent = sw.config->supervisorSwitch() ? "cell" : "system";
      r.state = tracker.state(r.name);
      r.step = tracker.step(r.name);
      r.inService = sw.status->inService();
      r.ntModeConfigured = sw.status->ntModeConfigured();
      r.registerAccessErrors = sw.status->registerAccessErrorCounter();
      r.writes = sw.chip->writes();
      for (auto const& [name, bridge] : sw.config->bridgeIter()) {
        auto const status = sw.status->bridge(name);
        if (!status) continue;
        r.bridges.push_back({name.string(), status->disableDownstreamPort(), status->resetBridge()});
        if (status->disableDownstreamPort()) r.disabledBridges.push_back(name.string());
        if (status->resetBridge() != bridge->resetBridge()) {
          r.resetPendingBridges.push_back(name.string());
        }
      }
      for (auto const& [id, pin] : sw.config->pinIter()) {
        auto const status = sw.status->pin(id);
        r.gpio.emplace_back(pin->pinName().empty() ? pin->name().string() : pin->pinName(),
                            status ? status->value() : Hardware::Gpio::valueNotSet);
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  void printStatus() {
    if (options.json) {
      out.jsonIs(nlohmann::ordered_json::parse(Runner::jsonText(rows(), Zel::now())));
    } else {
      out.textIs(Zel::format("status at %.6f s", Zel::now()).str() + "\n" +
                 Runner::tableText(rows()));
    }
  }
  // A new agent on the chassis, with its environment, not started yet; none when the
  // factory gives none.
  Started agentOf(bool system) {
    char const* const name = system ? "TolvaneSystem" : "Tolvane";
    Zel::Ptr<AgentBase::CAgent> agent(factory(name));
    if (!agent) return {};
    agent->environmentIs(chassis->agentEnvironment(system));
    auto watch = Zel::makePtr<StopWatch>(agent, *supervisor);
    watch->hasNotificationActiveIs(true);
    return {agent, watch, name};
  }
  // An agent restart as the platform does it: the agent goes, its drivers with it, and a
  // fresh one starts on the same chassis, whose chips keep their registers.
  void restart(Sim::Event const& e) {
    if (agents.size() < 2) throw Sim::EventError("the agents are not running");
    bool const system = e.param("agent") == "system";
    Started& a = agents[system ? 1 : 0];
    a = Started{};
    a = agentOf(system);
    if (!a.agent) throw Sim::EventError("the agent factory returned no agent");
    a.agent->doStart();
  }
  // An operator call: the operation on the named switch's driver, on the agent, or on
  // the agent's switch-directory reactor, whichever has it.
  void call(Sim::Event const& e) {
    Zel::OperationRegistry const& reg = Zel::OperationRegistry::instance();
    Zel::String8 const& op = e.param("operation");
    bool system = true;
    if (e.has("agent")) {
      system = e.param("agent") == "system";
    } else if (e.has("switch")) {
      Sim::Chassis::Switch const* sw = chassis->switchOf(Zel::Name(e.param("switch")));
      system = !(sw && sw->spec->supervisorSwitch);
    }
    if (agents.size() < 2) throw Sim::EventError("the agents are not running");
    Zel::Ptr<AgentBase::CAgent> const& agent = agents[system ? 1 : 0].agent;
    Zel::Ptr<Zel::PtrInterface> target;
    if (e.has("switch")) {
      target = reg.component(*agent, "switch", e.param("switch"));
      if (!target) throw Sim::EventError("the switch has no driver now");
    } else {
      auto const own = reg.operationNames(agent->fwkType() ? agent->fwkType()->name() : "");
      if (std::find(own.begin(), own.end(), op) != own.end()) {
        target = agent;
      } else {
        target = reg.component(*agent, "switchDirReactor", "");
        if (!target) throw Sim::EventError("the agent has no switch-directory reactor now");
      }
    }
    Zel::String8 const result = reg.call(*target, op, e.args);
    observer->callIs(op.str(), e.has("switch") ? e.param("switch").str() : "", result.str());
    if (!result.empty()) {
      progress("call", Zel::format("call %s returned %s", op.c_str(), result.c_str()).str(),
               {{"operation", op.str()}, {"result", result.str()}});
    }
  }
  // The system-controller info the agent's switch-directory reactor listens on, if any.
  std::vector<DrelEm::DrelEmInfo*> infosOf(bool system) const {
    if (agents.size() < 2 || !agents[system ? 1 : 0].agent) return {};
    Zel::Ptr<Zel::PtrInterface> const uio =
        Zel::OperationRegistry::instance().component(*agents[system ? 1 : 0].agent, "uio", "");
    auto* const info = dynamic_cast<DrelEm::DrelEmInfo*>(uio.get());
    if (!info) return {};
    return {info};
  }
  static U32 peerPowerOnsOf(U16 cell) {
    U32 n = 0;
    for (DrelEm::DrelEmInfo const* i : DrelEm::DrelEmInfo::infosOf(cell)) {
      n += i->peerStateConfigWrites();
    }
    return n;
  }
  // For a while after each event the chips' ports are watched, so that what the drivers
  // do about it (a stuck port disabled and enabled again, a link that comes back) shows
  // between the events. Nothing is watched in a run without events.
  struct PortSeen {
    bool enabled = false;
    bool up = false;
  };
  std::map<std::pair<std::string, U32>, PortSeen> portsSeen;
  double watchPortsUntil = -1;
  static constexpr double kPortWatchPeriod = 0.1;
  static constexpr double kPortWatchTime = 30;
  void portsSeenIs(bool show) {
    for (Sim::Chassis::Switch const& sw : chassis->switches()) {
      std::string const name = sw.config->name().string();
      for (auto const& [bn, bridge] : sw.config->bridgeIter()) {
        for (auto const& [p, port] : bridge->upstreamPortIter()) {
          PortSeen const now{sw.chip->portEnabled(p), sw.chip->linkUp(p)};
          PortSeen& seen = portsSeen[{name, U32{p}}];
          if (show && (now.enabled != seen.enabled || now.up != seen.up)) {
            progress("port",
                     Zel::format("%s port %u %s, link %s", name.c_str(), unsigned{p},
                                 now.enabled ? "enabled" : "disabled", now.up ? "up" : "down")
                         .str(),
                     {{"switch", name}, {"port", unsigned{p}}, {"enabled", now.enabled},
                      {"linkUp", now.up}});
          }
          seen = now;
        }
      }
    }
  }
  void watchPortsAfterEvent() {
    bool const watching = Zel::now() < watchPortsUntil;
    watchPortsUntil = Zel::now() + kPortWatchTime;
    if (watching) return;
    portsSeenIs(false);
    watchPortsNext();
  }
  void watchPortsNext() {
    Zel::Activity::instance().at(
        Zel::now() + kPortWatchPeriod,
        [this] {
          portsSeenIs(true);
          if (Zel::now() < watchPortsUntil) watchPortsNext();
        },
        "port watch");
  }
  // What an event set off, once it has applied: the fast resets the agents wrote reset
  // their links, a takeover it ran is summed up, a peer power-on request is shown.
  void afterEvent(Sim::HostTree const& host) {
    Runner::TakeoverWatch::Clock::time_point const returned = Runner::TakeoverWatch::Clock::now();
    watchPortsAfterEvent();
    for (Sim::HostTree::FastReset const& r : host.fastResetsTake(*chassis)) {
      progress("fastReset",
               Zel::format("%s fast reset of port %u", r.switchName.c_str(), unsigned{r.port}).str(),
               {{"switch", r.switchName.string()}, {"port", r.port}});
    }
    takeover.takeoverDone(returned);
    U32 const powerOns = peerPowerOnsOf(scenario->cell);
    if (powerOns != peerPowerOns) {
      progress("peerPowerOn", "peer supervisor power-on requested", Runner::Output::Fields::object());
    }
    peerPowerOns = powerOns;
  }
  void check(std::size_t i, Runner::Check what = Runner::Check::all) {
    std::vector<std::string> const unmet =
        Runner::unmetOf(i, what, {*chassis, tracker, *observer, Zel::now() - start});
    Sim::Expectation const& x = scenario->expectations[i];
    if (!x.during) {
      checked[i] = unmet;
    } else {
      // Within a window each fault is told once, at the first check that found it.
      std::vector<std::string>& all = checked[i];
      for (std::string const& u : unmet) {
        bool seen = false;
        for (std::string const& a : all) seen = seen || a.rfind(u + " (at ", 0) == 0;
        if (!seen) all.push_back(u + Zel::format(" (at %.6f s)", Zel::now() - start).str());
      }
      if (what == Runner::Check::values) return;
    }
    if (supervisor) {
      std::vector<std::string> lines;
      for (std::string const& u : checked[i]) {
        lines.push_back(expectationPrefix(i) + ": unmet: " + u);
      }
      supervisor->expectationChecked(i, lines);
    }
  }
  // A check at a time sees what the items due then have done (a driver's reaction to an
  // event of that time, say): it waits until nothing else is due now.
  void settledCheck(std::size_t i, int waited) {
    Zel::Activity& a = Zel::Activity::instance();
    if (waited < maxSettleWaits && a.nextExpiryDelay() <= 0) {
      a.post([this, i, waited] { settledCheck(i, waited + 1); }, "expectation");
      return;
    }
    check(i);
  }
  // A window's checks: its counters at its start, its values every millisecond, all of
  // it at its end.
  void windowCheck(std::size_t i, bool first) {
    Sim::Expectation const& x = scenario->expectations[i];
    if (first) observer->windowStartIs(i, *chassis);
    double const end = start + x.during->second;
    if (Zel::now() >= end) {
      check(i);
      return;
    }
    check(i, Runner::Check::values);
    Zel::Activity::instance().at(
        std::min(end, Zel::now() + windowStep), [this, i] { windowCheck(i, false); },
        "expectation window");
  }
  static constexpr int maxSettleWaits = 10000;
  static constexpr double windowStep = 0.001;
  // "tolvane-run: FILE: expect[2]", before what is said about an expectation.
  std::string expectationPrefix(std::size_t i) const {
    return "tolvane-run: " + scenario->source + ": " + scenario->expectations[i].where;
  }
  // Every unmet expectation on standard error, then how many were checked and met; true
  // when all are met.
  bool reportExpectations(int status) {
    bool met = true;
    std::vector<std::string> unmet;
    auto const report = [&](Zel::String8 const& where, std::string const& what) {
      Runner::errors() << "tolvane-run: " << scenario->source << ": " << where << ": unmet: " << what
                       << '\n';
      unmet.push_back(what);
      met = false;
    };
    // With --json, each expectation's result is a line of its own.
    auto const result = [&](Zel::String8 const& where, bool wasChecked) {
      if (out.json()) {
        out.jsonIs({{"type", "expectation"},
                    {"where", where.str()},
                    {"checked", wasChecked},
                    {"met", wasChecked && unmet.empty()},
                    {"unmet", unmet}});
      }
      unmet.clear();
    };
    Runner::ExpectationCount count;
    count.total = scenario->expectations.size();
    bool const statusMet = !scenario->exitStatus || *scenario->exitStatus == status;
    for (std::size_t i = 0; i < scenario->expectations.size(); ++i) {
      Sim::Expectation const& x = scenario->expectations[i];
      auto it = checked.find(i);
      if (it == checked.end() || (x.during && Zel::now() - start < x.during->second)) {
        if (it != checked.end()) {
          for (std::string const& u : it->second) report(x.where, u);
        }
        if (x.at || x.during) {
          report(x.where, Zel::format("not checked: the run ended at %.6f s", Zel::now()));
        }
        result(x.where, false);
        continue;
      }
      ++count.checked;
      for (std::string const& u : it->second) report(x.where, u);
      // The exit status, which the expectation that names it alone is about.
      bool const onlyStatus = x.switchName.empty() && x.logs.empty();
      if (onlyStatus && !statusMet) {
        unmet.push_back(Zel::format("exit status %d, expected %d", status, *scenario->exitStatus));
      }
      if (unmet.empty()) ++count.met;
      result(x.where, true);
    }
    if (!statusMet) {
      report("expect", Zel::format("exit status %d, expected %d", status, *scenario->exitStatus));
    }
    out.resultIs("expectations", Runner::expectationCountLine(scenario->source.str(), count),
                 {{"expectations", count.total}, {"checked", count.checked}, {"met", count.met}});
    return met;
  }

  void takeStatusRequest() {
    if (Runner::statusRequestTake()) printStatus();
  }
};

// ---- The run's steps. Each returns the runner's exit status when the run ends there. ----

// The command line; --help and --version end here.
std::optional<int> readOptions(Run& run, int argc, char** argv) {
  std::vector<std::string> const args(argv + 1, argv + argc);
  try {
    run.options = Runner::parseOptions(args);
  } catch (Runner::UsageError const& e) {
    Runner::errors() << kProgram << ": " << e.what() << "\nTry '" << kProgram << " --help'.\n";
    return kExitUsage;
  }
  if (run.options.help) {
    std::cout << Runner::usageText(kProgram);
    return 0;
  }
  if (run.options.version) {
    std::cout << Runner::versionText(kProgram);
    return 0;
  }
  return std::nullopt;
}

// The scenario and everything the run writes, checked before anything starts. The
// runner's own actions (an operator call, an agent restart) join the event table first.
std::optional<int> readScenario(Run& run) {
  Sim::ActionTable::instance().actionIs(
      "call", {{{"operation", Sim::ParamKind::text, true},
                {"agent", Sim::ParamKind::text, false},
                {"switch", Sim::ParamKind::switchName, false}},
               true,
               [&run](Sim::Event const& e, Sim::Chassis&) { run.call(e); }});
  Sim::ActionTable::instance().actionIs(
      "agentRestarted", {{{"agent", Sim::ParamKind::text, true}},
                         false,
                         [&run](Sim::Event const& e, Sim::Chassis&) { run.restart(e); }});
  Runner::Options const& o = run.options;
  try {
    run.scenario = std::make_unique<Sim::Scenario>(Sim::Scenario::fromFile(o.scenario));
  } catch (Sim::ScenarioError const& e) {
    Runner::errors() << kProgram << ": " << e.what() << '\n';
    return kExitUsage;
  }
  if (!o.smbusLog.empty()) {
    if (!run.smbusLog.open(o.smbusLog)) {
      Runner::errors() << kProgram << ": cannot write the SMBus log " << o.smbusLog << ": "
                << run.smbusLog.error() << '\n';
      return kExitUsage;
    }
  }
  return std::nullopt;
}

// Where the run's lines go, the clock, and the traces and state lines it follows.
void startOutput(Run& run) {
  Runner::Options const& o = run.options;
  run.out = Runner::Output(stdout, o.json);
  Zel::Activity& activity = Zel::Activity::instance();
  activity.virtualClockIs(o.virtualClock);
  // Virtual time starts at 0, so two runs of one scenario give the same output.
  activity.reset();

  followStateTraces();
  run.tracker = Runner::StateTracker(
      [&run](std::string const& sw, Runner::StateTracker::Kind kind, std::string const& value) {
        bool const state = kind == Runner::StateTracker::Kind::state;
        if (run.progressRead()) {
          run.progress(state ? "state" : "step",
                       sw + (state ? " state " : " in-reset step ") + value,
                       {{"switch", sw}, {state ? "state" : "inResetStep", value}});
        }
        if (state) run.takeover.stateIs(sw, value);
      });
  Zel::traceSinkIs([&run](Zel::TraceRecord const& r) {
    if (!run.tracker.take(r) && run.progressRead() && Runner::isReaction(r)) {
      run.progress("driver", r.text, {{"text", r.text}});
    }
    if (run.observer && run.observer->wants(Runner::Observer::Kind::trace)) {
      run.observer->lineIs(Runner::Observer::Kind::trace, Zel::traceLine(r).str(),
                           Zel::now() - run.start);
    }
    if (!r.enabled) return;
    std::string const line = Zel::traceLine(r).str();
    run.out.lineIs(Zel::now(), "trace", line, {{"text", line}});
  });
}

// The agent library and its factory, and the operator calls checked against the
// operations it registers.
std::optional<int> loadLibrary(Run& run) {
  std::string const library = run.options.library.empty() ? defaultLibrary() : run.options.library;
  // Its functions are bound as they are first called (it is linked with every reference
  // defined): what it imports and calls late or never costs no look-up at start.
  void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    Runner::errors() << kProgram << ": cannot load the agent library: " << dlerror() << '\n';
    return kExitFailure;
  }
  run.factory = reinterpret_cast<Factory>(dlsym(handle, kFactorySymbol));
  if (!run.factory) {
    Runner::errors() << kProgram << ": " << library << " has no " << kFactorySymbol
              << " (TolvaneAgent::agentFactory(Zel::Name))\n";
    return kExitFailure;
  }
  for (Sim::Event const& e : run.scenario->events) {
    bool const namesAgent =
        e.action == "agentRestarted" || (e.action == "call" && e.has("agent"));
    if (namesAgent && e.param("agent") != "cell" && e.param("agent") != "system") {
      Runner::errors() << kProgram << ": " << run.scenario->source << ": " << e.where
                       << ".agent: expected \"cell\" or \"system\", not \"" << e.param("agent")
                       << "\"\n";
      return kExitUsage;
    }
  }
  // What the scenario names of the library (its log names, stages, steps, operations).
  if (auto const faults = Runner::libraryFaultsOf(*run.scenario); !faults.empty()) {
    for (std::string const& f : faults) {
      Runner::errors() << kProgram << ": " << run.scenario->source << ": " << f << '\n';
    }
    return kExitUsage;
  }
  run.observer = std::make_unique<Runner::Observer>(*run.scenario);
  return std::nullopt;
}

// The end policy of the watching parent: what an early end means for this scenario.
Runner::EndPolicy endPolicyOf(Run const& run) {
  Sim::Scenario const& s = *run.scenario;
  Runner::EndPolicy policy{
      run.options.check, !s.expectations.empty() || s.exitStatus, s.exitStatus, s.source.str(),
      run.options.json,  {}};
  for (std::size_t i = 0; i < s.expectations.size(); ++i) {
    Sim::Expectation const& x = s.expectations[i];
    // One that only names the exit status has nothing to check.
    policy.expectationPrefixes.push_back(x.checks() ? run.expectationPrefix(i) : "");
  }
  return policy;
}

// The status at the end, --check, and the expectations checked at the end: the run's
// exit status.
int report(Run& run, int status) {
  Sim::Scenario const& s = *run.scenario;
  run.printStatus();
  if (run.options.check && status == 0) {
    for (std::string const& why : Runner::checkFailures(run.rows())) {
      Runner::errors() << kProgram << ": --check: " << why << '\n';
      run.out.jsonIs({{"type", "check"}, {"unmet", why}});
      status = kExitNotRunning;
    }
  }
  for (std::size_t i = 0; i < s.expectations.size(); ++i) {
    if (!s.expectations[i].at && !s.expectations[i].during) run.check(i);
  }
  if (!s.expectations.empty() || s.exitStatus) {
    // A run that ends as the scenario expects passes; one that does not names why.
    if (!run.reportExpectations(status)) {
      status = kExitUnmet;
    } else if (s.exitStatus) {
      status = 0;
    }
  }
  return status;
}

// The agents started on the chassis, its timeline and its expectations queued, the
// activity run until the end; returns the run's exit status after the report.
int runAgents(Run& run, Sim::HostTree const& host, Runner::Supervisor& supervisor) {
  Runner::Options const& o = run.options;
  Sim::Scenario const& s = *run.scenario;
  Zel::Activity& activity = Zel::Activity::instance();
  int status = 0;
  run.start = Zel::now();
  // Queued first, so the run ends at its time before anything else due then.
  if (o.virtualClock) {
    activity.at(
        o.virtualDuration ? *o.virtualDuration : s.runFor.value_or(kDefaultRunFor),
        [&activity] { activity.stopIs(true); }, "end of run");
  } else if (o.duration) {
    activity.at(
        Zel::now() + *o.duration, [&activity] { activity.stopIs(true); }, "end of run");
  }
  run.timeline = std::make_unique<Sim::Timeline>(
      *run.chassis,
      [&run, &host](Sim::Event const& e) {
        // Runs once the event has applied.
        Zel::Activity::instance().post([&run, &host] { run.afterEvent(host); }, "after event");
        Runner::Output::Fields params = Runner::Output::Fields::object();
        for (auto const& [k, v] : e.params) params[k.str()] = v.str();
        Runner::Output::Fields f = {{"action", e.action.str()}, {"params", params}};
        if (!e.args.empty()) {
          f["args"] = Runner::Output::Fields::array();
          for (Zel::String8 const& a : e.args) f["args"].push_back(a.str());
        }
        run.progress("event", "event " + e.text().str(), f);
      },
      [&run](Sim::Event const& e, Zel::String8 const& why) {
        Runner::errors() << "tolvane-run: " << run.scenario->source << ": "
                  << (e.where.empty() ? Zel::String8("event") : e.where)
                  << Zel::format(": cannot apply at %.6f s: ", Zel::now() - run.start) << why
                  << '\n';
      });
  run.timeline->start(s.events);
  for (std::size_t i = 0; i < s.expectations.size(); ++i) {
    Sim::Expectation const& x = s.expectations[i];
    if (x.at) {
      activity.at(
          run.start + *x.at, [&run, i] { run.settledCheck(i, 0); }, "expectation");
    } else if (x.during) {
      activity.at(
          run.start + x.during->first, [&run, i] { run.windowCheck(i, true); },
          "expectation window");
    }
  }
  for (Started const& a : run.agents) a.agent->doStart();
  activity.wakeHandlerIs([&run] { run.takeStatusRequest(); });
  Runner::activityLiveIs(&activity);
  activity.run();
  Runner::activityLiveIs(nullptr);
  activity.wakeHandlerIs(nullptr);

  for (Started const& a : run.agents) {
    if (a.agent->stopped() && status == 0) {
      status = a.agent->exitStatus();
      supervisor.agentStopped(a.name, status);
    }
  }
  supervisor.endReached();
  status = report(run, status);
  // The run was cut short for its log: whatever it showed, it failed.
  if (run.smbusLog.failed()) {
    Runner::errors() << kProgram << ": cannot write the SMBus log " << o.smbusLog << ": "
              << run.smbusLog.error() << '\n';
    status = kExitFailure;
  }
  run.timeline.reset();
  return status;
}

// The chassis built in this process with its host tree and the agents on it, run (see
// runAgents) and taken down again; the host tree goes with the step. Returns the run's
// exit status.
int runChassis(Run& run, Runner::Supervisor& supervisor) {
  Sim::Scenario const& s = *run.scenario;
  Zel::Activity& activity = Zel::Activity::instance();
  run.chassis = std::make_unique<Sim::Chassis>(s);
  if (run.smbusLog.isOpen()) {
    // A line that cannot be written ends the run: what follows would be missing.
    run.chassis->lineSinkIs([&run, &activity](Zel::String8 const& line) {
      if (!run.smbusLog.lineIs(line.str())) activity.stopIs(true);
    });
  }
  Cell::cellIdIs(static_cast<U8>(s.cell));
  // The agents find the chassis' devices under a /sys and /etc of its own, never the
  // host's; the directory goes when the run ends.
  Sim::HostTree const host(*run.chassis, [&supervisor](Zel::String8 const& root) {
    supervisor.hostRootIs(root.str());
  });
  Zel::ScopedHostRoot const hostRoot(host.root());
  // The DMA-abort plug-in of the standby takeover stops the chassis' own DMA engines.
  Sim::DmaAbortPlugin const dmaAbort(run.chassis->dmaEngines());
  // The product's console lines join the timeline; the runner's own go to errors().
  Runner::ConsoleCapture const console(
      run.out, [] { return Zel::now(); },
      [&run](std::string const& line) {
        if (run.observer) {
          run.observer->lineIs(Runner::Observer::Kind::console, line, Zel::now() - run.start);
        }
      });

  int status = 0;
  for (bool system : {false, true}) {
    Started a = run.agentOf(system);
    if (!a.agent) {
      Runner::errors() << kProgram << ": the agent factory returned no agent\n";
      status = kExitFailure;
      break;
    }
    run.agents.push_back(a);
  }
  run.chassis->agentInfosIs([&run](bool system) { return run.infosOf(system); });
  if (status == 0) status = runAgents(run, host, supervisor);
  // Drivers go with their agents; their last traces still reach the tracker.
  run.agents.clear();
  // What is still queued (the drivers' last timers, request steps) is dropped now,
  // while everything it refers to still exists.
  activity.reset();
  return status;
}

int runMain(int argc, char** argv) {
  Run run;
  if (auto const end = readOptions(run, argc, argv)) return *end;
  if (auto const end = readScenario(run)) return *end;
  startOutput(run);
  std::optional<int> end = loadLibrary(run);
  if (!end) {
    // Log messages go where they went, and are counted for the expectations.
    Zel::logSinkIs([&run](Zel::LogHandle const& h, Zel::String8 const& text) {
      Zel::String8 const line = Zel::logLine(h, text);
      run.observer->logIs(h.name().str(), Zel::logArgs(), line.str(), Zel::now() - run.start);
      run.takeover.logIs(h.name(), text);
      run.out.lineIs(Zel::now(), "log", line.str(), {{"name", h.name().str()}, {"text", line.str()}});
    });
    // The settle sleep of a takeover is reported as it was measured, and the writes that
    // bound what it takes beyond it.
    Zel::sleepWatchIs([&run](Zel::Sleep const& s) { run.takeover.sleepIs(s); });
    Zel::hostWriteWatchIs([&run](Zel::HostWrite const& w) { run.takeover.writeIs(w); });
    // The run goes on in a child process watched from this one, so that an early end is
    // reported whatever its cause.
    Runner::Supervisor supervisor(endPolicyOf(run));
    run.supervisor = &supervisor;
    end = supervisor.watch();
    if (!end) end = runChassis(run, supervisor);
  }
  Zel::traceSinkIs(nullptr);
  Zel::logSinkIs(nullptr);
  Zel::sleepWatchIs(nullptr);
  Zel::hostWriteWatchIs(nullptr);
  run.chassis.reset();
  // The library stays loaded: static objects of the process may still point into it.
  return *end;
}

}  // namespace

int main(int argc, char** argv) {
  Runner::runSignalsCatch();
  try {
    return runMain(argc, argv);
  } catch (std::exception const& e) {
    Runner::errors() << "tolvane-run: " << e.what() << '\n';
    return kExitFailure;
  }
}
