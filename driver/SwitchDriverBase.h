// The common base of every per-switch driver, active and standby: the switch's
// configuration and status, the PCI device directories, the chip family's register
// offsets, the port-enable image, and the two port rules every step relies on: which
// upstream port belongs to this supervisor and which one is the NT port.
#pragma once

#include "driver/RegisterModel.h"
#include "platform/cell/Cell.h"
#include "platform/zel/Containers.h"
#include "platform/zel/Notifier.h"
#include "platform/zel/Ptr.h"
#include "platform/zel/Types.h"

namespace Fru {
class HamImpl;
}
namespace Hardware {
class PciDeviceConfigDir;
class PciDeviceStatusDir;
namespace PcieSwitch {
class PcieSwitchConfig;
class PcieSwitchStatus;
class BridgeConfig;
}  // namespace PcieSwitch
}  // namespace Hardware

namespace TolvaneAgent {

// Port number that stands for "not determined" (or, for the NT port, "none").
constexpr U8 noPort = 255;

class SwitchDriverBase : public Zel::PtrInterface {
 public:
  using ConfigPtr = Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfig const>;
  using StatusPtr = Zel::Ptr<Hardware::PcieSwitch::PcieSwitchStatus>;
  using PciConfigDirPtr = Zel::Ptr<Hardware::PciDeviceConfigDir const>;
  using PciStatusDirPtr = Zel::Ptr<Hardware::PciDeviceStatusDir const>;

  SwitchDriverBase(ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
                   PciConfigDirPtr const& sysPciDeviceConfigDir,
                   PciConfigDirPtr const& cellPciDeviceConfigDir,
                   PciStatusDirPtr const& pciDeviceStatusDir);

  ConfigPtr const& switchConfig() const { return switchConfig_; }
  StatusPtr const& switchStatus() const { return switchStatus_; }
  PciConfigDirPtr const& sysPciDeviceConfigDir() const { return sysPciDeviceConfigDir_; }
  PciConfigDirPtr const& cellPciDeviceConfigDir() const { return cellPciDeviceConfigDir_; }
  PciStatusDirPtr const& pciDeviceStatusDir() const { return pciDeviceStatusDir_; }
  // The switch configuration's name; empty without a configuration.
  Zel::Name name() const;

  // The PLX port that connects this supervisor to the switch, or noPort while it is not
  // known (two upstream ports and no ownership record yet). Worked out again after any
  // notification or a change of cell (see upstreamPorts_); each call traces as it finds.
  U8 upstreamPortNum() const;
  // The switch's other upstream port, run as the NT port, or noPort.
  U8 ntPortNum() const { return ntPortNum(upstreamPortNum()); }
  // The same beside an upstream port the caller has just computed.
  U8 ntPortNum(U8 upstream) const;
  // The upstream bridge's name; empty without a configuration.
  Zel::String8 upstreamBr() const;
  // The upstream bridge's configuration, borrowed from the switch configuration; null
  // when the configuration names none it has.
  virtual Hardware::PcieSwitch::BridgeConfig* upstreamBridge() const;

  RegisterOffset const& regOffset() const { return regOffset_; }
  virtual void regOffsetIs(RegisterOffset const& offsets);
  RegisterMask regMask() const { return {}; }
  virtual void regMaskIs(RegisterMask) {}  // the masks are constants

  // Image of the chip's port-enable registers: a set bit disables its port. Which word
  // and bit belong to a port is the family's business.
  U32 portEnableReg(U2 index) const { return portEnableReg_[index.value()]; }
  virtual void portEnableRegIs(U2 index, U32 value);
  virtual U32 portEnableRegDel(U2 index);
  // The word the iterator stands on; past the last word, nothing.
  virtual U32 portEnableRegDel(Zel::ArrayIterator it);
  void portEnableRegDelAll();
  virtual void portEnableRegNotify(U2) {}

  void zelDoZombieReactors(bool on) override;

  // Chip-family operations.
  virtual void setupRegOffsets() = 0;
  // Sets the port's disable bit in the image; touches no hardware.
  virtual void setPortDisableInRegister(U32 portNum) = 0;
  // Clears the port's disable bit and writes the affected word(s) at once.
  virtual void setPortEnableInRegister(U32 portNum, Zel::Ptr<Fru::HamImpl> const& hamImpl) = 0;
  virtual void doWritePortEnableRegister() = 0;

 protected:
  ~SwitchDriverBase() override;

  // The port-enable image; families compose it in place and bind operations to its words.
  U32 portEnableReg_[4] = {0, 0, 0, 0};

 private:
  // From the constructor.
  ConfigPtr switchConfig_;
  StatusPtr switchStatus_;
  PciConfigDirPtr sysPciDeviceConfigDir_;
  PciConfigDirPtr cellPciDeviceConfigDir_;
  PciStatusDirPtr pciDeviceStatusDir_;
  // The family's offsets: setupRegOffsets writes them through regOffsetIs.
  RegisterOffset regOffset_;

  // The two port rules as last worked out, with the trace each call gives: they hold while
  // no notification has been made since (every input is a notifying attribute or
  // collection of the configuration and status) and the cell is the same.
  enum class PortTrace : U8 { none, found, singleUpstream };
  struct UpstreamPorts {
    U64 notifications = ~U64{0};
    U8 cell = 0;
    U8 upstream = noPort;
    U8 nt = noPort;
    PortTrace upstreamTrace = PortTrace::none;
    PortTrace ntTrace = PortTrace::none;
  };
  // Inline: every stuck-port poll asks for them twice, and they rarely change.
  UpstreamPorts const& upstreamPorts() const {
    UpstreamPorts const& c = upstreamPorts_;
    if (c.notifications == Zel::NotifierBase::notifications() && c.cell == Cell::cellId()) {
      return c;
    }
    return upstreamPortsMake();
  }
  UpstreamPorts const& upstreamPortsMake() const;
  U8 upstreamPortFind(PortTrace* trace) const;
  U8 ntPortFind(U8 upstream, PortTrace* trace) const;
  mutable UpstreamPorts upstreamPorts_;
};

}  // namespace TolvaneAgent
