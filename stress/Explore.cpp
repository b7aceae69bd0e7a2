// Seeded exploration: a random fault schedule drawn from a seed (SMBus loss bursts,
// chips that stop answering and come back, cards pulled and reinserted, stuck links,
// bridge disable and reset requests, configuration flags toggled), applied through the
// chassis' timeline in virtual time. Once the faults stop, every switch whose chip
// answers must be back in service within a bounded time. The same scenario and seed
// replay the same run byte for byte.
//
//   tolvane-explore [--seeds FIRST-LAST | --seed N] [--without KIND,...] [-v] [SCENARIO]
// The kinds: smbusLoss chipStopsAnswering cardRemoved linkStuck bridgeDisabled bridgeReset
// inReset diagsMode.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/Chassis.h"
#include "sim/Timeline.h"
#include "support/ChassisAgents.h"

namespace {

constexpr double kFaultsFrom = 5;       // the bring-up has begun
constexpr double kFaultsUntil = 120;    // every fault is undone by then
constexpr double kRecoveryBound = 180;  // what a switch may take to come back after that

// The kinds of fault, in the order a seed draws them.
char const* const kKinds[] = {"smbusLoss",      "chipStopsAnswering", "cardRemoved", "linkStuck",
                              "bridgeDisabled", "bridgeReset",        "inReset",     "diagsMode"};
constexpr std::size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

std::string text(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// A fault and the event that undoes it, at random times within the fault window.
std::vector<Sim::Event> scheduleOf(Sim::Scenario const& s, U64 seed,
                                   std::set<std::string> const& without) {
  std::mt19937_64 rng(seed);
  auto const pick = [&rng](std::size_t n) {
    return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng));
  };
  auto const time = [&rng](double from, double to) {
    return std::uniform_real_distribution<double>(from, to)(rng);
  };
  std::vector<Sim::Event> events;
  auto const both = [&](Zel::String8 action, std::map<Zel::String8, Zel::String8> p,
                        Zel::String8 undo, std::map<Zel::String8, Zel::String8> up) {
    double const at = time(kFaultsFrom, kFaultsUntil - 1);
    events.push_back(Sim::Event::make(at, std::move(action), std::move(p)));
    events.push_back(Sim::Event::make(time(at, kFaultsUntil), std::move(undo), std::move(up)));
  };
  std::size_t const faults = 3 + pick(10);
  for (std::size_t i = 0; i < faults; ++i) {
    Sim::ScenarioSwitch const& sw = s.switches[pick(s.switches.size())];
    Zel::String8 const name = sw.name.string();
    // A bridge other than the upstream one, and one of its ports.
    std::vector<Sim::ScenarioBridge const*> downstream;
    for (auto const& b : sw.bridges) {
      if (b.name != sw.upstreamBridge) downstream.push_back(&b);
    }
    Sim::ScenarioBridge const* b =
        downstream.empty() ? nullptr : downstream[pick(downstream.size())];
    Zel::String8 const port = b ? std::to_string(b->ports[pick(b->ports.size())].port) : "";
    std::size_t const kind = pick(kKindCount);
    if (without.count(kKinds[kind])) continue;
    switch (kind) {
      case 0: {
        Zel::String8 const seg = sw.smbusSegment.string();
        both("smbusFailureShare",
             {{"segment", seg},
              {"share", text(0.05 + 0.45 * time(0, 1))},
              {"seed", std::to_string(pick(1000))}},
             "smbusFailureShare", {{"segment", seg}, {"share", "0"}});
        break;
      }
      case 1:
        both("chipStopsAnswering", {{"switch", name}}, "chipAnswers", {{"switch", name}});
        break;
      case 2:
        if (b)
          both("cardRemoved", {{"switch", name}, {"port", port}}, "cardInserted",
               {{"switch", name}, {"port", port}});
        break;
      case 3:
        if (b)
          both("linkStuckUntilReenabled", {{"switch", name}, {"port", port}}, "linkTrains",
               {{"switch", name}, {"port", port}});
        break;
      case 4:
        if (b)
          both("disableDownstreamPort",
               {{"switch", name}, {"bridge", b->name.string()}, {"value", "true"}},
               "disableDownstreamPort",
               {{"switch", name}, {"bridge", b->name.string()}, {"value", "false"}});
        break;
      case 5:
        if (b) {
          events.push_back(Sim::Event::make(time(kFaultsFrom, kFaultsUntil), "resetDownstreamPort",
                                            {{"switch", name}, {"bridge", b->name.string()}}));
        }
        break;
      case 6:
        both("inReset", {{"switch", name}, {"value", sw.inReset ? "false" : "true"}}, "inReset",
             {{"switch", name}, {"value", sw.inReset ? "true" : "false"}});
        break;
      default:
        both("diagsMode", {{"switch", name}, {"value", sw.diagsMode ? "false" : "true"}},
             "diagsMode", {{"switch", name}, {"value", sw.diagsMode ? "true" : "false"}});
        break;
    }
  }
  std::stable_sort(events.begin(), events.end(),
                   [](Sim::Event const& a, Sim::Event const& b) { return a.at < b.at; });
  return events;
}

