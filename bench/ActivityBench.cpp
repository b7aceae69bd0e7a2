// Cost of the activity: dispatching queued work items, and arming and disarming timer
// reactors while many others stay armed.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/zel/Activity.h"

namespace {

class Timer : public Zel::Clock::NotifieeConst {
 public:
  Timer() {
    hasNotificationActiveIs(true);
    bind(Zel::ActivityFacility::clock());
  }
  void onTime() override { ++fired; }
  long fired = 0;
};

void setUp() {
  Zel::Activity& a = Zel::Activity::instance();
  a.virtualClockIs(true);
  a.reset();
}

// Work items posted and dispatched, per second.
void BM_DispatchWorkItems(benchmark::State& state) {
  setUp();
  Zel::Activity& a = Zel::Activity::instance();
  long n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) a.post([&n] { ++n; });
    a.runUntilIdle();
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DispatchWorkItems);

// One arm and one disarm of a timer while range(0) other timers are armed.
void BM_TimerArmDisarm(benchmark::State& state) {
  setUp();
  std::vector<Zel::Ptr<Timer>> others;
  for (long i = 0; i < state.range(0); ++i) {
    others.push_back(Zel::makePtr<Timer>());
    others.back()->timeMinIs(1.0 + static_cast<double>(i));
  }
  auto t = Zel::makePtr<Timer>();
  double when = 0.5;
  for (auto _ : state) {
    t->timeMinIs(when);
    t->timeMinIs(Zel::infinity);
    when += 1e-6;
  }
  state.SetItemsProcessed(state.iterations() * 2);
  Zel::Activity::instance().reset();
}
BENCHMARK(BM_TimerArmDisarm)->Arg(10)->Arg(1000)->Arg(100000);

// One item queued amid range(0) others, due between them (neither first nor last), and
// cancelled: neither may cost more as the queue grows.
void BM_FarInsertCancel(benchmark::State& state) {
  setUp();
  Zel::Activity& a = Zel::Activity::instance();
  for (long i = 0; i < state.range(0); ++i) a.at(1.0 + static_cast<double>(i), [] {});
  double const middle = 0.5 + static_cast<double>(state.range(0)) / 2;
  for (auto _ : state) a.cancel(a.at(middle, [] {}));
  state.SetItemsProcessed(state.iterations() * 2);
  a.reset();
}
BENCHMARK(BM_FarInsertCancel)->Arg(10)->Arg(1000)->Arg(100000);

// Timer expiries dispatched on the virtual clock, per second.
void BM_TimerExpiries(benchmark::State& state) {
  setUp();
  std::vector<Zel::Ptr<Timer>> timers;
  for (int i = 0; i < 1000; ++i) timers.push_back(Zel::makePtr<Timer>());
  for (auto _ : state) {
    double const base = Zel::now();
    for (std::size_t i = 0; i < timers.size(); ++i) {
      timers[i]->timeMinIs(base + 1e-3 * static_cast<double>(i + 1));
    }
    Zel::Activity::instance().fastForwardBy(1.0 + 1e-3);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TimerExpiries);

// A timer re-armed by its period from its own expiry, as a driver's tick is, of a final
// class whose item calls its handler directly.
class PeriodicTimer final : public Zel::Clock::NotifieeConst {
 public:
  PeriodicTimer() : NotifieeConst(&expireAs<PeriodicTimer>) {
    hasNotificationActiveIs(true);
    bind(Zel::ActivityFacility::clock());
  }
  void onTime() override { timeMinIsIn(1.0); }
};

// Expiries of range(0) periodic timers spread over their period, per second: the running
// tick's shape, which should not cost more per expiry as the timers grow in number.
void BM_PeriodicTimerExpiries(benchmark::State& state) {
  setUp();
  Zel::Activity& a = Zel::Activity::instance();
  std::vector<Zel::Ptr<PeriodicTimer>> timers;
  for (long i = 0; i < state.range(0); ++i) {
    timers.push_back(Zel::makePtr<PeriodicTimer>());
    timers.back()->timeMinIsIn(1.0);
    a.advanceClockBy(1.0 / static_cast<double>(state.range(0)));
  }
  for (auto _ : state) a.fastForwardBy(1.0);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  a.reset();
}
BENCHMARK(BM_PeriodicTimerExpiries)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
