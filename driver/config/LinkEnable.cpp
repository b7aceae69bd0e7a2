// Port enable and the link-up check of the in-reset sequence: which ports keep their link,
// the write of that decision to the chip, and the wait for the upstream link.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "platform/fru/Ham.h"

namespace TolvaneAgent {

namespace {

// Wait between the port-enable write and the first link-status read.
constexpr double kLinkStatusReadDelay = 0.5;
// Wait between a link found up and the NT link set-up.
constexpr double kNtLinkSetupDelay = 8.0;

}  // namespace

bool SwitchDriver::doSetLinkEnable(bool disableUpstream, bool disableNt, U32 mask) {
  TRACE(3, "doSetLinkEnable " << name() << " disableUpstream=" << (disableUpstream ? 1 : 0)
                              << " disableNt=" << (disableNt ? 1 : 0) << " disableMask=0x"
                              << std::hex << mask << std::dec);
  if (!composePortEnable(disableUpstream, disableNt, mask)) {
    maybeLogUpstreamPortNumErrors();
    // Nothing is written: a running driver writes the port enables once it can.
    if (state() == running) portEnablePending_ = true;
    return false;
  }

  Zel::Ptr<Fru::HamImpl> const ham = upstreamHamImpl();
  if (!ham) {
    TRACE(6, "doSetLinkEnable " << name() << " no direct access to upstream bridge " << upstreamBr()
                                << ", writing over SMBus");
  }
  if (state() == running && ham && ham->hardwarePresent()) {
    doWritePortEnableRegister();  // synchronous; no completion follows
    return true;
  }
  restart(enablePort());
  return true;
}

bool SwitchDriver::composePortEnable(bool disableUpstream, bool disableNt, U32 mask) {
  // Every port starts out enabled; only what the walk below disables is held down.
  for (U32 w = 0; w < portEnableWordCount(); ++w) portEnableReg_[w] = 0;

  U8 const up = upstreamPortNum();
  if (up == noPort) return false;
  U8 const nt = ntPortNum();
  bool const ntMode = checkNtModeEnabled();

  auto const cfg = switchConfig();
  if (cfg) {
    for (auto const& [brName, bridge] : cfg->bridgeIter()) {
      bool const upstreamBridge = brName == cfg->upstreamBridge();
      for (auto const& [p, port] : bridge->upstreamPortIter()) {
        bool keep = false;
        if (!upstreamBridge) {
          keep = bridge->enabled() && (mask & RegisterBits::bit(p)) == 0;
        } else if (disableUpstream || !bridge->enabled()) {
          keep = false;  // the upstream port and the NT port alike
        } else if (p == up) {
          keep = true;  // the mask never holds down this supervisor's own link
        } else {
          keep = !disableNt && ntMode && p == nt && (mask & RegisterBits::bit(p)) == 0;
        }
        if (keep) continue;
        TRACE(2, name() << " disabling port " << static_cast<unsigned>(p));
        setPortDisableInRegister(p);
      }
    }
  }
  return true;
}

void SwitchDriver::retryPortEnable() {
  if (upstreamPortNum() == noPort) return;
  TRACE(3, "retryPortEnable " << name() << " upstream port known again");
  portEnablePending_ = false;
  bool const recovering = stuckDownstreamPortState() == resettingBadPort;
  doSetLinkEnable(false, false, disableMask() | (recovering ? stuckDownstreamPortMask() : 0u));
  // The requests that waited for it are carried out and acknowledged now; a reset hold in
  // progress keeps its time.
  replayBridgeRequests(false);
}

void SwitchDriver::handleEnablePort() {
  if (completion(enablePort(), __func__) == Completion::success) continueInReset();
}

void SwitchDriver::doCheckLinkUp() {
  auto const cfg = switchConfig();
  if (!portLinkStatusReadDone()) {
    auto const bridge = cfg ? cfg->bridge(upstreamBr()) : nullptr;
    if (!bridge) {
      TRACE(6, "doCheckLinkUp " << name() << " no upstream bridge " << upstreamBr());
      return;
    }
    if (bridge->enabled()) {
      // handleClockTimeout starts the link-status read while in reset.
      if (clock()) clock()->armIn(kLinkStatusReadDelay);
      return;
    }
    // The upstream bridge is held disabled: no link to wait for. With NT mode on, the
    // bridge reactor finishes the NT set-up once the bridge's device shows up.
    if (checkNtModeEnabled()) {
      auto const status = switchStatus() ? switchStatus()->bridge(bridge->name()) : nullptr;
      if (status) {
        status->disabledAtInitIs(true);
      } else {
        TRACE(6, "doCheckLinkUp " << name() << " no status for bridge " << bridge->name()
                                  << ", disabledAtInit not set");
      }
    }
    stateIs(running);
    return;
  }

  U8 const up = upstreamPortNum();
  if (up == noPort) {
    // No link to check yet: the pass waits here, as the other steps do, until a restart
    // finds the upstream port.
    TRACE(1, "Init: " << name() << " upstream port not known, link not checked");
    maybeLogUpstreamPortNumErrors();
    return;
  }
  if (checkUpstreamPortLinkUp()) {
    TRACE(1, "Init: " << name() << " upstream port " << static_cast<unsigned>(up) << " link OK");
    if (hamTimer()) hamTimer()->armIn(kNtLinkSetupDelay);
    return;
  }
  if (cfg && cfg->supervisorSwitch()) {
    // The supervisor's own CPU link: retrying cannot help; the operator has to act.
    Zel::log(HARDWARE_SUPERVISOR_PCIE_LINK_ERROR);
    return;
  }
  TRACE(1, "Init: " << name() << " upstream port " << static_cast<unsigned>(up)
                    << " failed to link, retrying " << linkFailedCount() << "... ");
  doGetBadDLLPCount();
  doSetLinkEnable(true, true, disableMask());
  inResetStateIs(disableUpstream);
  linkFailedCountIs(linkFailedCount() + 1);
}

bool SwitchDriver::checkUpstreamPortLinkUp() {
  U8 const up = upstreamPortNum();
  if (up > RegisterIndex::max) return false;  // not known: no link
  RegisterIndex const port(up);
  U32 const width = portLinkStatusReg(port) >> RegisterBits::linkStatusWidthShift;
  return (width & RegisterBits::linkStatusWidthMask) != 0;
}

void SwitchDriver::handlePortStatus() {
  if (completion(portLinkStatus(), __func__) != Completion::success) return;
  if (state() != inReset) return;
  portLinkStatusReadDoneIs(true);
  handleOvikCompletionInReset();
}

}  // namespace TolvaneAgent
