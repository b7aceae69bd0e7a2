// Stuck downstream port detection and recovery on the running driver's tick: a port whose
// slot shows a card but whose data link layer stays inactive (or an NT port that detects a
// receiver but negotiated no width) is confirmed by a second read, link-disabled for a
// few ticks and then enabled again so that its link trains anew.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

// Flattened: the direct read and the check it runs share one frame.
[[gnu::flatten]] void SwitchDriver::startStuckPortStatusRead() {
  TickPlan const& plan = tickPlan();
  if (!plan.upstreamBridge) {
    TRACE(6, "doStuckDownstreamPortDetection " << name() << " no upstream bridge " << upstreamBr()
                                               << ", no port status read");
    return;
  }
  // Directly while the upstream bridge is on the PCI bus, else over SMBus; the request's
  // completion runs the check.
  if (plan.direct) {
    doCheckPortStatusRegs(plan);
  } else {
    restart(stuckDownstreamPortRequest());
  }
}

void SwitchDriver::doCheckPortStatusRegs(TickPlan const& plan) {
  TRACE(2, "doCheckPortStatusRegs " << name());
  ConfigPtr const& cfg = switchConfig();
  Fru::HamImpl* const ham = plan.upstreamHam;
  if (!cfg || !ham) {
    TRACE(6, "doCheckPortStatusRegs " << name() << " no direct access to upstream bridge "
                                      << upstreamBr());
    return;
  }
  RegisterOffset const& o = regOffset();
  for (TickPort const& e : plan.ports) {
    if (e.upstreamBridge) continue;
    U8 const p = e.port;
    if (!portShadowed(p, "doCheckPortStatusRegs")) continue;
    RegisterIndex const i(p);
    U32 linkCap = portLinkCapabilityReg(i);
    U32 linkStat = portLinkStatusReg(i);
    U32 slotStat = portSlotStatusReg(i);
    ham->read32(RegisterBits::portWindow(p) + o.plxLinkCapability(), &linkCap);
    ham->read32(RegisterBits::portWindow(p) + o.plxLinkStatus(), &linkStat);
    ham->read32(RegisterBits::portWindow(p) + o.plxSlotStatus(), &slotStat);
    portLinkCapabilityRegIs(i, linkCap);
    portLinkStatusRegIs(i, linkStat);
    portSlotStatusRegIs(i, slotStat);
    TRACE(0, "void TolvaneAgent::SwitchDriver::doCheckPortStatusRegs() port "
                 << static_cast<unsigned>(p) << " link Cap " << std::hex << linkCap << " link stat "
                 << linkStat << " slot stat " << slotStat << std::dec);
  }
  doCheckStuckDownstreamPort();
}

void SwitchDriver::doCheckStuckDownstreamPort() {
  U8 const up = upstreamPortNum();
  if (up == noPort) {
    maybeLogUpstreamPortNumErrors();
    return;
  }
  bool const ntOn = checkNtModeEnabled();
  U8 const nt = ntPortNum(up);
  TRACE(1, "doCheckStuckDownstreamPort " << name());

  if (switchConfig()) {
    RegisterOffset const& o = regOffset();
    for (TickPort const& e : tickPlan().ports) {
      U8 const p = e.port;
      if (e.upstreamBridge && p == up) continue;  // our own link is never recovered here
      if (!portShadowed(p, "doCheckStuckDownstreamPort")) continue;
      bool ntPortStuck = false;
      if (nt != noPort && p == nt && ntOn) {
        BridgeConfig const* const bridge = e.bridge;
        Fru::HamImpl* const ham = bridge->ham() ? bridge->ham()->hamImpl().ptr() : nullptr;
        if (ham && ham->hardwarePresent()) {
          bool const rx = doCheckReceiverDetectedOnPort(p, bridge);
          U32 linkStat = 0;
          ham->read32(RegisterBits::portWindow(p) + o.plxLinkStatus(), &linkStat);
          // Stuck: a receiver detected, but no negotiated link width.
          ntPortStuck = rx && (linkStat & RegisterBits::linkStatusWidthLowBits) == 0;
        }
      }
      unstuckDownstreamPort(p, ntPortStuck);
    }
  }

  U32 const mask = stuckDownstreamPortMask();
  switch (stuckDownstreamPortState()) {
    case polling:
      if (mask == 0) break;
      TRACE(4, "Stuck ports found, verifying: 0x" << std::hex << mask << std::dec);
      stuckDownstreamPortStateIs(verifyingBadPort);
      stuckDownstreamPortCounterIs(0);
      break;
    case verifyingBadPort:
      if (mask == 0) {
        // Every suspect has trained its link since the first read.
        stuckDownstreamPortStateIs(polling);
        break;
      }
      TRACE(2, "Stuck ports found, resetting: 0x" << std::hex << mask << std::dec);
      // Taking the link down and up again makes the port retrain from scratch.
      doSetLinkEnable(false, false, disableMask() | mask);
      stuckDownstreamPortStateIs(resettingBadPort);
      stuckDownstreamPortCounterIs(0);
      break;
    case resettingBadPort:
      stuckDownstreamPortStateIs(polling);
      break;
    default:
      break;
  }
}

Zel::Type const* SwitchDriver::_fwkType_StuckDownstreamPortState() {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().typeIs("TolvaneAgent::SwitchDriver::StuckDownstreamPortState");
  return type;
}

void SwitchDriver::handleStuckDownstreamPortReqest() {
  // A read left over from an earlier stay in running finds nothing to act on.
  if (state() != running) return;
  if (completion(stuckDownstreamPortRequest(), __func__) == Completion::success) {
    doCheckStuckDownstreamPort();
  }
}

}  // namespace TolvaneAgent
