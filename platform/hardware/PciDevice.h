// The PCI device model: the configured device tree (which devices sit on the buses below a
// device) and the status directory with each enumerated device's address and BARs.
//
// TYPICAL USAGE
//   auto dir = Zel::makePtr<Hardware::PciDeviceStatusDir>("pciDeviceStatusDir");
//   auto dev = Zel::makePtr<Hardware::PciDeviceStatus>("Linecard3:SwitchcardSwitch");
//   dev->addressIs(Hardware::PciDeviceAddr(0, 5, 0, 0));
//   dev->barIs(2, Hardware::PciBar{0xf0000000});
//   dir->pciDeviceStatusIs(dev);
//   dir->pciDeviceStatus("Linecard3:SwitchcardSwitch")->address().bus();   // 5
#pragma once

#include "platform/hardware/PciDeviceAddr.h"
#include "platform/zel/Attribute.h"

namespace Hardware {

// One base address register as enumerated: where the window lies in the CPU's space.
struct PciBar {
  U64 address = 0;
  bool operator==(PciBar const&) const = default;
};

// One device of the configured PCI tree. Written by the platform.
class PciDeviceConfig : public Zel::Entity {
 public:
  class NotifieeConstKeyless : public Zel::BaseNotifiee<PciDeviceConfig> {
   public:
    // Keyless collection hooks sit here, one level below the keyed ones, so that taking
    // the keyed hook's address stays unambiguous.
    virtual void onChildBus() {}

   protected:
    NotifieeConstKeyless() = default;
    explicit NotifieeConstKeyless(Zel::Ptr<PciDeviceConfig const> const& d) : BaseNotifiee(d) {}
  };
  class NotifieeConst : public NotifieeConstKeyless {
   public:
    virtual void onChildBus(Zel::Name) {}
    virtual void onChildBuszelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<PciDeviceConfig const> const& d) : NotifieeConstKeyless(d) {}
  };

  explicit PciDeviceConfig(Zel::Name name);
  ~PciDeviceConfig() override;

  // The devices on the buses directly below this one, by name (references into the same
  // directory).
  ZEL_COLLECTION(Zel::Name, PciDeviceConfig, childBus, ChildBus, name)
};

// The configured PCI devices of a cell (or of the whole system), by name. The entry
// "DomainRoot0" is the root of the tree.
class PciDeviceConfigDir : public Zel::Entity {
 public:
  class NotifieeConstKeyless : public Zel::BaseNotifiee<PciDeviceConfigDir> {
   public:
    virtual void onPciDeviceConfig() {}

   protected:
    NotifieeConstKeyless() = default;
    explicit NotifieeConstKeyless(Zel::Ptr<PciDeviceConfigDir const> const& d) : BaseNotifiee(d) {}
  };
  class NotifieeConst : public NotifieeConstKeyless {
   public:
    virtual void onPciDeviceConfig(Zel::Name) {}
    virtual void onPciDeviceConfigzelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<PciDeviceConfigDir const> const& d) : NotifieeConstKeyless(d) {}
  };

  explicit PciDeviceConfigDir(Zel::Name name);
  ~PciDeviceConfigDir() override;
  Zel::Type const* fwkType() const override;

  ZEL_COLLECTION(Zel::Name, PciDeviceConfig, pciDeviceConfig, PciDeviceConfig, name)
};

// One enumerated PCI device. Written by the platform as it enumerates the bus.
class PciDeviceStatus : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<PciDeviceStatus> {
   public:
    virtual void onAddress() {}
    virtual void onBar(BarIndex) {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<PciDeviceStatus const> const& d) : BaseNotifiee(d) {}
  };

  explicit PciDeviceStatus(Zel::Name name);
  ~PciDeviceStatus() override;

  // Where the device sits; the unset address until it is enumerated.
  ZEL_ATTR(PciDeviceAddr, address, Address, {})

  // The device's base address registers; all 0 until enumerated.
  PciBar const& bar(BarIndex i) const { return bar_[i]; }
  void barIs(BarIndex i, PciBar const& b) {
    if (Zel::changeIs(bar_[i], b)) notify(&NotifieeConst::onBar, i);
  }

 private:
  Zel::DynArray<PciBar, BarIndex> bar_;
};

// The enumerated PCI devices of a cell, by name.
class PciDeviceStatusDir : public Zel::Entity {
 public:
  class NotifieeConstKeyless : public Zel::BaseNotifiee<PciDeviceStatusDir> {
   public:
    virtual void onPciDeviceStatus() {}

   protected:
    NotifieeConstKeyless() = default;
    explicit NotifieeConstKeyless(Zel::Ptr<PciDeviceStatusDir const> const& d) : BaseNotifiee(d) {}
  };
  class NotifieeConst : public NotifieeConstKeyless {
   public:
    virtual void onPciDeviceStatus(Zel::Name) {}
    virtual void onPciDeviceStatuszelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<PciDeviceStatusDir const> const& d) : NotifieeConstKeyless(d) {}
  };

  explicit PciDeviceStatusDir(Zel::Name name);
  ~PciDeviceStatusDir() override;
  Zel::Type const* fwkType() const override;

  ZEL_COLLECTION(Zel::Name, PciDeviceStatus, pciDeviceStatus, PciDeviceStatus, name)
};

}  // namespace Hardware
