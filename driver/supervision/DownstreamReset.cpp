// The downstream (secondary bus) reset pulse of the in-reset sequence: before new hot-plug
// or link-speed settings are written, port 0's bridge control word is read, secondary bus
// reset is asserted and held, then released and held again.
#include <cstdlib>
#include <map>

#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"
#include "platform/hardware/Ovik.h"

namespace TolvaneAgent {

namespace {

// How long each edge of the pulse is held; longer on a simulated supervisor.
double resetHoldTime() { return std::getenv("SIMULATION_VMID") ? 5.0 : 0.1; }

// Secondary bus resets that a driver which went could not release itself, by the switch's
// access descriptor (held, so that no other switch ever takes its place): the bridge
// control word to write. The switch's next driver writes it before anything else.
struct LeftAsserted {
  Zel::Ptr<Hardware::OvikDesc const> desc;
  U32 bridgeControl;
};
std::map<Hardware::OvikDesc const*, LeftAsserted>& resetsLeftAsserted() {
  static std::map<Hardware::OvikDesc const*, LeftAsserted> left;
  return left;
}


}  // namespace

void SwitchDriver::doReadDownstreamResetReg() { restart(readDownstreamReset()); }

void SwitchDriver::doEnableDownstreamReset() {
  TRACE(1, "doEnableDownstreamReset" << name() << " " << downstreamResetReg());
  downstreamResetReg_ |= RegisterBits::bridgeControlSecondaryBusReset;
  // From here on the bus may be held in reset, whatever becomes of this write.
  downstreamResetAsserted_ = true;
  downstreamResetReleasing_ = false;
  restart(writeDownstreamReset());
}

void SwitchDriver::doDisableDownstreamReset() {
  downstreamResetReg_ &= ~RegisterBits::bridgeControlSecondaryBusReset;
  TRACE(1, "doDisableDownstreamReset" << name() << downstreamResetReg());
  downstreamResetReleasing_ = false;
  restart(writeDownstreamReset());
}

// A pass abandoned between the two writes would leave the cards behind the switch held in
// reset until some later pass pulses again: the next pass releases it first.
void SwitchDriver::releaseDownstreamReset() {
  adoptDownstreamReset();
  if (!downstreamResetAsserted_ || !writeDownstreamReset()) return;
  downstreamResetReg_ &= ~RegisterBits::bridgeControlSecondaryBusReset;
  TRACE(3, "releaseDownstreamReset " << name() << " " << downstreamResetReg());
  downstreamResetReleasing_ = true;
  restart(writeDownstreamReset());
}

void SwitchDriver::releaseDownstreamResetParked() {
  adoptDownstreamReset();
  // One attempt per park: a failure restarts the parked pass, which must not try again.
  if (!downstreamResetAsserted_ || downstreamResetParkedRelease_) return;
  downstreamResetParkedRelease_ = true;
  releaseDownstreamReset();
}

void SwitchDriver::adoptDownstreamReset() {
  auto const cfg = switchConfig();
  if (!cfg || !cfg->ovikDesc()) return;
  auto& left = resetsLeftAsserted();
  auto const it = left.find(cfg->ovikDesc().ptr());
  if (it == left.end()) return;
  TRACE(0, name() << " secondary bus reset left asserted by the previous driver, released now");
  downstreamResetReg_ = it->second.bridgeControl;
  downstreamResetAsserted_ = true;
  left.erase(it);
}

void SwitchDriver::releaseDownstreamResetDirectly() {
  if (!downstreamResetAsserted_) return;
  downstreamResetReg_ &= ~RegisterBits::bridgeControlSecondaryBusReset;
  Zel::Ptr<Fru::HamImpl> const ham = upstreamHamImpl();
  // Port 0's bridge control word, as the SMBus operations address it.
  if (ham && ham->hardwarePresent() &&
      ham->write32(regOffset().plxBridgeControl(), downstreamResetReg_) == Fru::HamImpl::resultOk) {
    TRACE(3, "releaseDownstreamResetDirectly " << name() << " " << downstreamResetReg());
    downstreamResetAsserted_ = false;
    return;
  }
  auto const cfg = switchConfig();
  if (!cfg || !cfg->ovikDesc()) {
    TRACE(0, "releaseDownstreamResetDirectly " << name()
                                               << " upstream bridge not reachable and no access "
                                                  "descriptor: secondary bus reset left asserted");
    return;
  }
  TRACE(0, "releaseDownstreamResetDirectly " << name()
                                             << " upstream bridge not reachable, secondary bus "
                                                "reset left to the next driver");
  resetsLeftAsserted()[cfg->ovikDesc().ptr()] = {cfg->ovikDesc(), downstreamResetReg_};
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
  // The release of a pulse left asserted starts no hold.
  if (downstreamResetReleasing_) {
    downstreamResetReleasing_ = false;
    return;
  }
  if (state() != inReset || !resetTimer()) return;
  if (inResetState() != enableDownstreamReset && inResetState() != disableDownstreamReset) return;
  resetTimer()->armIn(resetHoldTime());
}

}  // namespace TolvaneAgent
