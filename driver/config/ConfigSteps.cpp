// The link, port, NT and GPIO configuration steps of the in-reset sequence and their
// completion handlers. Each step fills its register images and restarts its request; the
// request's completion resumes the sequencer.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"

namespace TolvaneAgent {

// ---- Upstream port ---------------------------------------------------------------------

void SwitchDriver::doReadUpstreamPort() { restart(upstreamPort()); }

// Only a success moves the sequence on from here. After any other result this handler does nothing
// more, so the in-reset pass stays at this step.
void SwitchDriver::handleUpstreamPort() {
  if (completion(upstreamPort(), __func__) == Completion::success) continueInReset();
}

// ---- Hot-plug and link speed -------------------------------------------------------------

void SwitchDriver::doReadHotplugAndSpeed() { restart(hotplugAndSpeedReadOvik()); }

// Until the images read back are compared with the configuration, the flag keeps the
// value it has.
void SwitchDriver::doCheckHotplugAndSpeedConfigured() {}

void SwitchDriver::doSetHotplugAndSpeed() { restart(hotplugAndSpeedOvik()); }

void SwitchDriver::handleReadHotplugAndSpeed() {
  if (completion(hotplugAndSpeedReadOvik(), __func__) == Completion::success) continueInReset();
}

// The read and the write are separate requests with separate completions, so each handler has to
// test its own one.
void SwitchDriver::handleHotplugAndSpeed() {
  if (completion(hotplugAndSpeedOvik(), __func__) == Completion::success) continueInReset();
}

// ---- SerDes, de-emphasis, equalization, signal detect, errata -----------------------------

void SwitchDriver::doSetSignalDetectLevel() { restart(signalDetectLevel()); }

void SwitchDriver::handleSerDesDriveLevel() {
  if (completion(serDesDriveLevel(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::handleTxDeEmpahsis() {
  if (completion(txDeEmphasis(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::handleRxEqualization() {
  if (completion(rxEqualization(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::handleSignalDetectLevel() {
  if (completion(signalDetectLevel(), __func__) == Completion::success) continueInReset();
}

// Success does not resume the sequence directly. It arms the enumeration delay, and
// handleEnumerationDelay resumes five seconds later, provided the driver is still in reset at the
// erratum step.
void SwitchDriver::handleErratum15() {
  if (completion(thisPcieSwitchIsBuggyErratum15(), __func__) != Completion::success) return;
  // The chip needs this long after the workaround before its enumeration settles.
  if (state() == inReset && enumerationDelay()) enumerationDelay()->armIn(5.0);
}

// ---- Port enable and link-up check ----------------------------------------------------------

void SwitchDriver::doSetLinkEnable(bool disableUpstream, bool disableNt, U32 mask) {
  TRACE(3, "doSetLinkEnable " << name() << " disableUpstream " << disableUpstream << " disableNt "
                              << disableNt << " disableMask 0x" << std::hex << mask);
  restart(enablePort());
}

void SwitchDriver::handleEnablePort() {
  if (completion(enablePort(), __func__) == Completion::success) continueInReset();
}

// Runs in two passes. The first arms the clock, whose in-reset tick starts the link status read;
// handlePortStatus then sets the flag and resumes. With the flag set, this arms the eight-second
// wait that handleHamTimer ends.
void SwitchDriver::doCheckLinkUp() {
  if (!portLinkStatusReadDone()) {
    if (clock()) clock()->armIn(0.5);
    return;
  }
  if (hamTimer()) hamTimer()->armIn(8.0);
}

void SwitchDriver::handlePortStatus() {
  if (completion(portLinkStatus(), __func__) != Completion::success) return;
  // A status that arrives after reset was left is dropped before the flag changes.
  if (state() != inReset) return;
  // Must precede the resume, or doCheckLinkUp would arm the clock for another read.
  portLinkStatusReadDone_ = true;
  handleOvikCompletionInReset();
}

void SwitchDriver::maybeLogUpstreamPortNumErrors() {
  TRACE(4, "maybeLogUpstreamPortNumErrors " << name());
  if (state() != running) return;
  // Counts first, then compares: with an interval of 3, three calls only count and the fourth logs
  // and starts again from 0. Calls outside running are not counted.
  if (++upstreamPortNumErrors_ > logUpstreamPortNumErrorInterval()) {
    upstreamPortNumErrors_ = 0;
    Zel::log(HARDWARE_PCIE_SWITCH_NO_UPSTREAM, name());
  }
}

// ---- NT port --------------------------------------------------------------------------------

void SwitchDriver::doSetNtMode() { restart(enableNtMode()); }

void SwitchDriver::handleEnableNtMode() {
  if (completion(enableNtMode(), __func__) != Completion::success) return;
  // When the debug control timer starts, this handler leaves the sequence waiting. The timer is
  // tried only in reset, because the state is tested first.
  if (state() == inReset && !maybeStartDebugControlTimer()) handleOvikCompletionInReset();
}

void SwitchDriver::doSetupNtVirtBar() {
  TRACE(5, "doSetupNtVirtBar " << name());
  restart(enableNtVirtBar());
}

void SwitchDriver::handleEnableNtVirtBar() {
  if (completion(enableNtVirtBar(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::configNtLinkBar2() { stateIs(running); }

// ---- GPIO ---------------------------------------------------------------------------------------

void SwitchDriver::doConfigGpios() { restart(gpioDirectionRequest()); }

// Neither the output write nor the input read starts unless the direction write succeeded.
void SwitchDriver::handleGpioDirectionRequest() {
  if (completion(gpioDirectionRequest(), __func__) != Completion::success) return;
  restart(gpioOutRequest());
  restart(gpioInRequest());
}

// The result is deliberately unused: the input read started alongside resumes the sequence, so
// resuming here too would advance it twice.
void SwitchDriver::handleGpioOutRequest() { completion(gpioOutRequest(), __func__); }

void SwitchDriver::handleGpioInRequest() {
  Completion const c = completion(gpioInRequest(), __func__);
  // With no completion to handle, the clock is left as it is.
  if (c == Completion::none) return;
  if (c == Completion::success) {
    setGpioInStatusValues();
    continueInReset();
  }
  // Reached after failure as well as success, so one bad read does not stop the polling. The state
  // is tested after continueInReset, so a change to running made there counts.
  if (state() == running && clock()) clock()->armIn(1.0);
}

void SwitchDriver::setGpioInStatusValues() {}

void SwitchDriver::maybeWriteGpioOutput() {}

// A null pin gives code 0 instead of being dereferenced.
U8 SwitchDriver::gpioConfigDirectionToRegVal(Zel::Ptr<PinConfig const> const& pin) {
  return pin ? gpioDirectionToRegVal(pin->direction()) : 0;
}

}  // namespace TolvaneAgent
