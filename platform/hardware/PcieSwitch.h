// The PCIe switch model: one configuration per switch (its bridges with their ports, GPIO
// pins and non-transparent devices, written by the platform) and one status per switch
// (written by the switch driver), with the directories that hold them and the PCIe
// switchover readiness that the system agent publishes.
//
// TYPICAL USAGE
//   auto up = Zel::makePtr<BridgeConfig>("upstream");
//   up->upstreamPortIs(Zel::makePtr<BridgePort>("upstream.0", 0));
//   auto config = Zel::makePtr<PcieSwitchConfig>("plx0");
//   config->bridgeIs(up);                  // notifies onBridge("upstream")
//   config->upstreamBridgeIs("upstream");
//   for (auto const& [name, b] : config->bridgeIter()) { ... }   // ascending names
#pragma once

#include "platform/fru/Ham.h"
#include "platform/hardware/Gpio.h"
#include "platform/hardware/Ovik.h"
#include "platform/hardware/PciDeviceAddr.h"
#include "platform/zel/Attribute.h"
#include "platform/zel/Enum.h"

namespace Inventory {

// What sits behind a non-transparent window. The enumerators are reachable at namespace
// level (Inventory::ntdNone_).
struct NonTransparentDeviceTypeEnum {
  enum NonTransparentDeviceType : U32 { ntdNone_ = 0, ntdDma = 1 };
  ZEL_ENUM_TEXT(NonTransparentDeviceType, "Inventory::NonTransparentDeviceType", "ntdNone_",
                "ntdDma")
};
using NonTransparentDeviceType = NonTransparentDeviceTypeEnum::NonTransparentDeviceType;
using enum NonTransparentDeviceTypeEnum::NonTransparentDeviceType;

}  // namespace Inventory

namespace Hardware::PcieSwitch {

// The chip family of a switch. The enumerators are reachable at namespace level
// (Hardware::PcieSwitch::plx8600).
struct PcieSwitchFamilyEnum {
  enum PcieSwitchFamily : U32 { plx8600 = 0, plx8700 = 1 };
  ZEL_ENUM_TEXT(PcieSwitchFamily, "Hardware::PcieSwitch::PcieSwitchFamily", "plx8600", "plx8700")
};
using PcieSwitchFamily = PcieSwitchFamilyEnum::PcieSwitchFamily;
using enum PcieSwitchFamilyEnum::PcieSwitchFamily;

// One upstream port of a bridge, with the lane settings of its SerDes. Written by the
// platform.
class BridgePort : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<BridgePort> {
   public:
    virtual void onUpstreamBridge() {}
    virtual void onSerDesDriveLevel() {}
    virtual void onTxDeEmphasis() {}
    virtual void onRxEqualization() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<BridgePort const> const& p) : BaseNotifiee(p) {}
  };

  BridgePort(Zel::Name name, U8 port);
  ~BridgePort() override;

  // The PLX port number; the key in the bridge's upstreamPort collection. Fixed.
  U8 port() const { return port_; }

  // The number of lanes of the port; fixed with the board, so never notified.
  ZEL_FIELD(U8, linkWidth, 0)
  // Target link speed code: 0 leaves the chip's speed alone, 1 is 2.5 GT/s, 2 is 5 GT/s.
  // Fixed with the board, so never notified.
  ZEL_FIELD(U8, linkSpeed, 0)
  // The name of the bridge that lists this port.
  ZEL_ATTR(Zel::Name, upstreamBridge, UpstreamBridge, {})
  // Per-lane settings, applied to every lane of the port: SerDes drive level, transmit
  // de-emphasis and receive equalization codes of the chip.
  ZEL_ATTR(U8, serDesDriveLevel, SerDesDriveLevel, 0)
  ZEL_ATTR(U8, txDeEmphasis, TxDeEmphasis, 0)
  ZEL_ATTR(U8, rxEqualization, RxEqualization, 0)

 private:
  U8 const port_;
};

