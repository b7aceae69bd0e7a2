// Builds a switch configuration and its matching status from a compact description, for
// tests: every bridge gets a BridgeStatus and every pin a PinStatus of the same key, and
// the configuration's status points at the status.
//
// TYPICAL USAGE
//   using namespace TestSupport;
//   SwitchModel m = ModelBuilder("plx0")
//                       .family(Hardware::PcieSwitch::plx8700)
//                       .upstreamBridge("up", {{0, 4}, {8, 4}})   // ports 0 and 8, x4 each
//                       .upstreamPortOwner("upDevice", {{0, 1}, {8, 2}})   // port -> cell
//                       .bridge("slot1", {{2, 4, 2}})             // port 2, x4, 5 GT/s
//                       .pin(3, Hardware::Gpio::PinConfig::output, 1)
//                       .ntDevice("dma0")
//                       .build();
//   m.bridge("slot1")->enabledIs(false);
//   m.bridgeStatus("up")->disabledAtInit();
#pragma once

#include <utility>
#include <vector>

#include "platform/hardware/Gpio.h"
#include "platform/hardware/PcieSwitch.h"
#include "platform/zel/Ptr.h"

namespace TestSupport {

// One upstream port of a bridge.
struct PortSpec {
  PortSpec(U8 portNumber, U8 lanes = 4, U8 speed = 0)  // NOLINT: {2, 4} reads best
      : port(portNumber), linkWidth(lanes), linkSpeed(speed) {}
  U8 port;
  U8 linkWidth;
  U8 linkSpeed;
};

// A built switch: its configuration, its status and lookups into both.
struct SwitchModel {
  Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfig> config;
  Zel::Ptr<Hardware::PcieSwitch::PcieSwitchStatus> status;

  Zel::Ptr<Hardware::PcieSwitch::BridgeConfig> bridge(Zel::Name const& name) const {
    return config->bridge(name);
  }
  Zel::Ptr<Hardware::PcieSwitch::BridgeStatus> bridgeStatus(Zel::Name const& name) const {
    return status->bridge(name);
  }
  Zel::Ptr<Hardware::PcieSwitch::BridgePort> port(Zel::Name const& bridgeName, U8 port) const {
    auto b = config->bridge(bridgeName);
    return b ? b->upstreamPort(port) : nullptr;
  }
  Zel::Ptr<Hardware::Gpio::PinConfig> pin(Hardware::Gpio::PinId id) const {
    return config->pin(id);
  }
  Zel::Ptr<Hardware::Gpio::PinStatus> pinStatus(Hardware::Gpio::PinId id) const {
    return status->pin(id);
  }
  Zel::Ptr<Hardware::PcieSwitch::NonTransparentDevice> ntDevice(Zel::Name const& name) const {
    return config->nonTransparentDevice(name);
  }
};

class ModelBuilder {
 public:
  explicit ModelBuilder(Zel::Name switchName = "plx0")
      : config_(Zel::makePtr<Hardware::PcieSwitch::PcieSwitchConfig>(switchName)),
        status_(Zel::makePtr<Hardware::PcieSwitch::PcieSwitchStatus>(switchName)) {
    config_->statusIs(status_);
    config_->cardNameIs(switchName.string() + "Card");
  }

  ModelBuilder& family(Hardware::PcieSwitch::PcieSwitchFamily f) {
    config_->switchFamilyIs(f);
    return *this;
  }
  ModelBuilder& supervisorSwitch(bool on = true) {
    config_->supervisorSwitchIs(on);
    return *this;
  }
  ModelBuilder& cardName(Zel::String8 const& name) {
    config_->cardNameIs(name);
    return *this;
  }
  ModelBuilder& switchLocation(U32 location) {
    config_->switchLocationIs(location);
    return *this;
  }
  ModelBuilder& configReady(bool on = true) {
    config_->configReadyIs(on);
    return *this;
  }

  // A bridge with its upstream ports; each port is named "<bridge>.<port>".
  ModelBuilder& bridge(Zel::Name const& name, std::vector<PortSpec> const& ports,
                       bool enabled = true) {
    auto b = Zel::makePtr<Hardware::PcieSwitch::BridgeConfig>(name);
    b->enabledIs(enabled);
    for (PortSpec const& p : ports) {
      auto port = Zel::makePtr<Hardware::PcieSwitch::BridgePort>(
          Zel::format("%s.%u", name.c_str(), unsigned{p.port}).str(), p.port);
      port->linkWidthIs(p.linkWidth);
      port->linkSpeedIs(p.linkSpeed);
      port->upstreamBridgeIs(name);
      b->upstreamPortIs(port);
    }
    config_->bridgeIs(b);
    status_->bridgeIs(Zel::makePtr<Hardware::PcieSwitch::BridgeStatus>(name));
    return *this;
  }
  // The bridge through which this supervisor reaches the switch.
  ModelBuilder& upstreamBridge(Zel::Name const& name, std::vector<PortSpec> const& ports) {
    bridge(name, ports);
    config_->upstreamBridgeIs(name);
    return *this;
  }
  // The ownership record of the upstream bridge's status: port -> cell, each port's device
  // named "<device>.<port>". Call after upstreamBridge.
  ModelBuilder& upstreamPortOwner(Zel::Name const& device,
                                  std::vector<std::pair<U8, U8>> const& portToCell) {
    auto owner = Zel::makePtr<Hardware::PcieSwitch::UpstreamPortOwner>(device);
    for (auto const& [port, cell] : portToCell) {
      auto entry = Zel::makePtr<Hardware::PcieSwitch::UpstreamPortOwnerPort>(
          Zel::format("%s.%u", device.c_str(), unsigned{port}).str(), port);
      entry->cellIdIs(cell);
      owner->portIs(entry);
    }
    status_->bridge(config_->upstreamBridge())->upstreamPortOwnerIs(owner);
    return *this;
  }
  // A pin named "pin<id>"; its status starts unpublished.
  ModelBuilder& pin(Hardware::Gpio::PinId id, Hardware::Gpio::PinConfig::Direction direction,
                    U32 value = Hardware::Gpio::valueNotSet, U32 activeLow = 0) {
    Zel::Name const name(Zel::format("pin%u", unsigned{id}).str());
    auto p = Zel::makePtr<Hardware::Gpio::PinConfig>(name, id);
    p->directionIs(direction);
    p->valueIs(value);
    p->activeLowIs(activeLow);
    config_->pinIs(p);
    status_->pinIs(Zel::makePtr<Hardware::Gpio::PinStatus>(name, id));
    return *this;
  }
  ModelBuilder& ntDevice(Zel::Name const& name, U8 window = 2, U8 bar = 2,
                         Inventory::NonTransparentDeviceType type = Inventory::ntdDma) {
    auto d = Zel::makePtr<Hardware::PcieSwitch::NonTransparentDevice>(name);
    d->windowIs(window);
    d->barIs(bar);
    d->typeIs(type);
    config_->nonTransparentDeviceIs(d);
    return *this;
  }

  SwitchModel build() const { return SwitchModel{config_, status_}; }

 private:
  Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfig> config_;
  Zel::Ptr<Hardware::PcieSwitch::PcieSwitchStatus> status_;
};

// A configuration directory holding the given switches.
inline Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfigDir> configDirOf(
    std::vector<SwitchModel> const& switches, Zel::Name name = "config") {
  auto dir = Zel::makePtr<Hardware::PcieSwitch::PcieSwitchConfigDir>(std::move(name));
  for (SwitchModel const& s : switches) dir->pcieSwitchConfigIs(s.config);
  return dir;
}

}  // namespace TestSupport
