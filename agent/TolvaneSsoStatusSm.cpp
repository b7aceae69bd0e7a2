/*
 * Works out, module by module, whether the peer also reaches the PCIe switch devices present on
 * this side, and publishes the result. Two watchers sit on the local and the remote device-status
 * directories. A device name from either side is reduced to its module key and then changes a
 * local count or a remote flag, after which the readiness of the local modules is worked out again
 * and written to the PCIe SSO status. Construction reads both directories in full before the
 * factory turns notifications on, and doPrepareToDie withdraws what was published.
 */
#include "agent/TolvaneSsoStatusSm.h"

#include <utility>

#include "TolvaneAgent.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

namespace {

// The text that marks a module's PCIe switch device on the switch card; what precedes its
// first occurrence names the module.
constexpr char switchcardSwitch[] = ":SwitchcardSwitch";

// The module key of a taking-part device name; false for every other name.
bool moduleKeyOf(Zel::String8 const& name, Zel::String8* key) {
  // Example: in "Fabric2:SwitchcardSwitch/1" the marker is found at position 7, so the key is
  // "Fabric2", and all such devices of one module share it. On false, key is left as it was.
  std::size_t const at = name.find(switchcardSwitch);
  if (at == Zel::String8::npos) return false;
  *key = name.substr(0, at);
  return true;
}

bool holds(TolvaneSsoStatusSm::PciStatusDirPtr const& dir, Zel::String8 const& name) {
  // A missing directory counts as not holding the device.
  return dir && dir->pciDeviceStatus(Zel::Name(name)) != nullptr;
}

}  // namespace

// ---- Construction -------------------------------------------------------------------------

Zel::Ptr<TolvaneSsoStatusSm> TolvaneSsoStatusSm::TolvaneSsoStatusSmIs(
    PciStatusDirPtr const& local, PciStatusDirPtr const& remote,
    SsoStatusPtr const& pcieSsoStatus) {
  Zel::Ptr<TolvaneSsoStatusSm> const sm(new TolvaneSsoStatusSm(local, remote, pcieSsoStatus));
  sm->hasNotificationActiveIs(true);
  return sm;
}

TolvaneSsoStatusSm::TolvaneSsoStatusSm(PciStatusDirPtr const& local, PciStatusDirPtr const& remote,
                                       SsoStatusPtr const& pcieSsoStatus)
    : pcieSsoStatus_(pcieSsoStatus) {
  // The watchers must exist before handleInitialized runs, because it reaches the directories
  // through them. A null directory leaves its field empty, and that side then adds no devices.
  if (local) local_ = newWatcher<ZelPciDeviceStatusDirLocal>(local);
  if (remote) remote_ = newWatcher<ZelPciDeviceStatusDirRemote>(remote);
  handleInitialized();
}

TolvaneSsoStatusSm::~TolvaneSsoStatusSm() {
  // The watchers point back to this object, so both are cut off before it goes.
  watcherDel(local_);
  watcherDel(remote_);
}

Zel::Type const* TolvaneSsoStatusSm::fwkType() const {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().type("TolvaneAgent::TolvaneSsoStatusSm");
  return type;
}

// ---- Reactors -----------------------------------------------------------------------------

template <typename W>
Zel::Ptr<W> TolvaneSsoStatusSm::newWatcher(PciStatusDirPtr const& dir) {
  auto const w = Zel::makePtr<W>(dir, this);
  // A new watcher takes over the current notification and zombie state, since the two setters
  // reach only the watchers that exist when they are called.
  w->hasNotificationActiveIs(notificationActive());
  w->zelDoZombieReactors(zelZombie());
  return w;
}

template <typename W>
void TolvaneSsoStatusSm::watcherIs(Zel::Ptr<W>& field, PciStatusDirPtr const& dir) {
  if (!dir) {
    watcherDel(field);
  } else if (field) {
    // The existing watcher is rebound instead of replaced, so it stays the same object with its
    // settings.
    field->notifierIs(dir);
  } else {
    field = newWatcher<W>(dir);
  }
}

