// The downstream (secondary bus) reset pulse of the in-reset sequence.
#include <cstdlib>

#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

namespace {
// Bridge Control: secondary bus reset.
constexpr U32 kSecondaryBusReset = 0x400000;
}  // namespace

void SwitchDriver::doReadDownstreamResetReg() { restart(readDownstreamReset()); }

void SwitchDriver::doEnableDownstreamReset() {
  downstreamResetReg_ |= kSecondaryBusReset;
  restart(writeDownstreamReset());
}

void SwitchDriver::doDisableDownstreamReset() {
  downstreamResetReg_ &= ~kSecondaryBusReset;
  restart(writeDownstreamReset());
}

void SwitchDriver::handleReadDownstreamReset() {
  if (completion(readDownstreamReset(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::handleWriteDownstreamReset() {
  if (completion(writeDownstreamReset(), __func__) != Completion::success) return;
  if (state() != inReset || !resetTimer()) return;
  // Hold the secondary bus reset long enough for the cards behind to see it; simulated
  // hardware is slower to follow.
  resetTimer()->armIn(std::getenv("SIMULATION_VMID") ? 5.0 : 0.1);
}

}  // namespace TolvaneAgent