// Runs one seed; prints what failed and returns false.
bool explore(Sim::Scenario const& s, std::string const& path, U64 seed,
             std::set<std::string> const& without, std::string const& withoutText, bool verbose) {
  std::vector<Sim::Event> const events = scheduleOf(s, seed, without);
  for (Sim::Event const& e : events) Sim::checkEvent(s, e);
  TestSupport::ChassisAgents run(s, false);
  std::vector<std::string> faults;
  Sim::Timeline timeline(
      run.chassis(),
      [&](Sim::Event const& e) {
        if (verbose) std::fprintf(stderr, "%12.6f event %s\n", run.now(), e.text().c_str());
      },
      [&](Sim::Event const& e, Zel::String8 const& why) {
        faults.push_back(Zel::format("%.6f %s: ", run.now(), e.text().c_str()) + why);
      });
  timeline.start(events);
  run.start();
  run.runFor(kFaultsUntil + kRecoveryBound);
  std::vector<std::string> unmet;
  for (Sim::Chassis::Switch const& sw : run.chassis().switches()) {
    if (sw.chip->absent() || sw.spec->inReset || sw.spec->diagsMode || !sw.spec->configReady) {
      continue;
    }
    if (!sw.status->inService()) {
      unmet.push_back(sw.config->name().string() + " is not in service " + text(kRecoveryBound) +
                      " s after the faults stopped");
    }
  }
  for (std::string const& f : faults) unmet.push_back("an event did not apply: " + f);
  if (unmet.empty()) return true;
  std::fprintf(stderr, "tolvane-explore: seed %llu failed:\n",
               static_cast<unsigned long long>(seed));
  for (std::string const& u : unmet) std::fprintf(stderr, "  %s\n", u.c_str());
  std::fprintf(stderr, "  replay: tolvane-explore --seed %llu%s -v %s\n",
               static_cast<unsigned long long>(seed),
               withoutText.empty() ? "" : (" --without " + withoutText).c_str(), path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  U64 first = 0, last = 99;
  bool verbose = false;
  std::string path = TOLVANE_DEFAULT_SCENARIO;
  std::set<std::string> without;
  std::string withoutText;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (a == "--seed" && i + 1 < argc) {
      first = last = std::strtoull(argv[++i], nullptr, 0);
    } else if (a == "--seeds" && i + 1 < argc) {
      std::string const r = argv[++i];
      auto const dash = r.find('-');
      first = std::strtoull(r.c_str(), nullptr, 0);
      last = dash == std::string::npos ? first : std::strtoull(r.c_str() + dash + 1, nullptr, 0);
    } else if (a == "--without" && i + 1 < argc) {
      withoutText = argv[++i];
      std::stringstream list(withoutText);
      for (std::string k; std::getline(list, k, ',');) {
        if (std::find(std::begin(kKinds), std::end(kKinds), k) == std::end(kKinds)) {
          std::cerr << "tolvane-explore: no fault kind " << k << '\n';
          return 2;
        }
        without.insert(k);
      }
    } else if (a == "-v") {
      verbose = true;
    } else if (!a.empty() && a[0] != '-') {
      path = a;
    } else {
      std::cerr << "usage: tolvane-explore [--seeds FIRST-LAST | --seed N] [--without KIND,...] "
                   "[-v] [SCENARIO]\n";
      return 2;
    }
  }
  Sim::Scenario scenario;
  try {
    scenario = Sim::Scenario::fromFile(path);
  } catch (Sim::ScenarioError const& e) {
    std::cerr << "tolvane-explore: " << e.what() << '\n';
    return 2;
  }
  U64 failed = 0;
  for (U64 seed = first; seed <= last; ++seed) {
    if (!explore(scenario, path, seed, without, withoutText, verbose)) ++failed;
  }
  std::fprintf(stderr, "tolvane-explore: %llu seeds, %llu failed\n",
               static_cast<unsigned long long>(last - first + 1),
               static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}
