// The switch-directory reactor's redundancy policy: when the switches are taken over, the
// takeover of each, the peer's power-on and the exit after a bus error. The process-wide
// signal state it runs under is in Switchover.cpp.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <vector>

#include "TolvaneAgent.h"
#include "agent/Agent.h"
#include "agent/SwitchHolder.h"
#include "agent/Switchover.h"
#include "platform/cell/Cell.h"
#include "platform/zel/MountFacility.h"
#include "platform/zel/NboAttrLog.h"

namespace TolvaneAgent {

using Redundancy::RedundancyMode;

namespace {

// Both mode handlers end here: in active and standby every holder decides again; a mode
// that is none of these three is printed.
void reevaluate(SwitchDirReactor const& r, RedundancyMode mode) {
  switch (mode) {
    case RedundancyMode::switchover:
      break;
    case RedundancyMode::active:
    case RedundancyMode::standby:
      for (auto const& [n, h] : r.swConfigIter()) h->handleConfigReady();
      break;
    default:
      std::cout << "Unexpected redundancy state change to " << stringValue(mode) << std::endl;
      break;
  }
}

void containedFailure(Zel::Name const& sw, char const* step, char const* what) {
  std::cerr << "doSwitchover " << sw << " " << step << " ended by an exception: " << what
            << std::endl;
  // The log may be what threw; its failure must not end the switchover either.
  try {
    Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR, sw);
  } catch (...) {
  }
}

// Runs one switch's share of the switchover; whatever it throws ends that share only.
template <typename Step>
void containedTo(Zel::Name const& sw, char const* step, Step&& run) {
  try {
    run();
  } catch (std::exception const& e) {
    containedFailure(sw, step, e.what());
  } catch (...) {
    containedFailure(sw, step, "of unknown type");
  }
}

}  // namespace

// ---- Redundancy mode ----------------------------------------------------------------------------

void SwitchDirReactor::handleRedundancyMode(Zel::String8 const&) { handleRedundancyMode(); }

void SwitchDirReactor::handleRedundancyMode() {
  if (switchoverInProgress()) {
    // A notification from inside the takeover: the status is read again once it has ended.
    TRACE(0, "handleRedundancyMode: a switchover is in progress, deferred until it ends");
    redundancyModeDeferred_ = true;
    return;
  }
  evaluateRedundancyMode();
  evaluateDeferredRedundancyMode();
}

void SwitchDirReactor::evaluateDeferredRedundancyMode() {
  while (redundancyModeDeferred_ && !switchoverInProgress()) {
    redundancyModeDeferred_ = false;
    evaluateRedundancyMode();
  }
}

void SwitchDirReactor::evaluateRedundancyMode() {
  RedundancyStatusPtr const status = redundancyStatus();
  if (!status) {
    TRACE(3, "handleRedundancyMode: no redundancy status");
    return;
  }
  RedundancyMode const mode = status->mode();
  TRACE(3, "handleRedundancyMode " << stringValue(mode));
  if (!systemAgent_) return;
  if (mode == RedundancyMode::switchover) {
    if (!status->switchoverStage(pcieAcquiredStage)) return;
    if (!switchoverDone_) doSwitchover();
    if (switchoverEventConfig_) {
      switchoverEventConfig_->completeIs("default", true);
    } else {
      TRACE(0, "handleRedundancyMode: no switchover stage event, the stage is not reported");
    }
    maybeExitAfterSwitchover();
    switchoverDoneIs(true);
    return;
  }
  if (mode == RedundancyMode::active) doPowerOnPeer();
  reevaluate(*this, mode);
}

void SwitchDirReactor::redundancyMode(RedundancyMode mode) {
  TRACE(3, "redundancyMode " << stringValue(mode));
  if (switchoverInProgress()) {
    TRACE(0, "redundancyMode: a switchover is in progress, refused");
    return;
  }
  if (mode == RedundancyMode::switchover || mode == RedundancyMode::active) {
    doSwitchover();
    maybeExitAfterSwitchover();
  }
  reevaluate(*this, mode);
  evaluateDeferredRedundancyMode();
}

void SwitchDirReactor::handleKernelEvent() {
  if (switchoverDone_) {
    std::cout << "handleKernelEvent"
              << " already switched over, return\n";
    return;
  }
  if (!uio_ || uio_->localRedundancyMode() != "active") return;
  if (switchoverInProgress()) {
    TRACE(0, "handleKernelEvent: a switchover is in progress, refused");
    return;
  }
  doSwitchover();
  switchoverDoneIs(true);
  evaluateDeferredRedundancyMode();
}

