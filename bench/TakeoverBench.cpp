// Wall time of the standby supervisor's takeover at switchover: from the "PCIEAcquired"
// stage to the stage reported, for N shared switches of both families on simulated chips,
// outside simulation mode (NT status reads, DMA-abort plug-in, command register and fast
// reset files under a host root of the benchmark's own). The 50 ms settle wait is slept
// for real; "beyond_wait" is what the agent adds to it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/Switchover.h"
#include "platform/zel/Activity.h"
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

void BM_StandbyTakeover(benchmark::State& state) {
  Zel::Activity& activity = Zel::Activity::instance();
  activity.virtualClockIs(true);
  activity.reset();
  std::string dir = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("no temporary directory");
    return;
  }
  Clock::duration waited{};
  TolvaneAgent::switchoverWaitIs([&waited](std::chrono::microseconds length) {
    Clock::time_point const t0 = Clock::now();
    std::this_thread::sleep_for(length);
    waited += Clock::now() - t0;
  });
  double total = 0;
  double beyondWait = 0;
  for (auto _ : state) {
    waited = {};
    double seconds = 0;
    bool reported = false;
    {
      Quiet const quiet;
      TestSupport::StandbyRig rig(dir, switchesOf(state.range(0)));
      rig.status->modeIs(Redundancy::RedundancyMode::switchover);
      Clock::time_point const t0 = Clock::now();
      rig.status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      reported = rig.event->complete("default");
    }
    if (!reported) state.SkipWithError("the stage was not reported");
    state.SetIterationTime(seconds);
    total += seconds;
    beyondWait += seconds - std::chrono::duration<double>(waited).count();
  }
  TolvaneAgent::switchoverWaitIs({});
  std::filesystem::remove_all(dir);
  double const n = static_cast<double>(state.iterations());
  state.counters["total_ms"] = 1e3 * total / n;
  state.counters["beyond_50ms_ms"] = 1e3 * (total / n - 0.050);
  state.counters["beyond_wait_ms"] = 1e3 * beyondWait / n;
  activity.reset();
}
BENCHMARK(BM_StandbyTakeover)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
