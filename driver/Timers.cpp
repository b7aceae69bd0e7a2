// The driver's four timers: the one-second running tick (which also paces the link
// status reads of the in-reset sequence), the NT link set-up wait, the downstream reset
// hold and the enumeration delay after the electrical-idle erratum; and the running tick's
// plan of what it reads and walks, and the two checks the tick counts.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"

namespace TolvaneAgent {

// Flattened: the two checks it counts, defined below for it, run in the tick's own frame
// with no call.
[[gnu::flatten]] void SwitchDriver::handleClockTimeout() {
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

  TickPlan const& plan = tickPlan();
  if (plan.direct) {
    // The plan is checked once, here: the read makes no notification.
    doReadInputGpioRegister(plan);
    // Most switches configure no input pin: then there is nothing to publish.
    if (!plan.pins.empty()) setGpioInStatusValues(plan);
  } else {
    // The SMBus read needs no bridge; its completion publishes the pins.
    if (!plan.upstreamBridge) {
      TRACE(6, "handleClockTimeout " << name() << " no upstream bridge " << upstreamBr());
    }
    restart(gpioInRequest());
  }
  doStuckDownstreamPortDetection();
  if (egressCreditTimeoutRequired()) doEgressCreditTimeoutPortCheck();
}

// The running tick's two counted checks stand beside the tick, which so runs them without
// a call; the reads and checks they start stay with their features
// (supervision/StuckPort.cpp, supervision/EgressCredit.cpp).
void SwitchDriver::doStuckDownstreamPortDetection() {
  TRACE(3, "doStuckDownstreamPortDetection " << name() << " " << stuckDownstreamPortState());
  if (state() != running) return;

  StuckDownstreamPortState const phase = stuckDownstreamPortState();
  if (phase > resettingBadPort) return;
  if (stuckDownstreamPortCounter() <= stuckDownstreamPortInterval_[phase]) {
    stuckDownstreamPortCounterIs(stuckDownstreamPortCounter() + 1);
    return;
  }
  stuckDownstreamPortCounterIs(0);

  switch (stuckDownstreamPortState()) {
    case polling:
      stuckDownstreamPortMaskIs(0);
      startStuckPortStatusRead();
      break;
    case verifyingBadPort:
      startStuckPortStatusRead();
      break;
    case resettingBadPort:
      TRACE(2,
            "Stuck ports found, clearing: 0x" << std::hex << stuckDownstreamPortMask() << std::dec);
      stuckDownstreamPortMaskIs(0);
      // The recovered ports come back; those the operator holds down stay down.
      doSetLinkEnable(false, false, disableMask());
      stuckDownstreamPortStateIs(polling);
      break;
    default:
      break;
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
  TickPlan const& plan = tickPlan();
  if (!plan.upstreamBridge) {
    TRACE(6, "doEgressCreditTimeoutPortCheck " << name() << " no upstream bridge " << upstreamBr()
                                               << ", check skipped");
    return;
  }
  // Only direct access: the check never loads the SMBus.
  if (plan.direct) doCheckAndClearEgressControlRegs();
}

void SwitchDriver::tickPlanMake() const {
  U64 const now = Zel::NotifierBase::notifications();
  TickPlan& plan = tickPlan_;
  std::vector<TickPin>& pins = tickPins_;
  std::vector<TickPort>& ports = tickPorts_;
  pins.clear();
  ports.clear();
  plan.upstreamBridge = upstreamBridge();
  BridgeConfig const* const br = plan.upstreamBridge;
  plan.upstreamHam = br && br->ham() ? br->ham()->hamImpl().ptr() : nullptr;
  plan.direct = plan.upstreamHam && plan.upstreamHam->hardwarePresent();
  if (ConfigPtr const& cfg = switchConfig()) {
    for (auto const& [id, pin] : cfg->pinIter().members()) {
      if (!pin || pin->direction() != PinConfig::input) continue;
      auto const* const st =
          switchStatus() ? switchStatus()->pinIter().find(pin->pinId()) : nullptr;
      pins.push_back(
          {pin.ptr(), st ? st->ptr() : nullptr, pin->pinId(), pin->activeLow() != 0});
    }
    for (auto const& [n, bridge] : cfg->bridgeIter().members()) {
      bool const upstream = bridge.ptr() == br;
      for (auto const& [p, port] : bridge->upstreamPortIter().members()) {
        ports.push_back({bridge.ptr(), port.ptr(), p, upstream});
      }
    }
  }
  plan.pins = pins;
  plan.ports = ports;
  plan.gpioInputLow = regOffset().plxGpioInputLow();
  plan.gpioInputHigh = regOffset().plxGpioInputHigh();
  plan.notifications = now;
}

void SwitchDriver::regOffsetIs(RegisterOffset const& offsets) {
  SwitchDriverBase::regOffsetIs(offsets);
  tickPlan_.notifications = ~U64{0};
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