// ---- The takeover -------------------------------------------------------------------------------

void SwitchDirReactor::doSwitchover() {
  SwitchoverClaim const claim(SwitchoverClaim::Kind::switchover);
  if (!claim.claimed()) {
    TRACE(0, "doSwitchover: a switchover is in progress, refused");
    return;
  }
  // Held apart from the directory: a notification during a takeover may change it.
  std::vector<Zel::Ptr<ZelSwConfig>> holders;
  for (auto const& [n, h] : swConfig_) holders.push_back(h);
  // From here until the fast resets are done a bus error means a card went away under
  // the takeover: it ends that switch's takeover, not the process.
  {
    SwitchoverSigbusHandler const handler;
    // Every switch is taken over before any is fast-reset.
    for (auto const& h : holders) h->doChangeUpstreamPort();
    // Only the fast resets' writes are left for after the sleep: each holder's driver is
    // released once its fast reset is written, and destroyed, its file closed with it,
    // once the last one is.
    for (auto const& h : holders) h->fastResetReady();
    std::vector<Zel::Ptr<StandbySwitchDriver>> released;
    released.reserve(holders.size());
    switchoverWait();
    for (auto const& h : holders) {
      h->doFastReset();
      if (h->standbySwitchDriver8600()) {
        released.push_back(h->standbySwitchDriver8600Del());
      } else if (h->standbySwitchDriver8700()) {
        released.push_back(h->standbySwitchDriver8700Del());
      }
    }
    released.clear();
  }
  doPowerOnPeer();
}

void SwitchDirReactor::ZelSwConfig::doChangeUpstreamPort() {
  Zel::Name const n = name();
  containedTo(n, "takeover", [this, &n] {
    // Held through a local reference, so that a driver released from the holder during
    // its takeover step lives until the step has returned.
    if (Zel::Ptr<StandbySwitchDriver8600> const d = standbySwitchDriver8600_) {
      Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCHOVER, n);
      d->doChangeUpstreamPort();
    }
    if (Zel::Ptr<StandbySwitchDriver8700> const d = standbySwitchDriver8700_) {
      Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCHOVER, n);
      d->doChangeUpstreamPort();
    }
  });
}

void SwitchDirReactor::ZelSwConfig::fastResetReady() {
  containedTo(name(), "fast reset", [this] {
    if (Zel::Ptr<StandbySwitchDriver8600> const d = standbySwitchDriver8600_) d->fastResetReady();
    if (Zel::Ptr<StandbySwitchDriver8700> const d = standbySwitchDriver8700_) d->fastResetReady();
  });
}

void SwitchDirReactor::ZelSwConfig::doFastReset() {
  containedTo(name(), "fast reset", [this] {
    if (Zel::Ptr<StandbySwitchDriver8600> const d = standbySwitchDriver8600_) d->doFastReset();
    if (Zel::Ptr<StandbySwitchDriver8700> const d = standbySwitchDriver8700_) d->doFastReset();
  });
}

void SwitchDirReactor::doPowerOnPeer() {
  Zel::String8 const peer = Zel::format("Supervisor%d", 3 - int(Cell::cellId()));
  // Without the fuses nothing tells whether the peer is held off on purpose.
  if (!powerFuseAll_) {
    TRACE(3, "doPowerOnPeer: no power fuse, " << peer << " is not powered on");
    return;
  }
  if (!powerFuseAll_->powerOffReason(peer).empty()) return;
  if (!uio_) {
    TRACE(3, "doPowerOnPeer: no system-controller info, " << peer << " is not powered on");
    return;
  }
  uio_->peerStateConfigIs("Power on");
}

void SwitchDirReactor::maybeExitAfterSwitchover() {
  if (!gotSigBusAtSwitchover) return;
  // The stage completion just written must leave the process before it ends.
  auto const wrapper =
      Zel::MountFacility::dir()->entityRef<Zel::NboAttrLog::OutManagerSmWrapper>("OutManagerSm");
  if (wrapper && wrapper->outManagerSm()) {
    for (auto const& [n, out] : wrapper->outManagerSm()->outSmIter()) {
      if (auto const socket = Zel::dynamicCast<Zel::NboAttrLog::SocketOutSm>(out)) {
        socket->handleWritableCount();
      }
    }
  } else {
    TRACE(0, "maybeExitAfterSwitchover: no attribute-log output manager");
  }
  std::cout << "Possible hardware removal during switchover. Exiting\n" << std::flush;
  std::exit(3);
}

}  // namespace TolvaneAgent
