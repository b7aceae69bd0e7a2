// Simulated SMBus transactions per second of wall time: one chip, one request of N
// register operations restarted over and over on the virtual clock.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/hardware/Ovik.h"
#include "sim/SmbusSegment.h"

namespace {

void BM_SmbusRequestRestart(benchmark::State& state) {
  Zel::Activity& activity = Zel::Activity::instance();
  activity.reset();
  activity.virtualClockIs(true);
  auto segment = Sim::SmbusSegment::smbusSegmentIs("smbus0");
  segment->logEnabledIs(false);
  auto chip = Sim::PlxChip::plxChipIs("sw0", Sim::PlxChip::family8700);
  auto request = segment->ovikDescIs(chip)->ovik()->newRequest();
  auto const ops = static_cast<U32>(state.range(0));
  // Sized once, because the address of each element is handed to the request and growing the
  // vector would move them.
  std::vector<U32> fields(ops);
  for (U32 i = 0; i < ops; ++i) {
    // As 22 is even, the port keeps the parity of i: writes go to even ports and reads to odd
    // ones, also after the wrap (i = 23 reads port 1).
    U32 const port = i % 22;
    // The two port parts join into port << 15: port 21 gives 5 at bit 15 and 2 at bit 18. 0xbb8 >>
    // 2 is 0x2ee, which stays below bit 10.
    bool const write = i % 2 == 0;
    U32 const word = ((write ? 3u : 4u) << 24) | (0xfu << 10) | (0xbb8 >> 2) | ((port & 7) << 15) |
                     ((port >> 3) << 18);
    fields[i] = i;
    request->doMakeOp(write ? Hardware::OvikOp::opWrite : Hardware::OvikOp::opRead, word,
                      &fields[i], 1, 4, 4, 4);
  }
  U64 runs = 0;
  for (auto _ : state) {
    request->stateIs(Zel::Request::stopped);
    request->stateIs(Zel::Request::started);
    // Also ends when no expiry is left; a request still running then fails the check below.
    while (request->status() == Zel::Request::running && activity.advanceToNextExpiry()) {
    }
    if (request->status() != Zel::Request::success) state.SkipWithError("request failed");
    ++runs;
  }
  state.counters["transactions"] =
      benchmark::Counter(static_cast<double>(runs * ops), benchmark::Counter::kIsRate);
  // Dropped by hand, since fields, declared later, would otherwise be destroyed before this
  // reference.
  request = nullptr;
  activity.reset();
}

BENCHMARK(BM_SmbusRequestRestart)->Arg(1)->Arg(24)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