template <typename W>
TolvaneSsoStatusSm::PciStatusDirPtr TolvaneSsoStatusSm::watcherDel(Zel::Ptr<W>& field) {
  // The field is emptied first, so a call back into this object during the retirement finds no
  // watcher. The directory is read before the watcher is retired, and the back pointer is cleared
  // in case someone else still holds the watcher.
  Zel::Ptr<W> const w = std::exchange(field, nullptr);
  if (!w) return nullptr;
  PciStatusDirPtr dir = w->notifier();
  w->zelDoZombieReactors(true);
  w->tolvaneSsoStatusSmIs(nullptr);
  w->hasNotificationActiveIs(false);
  return dir;
}

TolvaneSsoStatusSm::PciStatusDirPtr TolvaneSsoStatusSm::pciDeviceStatusDirLocal() const {
  return local_ ? local_->notifier() : nullptr;
}

TolvaneSsoStatusSm::PciStatusDirPtr TolvaneSsoStatusSm::pciDeviceStatusDirRemote() const {
  return remote_ ? remote_->notifier() : nullptr;
}

void TolvaneSsoStatusSm::pciDeviceStatusDirLocalIs(PciStatusDirPtr const& dir) {
  watcherIs(local_, dir);
}

void TolvaneSsoStatusSm::pciDeviceStatusDirRemoteIs(PciStatusDirPtr const& dir) {
  watcherIs(remote_, dir);
}

TolvaneSsoStatusSm::PciStatusDirPtr TolvaneSsoStatusSm::pciDeviceStatusDirLocalDel() {
  return watcherDel(local_);
}

TolvaneSsoStatusSm::PciStatusDirPtr TolvaneSsoStatusSm::pciDeviceStatusDirRemoteDel() {
  return watcherDel(remote_);
}

void TolvaneSsoStatusSm::hasNotificationActiveIs(bool on) {
  PtrInterface::hasNotificationActiveIs(on);
  if (local_) local_->hasNotificationActiveIs(on);
  if (remote_) remote_->hasNotificationActiveIs(on);
}

void TolvaneSsoStatusSm::zelDoZombieReactors(bool on) {
  PtrInterface::zelDoZombieReactors(on);
  if (local_) local_->zelDoZombieReactors(on);
  if (remote_) remote_->zelDoZombieReactors(on);
}

// ---- Collections --------------------------------------------------------------------------

void TolvaneSsoStatusSm::localDeviceSlotsInc(Zel::String8 const& module, U8 amount) {
  U8 const count = localDeviceSlots_.get(module);
  // The sum is cut to 8 bits, so adding 255 takes one away: 3 + 255 = 258, which is stored as 2.
  // Removals are counted this way.
  localDeviceSlots_.is(module, static_cast<U8>(count + amount));
}

void TolvaneSsoStatusSm::localDeviceSlotsIs(Zel::String8 const& module, U8 count) {
  localDeviceSlots_.is(module, count);
}

void TolvaneSsoStatusSm::localDeviceSlotsDel(Zel::String8 const& module) {
  localDeviceSlots_.del(module);
}

void TolvaneSsoStatusSm::localDeviceSlotsDelAll() { localDeviceSlots_.delAll(); }

void TolvaneSsoStatusSm::remoteDeviceSlotsIs(Zel::String8 const& module, bool present) {
  remoteDeviceSlots_.is(module, present);
}

void TolvaneSsoStatusSm::remoteDeviceSlotsDel(Zel::String8 const& module) {
  remoteDeviceSlots_.del(module);
}

void TolvaneSsoStatusSm::remoteDeviceSlotsDelAll() { remoteDeviceSlots_.delAll(); }

// ---- Evaluation ---------------------------------------------------------------------------

