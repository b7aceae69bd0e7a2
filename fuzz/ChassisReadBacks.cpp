// Fuzz target: the default chassis with its agents, where the input chooses what every
// register read-back, SMBus or direct, of any chip returns. One byte per read, in the
// order the chips see them:
//   0x00-0xbf  the chip's own value
//   0xc0-0xdf  the read fails, as a chip that does not answer
//   0xe0-0xff  the next four bytes, little-endian, are the value
// Once the input is used up the chips answer for themselves. The run lasts a fixed
// stretch of simulated time; a crash, a sanitizer report or a leak is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "sim/Chassis.h"
#include "support/ChassisAgents.h"

namespace {

constexpr double kRunSeconds = 30;

Sim::Scenario const& scenario() {
  static Sim::Scenario const s = [] {
    char const* path = std::getenv("TOLVANE_FUZZ_SCENARIO");
    return Sim::Scenario::fromFile(path ? path : TOLVANE_DEFAULT_SCENARIO);
  }();
  return s;
}

class ReadBacks {
 public:
  ReadBacks(std::uint8_t const* data, std::size_t size) : data_(data), end_(data + size) {}

  bool next(U32* value) {
    if (data_ == end_) return true;
    std::uint8_t const b = *data_++;
    if (b < 0xc0) return true;
    if (b < 0xe0) return false;
    U32 v = 0;
    for (int i = 0; i < 4 && data_ != end_; ++i) v |= U32(*data_++) << (8 * i);
    *value = v;
    return true;
  }

 private:
  std::uint8_t const* data_;
  std::uint8_t const* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  ReadBacks reads(data, size);
  TestSupport::ChassisAgents run(scenario(), false);
  for (Sim::Chassis::Switch const& sw : run.chassis().switches()) {
    sw.chip->readHookIs([&reads](U32, U32* value) { return reads.next(value); });
  }
  run.start();
  run.runFor(kRunSeconds);
  for (Sim::Chassis::Switch const& sw : run.chassis().switches()) sw.chip->readHookIs(nullptr);
  return 0;
}
