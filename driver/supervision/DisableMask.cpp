// The port disable mask: the ports that operators' disable and reset requests hold
// link-disabled, passed to every recomputation of the port enables.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "driver/supervision/BridgeReactor.h"

namespace TolvaneAgent {

// Switch ports are numbered below 32; a larger number wraps instead of shifting out.
void SwitchDriver::setPortDisableMask(U32 portNum) {
  disableMaskIs(disableMask() | RegisterBits::bit(portNum));
}

void SwitchDriver::clearPortDisableMask(U32 portNum) {
  disableMaskIs(disableMask() & ~RegisterBits::bit(portNum));
}

bool SwitchDriver::recomputeDisableMask() {
  // Taken afresh from the bridges, so a bit follows its bridge whatever its ports do: one
  // that leaves, a lower port that joins, a hold that ends after its port was removed.
  U32 mask = 0;
  for (auto const& [n, reactor] : bridgeConfig_.reactors()) {
    auto const& bridge = reactor->watched();
    if (!bridge || !(bridge->disableDownstreamPort() || reactor->resettingBridge())) continue;
    auto const& ports = bridge->upstreamPortIter();
    auto const first = ports.begin();
    if (first != ports.end()) mask |= RegisterBits::bit((*first).first);
  }
  if (mask == disableMask()) return false;
  TRACE(3, "recomputeDisableMask " << name() << " disableMask=0x" << std::hex << mask);
  disableMaskIs(mask);
  return true;
}

void SwitchDriver::disableMaskFollowBridges() {
  // A running switch gets the change at once; in reset the next port enabling takes it.
  if (recomputeDisableMask() && state() == running) doSetLinkEnable(false, false, disableMask());
}

}  // namespace TolvaneAgent