// One PCI-to-PCI bridge of the switch (one port as the host sees it), with the requests
// an operator makes of it. Written by the platform and the operator.
class BridgeConfig : public Zel::Entity {
 public:
  class NotifieeConstKeyless : public Zel::BaseNotifiee<BridgeConfig> {
   public:
    // Keyless collection hooks sit here, one level below the keyed ones, so that taking
    // the keyed hook's address stays unambiguous.
    virtual void onUpstreamPort() {}
    virtual void onNonTransparentHam() {}

   protected:
    NotifieeConstKeyless() = default;
    explicit NotifieeConstKeyless(Zel::Ptr<BridgeConfig const> const& b) : BaseNotifiee(b) {}
  };
  class NotifieeConst : public NotifieeConstKeyless {
   public:
    virtual void onEnabled() {}
    virtual void onDisableDownstreamPort() {}
    virtual void onResetBridge() {}
    virtual void onHotplugCapable() {}
    virtual void onHam() {}
    virtual void onPciAddress() {}
    virtual void onSlotName() {}
    virtual void onIsNtPort() {}
    virtual void onIsNtPortWhenEndpoint() {}
    virtual void onUpstreamPort(U8) {}
    virtual void onUpstreamPortzelImmediate() {}
    virtual void onNonTransparentHam(Zel::Name) {}
    virtual void onNonTransparentHamzelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<BridgeConfig const> const& b) : NotifieeConstKeyless(b) {}
  };
  using RawPtrConst = BridgeConfig const*;

  explicit BridgeConfig(Zel::Name name);
  ~BridgeConfig() override;

  // False holds the bridge's ports link-disabled.
  ZEL_ATTR(bool, enabled, Enabled, true)
  // Operator request: hold the bridge's port link-disabled; acknowledged in the status.
  ZEL_ATTR(bool, disableDownstreamPort, DisableDownstreamPort, false)
  // Operator request counter: each new value asks for one reset of the bridge's port;
  // acknowledged by copying it into the status.
  ZEL_ATTR(U32, resetBridge, ResetBridge, 0)
  // The slot behind the bridge supports hot-plug.
  ZEL_ATTR(bool, hotplugCapable, HotplugCapable, false)
  // The bridge's PCI device as the configuration names it; its hamImpl() reaches the
  // device's registers once it is enumerated.
  ZEL_ATTR(Zel::Ptr<Fru::Ham>, ham, Ham, nullptr)
  // Where the bridge's device is expected on the PCI bus.
  ZEL_ATTR(PciDeviceAddr, pciAddress, PciAddress, {})
  // The slot name of the card behind the bridge.
  ZEL_ATTR(Zel::String8, slotName, SlotName, {})
  // The bridge is the switch's non-transparent port, and whether it stays one when the
  // switch runs as an endpoint.
  ZEL_ATTR(bool, isNtPort, IsNtPort, false)
  ZEL_ATTR(bool, isNtPortWhenEndpoint, IsNtPortWhenEndpoint, false)
  // The bridge's upstream ports by PLX port number (one or two; two on a switch shared by
  // both supervisors).
  ZEL_COLLECTION(U8, BridgePort, upstreamPort, UpstreamPort, port)
  // The devices of the non-transparent windows, named by window number in decimal ("2").
  ZEL_COLLECTION(Zel::Name, Fru::Ham, nonTransparentHam, NonTransparentHam, name)
};

// A device that the standby supervisor reaches through a non-transparent window. Written
// by the platform.
class NonTransparentDevice : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<NonTransparentDevice> {
   public:
    virtual void onWindow() {}
    virtual void onDeviceHam() {}
    virtual void onBar() {}
    virtual void onType() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<NonTransparentDevice const> const& d) : BaseNotifiee(d) {}
  };

  explicit NonTransparentDevice(Zel::Name name);
  ~NonTransparentDevice() override;

  // The NT window the device is mapped through.
  ZEL_ATTR(U8, window, Window, 0)
  // The device itself; its deviceName names its PCI device status entry.
  ZEL_ATTR(Zel::Ptr<Fru::Ham>, deviceHam, DeviceHam, nullptr)
  // Which of the device's BARs the window maps (0..5).
  ZEL_ATTR(U8, bar, Bar, 0)
  ZEL_ATTR(Inventory::NonTransparentDeviceType, type, Type, Inventory::ntdNone_)
};

