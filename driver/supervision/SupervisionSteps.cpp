// Port supervision and bridge control: the downstream reset and egress control steps of
// the in-reset sequence, the bad DLLP count, and the running checks of the one-second tick.
#include <cstdlib>

#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"

namespace TolvaneAgent {

namespace {
// Bridge Control: secondary bus reset.
constexpr U32 kSecondaryBusReset = 0x400000;
}  // namespace

// ---- Downstream reset ----------------------------------------------------------------------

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

// ---- Egress credit time-out -------------------------------------------------------------------

void SwitchDriver::doReadEgressControlAndStatus() { restart(egressControlAndStatusReadOvik()); }

void SwitchDriver::doSetEgressControlAndStatus() {
  auto const cfg = switchConfig();
  if (cfg) {
    for (auto const& [brName, bridge] : cfg->bridgeIter()) {
      if (brName == cfg->upstreamBridge()) continue;
      for (auto const& [p, port] : bridge->upstreamPortIter()) setEgressControlAndStatusRegister(p);
    }
  }
  restart(egressControlAndStatusOvik());
}

void SwitchDriver::handleReadEgressControlAndStatus() {
  if (completion(egressControlAndStatusReadOvik(), __func__) == Completion::success) {
    continueInReset();
  }
}

void SwitchDriver::handleEgressControlAndStatus() {
  if (completion(egressControlAndStatusOvik(), __func__) == Completion::success) {
    continueInReset();
  }
}

void SwitchDriver::doEgressCreditTimeoutPortCheck() {
  TRACE(3, "doEgressCreditTimeoutPortCheck " << name());
  if (state() != running) return;
  if (egressCreditTimeoutPortCounter() <= egressCreditTimeoutPortPollingInterval()) {
    ++egressCreditTimeoutPortCounter_;
    return;
  }
  egressCreditTimeoutPortCounter_ = 0;
  auto const ham = upstreamHamImpl();
  if (ham && ham->hardwarePresent()) doCheckAndClearEgressControlRegs();
}

void SwitchDriver::doCheckAndClearEgressControlRegs() {}

// ---- Bad DLLP count, stuck ports, bridges -------------------------------------------------------

void SwitchDriver::handleBadDLLPCountOvik() { completion(badDLLPCountOvik(), __func__); }

void SwitchDriver::handleStuckDownstreamPortReqest() {
  completion(stuckDownstreamPortRequest(), __func__);
}

void SwitchDriver::doStuckDownstreamPortDetection() {
  TRACE(3, "doStuckDownstreamPortDetection " << name());
}

void SwitchDriver::maybeResetBridges() {}

}  // namespace TolvaneAgent
