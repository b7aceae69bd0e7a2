// Hardware-access objects: direct 32-bit register access to a device that the CPU reaches
// (a PCI device's mapped registers), its presence, and the files the device exposes.
// Ham names the device in the configuration; HamImpl is the access itself; PciHamImpl is
// the PCI kind, with the device's address.
//
// TYPICAL USAGE
//   Zel::Ptr<Fru::HamImpl> h = bridge->ham()->hamImpl();
//   if (h && h->hardwarePresent()) {
//     U32 v = 0;
//     h->read32(port * 0x1000 + 0x78, &v);   // all ones: the device did not answer
//   }
#pragma once

#include "platform/hardware/PciDeviceAddr.h"
#include "platform/zel/Enum.h"
#include "platform/zel/HostWrite.h"
#include "platform/zel/Notifier.h"

namespace Fru {

// Carries direct accesses to the device. A removed device may raise SIGBUS on access, as
// a mapped PCI device does.
class HamBackend : public Zel::PtrInterface {
 public:
  // False when the access failed; a failed read leaves *value all ones.
  virtual bool read32(U32 offset, U32* value) = 0;
  virtual bool write32(U32 offset, U32 value) = 0;
  // Reads the device's file `name` into *out; returns 0 or an errno value.
  virtual int parameterRead(Zel::String8 const& name, Zel::String8* out) = 0;

 protected:
  ~HamBackend() override;
};

class HamImpl : public Zel::Entity {
 public:
  enum Result : U32 { resultOk = 0, resultNotPresent = 1, resultFailed = 2 };
  ZEL_ENUM_TEXT(Result, "Fru::HamImpl::Result", "resultOk", "resultNotPresent", "resultFailed")

  class Notifiee : public Zel::BaseNotifiee<HamImpl> {
   public:
    virtual void onHardwarePresent() {}
    // A reactor moved to another object looks at its presence once.
    void onNotifierIs() override { onHardwarePresent(); }

   protected:
    Notifiee() = default;
    explicit Notifiee(Zel::Ptr<HamImpl const> const& h) : BaseNotifiee(h) {}
  };
  using NotifieeConst = Notifiee;

  static Zel::Ptr<HamImpl> hamImplIs(Zel::Name name, Zel::Ptr<HamBackend> backend);

  bool hardwarePresent() const { return hardwarePresent_; }
  void hardwarePresentIs(bool present);

  // Direct 32-bit accesses at a byte offset of the device's register space. Without the
  // device (not present, or no backend) a read gives all ones and nothing is written. A
  // write that went out is told to the host's write watch (Zel::hostWriteWatchIs).
  // Inline: a running driver reads registers on every tick.
  Result read32(U32 offset, U32* value) {
    if (HamBackend* const b = access_) return b->read32(offset, value) ? resultOk : resultFailed;
    *value = 0xFFFFFFFF;
    return resultNotPresent;
  }
  Result write32(U32 offset, U32 value) {
    HamBackend* const b = access_;
    if (!b) return resultNotPresent;
    bool const ok = b->write32(offset, value);
    Zel::hostWriteDone(Zel::HostWrite::Kind::registerWord);
    return ok ? resultOk : resultFailed;
  }

  // Reads the device's file `name` (such as "config", its configuration space) into
  // readDriverParameterResult; raises Zel::ErrnoException when it cannot.
  void readDriverParameter(Zel::String8 const& name);
  Zel::String8 const& readDriverParameterResult() const { return readDriverParameterResult_; }

  Zel::Ptr<HamBackend> const& backend() const { return backend_; }
  void backendIs(Zel::Ptr<HamBackend> backend) {
    backend_ = std::move(backend);
    accessUpdate();
  }

 protected:
  HamImpl(Zel::Name name, Zel::Ptr<HamBackend> backend);
  ~HamImpl() override;

 private:
  // The backend while the device is present with one, else null: an access asks once.
  void accessUpdate() { access_ = hardwarePresent_ ? backend_.ptr() : nullptr; }
  HamBackend* access_ = nullptr;
  Zel::Ptr<HamBackend> backend_;
  bool hardwarePresent_ = false;
  Zel::String8 readDriverParameterResult_;
};

class PciHamImpl : public HamImpl {
 public:
  static Zel::Ptr<PciHamImpl> pciHamImplIs(Zel::Name name, Hardware::PciDeviceAddr address,
                                           Zel::Ptr<HamBackend> backend);

  Hardware::PciDeviceAddr const& address() const { return address_; }
  void addressIs(Hardware::PciDeviceAddr const& a) { address_ = a; }

  // Whether the platform ends the process when the device goes away under an access. On
  // by default; drivers that catch the bus error themselves turn it off.
  bool terminateOnHardwareRemoval() const { return terminateOnHardwareRemoval_; }
  void terminateOnHardwareRemovalIs(bool on) { terminateOnHardwareRemoval_ = on; }

 private:
  PciHamImpl(Zel::Name name, Hardware::PciDeviceAddr address, Zel::Ptr<HamBackend> backend);
  Hardware::PciDeviceAddr address_;
  bool terminateOnHardwareRemoval_ = true;
};

// A device as the configuration names it: its device name and its access object.
class Ham : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<Ham> {
   public:
    virtual void onHamImpl() {}
    virtual void onDeviceName() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<Ham const> const& h) : BaseNotifiee(h) {}
  };

  static Zel::Ptr<Ham> hamIs(Zel::Name name, Zel::Ptr<HamImpl> impl = {});

  // Null when the device has no access object.
  Zel::Ptr<HamImpl> const& hamImpl() const { return hamImpl_; }
  void hamImplIs(Zel::Ptr<HamImpl> const& impl);

  Zel::Name const& deviceName() const { return deviceName_; }
  void deviceNameIs(Zel::Name const& n);

 private:
  Ham(Zel::Name name, Zel::Ptr<HamImpl> impl);
  Zel::Ptr<HamImpl> hamImpl_;
  Zel::Name deviceName_;
};

}  // namespace Fru
