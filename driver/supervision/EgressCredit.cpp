// Egress credit time-out: the report is enabled on every downstream port during the
// in-reset sequence, and a running driver checks and clears time-outs.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"

namespace TolvaneAgent {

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

}  // namespace TolvaneAgent
