// The product on the simulated chassis, in virtual time: the agents of a scenario built
// in-process (as the tests do), brought up and left running.
//
//   BM_RunningTick/N       one running second of N switches: ns_per_switch and
//                          allocs_per_switch per tick (every switch running)
//   BM_BringUp/N/P         N switches, P per SMBus segment, from start to every switch in
//                          service: items_per_transaction (activity work items per SMBus
//                          transaction), bytes_per_driver (heap the agents and their
//                          simulated chips hold once up), wait_ms_mean/wait_ms_max (how
//                          long a switch's requests waited for the bus behind others),
//                          ratio_mean/ratio_max (a switch's bring-up time against the
//                          waits its sequence holds plus its own bus time)
//   BM_Run/N               60 simulated seconds from start: real_time_factor
//
// In virtual time a switch coming up is on the bus, in the bus's line, or in a wait its
// sequence holds; the line's share is what the chip's requests counted there, so the
// ratio is its bring-up time against that time less the line's share, 1 with no queueing.
//
// Chassis of more than 3 switches repeat the default scenario's three switches, renamed,
// P to a segment. `ProductBench --scenario N P [--ports K]` prints such a chassis as a
// scenario file, with K more single-port bridges on every switch.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "agent/Agent.h"
#include "platform/agentbase/CAgent.h"
#include "platform/cell/Cell.h"
#include "platform/zel/Activity.h"
#include "platform/zel/HostRoot.h"
#include "platform/zel/Trace.h"
#include "runner/Status.h"
#include "sim/Chassis.h"
#include "sim/HostTree.h"

// ---- Heap accounting: every operator new, with the bytes it holds -----------------------

