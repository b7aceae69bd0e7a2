/*
 * Turns changes of the redundancy status into mount decisions carried out through the agent. The
 * inner reactor receives the notifications and calls handleRedundancyStatus(), which reads
 * protocol and mode afresh and then mounts or drops. The watcher owns the reactor, and the reactor
 * in turn gives access to the status; the pointers back to watcher and agent are plain ones. A
 * reactor must therefore be retired and detached before its watcher goes.
 */
#include "agent/RedundancyStatusSm.h"

#include <utility>

#include "TolvaneAgent.h"
#include "agent/Agent.h"
#include "platform/cell/Cell.h"
#include "platform/zel/Activity.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

using Redundancy::RedundancyMode;
using Redundancy::RedundancyProtocol;

// ---- Reactor ------------------------------------------------------------------------------

RedundancyStatusSm::ZelRedundancyStatus::ZelRedundancyStatus(RedundancyStatusPtr const& status,
                                                             RedundancyStatusSm* owner)
    : NotifieeConst(status), owner_(owner) {}

RedundancyStatusSm::ZelRedundancyStatus::~ZelRedundancyStatus() = default;

// All three notifications lead to the same full decision, so it does not matter whether protocol
// or mode changes first; changing both simply decides twice.
void RedundancyStatusSm::ZelRedundancyStatus::onProtocol() { handle(); }
void RedundancyStatusSm::ZelRedundancyStatus::onMode() { handle(); }
void RedundancyStatusSm::ZelRedundancyStatus::onNotifierIs() { handle(); }

void RedundancyStatusSm::ZelRedundancyStatus::handle() {
  if (zelZombie() || !owner_) return;
  owner_->handleRedundancyStatus();
}

// ---- Watcher ------------------------------------------------------------------------------

Zel::Ptr<RedundancyStatusSm> RedundancyStatusSm::RedundancyStatusSmIs(
    RedundancyStatusPtr const& status, Agent* agent) {
  Zel::Ptr<RedundancyStatusSm> const w(new RedundancyStatusSm(status, agent));
  // Comes after the first decision, which the constructor has made already. The override passes
  // the flag on to the reactor, so later changes are heard from here on.
  w->hasNotificationActiveIs(true);
  return w;
}

RedundancyStatusSm::RedundancyStatusSm(RedundancyStatusPtr const& status, Agent* agent)
    : tolvaneAgent_(agent) {
  if (status) redundancyStatus_ = newRedundancyStatus(status);
  // Needed because building the reactor does not decide. It also runs without a status, and then
  // drops whatever peer mount the agent has.
  handleRedundancyStatus();
}

RedundancyStatusSm::~RedundancyStatusSm() {
  if (redundancyStatus_) {
    // Retired first and detached next: should anyone else still hold the reactor, its handle()
    // returns early instead of calling into a destroyed watcher.
    redundancyStatus_->zelDoZombieReactors(true);
    redundancyStatus_->redundancyStatusSmIs(nullptr);
  }
}

Zel::Type const* RedundancyStatusSm::fwkType() const {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().type("TolvaneAgent::RedundancyStatusSm");
  return type;
}

RedundancyStatusSm::RedundancyStatusPtr RedundancyStatusSm::redundancyStatus() const {
  return redundancyStatus_ ? redundancyStatus_->notifier() : nullptr;
}

Zel::Ptr<RedundancyStatusSm::ZelRedundancyStatus> RedundancyStatusSm::newRedundancyStatus(
    RedundancyStatusPtr const& status) {
  auto const r = Zel::makePtr<ZelRedundancyStatus>(status, this);
  r->hasNotificationActiveIs(notificationActive());
  r->zelDoZombieReactors(zelZombie());
  return r;
}

void RedundancyStatusSm::redundancyStatusIs(RedundancyStatusPtr const& status) {
  if (!status) {
    redundancyStatusDel();
    return;
  }
  if (redundancyStatus_) {
    redundancyStatus_->notifierIs(status);  // decides again when the status is another one
    return;
  }
  redundancyStatus_ = newRedundancyStatus(status);
  // A freshly built reactor does not report its first status, so the decision is made here; the
  // rebinding above gets it through onNotifierIs().
  if (!zelZombie()) handleRedundancyStatus();
}

