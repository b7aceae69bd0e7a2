// Binding of every request to its SMBus register operations, once, on entering
// initializing: the fixed operations, the family's own, then one group per port of every
// configured bridge. Steps later only fill the fields and restart the requests. The
// address word's generic, command and dword-address fields are composed here for both
// families.
#include "TolvaneAgent.h"
#include "driver/SmbusAddress.h"
#include "driver/SwitchDriver.h"
#include "platform/zel/Log.h"

namespace TolvaneAgent {

using HalTolvaneSwitch::SmbusRegAddrPlx;
using Hardware::OvikOp;

void SwitchDriver::setupSmbusAddrPlxGeneric() { smbusAddrPlxIs(smbusGeneric()); }

void SwitchDriver::setupSmbusAddrPlxCommand(CmdType cmd) {
  smbusAddrPlxIs(smbusWithCommand(smbusAddrPlx(), cmd));
}

void SwitchDriver::setupSmbusPlxRegAddr(U32 regAddr) {
  smbusAddrPlxIs(smbusWithRegAddr(smbusAddrPlx(), regAddr));
}

void SwitchDriver::appendOp(RequestPtr const& r, OvikOp::Opcode op, U32 regOffset, U32* data) {
  setupSmbusAddrPlxCommand(op == OvikOp::opWrite ? SmbusRegAddrPlx::cmdWrite
                                                 : SmbusRegAddrPlx::cmdRead);
  setupSmbusPlxRegAddr(regOffset >> RegisterBits::dwordShift);
  pendingOps_.push_back({r.get(), op, static_cast<U64>(smbusAddrPlx().value()), data});
}

bool SwitchDriver::bindRequestsWhole() {
  bindingBridge_ = Zel::Name();
  boundPorts_.clear();
  auto const cfg = switchConfig();
  U32 ports = 0;
  if (cfg) {
    for (auto const& [brName, bridge] : cfg->bridgeIter().members()) {
      ports += static_cast<U32>(bridge->upstreamPortSize());
      if (ports > maxPortCount() && bindingBridge_.string().empty()) bindingBridge_ = brName;
    }
  }
  if (ports > maxPortCount()) {
    // Binding part of it would leave bridges without operations, silently.
    bindingRefused(Zel::format("%u ports configured, more than the %u the family binds", ports,
                               maxPortCount()));
    return false;
  }
  // The walk's operations are appended once all of it has bound: a configuration refused
  // half way leaves the requests empty, so a corrected one binds later on the same requests.
  // Room for the fixed operations and up to nine a port, so the walk seldom grows it.
  pendingOps_.clear();
  pendingOps_.reserve(32 + 9 * std::size_t{ports});
  boundPorts_.reserve(ports);
  try {
    bindRequests();
  } catch (Zel::RangeException const& e) {
    pendingOps_ = {};
    bindingRefused(e.what());
    return false;
  }
  for (PendingOp const& o : pendingOps_) o.request->doMakeOp(o.op, o.address, o.field, 1, 4, 4, 4);
  pendingOps_ = {};
  return true;
}

void SwitchDriver::maybeRebind() {
  // Only a driver whose binding was refused waits in initializing.
  if (state() != initializing) return;
  TRACE(3, "maybeRebind " << name() << " configuration changed, binding again");
  if (bindRequestsWhole()) stateIs(inReset);
}

void SwitchDriver::bindingRefused(Zel::String8 const& why) {
  Zel::String8 const where =
      bindingBridge_.string().empty() ? Zel::String8("-") : bindingBridge_.string();
  TRACE(0, name() << " request binding failed at bridge " << where << ": " << why
                  << "; the switch stays out of service");
  Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR, name(), where);
}

Zel::Ptr<Hardware::PcieSwitch::BridgePort const> SwitchDriver::boundPortConfig(
    BoundPort const& b, char const* caller) const {
  auto const cfg = switchConfig();
  auto const bridge = cfg ? cfg->bridge(b.bridge) : nullptr;
  Zel::Ptr<Hardware::PcieSwitch::BridgePort const> port =
      bridge ? bridge->upstreamPort(b.port) : nullptr;
  if (!port) {
    TRACE(1, caller << " " << name() << " " << b.bridge << " port " << unsigned{b.port}
                    << " left the configuration since the binding, skipped");
  }
  return port;
}

void SwitchDriver::traceUnboundPorts(char const* caller) const {
  auto const cfg = switchConfig();
  if (!cfg) return;
  for (auto const& [brName, bridge] : cfg->bridgeIter()) {
    for ([[maybe_unused]] auto const& [p, port] : bridge->upstreamPortIter()) {
      bool bound = false;
      for (BoundPort const& b : boundPorts_) bound = bound || (b.bridge == brName && b.port == p);
      if (!bound) {
        TRACE(1, caller << " " << name() << " " << brName << " port " << unsigned{p}
                        << " is not bound until the driver restarts, skipped");
      }
    }
  }
}

bool SwitchDriver::portNotShadowed(U8 port, char const* caller) const {
  TRACE(6, caller << " " << name() << " port " << unsigned{port}
                  << " is beyond the port registers, skipped");
  return false;
}