// One port of a switch shared by both supervisors and the supervisor behind it. Written by
// the platform. The entity name is the PCI device attached to the port.
class UpstreamPortOwnerPort : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<UpstreamPortOwnerPort> {
   public:
    virtual void onCellId() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<UpstreamPortOwnerPort const> const& p) : BaseNotifiee(p) {}
  };

  UpstreamPortOwnerPort(Zel::Name name, U8 port);
  ~UpstreamPortOwnerPort() override;

  // The PLX port number; the key. Fixed.
  U8 port() const { return port_; }
  // The cell number of the supervisor on that port.
  ZEL_ATTR(U8, cellId, CellId, 0)

 private:
  U8 const port_;
};

// Which supervisor owns which upstream port of a shared switch. Written by the platform.
// The entity name is the upstream bridge's PCI device.
class UpstreamPortOwner : public Zel::Entity {
 public:
  class NotifieeConstKeyless : public Zel::BaseNotifiee<UpstreamPortOwner> {
   public:
    virtual void onPort() {}

   protected:
    NotifieeConstKeyless() = default;
    explicit NotifieeConstKeyless(Zel::Ptr<UpstreamPortOwner const> const& o) : BaseNotifiee(o) {}
  };
  class NotifieeConst : public NotifieeConstKeyless {
   public:
    virtual void onPort(U8) {}
    virtual void onPortzelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<UpstreamPortOwner const> const& o) : NotifieeConstKeyless(o) {}
  };

  explicit UpstreamPortOwner(Zel::Name name);
  ~UpstreamPortOwner() override;

  ZEL_COLLECTION(U8, UpstreamPortOwnerPort, port, Port, port)
};

// The published state of one bridge. The driver acknowledges the operator's requests here;
// the platform fills upstreamPortOwner.
class BridgeStatus : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<BridgeStatus> {
   public:
    virtual void onUpstreamPortOwner() {}
    virtual void onDisabledAtInit() {}
    virtual void onResetBridge() {}
    virtual void onDisableDownstreamPort() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<BridgeStatus const> const& b) : BaseNotifiee(b) {}
  };

  explicit BridgeStatus(Zel::Name name);
  ~BridgeStatus() override;

  // Set by the platform on a shared switch; unset until both supervisors are known.
  ZEL_ATTR(Zel::Ptr<UpstreamPortOwner>, upstreamPortOwner, UpstreamPortOwner, nullptr)
  // The driver found the upstream bridge's device absent when it enabled the links, so the
  // NT link set-up waits for the device to appear.
  ZEL_ATTR(bool, disabledAtInit, DisabledAtInit, false)
  // The last reset request the driver carried out (the configuration's counter).
  ZEL_ATTR(U32, resetBridge, ResetBridge, 0)
  // The disable request the driver last carried out.
  ZEL_ATTR(bool, disableDownstreamPort, DisableDownstreamPort, false)
};

// The published state of one switch. Written by its driver.
class PcieSwitchStatus : public Zel::Entity {
 public:
  class NotifieeConstKeyless : public Zel::BaseNotifiee<PcieSwitchStatus> {
   public:
    virtual void onBridge() {}
    virtual void onPin() {}

   protected:
    NotifieeConstKeyless() = default;
    explicit NotifieeConstKeyless(Zel::Ptr<PcieSwitchStatus const> const& s) : BaseNotifiee(s) {}
  };
  class NotifieeConst : public NotifieeConstKeyless {
   public:
    virtual void onInService() {}
    virtual void onNtModeConfigured() {}
    virtual void onRegisterAccessErrorCounter() {}
    virtual void onBridge(Zel::Name) {}
    virtual void onBridgezelImmediate() {}
    virtual void onPin(Gpio::PinId) {}
    virtual void onPinzelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<PcieSwitchStatus const> const& s) : NotifieeConstKeyless(s) {}
  };

  explicit PcieSwitchStatus(Zel::Name name);
  ~PcieSwitchStatus() override;

  // The driver runs: the switch is configured and its upstream link is up.
  ZEL_ATTR(bool, inService, InService, false)
  // The non-transparent port is set up.
  ZEL_ATTR(bool, ntModeConfigured, NtModeConfigured, false)
  // SMBus register accesses that failed; cleared while the switch is held in reset.
  ZEL_ATTR(U32, registerAccessErrorCounter, RegisterAccessErrorCounter, 0)
  ZEL_COLLECTION(Zel::Name, BridgeStatus, bridge, Bridge, name)
  ZEL_COLLECTION(Gpio::PinId, Gpio::PinStatus, pin, Pin, pinId)
};

