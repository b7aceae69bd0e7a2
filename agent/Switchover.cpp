#include "agent/Switchover.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <utility>

#include "TolvaneAgent.h"
#include "agent/Agent.h"
#include "agent/SwitchHolder.h"
#include "platform/cell/Cell.h"
#include "platform/zel/MountFacility.h"
#include "platform/zel/NboAttrLog.h"

namespace TolvaneAgent {

using Redundancy::RedundancyMode;

volatile sig_atomic_t gotSigBusAtSwitchover = 0;
sigjmp_buf switchoverJmpBuf;
volatile sig_atomic_t switchoverJmpBufArmed = 0;

namespace {

constexpr char sigbusText[] =
    "SIGBUS caught during switchover,                  likely due to hardware hot removal.\n";

// How long the switches stay under their new upstream port before the fast resets.
constexpr std::chrono::microseconds settleTime{50000};

SwitchoverSleep& sleepFn() {
  static SwitchoverSleep fn;
  return fn;
}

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

}  // namespace

// ---- The bus-error handler and the wait ---------------------------------------------------------

void sigbusHandlerIs(void (*handler)(int), struct sigaction* kept) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGBUS, &sa, kept);
}

SwitchoverSigbusHandler::SwitchoverSigbusHandler() {
  kept_ = {};
  kept_.sa_handler = SIG_DFL;
  sigbusHandlerIs(switchover_sigbus_handler, &kept_);
}

SwitchoverSigbusHandler::~SwitchoverSigbusHandler() { sigaction(SIGBUS, &kept_, nullptr); }

void switchover_sigbus_handler(int signal) {
  if (!switchoverJmpBufArmed) {
    // No takeover step owns the jump point: it belongs to a step that has returned, and
    // jumping there would resume a dead frame.
    sigbus_handler(signal);
    return;
  }
  // write(2) only: the fault may have struck inside a stream or the allocator.
  ssize_t const n = write(STDERR_FILENO, sigbusText, sizeof sigbusText - 1);
  (void)n;
  gotSigBusAtSwitchover = 1;
  // The step's report runs with the jump point spent; a second bus error there is fatal.
  switchoverJmpBufArmed = 0;
  siglongjmp(switchoverJmpBuf, 1);
}

void switchoverWait() {
  if (sleepFn()) {
    sleepFn()(settleTime);
    return;
  }
  std::this_thread::sleep_for(settleTime);
}

void switchoverWaitIs(SwitchoverSleep sleep) { sleepFn() = std::move(sleep); }

// ---- Redundancy mode ----------------------------------------------------------------------------

void SwitchDirReactor::handleRedundancyMode(Zel::String8 const&) { handleRedundancyMode(); }

void SwitchDirReactor::handleRedundancyMode() {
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
  if (mode == RedundancyMode::switchover || mode == RedundancyMode::active) {
    doSwitchover();
    maybeExitAfterSwitchover();
  }
  reevaluate(*this, mode);
}

void SwitchDirReactor::handleKernelEvent() {
  if (switchoverDone_) {
    std::cout << "handleKernelEvent"
              << " already switched over, return\n";
    return;
  }
  if (!uio_ || uio_->localRedundancyMode() != "active") return;
  doSwitchover();
  switchoverDoneIs(true);
}

// ---- The takeover -------------------------------------------------------------------------------

void SwitchDirReactor::doSwitchover() {
  // From here until the fast resets are done a bus error means a card went away under
  // the takeover: it ends that switch's takeover, not the process.
  {
    SwitchoverSigbusHandler const handler;
    // Every switch is taken over before any is fast-reset.
    for (auto const& [n, h] : swConfig_) h->doChangeUpstreamPort();
    switchoverWait();
    for (auto const& [n, h] : swConfig_) {
      h->doFastReset();
      if (h->standbySwitchDriver8600()) {
        h->standbySwitchDriver8600Del();
      } else if (h->standbySwitchDriver8700()) {
        h->standbySwitchDriver8700Del();
      }
    }
  }
  doPowerOnPeer();
}

void SwitchDirReactor::ZelSwConfig::doChangeUpstreamPort() {
  Zel::Name const n = name();
  // Held through a local reference, so that a driver released from the holder during its
  // takeover step lives until the step has returned.
  if (Zel::Ptr<StandbySwitchDriver8600> const d = standbySwitchDriver8600_) {
    Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCHOVER, n);
    d->doChangeUpstreamPort();
  }
  if (Zel::Ptr<StandbySwitchDriver8700> const d = standbySwitchDriver8700_) {
    Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCHOVER, n);
    d->doChangeUpstreamPort();
  }
}

void SwitchDirReactor::ZelSwConfig::doFastReset() {
  if (Zel::Ptr<StandbySwitchDriver8600> const d = standbySwitchDriver8600_) d->doFastReset();
  if (Zel::Ptr<StandbySwitchDriver8700> const d = standbySwitchDriver8700_) d->doFastReset();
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
