// The soak: the default scenario for a day of simulated time in virtual time, with 1 %
// of SMBus transactions failing and one chip that never answers. At the end every
// healthy switch must be in service, and the process's resident memory may not have
// grown between the second hour and the end.
//
//   tolvane-soak [--hours H] [--absent SWITCH] [--seed N] [SCENARIO]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "sim/Chassis.h"
#include "support/ChassisAgents.h"

namespace {

// Resident memory growth that still counts as flat: allocator noise, not a leak.
constexpr long kFlatKiB = 2048;

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  double hours = 24;
  std::string absent = "linecardSwitch";
  U64 seed = 1;
  std::string path = TOLVANE_DEFAULT_SCENARIO;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (a == "--hours" && i + 1 < argc) {
      hours = std::atof(argv[++i]);
    } else if (a == "--absent" && i + 1 < argc) {
      absent = argv[++i];
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 0);
    } else if (!a.empty() && a[0] != '-') {
      path = a;
    } else {
      std::cerr << "usage: tolvane-soak [--hours H] [--absent SWITCH] [--seed N] [SCENARIO]\n";
      return 2;
    }
  }
  if (hours < 2) {
    std::cerr << "tolvane-soak: the soak lasts at least 2 hours\n";
    return 2;
  }
  Sim::Scenario scenario;
  try {
    scenario = Sim::Scenario::fromFile(path);
  } catch (Sim::ScenarioError const& e) {
    std::cerr << "tolvane-soak: " << e.what() << '\n';
    return 2;
  }
  bool found = false;
  for (Sim::ScenarioSwitch& sw : scenario.switches) {
    if (sw.name == Zel::Name(absent)) sw.chip.absent = found = true;
  }
  if (!found) {
    std::cerr << "tolvane-soak: " << path << " has no switch " << absent << '\n';
    return 2;
  }

  TestSupport::ChassisAgents run(scenario, false);
  for (auto const& [name, segment] : run.chassis().segments()) {
    segment->randomFailureShareIs(0.01, seed);
  }
  run.start();
  run.runFor(2 * 3600);
  long const atTwoHours = residentKiB();
  for (double h = 2; h < hours; ++h) run.runFor(3600);
  long const atEnd = residentKiB();

  bool ok = true;
  for (Sim::Chassis::Switch const& sw : run.chassis().switches()) {
    bool const healthy = sw.config->name() != Zel::Name(absent);
    bool const inService = sw.status->inService();
    std::fprintf(stderr, "soak: %-16s %s, %s, %u register access errors\n",
                 sw.config->name().string().c_str(), healthy ? "healthy" : "absent",
                 inService ? "in service" : "out of service",
                 static_cast<unsigned>(sw.status->registerAccessErrorCounter()));
    if (healthy && !inService) ok = false;
  }
  long const growth = atEnd - atTwoHours;
  std::fprintf(
      stderr,
      "soak: %.0f simulated hours, resident memory %ld KiB at 2 h, %ld KiB at the end (%+ld KiB)\n",
      hours, atTwoHours, atEnd, growth);
  if (growth > kFlatKiB) {
    std::fprintf(stderr, "soak: resident memory grew by more than %ld KiB\n", kFlatKiB);
    ok = false;
  }
  std::fprintf(stderr, "soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