RedundancyStatusSm::RedundancyStatusPtr RedundancyStatusSm::redundancyStatusDel() {
  // The member is emptied before the teardown, so redundancyStatus() already answers null during
  // it, while the local reference keeps the reactor alive until the end.
  Zel::Ptr<ZelRedundancyStatus> const r = std::exchange(redundancyStatus_, nullptr);
  if (!r) return nullptr;
  RedundancyStatusPtr status = r->notifier();
  r->zelDoZombieReactors(true);
  r->redundancyStatusSmIs(nullptr);
  r->hasNotificationActiveIs(false);
  return status;
}

void RedundancyStatusSm::hasNotificationActiveIs(bool on) {
  PtrInterface::hasNotificationActiveIs(on);
  if (redundancyStatus_) redundancyStatus_->hasNotificationActiveIs(on);
}

void RedundancyStatusSm::zelDoZombieReactors(bool on) {
  PtrInterface::zelDoZombieReactors(on);
  if (redundancyStatus_) redundancyStatus_->zelDoZombieReactors(on);
}

// ---- Decision -----------------------------------------------------------------------------

void RedundancyStatusSm::handleRedundancyStatus() {
  RedundancyStatusPtr const status = redundancyStatus();
  if (!status) {
    // Without a status there is no sso protocol to serve: nothing stays mounted.
    TRACE(8, "RedundancyStatusSm::handleRedundancyStatus(), no redundancy status");
    doDropPeer();
    return;
  }
  TRACE(8, "RedundancyStatusSm::handleRedundancyStatus(), mode=" << status->mode() << ", protocol="
                                                                 << status->protocol());
  // Tested before the mode, because a mode counts only under sso: active under another protocol
  // drops the mount just as switchover does.
  if (status->protocol() != RedundancyProtocol::sso) {
    doDropPeer();
    return;
  }
  switch (status->mode()) {
    case RedundancyMode::active:
      doMountPeer(false);
      return;
    case RedundancyMode::standby:
      doMountPeer(true);
      return;
    case RedundancyMode::switchover:
      doDropPeer();
      return;
    default:
      // Under sso the redundancy service moves only between standby, switchover and
      // active; in any other mode neither reader of the peer's devices exists.
      TRACE(8, "RedundancyStatusSm::handleRedundancyStatus(), unexpected mode "
                   << status->mode() << " under sso, peer mount dropped");
      doDropPeer();
      return;
  }
}

void RedundancyStatusSm::doMountPeer(bool standbyMode) {
  if (!tolvaneAgent_) {
    TRACE(8, "RedundancyStatusSm::handleRedundancyStatus(), no agent, nothing mounted");
    return;
  }
  // Cells 1 and 2 are each other's peer.
  U32 const peerCell = 3u - U32{Cell::cellId()};
  // The subtraction picks the other cell: on cell 1 it gives 3 - 1 = 2, on cell 2 it gives 3 - 2 =
  // 1. It holds for these two ids only; an id of 0 would give 3.
  Zel::Ptr<PeerPciDeviceStatusDirMounter> const mounter =
      tolvaneAgent_->peerPciDeviceStatusDirMounterIs(
          "", Cell::path("hardware/pciDeviceStatusDir", peerCell), tolvaneAgent_->entityManager(),
          Zel::ActivityFacility::clock(), standbyMode, tolvaneAgent_);
  // Started only once the agent has been given the mounter, since handleComplete() delivers
  // nothing unless the agent holds that very object; even a mount that completes at once is then
  // accepted.
  mounter->start();
}

void RedundancyStatusSm::doDropPeer() {
  if (!tolvaneAgent_) return;
  // The mounter goes first, so that a late completion finds itself replaced and cannot refill the
  // directory cleared next. Only the agent's directory is cleared here; the standby drivers have
  // their own reference, which doAbortNtDma() reads during the takeover.
  tolvaneAgent_->peerPciDeviceStatusDirMounterDel();
  tolvaneAgent_->pciDeviceStatusDirRemoteIs(nullptr);
}

}  // namespace TolvaneAgent