void TolvaneSsoStatusSm::handleInitialized() {
  TRACE(7, "void TolvaneAgent::TolvaneSsoStatusSm::handleInitialized()");
  updateLocalDevices();
  updateRemoteDevices();
  // Needed even after the two passes, which publish only for names that carry the marker. With
  // empty directories this call alone publishes a result.
  updatePcieSsoStatus();
  initialized_ = true;
}

void TolvaneSsoStatusSm::updateLocalDevices() {
  TRACE(7, "TolvaneSsoStatusSm::updateLocalDevices");
  // The pass adds one for each matching device present, so running it again over the same
  // directory without clearing the counts would count those devices twice.
  if (PciStatusDirPtr const dir = pciDeviceStatusDirLocal()) {
    for (auto const& [name, device] : dir->pciDeviceStatusIter()) updateLocalDevices(name.string());
  }
}

void TolvaneSsoStatusSm::updateLocalDevices(Zel::String8 const& name) {
  TRACE(7, "TolvaneSsoStatusSm::updateLocalDevices: " << name);
  Zel::String8 key;
  if (!moduleKeyOf(name, &key)) return;
  // A notification for a present member is an arrival, for an absent one a removal.
  localDeviceSlotsInc(key, holds(pciDeviceStatusDirLocal(), name) ? U8{1} : U8{255});
  updatePcieSsoStatus();
}

void TolvaneSsoStatusSm::updateRemoteDevices() {
  TRACE(7, "TolvaneSsoStatusSm::updateRemoteDevices");
  if (PciStatusDirPtr const dir = pciDeviceStatusDirRemote()) {
    for (auto const& [name, device] : dir->pciDeviceStatusIter()) {
      updateRemoteDevices(name.string());
    }
  }
}

void TolvaneSsoStatusSm::updateRemoteDevices(Zel::String8 const& name) {
  TRACE(7, "TolvaneSsoStatusSm::updateRemoteDevices: " << name);
  Zel::String8 key;
  if (!moduleKeyOf(name, &key)) return;
  // The peer side keeps a flag instead of a count, so repeating the pass over an unchanged
  // directory changes nothing.
  remoteDeviceSlotsIs(key, holds(pciDeviceStatusDirRemote(), name));
  updatePcieSsoStatus();
}

void TolvaneSsoStatusSm::updatePcieSsoStatus() {
  TRACE(7, "void TolvaneAgent::TolvaneSsoStatusSm::updatePcieSsoStatus()");
  if (!pcieSsoStatus_) {
    TRACE(7, "TolvaneSsoStatusSm::updatePcieSsoStatus: no PCIe SSO status, nothing published");
    return;
  }
  // With no local modules the loop does not run and the overall result is ready.
  bool allReady = true;
  for (auto const& [module, count] : localDeviceSlots_) {
    // Nothing left to take over locally, or the peer reaches the module's switch too.
    bool const ready = count == 0 || remoteDeviceSlots_.get(module);
    // The loop goes on after a module that is not ready, because each one needs its own value
    // published. Example: local counts A = 2 and B = 0, with A's remote flag false, give A not
    // ready, B ready and the whole not ready. Modules known only to the peer are not looked at.
    pcieSsoStatus_->pcieModuleSsoReadyIs(module, ready);
    if (!ready) allReady = false;
  }
  TRACE(7, "Pcie Sso status is " << (allReady ? "1" : "0"));
  pcieSsoStatus_->pcieSsoReadyIs(allReady);
}

void TolvaneSsoStatusSm::doPrepareToDie() {
  TRACE(7, "void TolvaneAgent::TolvaneSsoStatusSm::doPrepareToDie()");
  if (!pcieSsoStatus_) return;
  // The status object is held by pointer and may outlive this one, so its module entries and
  // overall flag are withdrawn explicitly. The counts and flags here stay, so a later
  // updatePcieSsoStatus would publish again.
  pcieSsoStatus_->pcieModuleSsoReadyDelAll();
  pcieSsoStatus_->pcieSsoReadyIs(false);
}

}  // namespace TolvaneAgent
