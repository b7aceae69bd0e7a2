// The driver's four timers: the one-second running tick (which also paces the link
// status reads of the in-reset sequence), the NT link set-up wait, the downstream reset
// hold and the enumeration delay after the electrical-idle erratum.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"

namespace TolvaneAgent {

void SwitchDriver::handleClockTimeout() {
  TRACE(3, "handleClockTimeout " << name());
  if (state() == inReset) {
    TRACE(3, "handleClockTimeout in reset " << name());
    restart(portLinkStatus());
    return;
  }
  if (state() != running) return;
  // Armed first: whatever a check below does, the tick goes on.
  if (clock()) clock()->armIn(1.0);
  if (portEnablePending_) retryPortEnable();

  // One look-up of the bridge serves both tests (upstreamHam would look it up again).
  BridgeConfig const* const br = upstreamBridge();
  Fru::HamImpl* const ham = br && br->ham() ? br->ham()->hamImpl().ptr() : nullptr;
  if (ham && ham->hardwarePresent()) {
    doReadInputGpioRegister();
    setGpioInStatusValues();
  } else {
    // The SMBus read needs no bridge; its completion publishes the pins.
    if (!br) TRACE(6, "handleClockTimeout " << name() << " no upstream bridge " << upstreamBr());
    restart(gpioInRequest());
  }
  doStuckDownstreamPortDetection();
  if (egressCreditTimeoutRequired()) doEgressCreditTimeoutPortCheck();
}

void SwitchDriver::handleHamTimer() {
  TRACE(3, "handleHamTimer " << name() << " state is " << state());
  if (state() == inReset && inResetState() == setupNtLinkBar2) handleOvikCompletionInReset();
}

void SwitchDriver::handleResetTimer() {
  TRACE(2, "handleResetTimer " << name() << " state " << state() << " inResetState "
                               << inResetState());
  if (state() != inReset) return;
  if (inResetState() != enableDownstreamReset && inResetState() != disableDownstreamReset) return;
  if (resetTimer()) resetTimer()->disarm();
  handleOvikCompletionInReset();
}

void SwitchDriver::handleEnumerationDelay() {
  if (state() == inReset && inResetState() == applyingElectricalIdleErratum) {
    handleOvikCompletionInReset();
  }
}

}  // namespace TolvaneAgent
