// The upstream-port check: the first in-reset step reads the upstream-port register.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

void SwitchDriver::doReadUpstreamPort() { restart(upstreamPort()); }

void SwitchDriver::handleUpstreamPort() {
  if (completion(upstreamPort(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::maybeLogUpstreamPortNumErrors() {
  TRACE(4, "maybeLogUpstreamPortNumErrors " << name());
  if (state() != running) return;
  if (++upstreamPortNumErrors_ > logUpstreamPortNumErrorInterval()) {
    upstreamPortNumErrors_ = 0;
    Zel::log(HARDWARE_PCIE_SWITCH_NO_UPSTREAM, name());
  }
}

}  // namespace TolvaneAgent