// The configuration of one switch. Written by the platform; the agent only reads it.
class PcieSwitchConfig : public Zel::Entity {
 public:
  class NotifieeConstKeyless : public Zel::BaseNotifiee<PcieSwitchConfig> {
   public:
    // Keyless collection hooks sit here, one level below the keyed ones, so that taking
    // the keyed hook's address stays unambiguous.
    virtual void onBridge() {}
    virtual void onPin() {}
    virtual void onNonTransparentDevice() {}

   protected:
    NotifieeConstKeyless() = default;
    explicit NotifieeConstKeyless(Zel::Ptr<PcieSwitchConfig const> const& c) : BaseNotifiee(c) {}
  };
  class NotifieeConst : public NotifieeConstKeyless {
   public:
    virtual void onUpstreamBridge() {}
    virtual void onSupervisorSwitch() {}
    virtual void onInReset() {}
    virtual void onDiagsMode() {}
    virtual void onSwitchFamily() {}
    virtual void onSwitchLocation() {}
    virtual void onCardName() {}
    virtual void onConfigReady() {}
    virtual void onStatus() {}
    virtual void onOvikDesc() {}
    virtual void onBridge(Zel::Name) {}
    virtual void onBridgezelImmediate() {}
    virtual void onPin(Gpio::PinId) {}
    virtual void onPinzelImmediate() {}
    virtual void onNonTransparentDevice(Zel::Name) {}
    virtual void onNonTransparentDevicezelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<PcieSwitchConfig const> const& c) : NotifieeConstKeyless(c) {}
  };

  explicit PcieSwitchConfig(Zel::Name name);
  ~PcieSwitchConfig() override;

  // The name of the bridge through which this supervisor reaches the switch.
  ZEL_ATTR(Zel::Name, upstreamBridge, UpstreamBridge, {})
  // The switch sits on this supervisor's own card, under its CPU.
  ZEL_ATTR(bool, supervisorSwitch, SupervisorSwitch, false)
  // Park flags: while either is set the driver holds the switch in reset; a change
  // restarts its configuration.
  ZEL_ATTR(bool, inReset, InReset, false)
  ZEL_ATTR(bool, diagsMode, DiagsMode, false)
  ZEL_ATTR(PcieSwitchFamily, switchFamily, SwitchFamily, plx8600)
  // Where the switch sits in the chassis, as a location code (3: a fabric-side switch whose
  // NT window the 8600 family may have to size).
  ZEL_ATTR(U32, switchLocation, SwitchLocation, 0)
  // The card that holds the switch; the name a power cycle is requested for.
  ZEL_ATTR(Zel::String8, cardName, CardName, {})
  // Set by the platform once the configuration is complete; a driver is built only then.
  ZEL_ATTR(bool, configReady, ConfigReady, false)
  // The switch's published status, which its driver writes.
  ZEL_ATTR(Zel::Ptr<PcieSwitchStatus>, status, Status, nullptr)
  // The SMBus access to the chip.
  ZEL_ATTR(Zel::Ptr<OvikDesc>, ovikDesc, OvikDesc, nullptr)
  ZEL_COLLECTION(Zel::Name, BridgeConfig, bridge, Bridge, name)
  ZEL_COLLECTION(Gpio::PinId, Gpio::PinConfig, pin, Pin, pinId)
  ZEL_COLLECTION(Zel::Name, NonTransparentDevice, nonTransparentDevice, NonTransparentDevice, name)
};

// The switch configurations of a cell (or of the system), by switch name.
class PcieSwitchConfigDir : public Zel::Entity {
 public:
  class NotifieeConstKeyless : public Zel::BaseNotifiee<PcieSwitchConfigDir> {
   public:
    virtual void onPcieSwitchConfig() {}

