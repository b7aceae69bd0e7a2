// Fuzz target: the scenario reader. Any input is either a scenario or a ScenarioError;
// anything else escaping (another exception, a crash, a sanitizer report) is a fault.
#include <cstddef>
#include <cstdint>

#include "sim/Chassis.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  try {
    Sim::Scenario::fromText(Zel::String8(reinterpret_cast<char const*>(data), size), "fuzz.json");
  } catch (Sim::ScenarioError const&) {
  }
  return 0;
}
