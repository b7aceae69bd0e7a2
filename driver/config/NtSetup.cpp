// NT port set-up: NT mode in the upstream-port register, the NT virtual BARs and, once
// the upstream link is up, the NT link side programmed and verified through the
// upstream bridge.
#include <iostream>

#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"

namespace TolvaneAgent {

namespace {

// A read-back that differs from what was written is tried again this often, once a
// second, before giving up.
constexpr U32 kNtSetupAttempts = 10;
constexpr double kNtSetupRetryDelay = 1.0;

}  // namespace

void SwitchDriver::doSetNtMode() {
  U8 const nt = ntPortNum();
  if (nt != noPort) {
    TRACE(3, "doSetNtMode" << name() << " Program NtMode in register");
    setNtModeInRegister(nt);
  }
  TRACE(1, "void TolvaneAgent::SwitchDriver::doSetNtMode()"
               << name() << " UpstreamPort is " << std::hex << upstreamPortReg() << std::dec);
  // Without an NT port the register goes back unchanged, and the sequence moves on.
  if (!enableNtMode()) {
    TRACE(6, "doSetNtMode " << name() << " no enableNtMode request, NT mode not written");
    return;
  }
  restart(enableNtMode());
}

void SwitchDriver::handleEnableNtMode() {
  if (completion(enableNtMode(), __func__) != Completion::success) return;
  // The 8700 family writes its debug-control register 0.1 s later and resumes from there.
  if (state() == inReset && !maybeStartDebugControlTimer()) handleOvikCompletionInReset();
}

void SwitchDriver::doSetupNtVirtBar() {
  if (!ntVirtBarSetupRequired()) {
    TRACE(0, "doSetupNtVirtBar " << name() << " refused: ntVirtBarSetupRequired() does not hold");
    return;
  }
  TRACE(5, "void TolvaneAgent::SwitchDriver::doSetupNtVirtBar() " << name());
  restart(enableNtVirtBar());
}

void SwitchDriver::handleEnableNtVirtBar() {
  if (completion(enableNtVirtBar(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::configNtLinkBar2() {
  TRACE(3, "configNtLinkBar2 " << name());
  auto const cfg = switchConfig();
  if (!checkNtModeEnabled() || (cfg && cfg->supervisorSwitch())) {
    stateIs(running);
    return;
  }
  U8 const nt = ntPortNum();
  auto const bridge = upstreamBridgeConfig();
  Zel::Ptr<Fru::HamImpl> const hi = upstreamHamImpl();
  if (!hi) {
    TRACE(6, "configNtLinkBar2 " << name() << " no direct access to upstream bridge "
                                 << upstreamBr() << ", NT link not set up");
    return;
  }
  // The bridge reactor calls again when the device appears.
  if (!hi->hardwarePresent()) return;
  TRACE(8, name() << " Hardware is present");

  RegisterOffset const& o = regOffset();
  U32 w1 = 0;
  hi->read32(o.plxNtVirtCmdStatus(), &w1);
  w1 |= RegisterBits::commandNtEnable;
  hi->write32(o.plxNtVirtCmdStatus(), w1);

  U32 w2 = 0;
  hi->read32(o.plxNtLinkCmdStatus(), &w2);
  w2 |= RegisterBits::commandNtEnable;
  hi->write32(o.plxNtLinkCmdStatus(), w2);

  // Without a port to take it from, the NT link is set to 2.5 GT/s.
  U32 speed = RegisterMask::plxLinkSpeed25();
  auto const& ports = bridge->upstreamPortIter();
  if (!ports.empty()) speed = (*ports.begin()).second->linkSpeed();
  U32 w3 = 0;
  hi->read32(o.plxNtLinkStatus2(), &w3);
  w3 = (w3 & ~RegisterBits::ntLinkTargetSpeedMask) | speed;  // the whole byte, as configured
  hi->write32(o.plxNtLinkStatus2(), w3);

  hi->write32(o.plxNtLinkBar2Setup(), ntLinkBar2SetupReg());

  U32 r1 = 0, r2 = 0, r3 = 0, r4 = 0;
  hi->read32(o.plxNtVirtCmdStatus(), &r1);
  hi->read32(o.plxNtLinkCmdStatus(), &r2);
  hi->read32(o.plxNtLinkStatus2(), &r3);
  hi->read32(o.plxNtLinkBar2Setup(), &r4);
  TRACE(8, name() << " read values: " << std::hex << " 0x" << r1 << " 0x" << r2 << " 0x" << r3
                  << " 0x" << r4 << std::dec);
  TRACE(8, name() << " expected values: " << std::hex << " 0x" << w1 << " 0x" << w2 << " 0x" << w3
                  << " 0x" << ntLinkBar2SetupReg() << std::dec);

  if (r1 == w1 && r2 == w2 && r3 == w3 && r4 == ntLinkBar2SetupReg()) {
    TRACE(8, name() << " verified NT port setup");
    if (nt != noPort) {
      // The image the in-reset enabling wrote, the NT port still held down. A driver whose
      // pass had nothing to rewrite has written none, and must not enable a held port.
      composePortEnable(false, true, disableMask());
      setPortEnableInRegister(nt, hi);
    } else {
      TRACE(6, "configNtLinkBar2 " << name() << " NT mode on but no NT port, no port enabled");
    }
    stateIs(running);
    upstreamPortRegConfiguredIs(true);
    return;
  }

  // Failures of earlier passes count too: only a give-up starts the count again.
  if (retryNtSetupCtrInc(1) < kNtSetupAttempts) {
    if (hamTimer()) hamTimer()->armIn(kNtSetupRetryDelay);
    return;
  }
  std::cerr << name() << " cannot setup NT link and virtual interface regs" << std::endl;
  retryNtSetupCtrIs(0);
}

bool SwitchDriver::ntLinkBar2Configured() {
  Zel::Ptr<Fru::HamImpl> const hi = upstreamHamImpl();
  if (!hi || !hi->hardwarePresent()) return false;
  U32 v = 0;
  hi->read32(regOffset().plxNtLinkBar2Setup(), &v);
  return v != 0;
}

}  // namespace TolvaneAgent