   protected:
    NotifieeConstKeyless() = default;
    explicit NotifieeConstKeyless(Zel::Ptr<PcieSwitchConfigDir const> const& d) : BaseNotifiee(d) {}
  };
  class NotifieeConst : public NotifieeConstKeyless {
   public:
    virtual void onPcieSwitchConfig(Zel::Name) {}
    virtual void onPcieSwitchConfigzelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<PcieSwitchConfigDir const> const& d)
        : NotifieeConstKeyless(d) {}
  };

  explicit PcieSwitchConfigDir(Zel::Name name);
  ~PcieSwitchConfigDir() override;
  Zel::Type const* fwkType() const override;

  ZEL_COLLECTION(Zel::Name, PcieSwitchConfig, pcieSwitchConfig, PcieSwitchConfig, name)
};

// The switch statuses of a cell (or of the system), by switch name.
class PcieSwitchStatusDir : public Zel::Entity {
 public:
  class NotifieeConstKeyless : public Zel::BaseNotifiee<PcieSwitchStatusDir> {
   public:
    virtual void onPcieSwitchStatus() {}

   protected:
    NotifieeConstKeyless() = default;
    explicit NotifieeConstKeyless(Zel::Ptr<PcieSwitchStatusDir const> const& d) : BaseNotifiee(d) {}
  };
  class NotifieeConst : public NotifieeConstKeyless {
   public:
    virtual void onPcieSwitchStatus(Zel::Name) {}
    virtual void onPcieSwitchStatuszelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<PcieSwitchStatusDir const> const& d)
        : NotifieeConstKeyless(d) {}
  };

  explicit PcieSwitchStatusDir(Zel::Name name);
  ~PcieSwitchStatusDir() override;
  Zel::Type const* fwkType() const override;

  ZEL_COLLECTION(Zel::Name, PcieSwitchStatus, pcieSwitchStatus, PcieSwitchStatus, name)
};

// Whether a switchover to the peer supervisor could bring up the PCIe side: per module,
// the peer sees the module's switch device too. Written by the system agent.
class PcieSsoStatus : public Zel::Entity {
 public:
  class NotifieeConstKeyless : public Zel::BaseNotifiee<PcieSsoStatus> {
   public:
    virtual void onPcieModuleSsoReady() {}

   protected:
    NotifieeConstKeyless() = default;
    explicit NotifieeConstKeyless(Zel::Ptr<PcieSsoStatus const> const& s) : BaseNotifiee(s) {}
  };
  class NotifieeConst : public NotifieeConstKeyless {
   public:
    virtual void onPcieSsoReady() {}
    virtual void onPcieModuleSsoReady(Zel::String8) {}
    virtual void onPcieModuleSsoReadyzelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<PcieSsoStatus const> const& s) : NotifieeConstKeyless(s) {}
  };

  explicit PcieSsoStatus(Zel::Name name);
  ~PcieSsoStatus() override;
  Zel::Type const* fwkType() const override;

  // Every module is ready.
  ZEL_ATTR(bool, pcieSsoReady, PcieSsoReady, false)

  // Readiness per module key; false for a module without an entry.
  bool pcieModuleSsoReady(Zel::String8 const& module) const {
    return pcieModuleSsoReady_.get(module);
  }
  Zel::HashMap<Zel::String8, bool> const& pcieModuleSsoReadyIter() const {
    return pcieModuleSsoReady_;
  }
  std::size_t pcieModuleSsoReadySize() const { return pcieModuleSsoReady_.size(); }
  // Inserts or changes an entry; notifies only when the entry is new or its value changed.
  void pcieModuleSsoReadyIs(Zel::String8 const& module, bool ready);
  void pcieModuleSsoReadyDel(Zel::String8 const& module);
  void pcieModuleSsoReadyDelAll();
  void pcieModuleSsoReadyNotifyAll() const {
    notify(&NotifieeConst::onPcieModuleSsoReadyzelImmediate);
  }

 private:
  Zel::HashMap<Zel::String8, bool> pcieModuleSsoReady_;
};

}  // namespace Hardware::PcieSwitch
