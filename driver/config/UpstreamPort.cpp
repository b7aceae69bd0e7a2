// The upstream-port check: the first in-reset step reads the upstream-port register and
// decides whether it shows a failed switchover (the card is power-cycled), whether it holds
// this supervisor's configuration already, and whether the shadow goes back to a default
// that names this supervisor's upstream port. Also the rate-limited operator message for a
// switch whose upstream port cannot be determined while running.
#include <ios>

#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/power/SoftwareFuse.h"

namespace TolvaneAgent {

void SwitchDriver::doReadUpstreamPort() {
  // The value shown is the shadow from before this read.
  TRACE(1, "void TolvaneAgent::SwitchDriver::doReadUpstreamPort()"
               << name() << " UpstreamPort is " << std::hex << upstreamPortReg() << std::dec);
  restart(upstreamPort());
}

void SwitchDriver::handleUpstreamPort() {
  if (completion(upstreamPort(), "handleUpstreamPort") != Completion::success) return;
  if (state() != inReset) return;

  auto const cfg = switchConfig();
  if (checkFailedSwitchover()) {
    // The chip still has the peer's view: only a power cycle of the card clears it. The
    // sequence waits here until it is restarted.
    Zel::String8 const card = cfg ? cfg->cardName() : Zel::String8();
    TRACE(6, "Wrong upstream port configuration. Requesting power cycle for " << card);
    if (Zel::Ptr<Power::SoftwareFuse> const& fuse = powerFuse()) {
      fuse->powerCycleRequestedIs(card, Zel::now());
    } else {
      TRACE(6, "handleUpstreamPort " << name() << " no power fuse, power cycle of " << card
                                     << " not requested");
    }
    return;
  }

  checkUpstreamPortRegConfigured();
  // A supervisor's own switch is never defaulted here.
  if (!upstreamPortRegConfigured() && !(cfg && cfg->supervisorSwitch())) {
    if (upstreamPortNum() == noPort) {
      // Without a known upstream port the default would name no port at all.
      TRACE(3,
            "handleUpstreamPort " << name() << " upstream port not known, register not defaulted");
    } else {
      setDefaultUpstreamPortMask();
      setUpstreamPortInRegister();
    }
  }
  handleOvikCompletionInReset();
}

void SwitchDriver::maybeLogUpstreamPortNumErrors() {
  TRACE(4, "maybeLogUpstreamPortNumErrors" << name());
  if (state() != running) return;
  upstreamPortNumErrorsIs(upstreamPortNumErrors() + 1);
  if (upstreamPortNumErrors() > logUpstreamPortNumErrorInterval()) {
    upstreamPortNumErrorsIs(0);
    Zel::log(HARDWARE_PCIE_SWITCH_NO_UPSTREAM, name());
  }
}

}  // namespace TolvaneAgent