namespace {
std::atomic<U64> heapAllocs{0};
std::atomic<long long> heapLive{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  heapAllocs.fetch_add(1, std::memory_order_relaxed);
  heapLive.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void uncounted(void* p) {
  if (!p) return;
  heapLive.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

constexpr char const* kDefaultScenario = TOLVANE_SOURCE_DIR "/sim/scenarios/default.json";

// The default scenario for 3 switches; otherwise its switches repeated, perSegment to a
// segment, with the addresses the chassis assigns. extraPorts adds that many single-port
// bridges to every switch, on the lowest ports its chip has free, so that the running
// tick's cost of a port shows as the difference to the chassis without them.
std::string scenarioText(int switches, int perSegment, int extraPorts = 0) {
  std::ifstream in(kDefaultScenario);
  std::stringstream s;
  s << in.rdbuf();
  if (switches == 3 && extraPorts == 0) return s.str();
  nlohmann::json doc = nlohmann::json::parse(s.str());
  nlohmann::json const models = doc["switches"];
  nlohmann::json out = nlohmann::json::array();
  for (int i = 0; i < switches; ++i) {
    nlohmann::json sw = models[static_cast<std::size_t>(i) % models.size()];
    if (switches != 3) {
      std::string const name = sw["name"].get<std::string>() + std::to_string(i);
      sw["name"] = name;
      sw["cardName"] = name + "Card";
      sw["smbusSegment"] = "smbus" + std::to_string(i / perSegment);
      for (auto& br : sw["bridges"]) br.erase("pciAddress");
    }
    std::vector<bool> used(sw["family"] == "plx8600" ? 16 : 18);
    for (auto const& br : sw["bridges"]) {
      for (auto const& port : br["ports"]) used.at(port["port"].get<std::size_t>()) = true;
    }
    int added = 0;
    for (std::size_t p = 0; p < used.size() && added < extraPorts; ++p) {
      if (used[p]) continue;
      sw["bridges"].push_back(
          {{"name", "extra" + std::to_string(p)}, {"ports", {{{"port", p}, {"linkWidth", 1}}}}});
      ++added;
    }
    if (added < extraPorts) {
      std::cerr << "ProductBench: " << sw["name"].get<std::string>() << " has only " << added
                << " free ports\n";
      std::exit(2);
    }
    out.push_back(sw);
  }
  doc["switches"] = out;
  return doc.dump(1);
}

// The agent's traces as tolvane-run sets them: the state lines followed, no level on.
void traceAsTheRunner() {
  Zel::traceFollowIs(
      Runner::agentTraceFacility, Runner::stateTraceLevel,
      {std::begin(Runner::stateTraceFunctions), std::end(Runner::stateTraceFunctions)});
}

// When a switch goes in service, and how long its requests had waited in the bus's line
// by then.
struct Up {
  double at = -1;
  double lineWait = 0;
};

class InService : public Hardware::PcieSwitch::PcieSwitchStatus::NotifieeConst {
 public:
  InService(Zel::Ptr<Hardware::PcieSwitch::PcieSwitchStatus const> const& s,
            Zel::Ptr<Hardware::SmbusBackend> backend, Up* up)
      : NotifieeConst(s), backend_(std::move(backend)), up_(up) {}
  void onInService() override {
    if (!notifier()->inService() || up_->at >= 0) return;
    up_->at = Zel::now();
    up_->lineWait = backend_ ? backend_->lineWait() : 0;
  }

 private:
  Zel::Ptr<Hardware::SmbusBackend> backend_;
  Up* up_;
};

// The chassis of a scenario with this supervisor's two agents started on it.
class Product {
 public:
  Product(int switches, int perSegment) {
    traceAsTheRunner();
    Zel::Activity& a = Zel::Activity::instance();
    a.virtualClockIs(true);
    a.reset();
    scenario_ = std::make_unique<Sim::Scenario>(
        Sim::Scenario::fromText(scenarioText(switches, perSegment), "generated"));
    previousSink_ = Zel::traceSinkIs([](Zel::TraceRecord const&) {});
    long long const heapBefore = heapLive.load();
    chassis_ = std::make_unique<Sim::Chassis>(*scenario_);
    chassisBytes_ = heapLive.load() - heapBefore;
    Cell::cellIdIs(static_cast<U8>(scenario_->cell));
    // The agents find the chassis' devices under a /sys and /etc of its own, as in
    // tolvane-run, never the host's.
    host_ = std::make_unique<Sim::HostTree>(*chassis_);
    hostRoot_.emplace(host_->root());
    up_.assign(chassis_->switches().size(), Up{});
    for (std::size_t i = 0; i < chassis_->switches().size(); ++i) {
      Sim::Chassis::Switch const& sw = chassis_->switches()[i];
      auto const& desc = sw.config->ovikDesc();
      auto w = Zel::makePtr<InService>(
          sw.status, desc && desc->ovik() ? desc->ovik()->backend() : nullptr, &up_[i]);
      w->hasNotificationActiveIs(true);
      watches_.push_back(w);
    }
    for (bool system : {false, true}) {
      Zel::Ptr<AgentBase::CAgent> agent(
          TolvaneAgent::agentFactory(system ? "TolvaneSystem" : "Tolvane"));
      agent->environmentIs(chassis_->agentEnvironment(system));
      agents_.push_back(agent);
    }
  }
  ~Product() {
    agents_.clear();
    Zel::Activity::instance().reset();
    watches_.clear();
    hostRoot_.reset();
    host_.reset();
    chassis_.reset();
    Zel::traceSinkIs(std::move(previousSink_));
  }

  void start() {
    for (auto const& a : agents_) a->doStart();
  }
  // Runs until every switch is in service; false when that takes over a simulated minute.
  bool bringUp() {
    Zel::Activity& a = Zel::Activity::instance();
    while (!allInService()) {
      if (Zel::now() > 60 || !a.advanceToNextExpiry()) return false;
    }
    return true;
  }
  bool allInService() const {
    for (Up const& u : up_) {
      if (u.at < 0) return false;
    }
    return true;
  }
  std::size_t switches() const { return chassis_->switches().size(); }
  Sim::Chassis& chassis() { return *chassis_; }
  std::vector<Up> const& up() const { return up_; }
  long long chassisBytes() const { return chassisBytes_; }
  U64 transactions() const {
    U64 n = 0;
    for (auto const& [name, seg] : chassis_->segments()) n += seg->transactionCount();
    return n;
  }

 private:
  std::unique_ptr<Sim::Scenario> scenario_;
  std::unique_ptr<Sim::Chassis> chassis_;
  std::unique_ptr<Sim::HostTree> host_;
  std::optional<Zel::ScopedHostRoot> hostRoot_;
  std::vector<Zel::Ptr<InService>> watches_;
  std::vector<Zel::Ptr<AgentBase::CAgent>> agents_;
  std::vector<Up> up_;
  Zel::TraceSink previousSink_;
  long long chassisBytes_ = 0;
};

void BM_RunningTick(benchmark::State& state) {
  auto const n = static_cast<int>(state.range(0));
  Product p(n, n == 3 ? 1 : n);
  p.start();
  if (!p.bringUp()) {
    state.SkipWithError("the switches did not come up");
    return;
  }
  Zel::Activity& a = Zel::Activity::instance();
  // Past the first stuck-port and egress checks, so every kind of tick has run once.
  a.fastForwardBy(30);
  U64 const allocsBefore = heapAllocs.load();
  auto const t0 = std::chrono::steady_clock::now();
  for (auto _ : state) a.fastForwardBy(1.0);
  double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double const ticks = static_cast<double>(state.iterations()) * static_cast<double>(p.switches());
  state.counters["allocs_per_switch"] =
      static_cast<double>(heapAllocs.load() - allocsBefore) / ticks;
  state.counters["ns_per_switch"] = wall * 1e9 / ticks;
}
BENCHMARK(BM_RunningTick)->Arg(3)->Arg(16)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_BringUp(benchmark::State& state) {
  auto const n = static_cast<int>(state.range(0));
  auto const perSegment = static_cast<int>(state.range(1));
  double items = 0;
  double transactions = 0;
  double bytes = 0;
  double ratioSum = 0;
  double ratioMax = 0;
  double waitSum = 0;
  double waitMax = 0;
  double ups = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = std::make_unique<Product>(n, perSegment);
    long long const heapBefore = heapLive.load();
    U64 const itemsBefore = Zel::Activity::instance().itemsRun();
    state.ResumeTiming();
    CALLGRIND_TOGGLE_COLLECT;  // bench/bringup-cost counts the bring-up alone
    p->start();
    bool const up = p->bringUp();
    CALLGRIND_TOGGLE_COLLECT;
    state.PauseTiming();
    if (!up) {
      state.SkipWithError("the switches did not come up");
      return;
    }
    items += static_cast<double>(Zel::Activity::instance().itemsRun() - itemsBefore);
    transactions += static_cast<double>(p->transactions());
    bytes += static_cast<double>(heapLive.load() - heapBefore) / static_cast<double>(n);
    for (Up const& u : p->up()) {
      double const r = u.at / (u.at - u.lineWait);
      ratioSum += r;
      ratioMax = std::max(ratioMax, r);
      waitSum += u.lineWait;
      waitMax = std::max(waitMax, u.lineWait);
      ups += 1;
    }
    p.reset();
    state.ResumeTiming();
  }
  double const runs = static_cast<double>(state.iterations());
  state.counters["items_per_transaction"] = items / transactions;
  state.counters["transactions"] = transactions / runs;
  state.counters["bytes_per_driver"] = bytes / runs;
  state.counters["wait_ms_mean"] = waitSum * 1e3 / ups;
  state.counters["wait_ms_max"] = waitMax * 1e3;
  state.counters["ratio_mean"] = ratioSum / ups;
  state.counters["ratio_max"] = ratioMax;
}
BENCHMARK(BM_BringUp)
    ->Args({3, 1})
    ->Args({16, 4})
    ->Args({16, 16})
    ->Args({64, 42})
    ->Args({256, 128})
    ->Unit(benchmark::kMillisecond);

void BM_Run(benchmark::State& state) {
  auto const n = static_cast<int>(state.range(0));
  constexpr double kSimulated = 60;
  double wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = std::make_unique<Product>(n, n == 3 ? 1 : n);
    state.ResumeTiming();
    auto const t0 = std::chrono::steady_clock::now();
    p->start();
    Zel::Activity::instance().fastForwardBy(kSimulated);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
  }
  state.counters["real_time_factor"] = kSimulated * static_cast<double>(state.iterations()) / wall;
}
BENCHMARK(BM_Run)->Arg(3)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || (argc == 6 && std::strcmp(argv[4], "--ports") == 0)) &&
      std::strcmp(argv[1], "--scenario") == 0) {
    std::cout << scenarioText(std::atoi(argv[2]), std::atoi(argv[3]),
                              argc == 6 ? std::atoi(argv[5]) : 0)
              << '\n';
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
