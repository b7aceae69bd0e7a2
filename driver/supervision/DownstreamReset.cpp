// The downstream (secondary bus) reset pulse of the in-reset sequence: before new hot-plug
// or link-speed settings are written, port 0's bridge control word is read, secondary bus
// reset is asserted and held, then released and held again.
#include <cstdlib>

#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"

namespace TolvaneAgent {

namespace {

// How long each edge of the pulse is held; longer on a simulated supervisor.
double resetHoldTime() { return std::getenv("SIMULATION_VMID") ? 5.0 : 0.1; }

}  // namespace

void SwitchDriver::doReadDownstreamResetReg() { restart(readDownstreamReset()); }

void SwitchDriver::doEnableDownstreamReset() {
  TRACE(1, "doEnableDownstreamReset" << name() << " " << downstreamResetReg());
  downstreamResetReg_ |= RegisterBits::bridgeControlSecondaryBusReset;
  // From here on the bus may be held in reset, whatever becomes of this write.
  downstreamResetAsserted_ = true;
  restart(writeDownstreamReset());
}

void SwitchDriver::doDisableDownstreamReset() {
  downstreamResetReg_ &= ~RegisterBits::bridgeControlSecondaryBusReset;
  TRACE(1, "doDisableDownstreamReset" << name() << downstreamResetReg());
  restart(writeDownstreamReset());
}

// A pass abandoned between the two writes would leave the cards behind the switch held in
// reset until some later pass pulses again: the next pass releases it first.
void SwitchDriver::releaseDownstreamReset() {
  if (!downstreamResetAsserted_ || !writeDownstreamReset()) return;
  downstreamResetReg_ &= ~RegisterBits::bridgeControlSecondaryBusReset;
  TRACE(3, "releaseDownstreamReset " << name() << " " << downstreamResetReg());
  restart(writeDownstreamReset());
}

void SwitchDriver::releaseDownstreamResetDirectly() {
  if (!downstreamResetAsserted_) return;
  Zel::Ptr<Fru::HamImpl> const ham = upstreamHamImpl();
  if (!ham || !ham->hardwarePresent()) {
    TRACE(0, "releaseDownstreamResetDirectly " << name()
                                               << " upstream bridge not reachable, secondary bus "
                                                  "reset left to the next driver");
    return;
  }
  downstreamResetReg_ &= ~RegisterBits::bridgeControlSecondaryBusReset;
  TRACE(3, "releaseDownstreamResetDirectly " << name() << " " << downstreamResetReg());
  // Port 0's bridge control word, as the SMBus operations address it.
  if (ham->write32(regOffset().plxBridgeControl(), downstreamResetReg_) == Fru::HamImpl::resultOk) {
    downstreamResetAsserted_ = false;
  }
}

void SwitchDriver::handleReadDownstreamReset() {
  if (completion(readDownstreamReset(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::handleWriteDownstreamReset() {
  if (completion(writeDownstreamReset(), __func__) != Completion::success) return;
  if (!(downstreamResetReg() & RegisterBits::bridgeControlSecondaryBusReset))
    downstreamResetAsserted_ = false;
  // Only a write of this pass's pulse starts its hold: the release of an abandoned pulse
  // must not move a later pass on.
  if (state() != inReset || !resetTimer()) return;
  if (inResetState() != enableDownstreamReset && inResetState() != disableDownstreamReset) return;
  resetTimer()->armIn(resetHoldTime());
}

}  // namespace TolvaneAgent
