// Wall time of the standby supervisor's takeover at switchover: from the "PCIEAcquired"
// stage to the stage reported, for N shared switches of both families on simulated chips,
// outside simulation mode (NT status reads, DMA-abort plug-in, command register and fast
// reset files under a host root of the benchmark's own). The 50 ms settle wait is slept
// for real and watched through the platform's sleep: "sleep_ms" is the time it took,
// "beyond_sleep_ms" what the agent adds to it, "before_sleep_ms" and "after_sleep_ms" its
// two shares (the takeovers, then the fast resets and what follows until the stage is
// reported); "write_window_ms" is the takeover's first write (a register word) to its last
// fast reset, less the sleep, as the platform's write watch sees them. BM_FastResetFloor
// is what the fast resets' writes alone cost on the machine after the sleep.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/Switchover.h"
#include "platform/zel/Activity.h"
#include "platform/zel/HostWrite.h"
#include "platform/zel/Sleep.h"
#include "sim/HostTree.h"
#include "support/StandbyRig.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sends standard output and error to /dev/null for its lifetime: the takeover's lines
// would otherwise bury the report.
class Quiet {
 public:
  Quiet() : out_(dup(STDOUT_FILENO)), err_(dup(STDERR_FILENO)) {
    std::fflush(stdout);
    int const null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~Quiet() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    dup2(out_, STDOUT_FILENO);
    dup2(err_, STDERR_FILENO);
    close(out_);
    close(err_);
  }

 private:
  int out_;
  int err_;
};

std::vector<TestSupport::StandbyRig::SwitchSpec> switchesOf(long n) {
  std::vector<TestSupport::StandbyRig::SwitchSpec> out;
  for (long i = 0; i < n; ++i) {
    out.push_back({Zel::Name(Zel::format("plx%ld", i).str()),
                   i % 2 == 0 ? Hardware::PcieSwitch::plx8600 : Hardware::PcieSwitch::plx8700});
  }
  return out;
}

// For one benchmark's length: the activity on a virtual clock, and a host root of the
// benchmark's own where the simulated chassis puts its host tree (off the disk when it can
// be). Without a root the benchmark is skipped.
class BenchHost {
 public:
  explicit BenchHost(benchmark::State& state)
      : dir_(Sim::HostTree::baseDirectory() + "/tolvane-bench-XXXXXX") {
    Zel::Activity::instance().virtualClockIs(true);
    Zel::Activity::instance().reset();
    if (!mkdtemp(dir_.data())) {
      dir_.clear();
      state.SkipWithError("no temporary directory");
    }
  }
  ~BenchHost() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    Zel::Activity::instance().reset();
  }
  BenchHost(BenchHost const&) = delete;
  BenchHost& operator=(BenchHost const&) = delete;

  // Empty when none could be made.
  std::string const& dir() const { return dir_; }

 private:
  std::string dir_;
};

void BM_StandbyTakeover(benchmark::State& state) {
  BenchHost const host(state);
  std::string const& dir = host.dir();
  if (dir.empty()) return;
  std::vector<Zel::Sleep> sleeps;
  Zel::sleepWatchIs([&sleeps](Zel::Sleep const& s) { sleeps.push_back(s); });
  // The iteration's first write, and its last fast reset (the takeover's only file writes).
  std::optional<Clock::time_point> firstWrite;
  std::optional<Clock::time_point> lastFastReset;
  Zel::hostWriteWatchIs([&firstWrite, &lastFastReset](Zel::HostWrite const& w) {
    if (!firstWrite) firstWrite = w.at;
    if (w.kind == Zel::HostWrite::Kind::hostFile) lastFastReset = w.at;
  });
  auto const ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double total = 0;
  double slept = 0;
  double before = 0;
  double after = 0;
  double window = 0;
  for (auto _ : state) {
    sleeps.clear();
    Clock::time_point t0;
    Clock::time_point t1;
    bool reported = false;
    {
      Quiet const quiet;
      TestSupport::StandbyRig rig(dir, switchesOf(state.range(0)));
      rig.status->modeIs(Redundancy::RedundancyMode::switchover);
      firstWrite.reset();
      lastFastReset.reset();
      t0 = Clock::now();
      rig.status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);
      t1 = Clock::now();
      reported = rig.event->complete("default");
    }
    if (!reported) state.SkipWithError("the stage was not reported");
    if (sleeps.size() != 1) state.SkipWithError("the takeover did not sleep once");
    if (!lastFastReset) state.SkipWithError("the takeover wrote no fast reset");
    if (!reported || sleeps.size() != 1 || !lastFastReset) break;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    total += ms(t1 - t0);
    slept += ms(sleeps[0].ended - sleeps[0].began);
    before += ms(sleeps[0].began - t0);
    after += ms(t1 - sleeps[0].ended);
    window += ms(*lastFastReset - *firstWrite - (sleeps[0].ended - sleeps[0].began));
  }
  Zel::sleepWatchIs({});
  Zel::hostWriteWatchIs({});
  double const n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["total_ms"] = total / n;
  state.counters["sleep_ms"] = slept / n;
  state.counters["beyond_sleep_ms"] = (total - slept) / n;
  state.counters["before_sleep_ms"] = before / n;
  state.counters["after_sleep_ms"] = after / n;
  state.counters["write_window_ms"] = window / n;
}
BENCHMARK(BM_StandbyTakeover)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor under the takeover's share after the sleep, on this machine and file system:
// the same fast-reset files of the same rig opened before the same real sleep, which
// leaves the caches as cold as the takeover finds them, and written bare ("1\n") after it,
// as the takeover leaves only its writes for after the sleep.
void BM_FastResetFloor(benchmark::State& state) {
  BenchHost const host(state);
  std::string const& dir = host.dir();
  if (dir.empty()) return;
  double total = 0;
  for (auto _ : state) {
    Clock::duration took{};
    {
      Quiet const quiet;
      TestSupport::StandbyRig rig(dir, switchesOf(state.range(0)));
      std::vector<int> files;
      for (std::size_t i = 0; i < rig.switches.size(); ++i) {
        files.push_back(open(rig.fastResetFileOf(i).c_str(), O_WRONLY));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Clock::time_point const t0 = Clock::now();
      for (int const fd : files) {
        if (fd < 0) continue;
        ssize_t const n = write(fd, "1\n", 2);
        (void)n;
      }
      took = Clock::now() - t0;
      for (int const fd : files) {
        if (fd >= 0) close(fd);
      }
    }
    total += std::chrono::duration<double, std::milli>(took).count();
  }
  double const n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["fast_resets_ms"] = total / n;
}
// Timed whole (the sleep included, so it runs as many times as the takeover); the floor is
// its counter.
BENCHMARK(BM_FastResetFloor)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
