// Hot-plug and link speed: each port's Slot Capabilities hot-plug bits and Link Control 2
// target speed are read, compared with the configuration and, when anything differs,
// written. Downstream ports carry the hot-plug bits; the speed is programmed on the
// upstream bridge's ports, or on the other bridges' ports of a supervisor's own switch.
// Both walks visit the ports as the binding bound them, with the binding's index.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

namespace {

U32 hotplugBitsOf(Hardware::PcieSwitch::BridgeConfig const* bridge) {
  return bridge && bridge->hotplugCapable() ? RegisterMask::plxHotPlugSlotConfigMask() : 0u;
}

}  // namespace

void SwitchDriver::doReadHotplugAndSpeed() { restart(hotplugAndSpeedReadOvik()); }

void SwitchDriver::doCheckHotplugAndSpeedConfigured() {
  hotplugOrSpeedConfigRequiredIs(false);
  TRACE(1, "void TolvaneAgent::SwitchDriver::doCheckHotplugAndSpeedConfigured()");
  auto const cfg = switchConfig();
  if (!cfg) return;
  bool const supervisor = cfg->supervisorSwitch();
  traceUnboundPorts(__func__);
  for (BoundPort const& b : boundPorts()) {
    auto const port = boundPortConfig(b, __func__);
    if (!port) continue;
    if (!b.upstream) {
      U32 const expected = hotplugBitsOf(cfg->bridge(b.bridge).ptr());
      U32 const actual = hotplugReadReg(b.index) & RegisterMask::plxHotPlugSlotConfigMask();
      if (actual != expected) {
        TRACE(1, "Init: " << name() << " " << b.bridge << " hotplug needs configuration, expected:"
                          << expected << " actual:" << actual);
        if (supervisor) {
          // The supervisor's own switch is not repaired: the operator is told instead.
          Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR, name(), b.bridge);
        } else {
          hotplugOrSpeedConfigRequiredIs(true);
        }
      }
    }
    U32 const speed = port->linkSpeed();
    if (speed != 0 && b.speed) {
      U32 const actual = speedReadReg(b.index) & RegisterMask::plxLinkStatus2SpeedMask();
      if (actual != speed) {
        TRACE(1, "Init: " << name() << " " << b.bridge << " speed needs configuration, expected:"
                          << speed << " actual:" << actual);
        hotplugOrSpeedConfigRequiredIs(true);
      }
    }
  }
}

void SwitchDriver::doSetHotplugAndSpeed() {
  auto const cfg = switchConfig();
  traceUnboundPorts(__func__);
  for (BoundPort const& b : boundPorts()) {
    auto const port = boundPortConfig(b, __func__);
    // A port gone since the binding keeps the values read, so its write changes nothing.
    if (!port || !cfg) {
      hotplugRegIs(b.index, hotplugReadReg(b.index));
      speedRegIs(b.index, speedReadReg(b.index));
      continue;
    }
    // The whole Slot Capabilities value, not two bits of the value read.
    hotplugRegIs(b.index, b.upstream ? 0u : hotplugBitsOf(cfg->bridge(b.bridge).ptr()));
    if (!b.speed) continue;
    U32 const speed = port->linkSpeed();
    if (speed == 0) {
      speedRegIs(b.index, speedReadReg(b.index));
      continue;
    }
    TRACE(1, "Init: " << name() << " " << b.bridge << "/" << port->name()
                      << ", configuring speed to " << speed);
    setLinkSpeedInRegister(b.index.value(), speed);
  }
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
