// Hot-plug and link speed: each port's Slot Capabilities hot-plug bits and Link Control 2
// target speed are read, compared with the configuration and, when anything differs,
// written. Downstream ports carry the hot-plug bits; the speed is programmed on the
// upstream bridge's ports, or on the other bridges' ports of a supervisor's own switch.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

namespace {

using Hardware::PcieSwitch::BridgeConfig;
using Hardware::PcieSwitch::BridgePort;

// One configured port as the walks see it.
struct PortVisit {
  Zel::Name const& bridgeName;
  BridgeConfig const& bridge;
  BridgePort const& port;
  RegisterIndex index;  // running count of the ports over all bridges
  bool upstream;        // a port of the upstream bridge
  bool speedApplies;
};

// Visits the ports in the order the request binding bound them, with the same index, and
// stops where the binding stopped: ports past the chip's count have no operations.
template <typename F>
void forEachBoundPort(SwitchDriver const& d, F&& f) {
  auto const cfg = d.switchConfig();
  if (!cfg) return;
  bool const supervisor = cfg->supervisorSwitch();
  U32 i = 0;
  for (auto const& [brName, bridge] : cfg->bridgeIter()) {
    bool const upstream = brName == cfg->upstreamBridge();
    for (auto const& [p, port] : bridge->upstreamPortIter()) {
      if (i >= d.maxPortCount()) return;
      f(PortVisit{brName, *bridge, *port, RegisterIndex(i), upstream, upstream != supervisor});
      ++i;
    }
  }
}

U32 hotplugBitsOf(BridgeConfig const& bridge) {
  return bridge.hotplugCapable() ? RegisterMask::plxHotPlugSlotConfigMask() : 0u;
}

}  // namespace

void SwitchDriver::doReadHotplugAndSpeed() { restart(hotplugAndSpeedReadOvik()); }

void SwitchDriver::doCheckHotplugAndSpeedConfigured() {
  hotplugOrSpeedConfigRequiredIs(false);
  TRACE(1, "void TolvaneAgent::SwitchDriver::doCheckHotplugAndSpeedConfigured()");
  auto const cfg = switchConfig();
  bool const supervisor = cfg && cfg->supervisorSwitch();
  forEachBoundPort(*this, [&](PortVisit const& v) {
    if (!v.upstream) {
      U32 const expected = hotplugBitsOf(v.bridge);
      U32 const actual = hotplugReadReg(v.index) & RegisterMask::plxHotPlugSlotConfigMask();
      if (actual != expected) {
        TRACE(1, "Init: " << name() << " " << v.bridgeName
                          << " hotplug needs configuration, expected:" << expected
                          << " actual:" << actual);
        if (supervisor) {
          // The supervisor's own switch is not repaired: the operator is told instead.
          Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR, name(), v.bridgeName);
        } else {
          hotplugOrSpeedConfigRequiredIs(true);
        }
      }
    }
    U32 const speed = v.port.linkSpeed();
    if (speed != 0 && v.speedApplies) {
      U32 const actual = speedReadReg(v.index) & RegisterMask::plxLinkStatus2SpeedMask();
      if (actual != speed) {
        TRACE(1, "Init: " << name() << " " << v.bridgeName
                          << " speed needs configuration, expected:" << speed
                          << " actual:" << actual);
        hotplugOrSpeedConfigRequiredIs(true);
      }
    }
  });
}

void SwitchDriver::doSetHotplugAndSpeed() {
  forEachBoundPort(*this, [&](PortVisit const& v) {
    // The whole Slot Capabilities value, not two bits of the value read.
    hotplugRegIs(v.index, v.upstream ? 0u : hotplugBitsOf(v.bridge));
    if (!v.speedApplies) return;
    U32 const speed = v.port.linkSpeed();
    if (speed == 0) {
      speedRegIs(v.index, speedReadReg(v.index));
      return;
    }
    TRACE(1, "Init: " << name() << " " << v.bridgeName << "/" << v.port.name()
                      << ", configuring speed to " << speed);
    setLinkSpeedInRegister(v.index.value(), speed);
  });
  restart(hotplugAndSpeedOvik());
}

void SwitchDriver::handleReadHotplugAndSpeed() {
  if (completion(hotplugAndSpeedReadOvik(), "handleReadHotplugAndSpeed") == Completion::success) {
    continueInReset();
  }
}

void SwitchDriver::handleHotplugAndSpeed() {
  if (completion(hotplugAndSpeedOvik(), "handleHotplugAndSpeed") == Completion::success) {
    continueInReset();
  }
}

}  // namespace TolvaneAgent
