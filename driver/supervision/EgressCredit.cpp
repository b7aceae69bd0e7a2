// Egress credit time-out: the report is enabled on every downstream port during the
// in-reset sequence, and a running driver checks and clears time-outs.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"

namespace TolvaneAgent {

void SwitchDriver::doReadEgressControlAndStatus() {
  TRACE(1, "void TolvaneAgent::SwitchDriver::doReadEgressControlAndStatus()" << name());
  restart(egressControlAndStatusReadOvik());
}

void SwitchDriver::doSetEgressControlAndStatus() {
  TRACE(1, "void TolvaneAgent::SwitchDriver::doSetEgressControlAndStatus()" << name());
  // The write goes to the ports the binding bound, so the walk keeps to them.
  traceUnboundPorts(__func__);
  for (BoundPort const& b : boundPorts()) {
    if (b.upstream) continue;
    RegisterIndex const i(b.port);
    if (!boundPortConfig(b, __func__)) {
      // A port gone since the binding gets back what was read: its word stays as it is.
      egressControlAndStatusRegIs(i, egressControlAndStatusReadReg(i));
      continue;
    }
    // The word goes back as read plus the enables: a time-out status found set is
    // written back as 1 and so cleared.
    setEgressControlAndStatusRegister(b.port);
  }
  restart(egressControlAndStatusOvik());
}

void SwitchDriver::handleReadEgressControlAndStatus() {
  if (completion(egressControlAndStatusReadOvik(), __func__) == Completion::success) {
    continueInReset();
  }
}

void SwitchDriver::handleEgressControlAndStatus() {
  if (completion(egressControlAndStatusOvik(), __func__) == Completion::success) {
    continueInReset();
  }
}

void SwitchDriver::doCheckAndClearEgressControlRegs() {
  TRACE(2, "doCheckAndClearEgressControlRegs " << name());
  U8 const up = upstreamPortNum();
  ConfigPtr const& cfg = switchConfig();
  TickPlan const& plan = tickPlan();
  Fru::HamImpl* const ham = plan.upstreamHam;
  if (!cfg || !ham) {
    TRACE(6, "doCheckAndClearEgressControlRegs "
                 << name() << " no direct access to upstream bridge " << upstreamBr());
    return;
  }
  U32 const reg = regOffset().plxEgressControl();
  U32 const status = RegisterMask::plxEgressCreditStatusMask();
  for (TickPort const& e : plan.ports) {
    U8 const p = e.port;
    if (e.upstreamBridge && p == up) continue;
    if (!portShadowed(p, "doCheckAndClearEgressControlRegs")) continue;
    U32 v = 0;
    ham->read32(RegisterBits::portWindow(p) + reg, &v);
    // A port that does not answer reads all ones; its status bit means nothing then.
    if (v == RegisterBits::noAnswer || (v & status) == 0) continue;
    Zel::log(HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT, name(), e.config->name());
    RegisterIndex const i(p);
    // Writing 1 clears the status; the rest is the word set up in reset, so a control
    // bit the switch changed meanwhile is put back.
    ham->write32(RegisterBits::portWindow(p) + reg, egressControlAndStatusReg(i) | status);
  }
}

}  // namespace TolvaneAgent