void SwitchDriver::bindRequests() {
  RegisterOffset const& o = regOffset();
  auto const W = OvikOp::opWrite;
  auto const R = OvikOp::opRead;

  // Nothing below selects a port: the fixed operations address port 0 (station 0).
  setupSmbusAddrPlxGeneric();
  appendOp(writeDownstreamReset(), W, o.plxBridgeControl(), &downstreamResetReg_);
  appendOp(readDownstreamReset(), R, o.plxBridgeControl(), &downstreamResetReg_);
  appendOp(gpioOutRequest(), W, o.plxGpioOutputLow(), outputGpioRegField(0));
  appendOp(gpioDirectionRequest(), W, o.plxGpioDirectionLow(), directionGpioRegField(0));
  appendOp(gpioDirectionRequest(), W, o.plxGpioDirectionHigh(), directionGpioRegField(1));
  RequestPtr const e15 = thisPcieSwitchIsBuggyErratum15();
  appendOp(e15, W, o.plxConfigUpstreamPort(), &upstreamPortReg_);
  appendOp(e15, W, o.plxElectIdleMaskLow(), &workaroundLowValForErratum15_);
  appendOp(e15, W, o.plxElectIdleMaskHigh(), &workaroundHighValForErratum15_);
  appendOp(e15, W, o.plxPhyLayerTestLow(), &workaroundValueForErratum15Part2_);
  appendOp(e15, W, o.plxPhyLayerTestHigh(), &workaroundValueForErratum15Part2_);
  U32 const serdes[] = {o.plxSerdesDriveLevel0(), o.plxSerdesDriveLevel1(),
                        o.plxSerdesDriveLevel2(), o.plxSerdesDriveLevel3()};
  for (U32 k = 0; k < 4; ++k)
    appendOp(serDesDriveLevel(), W, serdes[k], serDesDriveLevelRegField(k));
  U32 const deEmphasis[] = {o.plxDeEmphasis0(), o.plxDeEmphasis1(), o.plxDeEmphasis2(),
                            o.plxDeEmphasis3()};
  for (U32 k = 0; k < 4; ++k) appendOp(txDeEmphasis(), W, deEmphasis[k], txDeEmphasisRegField(k));
  appendOp(rxEqualization(), W, o.plxRxEqualization0(), rxEqualizationRegField(0));
  appendOp(rxEqualization(), W, o.plxRxEqualization1(), rxEqualizationRegField(1));
  appendOp(erratum12_, W, o.plxPhySafetyAndTest(), &workaroundValueForErratum12_);
  appendOp(enableNtMode(), W, o.plxConfigUpstreamPort(), &upstreamPortReg_);
  appendOp(upstreamPort(), R, o.plxConfigUpstreamPort(), &upstreamPortReg_);
  appendOp(gpioInRequest(), R, o.plxGpioInputLow(), inputGpioRegField(0));

  doSwitchFamilySpecificInitialization();

  bindPortOperations();
}

void SwitchDriver::bindPortOperations() {
  RegisterOffset const& o = regOffset();
  auto const W = OvikOp::opWrite;
  auto const R = OvikOp::opRead;
  auto const cfg = switchConfig();
  if (!cfg) return;
  bool const supervisor = cfg->supervisorSwitch();

  U8 i = 0;  // binding index: a running count of the ports over all bridges
  // Binding appends operations and changes no configuration: walked without a lookup per step.
  for (auto const& [brName, bridge] : cfg->bridgeIter().members()) {
    bool const upstream = brName == cfg->upstreamBridge();
    bindingBridge_ = brName;
    for (auto const& [p, port] : bridge->upstreamPortIter().members()) {
      // Counted before the binding; the arrays hold no more ports than the chip has.
      if (i >= maxPortCount()) return;
      setupSmbusPlxPortSelector(p);
      setupSmbusPlxStationSelect(p);
      appendOp(badDLLPCountOvik(), R, o.plxBadDllpCount(), badDLLPCountRegField(i));
      if (upstream) {
        appendOp(portLinkStatus(), R, o.plxLinkStatus(), portLinkStatusRegField(p));
        if (!supervisor) {
          appendOp(hotplugAndSpeedOvik(), W, o.plxLinkStatus2(), speedRegField(i));
          appendOp(hotplugAndSpeedReadOvik(), R, o.plxLinkStatus2(), speedReadRegField(i));
        }
      } else {
        appendOp(hotplugAndSpeedOvik(), W, o.plxSlotCapability(), hotplugRegField(i));
        appendOp(hotplugAndSpeedReadOvik(), R, o.plxSlotCapability(), hotplugReadRegField(i));
        appendOp(stuckDownstreamPortRequest(), R, o.plxLinkStatus(), portLinkStatusRegField(p));
        appendOp(stuckDownstreamPortRequest(), R, o.plxSlotStatus(), portSlotStatusRegField(p));
        appendOp(egressControlAndStatusReadOvik(), R, o.plxEgressControl(),
                 egressControlAndStatusReadRegField(p));
        appendOp(egressControlAndStatusOvik(), W, o.plxEgressControl(),
                 egressControlAndStatusRegField(p));
        if (supervisor) {
          appendOp(hotplugAndSpeedOvik(), W, o.plxLinkStatus2(), speedRegField(i));
          appendOp(hotplugAndSpeedReadOvik(), R, o.plxLinkStatus2(), speedReadRegField(i));
        }
      }
      boundPorts_.push_back({brName, p, RegisterIndex(i), upstream, upstream != supervisor});
      ++i;
    }
  }
}

}  // namespace TolvaneAgent
