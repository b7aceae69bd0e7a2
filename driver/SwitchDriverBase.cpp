/*
 * Answers which upstream switch port belongs to the running cell and which is the NT port, and
 * keeps the in-memory image of the port-enable words. Both port answers come from one cached
 * record, stamped with the notification count and cell id and rebuilt when either differs. The
 * upstream port is worked out first because the NT port is defined as the one that differs from
 * it. Changes to the image reach a family through a virtual hook; nothing here writes to the chip.
 */
#include "driver/SwitchDriverBase.h"

#include "TolvaneAgent.h"
#include "platform/cell/Cell.h"
#include "platform/hardware/PciDevice.h"
#include "platform/hardware/PcieSwitch.h"

namespace TolvaneAgent {

using Hardware::PcieSwitch::BridgeConfig;

SwitchDriverBase::SwitchDriverBase(ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
                                   PciConfigDirPtr const& sysPciDeviceConfigDir,
                                   PciConfigDirPtr const& cellPciDeviceConfigDir,
                                   PciStatusDirPtr const& pciDeviceStatusDir)
    : switchConfig_(switchConfig),
      switchStatus_(switchStatus),
      sysPciDeviceConfigDir_(sysPciDeviceConfigDir),
      cellPciDeviceConfigDir_(cellPciDeviceConfigDir),
      pciDeviceStatusDir_(pciDeviceStatusDir) {}

SwitchDriverBase::~SwitchDriverBase() {
  // Runs while the configuration and status pointers are still held; they are then dropped in
  // reverse order of construction.
  SwitchDriverBase::zelDoZombieReactors(true);
  pciDeviceStatusDir_ = nullptr;
  cellPciDeviceConfigDir_ = nullptr;
  sysPciDeviceConfigDir_ = nullptr;
  switchStatus_ = nullptr;
  switchConfig_ = nullptr;
}

Zel::Name SwitchDriverBase::name() const {
  return switchConfig_ ? switchConfig_->name() : Zel::Name();
}

Zel::String8 SwitchDriverBase::upstreamBr() const {
  return switchConfig_ ? switchConfig_->upstreamBridge().string() : Zel::String8();
}

BridgeConfig* SwitchDriverBase::upstreamBridge() const {
  return switchConfig_ ? switchConfig_->bridge(switchConfig_->upstreamBridge()).ptr() : nullptr;
}

SwitchDriverBase::UpstreamPorts const& SwitchDriverBase::upstreamPortsMake() const {
  // Sampled before the searches, so a notification arriving during them leaves the record already
  // out of date and the next call rebuilds it.
  U64 const now = Zel::NotifierBase::notifications();
  U8 const cell = Cell::cellId();
  UpstreamPorts& c = upstreamPorts_;
  c.upstream = upstreamPortFind(&c.upstreamTrace);
  c.nt = ntPortFind(c.upstream, &c.ntTrace);
  c.notifications = now;
  c.cell = cell;
  return c;
}

U8 SwitchDriverBase::upstreamPortNum() const {
  if (!switchConfig_) return noPort;
  UpstreamPorts const& c = upstreamPorts();
  // A sole upstream port is returned without a trace, since only a match through the ownership
  // record sets found.
  if (c.upstreamTrace == PortTrace::found) {
    TRACE(3, upstreamBr() << " Upstream port " << static_cast<unsigned>(c.upstream));
  }
  return c.upstream;
}

U8 SwitchDriverBase::ntPortNum(U8 const upstream) const {
  if (!switchConfig_) return noPort;
  UpstreamPorts const& c = upstreamPorts();
  PortTrace trace = c.ntTrace;
  // The cached NT port fits only the cached upstream port. With ports 0 and 8 and 0 cached,
  // passing 8 searches again and gives 0, leaving the cache untouched.
  U8 const nt = upstream == c.upstream ? c.nt : ntPortFind(upstream, &trace);
  if (trace == PortTrace::singleUpstream) {
    TRACE(3, "ntPortNum " << name() << " No NtPort found: Only one upstream port configured");
  } else if (trace == PortTrace::found) {
    TRACE(3, upstreamBr() << " NT port " << static_cast<unsigned>(nt));
  }
  return nt;
}

// Both walk the collections by reference.
U8 SwitchDriverBase::upstreamPortFind(PortTrace* trace) const {
  *trace = PortTrace::none;
  if (!switchConfig_) return noPort;
  BridgeConfig const* const br = upstreamBridge();
  if (!br) return noPort;
  auto const& ports = br->upstreamPortIter().members();
  if (ports.size() == 1) return ports.begin()->first;
  // Ownership can only settle a choice between two ports; none, or three or more, gives noPort.
  if (ports.size() != 2 || !switchStatus_) return noPort;
  auto const* const brStatus = switchStatus_->bridgeIter().find(switchConfig_->upstreamBridge());
  if (!brStatus) return noPort;
  auto const& owner = (*brStatus)->upstreamPortOwner();
  if (!owner) return noPort;
  U8 const cell = Cell::cellId();
  for (auto const& [port, member] : owner->portIter().members()) {
    if (member && member->cellId() == cell) {
      *trace = PortTrace::found;
      return port;
    }
  }
  return noPort;
}

U8 SwitchDriverBase::ntPortFind(U8 const upstream, PortTrace* trace) const {
  *trace = PortTrace::none;
  if (!switchConfig_) return noPort;
  BridgeConfig const* const br = upstreamBridge();
  if (!br) return noPort;
  if (br->upstreamPortSize() == 1) {
    *trace = PortTrace::singleUpstream;
    return noPort;
  }
  // Every real port differs from noPort, so without this check the first port, possibly this
  // cell's own, would be reported as NT.
  if (upstream == noPort) return noPort;
  for (auto const& [port, member] : br->upstreamPortIter().members()) {
    if (port != upstream) {
      *trace = PortTrace::found;
      return port;
    }
  }
  return noPort;
}

void SwitchDriverBase::regOffsetIs(RegisterOffset const& offsets) { regOffset_ = offsets; }

void SwitchDriverBase::portEnableRegIs(U2 index, U32 value) {
  // Rewriting the same value does not notify. A new value is stored first, so the hook reads the
  // updated word.
  if (portEnableReg_[index.value()] == value) return;
  portEnableReg_[index.value()] = value;
  portEnableRegNotify(index);
}

// Clears the word and returns its old value without calling portEnableRegNotify.
U32 SwitchDriverBase::portEnableRegDel(U2 index) {
  U32 const old = portEnableReg_[index.value()];
  portEnableReg_[index.value()] = 0;
  return old;
}

U32 SwitchDriverBase::portEnableRegDel(Zel::ArrayIterator it) {
  // The range is checked before narrowing to U8; otherwise index 256 would wrap to 0 and clear the
  // first word.
  return it.index < 4 ? portEnableRegDel(U2(static_cast<U8>(it.index))) : 0u;
}

void SwitchDriverBase::portEnableRegDelAll() {
  for (Zel::ArrayIterator it(0); it.index < 4; ++it) portEnableRegDel(it);
}

void SwitchDriverBase::zelDoZombieReactors(bool on) {
  if (on != zelZombie()) PtrInterface::zelDoZombieReactors(on);
}

}  // namespace TolvaneAgent
