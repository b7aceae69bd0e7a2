// The driver's state machine, the in-reset sequencer and the SMBus error accounting.
#include <cassert>
#include <cstdlib>

#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/hardware/PcieSwitch.h"

namespace TolvaneAgent {

void SwitchDriver::stateIs(State s) {
  if (s == state_) return;
  state_ = s;
  handleState();
}

void SwitchDriver::handleState() {
  TRACE(1, "Switch handle state: " << name() << " " << state());
  auto const status = switchStatus();
  switch (state()) {
    case unknown:
      return;
    case initializing:
      if (status) {
        status->inServiceIs(false);
        status->ntModeConfiguredIs(false);
      }
      if (clock()) clock()->disarm();
      // A configuration the driver cannot bind whole leaves this switch out of service;
      // every other switch goes on.
      if (!bindRequestsWhole()) return;
      stateIs(inReset);
      return;
    case inReset:
      if (status) {
        status->inServiceIs(false);
        status->ntModeConfiguredIs(false);
      }
      if (clock()) clock()->disarm();
      handleInReset();
      return;
    case running:
      if (status) status->inServiceIs(true);
      portEnablePending_ = false;  // the replay below writes them
      stuckDownstreamPortState_ = polling;
      stuckDownstreamPortCounter_ = 0;
      maybeResetBridges();
      maybeWriteGpioOutput();
      if (clock()) clock()->armIn(1.0);
      return;
  }
}

void SwitchDriver::handleInReset() {
  // Before a complete binding there is no sequence to run or park: a driver whose binding
  // failed stays out of service until its configuration binds.
  if (state() == unknown) return;
  if (state() == initializing) {
    maybeRebind();
    return;
  }
  TRACE(1, "void TolvaneAgent::SwitchDriver::handleInReset()");
  doCleanup();
  inResetState_ = initFromReset;
  if (parked()) {
    stateIs(inReset);
    if (switchStatus()) switchStatus()->registerAccessErrorCounterIs(0);
    // The cards behind the switch are not held in reset for the whole park; a failed
    // attempt restarts this pass, which does not try again while parked.
    releaseDownstreamResetParked();
    return;
  }
  downstreamResetParkedRelease_ = false;
  // The next pass releases it first (a driver that goes releases it directly).
  releaseDownstreamReset();
  // A running driver never restarts its sequence in place: it would stay "running"
  // without its one-second tick.
  if (state() == running) {
    stateIs(inReset);
    return;
  }
  TRACE(3, "handleInReset " << name());
  handleLinkStatusErrata();
  handleOvikCompletionInReset();
}

void SwitchDriver::handleDiagsMode() { handleInReset(); }

bool SwitchDriver::parked() const {
  auto const cfg = switchConfig();
  return cfg && (cfg->inReset() || cfg->diagsMode());
}

void SwitchDriver::startNtStep() {
  if (upstreamPortRegConfigured()) {
    startTail();
    return;
  }
  doSetNtMode();
  inResetState_ = setNtMode;
}

void SwitchDriver::startTail() {
  if (switchStatus()) switchStatus()->ntModeConfiguredIs(true);
  portLinkStatusReadDone_ = false;
  doCheckLinkUp();
  inResetState_ = waitForLinkUp;
}

void SwitchDriver::handleOvikCompletionInReset() {
  if (state() == unknown) return;
  TRACE(1, "void TolvaneAgent::SwitchDriver::handleOvikCompletionInReset() Init: "
               << name() << " state: " << inResetState());
  // Set S, then call F: F may complete at once and re-enter the sequencer, which must
  // find the step it started. Call F, then set S: F only starts a request or a timer.
  switch (inResetState()) {
    case initFromReset:
      doReadUpstreamPort();
      inResetState_ = readUpstreamPort;
      return;
    case readUpstreamPort:
      inResetState_ = applyingElectricalIdleErratum;
      doApplyElectricalIdleErratum();
      return;
    case applyingElectricalIdleErratum:
      doReadHotplugAndSpeed();
      inResetState_ = readHotplugAndSpeed;
      return;
    case readHotplugAndSpeed:
      doCheckHotplugAndSpeedConfigured();
      if (!hotplugOrSpeedConfigRequired()) {
        inResetState_ = setTxDeEmphaisis;
        doSetTxDeEmphaisis();
      } else if (ntPortNum() == noPort) {
        inResetState_ = disableDownstreamReset;
        handleOvikCompletionInReset();
      } else {
        doSetLinkEnable(true, true, disableMask());
        inResetState_ = disableUpstream;
      }
      return;
    case setHotplugAndSpeed:
      inResetState_ = setTxDeEmphaisis;
      doSetTxDeEmphaisis();
      return;
    case setTxDeEmphaisis:
      inResetState_ = setSerdesDriveLevel;
      doSetSerdesDriveLevel();
      return;
    case setSerdesDriveLevel:
      if (upstreamPortRegConfigured()) {
        inResetState_ = setRxEqualization;
        doSetRxEqualization();
      } else {
        doEnableSoftwareConfig();
        inResetState_ = enableSoftwareConfig;
      }
      return;
    case setRxEqualization:
      inResetState_ = setSignalDetectLevel;
      doSetSignalDetectLevel();
      return;
    case setSignalDetectLevel:
      doConfigGpios();
      inResetState_ = configGpios;
      return;
    case disableUpstream:
      doReadDownstreamResetReg();
      inResetState_ = getDownstreamResetReg;
      return;
    case configGpios:
      if (egressCreditTimeoutRequired()) {
        doReadEgressControlAndStatus();
        inResetState_ = readEgressControlAndStatus;
      } else {
        startNtStep();
      }
      return;
    case renablingAllPorts:
      startTail();
      return;
    case waitForLinkUp:
      inResetState_ = setupNtLinkBar2;
      doCheckLinkUp();
      return;
    case enableSoftwareConfig:
      inResetState_ = setRxEqualization;
      doSetRxEqualization();
      return;
    case setNtMode:
    case setupNtVirtBar:
      if (upstreamPortRegConfigured()) {
        startTail();
      } else if (inResetState() == setNtMode && ntVirtBarSetupRequired()) {
        doSetupNtVirtBar();
        inResetState_ = setupNtVirtBar;
      } else {
        doSetLinkEnable(false, true, disableMask());
        inResetState_ = renablingAllPorts;
      }
      return;
    case setupNtLinkBar2:
      configNtLinkBar2();
      return;
    case getDownstreamResetReg:
      doEnableDownstreamReset();
      inResetState_ = enableDownstreamReset;
      return;
    case enableDownstreamReset:
      doDisableDownstreamReset();
      inResetState_ = disableDownstreamReset;
      return;
    case disableDownstreamReset:
      doSetHotplugAndSpeed();
      inResetState_ = setHotplugAndSpeed;
      return;
    case readEgressControlAndStatus:
      if (egressCreditTimeoutRequired()) {
        egressCreditTimeoutPortCounter_ = 0;
        doSetEgressControlAndStatus();
        inResetState_ = setEgressControlAndStatus;
      } else {
        startNtStep();
      }
      return;
    case setEgressControlAndStatus:
      startNtStep();
      return;
    case done:
      break;
  }
  // The sequencer never sets done, and nothing may call it there.
  assert(!"handleOvikCompletionInReset entered in step done or beyond");
  std::abort();
}

void SwitchDriver::handleSmbusSuccess() { consecutiveSmbusErrorsIs(0); }

void SwitchDriver::handleSmbusError() {
  if (auto const status = switchStatus()) {
    status->registerAccessErrorCounterIs(status->registerAccessErrorCounter() + 1);
  }
  if (consecutiveSmbusErrorsInc(1) >= maxConsecutiveSmbusErrors) {
    consecutiveSmbusErrorsIs(0);
    if (state() == inReset && switchConfig() && switchConfig()->supervisorSwitch()) {
      Zel::log(HARDWARE_PCIE_SUPE_INIT_COMM_ERROR, name());
    }
  }
  if (state() == inReset) handleInReset();
}

void SwitchDriver::doCleanup() {
  TRACE(9, "virtual void TolvaneAgent::SwitchDriver::doCleanup()");
  if (clock()) clock()->disarm();
  // Nothing started by an earlier pass may move a later one: the waits of the sequence
  // are disarmed with it, and the signal detect write and the bad DLLP read are cancelled
  // with the others.
  if (hamTimer()) hamTimer()->disarm();
  if (resetTimer()) resetTimer()->disarm();
  if (enumerationDelay()) enumerationDelay()->disarm();
  for (RequestPtr const& r : {upstreamPort(),
                              erratum12_,
                              hotplugAndSpeedReadOvik(),
                              thisPcieSwitchIsBuggyErratum15(),
                              hotplugAndSpeedOvik(),
                              serDesDriveLevel(),
                              txDeEmphasis(),
                              rxEqualization(),
                              portLinkStatus(),
                              gpioDirectionRequest(),
                              gpioInRequest(),
                              gpioOutRequest(),
                              enablePort(),
                              enableNtMode(),
                              enableNtVirtBar(),
                              stuckDownstreamPortRequest(),
                              readDownstreamReset(),
                              writeDownstreamReset(),
                              egressControlAndStatusReadOvik(),
                              egressControlAndStatusOvik(),
                              signalDetectLevel(),
                              badDLLPCountOvik()}) {
    cancel(r);
  }
}

}  // namespace TolvaneAgent
