/*
 * Binds the reactor's inputs through small watcher objects and keeps swConfig_ matched to the
 * switch configuration directory. A directory notification reaches its watcher, goes through the
 * raw back pointer to the reactor and ends in swConfigIs, swConfigDel or a full swConfigResync;
 * redundancy notifications end in handleRedundancyMode. Watchers must exist before holders, which
 * read their inputs through them, so construction builds watchers first and destruction drops
 * holders first. Turning notifications on or off and retiring both start at the reactor and spread
 * to its watchers and holders.
 */
#include "agent/SwitchDirReactor.h"

#include <type_traits>

#include "TolvaneAgent.h"
#include "agent/SwitchHolder.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

namespace {

// The shared shape of the five watcher setters and removers.
template <typename W, typename Input, typename Make>
void watcherIs(Zel::Ptr<W>& field, Input const& input, bool retired, Make&& make) {
  // Setting the input already watched, or an empty one without a watcher, changes nothing.
  if (field ? field->notifier() == input : !input) return;
  if (!input) {
    // Retired and detached before the release, because another reference may keep the watcher
    // alive after the field is cleared.
    field->zelDoZombieReactors(true);
    field->switchDirReactorIs(nullptr);
    field = nullptr;
    return;
  }
  if (field) {
    // The watcher object survives a rebinding, so pointers from switchDirWatcher() or
    // redundancyStatusWatcher() stay valid.
    field->notifierIs(input);
  } else {
    field = make(input);
  }
  // A new watcher starts with notifications on; under a retired reactor this turns them off again
  // and marks it.
  field->zelDoZombieReactors(retired);
}

template <typename W>
auto watcherDel(Zel::Ptr<W>& field) {
  using Input = std::remove_cvref_t<decltype(field->notifier())>;
  if (!field) return Input();
  // Copied by value, since the watcher that holds the input may be destroyed when the field is
  // cleared below.
  Input input = field->notifier();
  field->zelDoZombieReactors(true);
  field->switchDirReactorIs(nullptr);
  // Needed besides the retirement, which leaves notifications as they are when the watcher was
  // already retired or has no input.
  field->hasNotificationActiveIs(false);
  field = nullptr;
  return input;
}

template <typename W, typename Input>
Zel::Ptr<W> newWatcher(Input const& input, SwitchDirReactor* owner) {
  auto w = Zel::makePtr<W>(input, owner);
  w->hasNotificationActiveIs(true);
  return w;
}

}  // namespace

// ---- Input watchers -----------------------------------------------------------------------------

void SwitchDirReactor::ZelSwitchDir::onPcieSwitchConfig(Zel::Name name) {
  SwitchDirReactor* r = switchDirReactor();
  auto const& dir = notifier();
  if (!r || !dir) return;
  // One notification covers additions, replacements and removals: the directory is asked again,
  // and a name without an entry means its holder must go.
  if (auto config = dir->pcieSwitchConfig(name)) {
    r->swConfigIs(config);
  } else {
    r->swConfigDel(name);
  }
}

void SwitchDirReactor::ZelSwitchDir::onPcieSwitchConfigzelImmediate() {
  SwitchDirReactor* r = switchDirReactor();
  if (!r || !notifier()) return;
  r->swConfigResync();
}

void SwitchDirReactor::ZelRedundancyStatus::onMode() {
  SwitchDirReactor* r = switchDirReactor();
  // Ignored once detached, retired or unbound, so a late notification cannot start a takeover.
  if (!r || zelZombie() || !notifier()) return;
  r->handleRedundancyMode();
}

void SwitchDirReactor::ZelRedundancyStatus::onSwitchoverStage(Zel::String8 stage) {
  SwitchDirReactor* r = switchDirReactor();
  if (!r || zelZombie() || !notifier()) return;
  r->handleRedundancyMode(stage);
}

// ---- Reactor ------------------------------------------------------------------------------------

Zel::Ptr<SwitchDirReactor> SwitchDirReactor::SwitchDirReactorIs(
    UioPtr const& uio, ConfigDirPtr const& switchDir, RedundancyStatusPtr const& redundancyStatus,
    bool systemAgent, PciConfigDirPtr const& cellPciDeviceConfigDir,
    PciConfigDirPtr const& sysPciDeviceConfigDir, PciStatusDirPtr const& pciDeviceStatusDir) {
  return Zel::Ptr<SwitchDirReactor>(
      new SwitchDirReactor(uio, switchDir, redundancyStatus, systemAgent, cellPciDeviceConfigDir,
                           sysPciDeviceConfigDir, pciDeviceStatusDir));
}

SwitchDirReactor::SwitchDirReactor(UioPtr const& uio, ConfigDirPtr const& switchDir,
                                   RedundancyStatusPtr const& redundancyStatus, bool systemAgent,
                                   PciConfigDirPtr const& cellPciDeviceConfigDir,
                                   PciConfigDirPtr const& sysPciDeviceConfigDir,
                                   PciStatusDirPtr const& pciDeviceStatusDir)
    : uio_(uio), systemAgent_(systemAgent) {
  // Watchers first: the holders built below read the directories and the redundancy
  // status through them. Binding them evaluates nothing.
  if (switchDir) switchDir_ = newSwitchDir(switchDir);
  if (redundancyStatus) redundancyStatus_ = newRedundancyStatus(redundancyStatus);
  if (cellPciDeviceConfigDir) {
    cellPciDeviceConfigDir_ = newCellPciDeviceConfigDir(cellPciDeviceConfigDir);
  }
  if (sysPciDeviceConfigDir) {
    sysPciDeviceConfigDir_ = newSysPciDeviceConfigDir(sysPciDeviceConfigDir);
  }
  if (pciDeviceStatusDir) pciDeviceStatusDir_ = newPciDeviceStatusDir(pciDeviceStatusDir);
  bind(uio);
  // Builds the first holders. It must follow the watchers, as it reads the directory through
  // switchDir_; without a directory no holder is built.
  swConfigResync();
}

SwitchDirReactor::~SwitchDirReactor() {
  // Runs while watchers, holders and the binding still exist, so that all of them stop delivering
  // before anything is released.
  zelDoZombieReactors(true);
  // Back pointers are cleared even if the reactor was retired earlier: a watcher or holder
  // referenced elsewhere would otherwise keep a dangling pointer.
  forEachWatcher([](auto& w) { w.switchDirReactorIs(nullptr); });
  for (auto const& [n, h] : swConfig_) h->switchDirReactorIs(nullptr);
  swConfig_.delAll();
  pciDeviceStatusDirRemote_ = nullptr;
  powerFuseAll_ = nullptr;
  powerFuse_ = nullptr;
  switchoverEventConfig_ = nullptr;
  pciDeviceStatusDir_ = nullptr;
  sysPciDeviceConfigDir_ = nullptr;
  cellPciDeviceConfigDir_ = nullptr;
  redundancyStatus_ = nullptr;
  switchDir_ = nullptr;
  bind(nullptr);
}

Zel::Type const* SwitchDirReactor::fwkType() const {
  static Zel::Type const* const type =
      Zel::TypeRegistry::instance().type("TolvaneAgent::SwitchDirReactor");
  return type;
}

template <typename F>
void SwitchDirReactor::forEachWatcher(F&& f) {
  if (switchDir_) f(*switchDir_);
  if (redundancyStatus_) f(*redundancyStatus_);
  if (cellPciDeviceConfigDir_) f(*cellPciDeviceConfigDir_);
  if (sysPciDeviceConfigDir_) f(*sysPciDeviceConfigDir_);
  if (pciDeviceStatusDir_) f(*pciDeviceStatusDir_);
}

void SwitchDirReactor::uioIs(UioPtr const& uio) {
  if (uio == uio_) return;
  // Stored before the rebinding, because onNotifierIs leads to handleKernelEvent, which reads the
  // redundancy mode from uio_.
  uio_ = uio;
  notifierIs(uio);
}

Zel::Name SwitchDirReactor::name() const {
  auto const dir = switchDir();
  return dir ? dir->name() : Zel::Name();
}

// ---- Watcher accessors --------------------------------------------------------------------------

// The input a watcher watches, and the factory, setter and remover of its watcher, alike for
// the five watchers.
#define TOLVANE_WATCHER_ACCESSORS(Watcher, field, Field, InputPtr)                            \
  SwitchDirReactor::InputPtr SwitchDirReactor::field() const {                                \
    return field##_ ? field##_->notifier() : nullptr;                                         \
  }                                                                                           \
  Zel::Ptr<SwitchDirReactor::Watcher> SwitchDirReactor::new##Field(InputPtr const& input) {   \
    return newWatcher<Watcher>(input, this);                                                  \
  }                                                                                           \
  void SwitchDirReactor::field##Is(InputPtr const& input) {                                   \
    watcherIs(field##_, input, zelZombie(), [this](auto const& i) { return new##Field(i); }); \
  }                                                                                           \
  SwitchDirReactor::InputPtr SwitchDirReactor::field##Del() { return watcherDel(field##_); }

// Each use defines four members. Here field##_ becomes switchDir_ and new##Field becomes
// newSwitchDir, giving switchDir, newSwitchDir, switchDirIs and switchDirDel.
TOLVANE_WATCHER_ACCESSORS(ZelSwitchDir, switchDir, SwitchDir, ConfigDirPtr)
TOLVANE_WATCHER_ACCESSORS(ZelRedundancyStatus, redundancyStatus, RedundancyStatus,
                          RedundancyStatusPtr)
TOLVANE_WATCHER_ACCESSORS(ZelCellPciDeviceConfigDir, cellPciDeviceConfigDir, CellPciDeviceConfigDir,
                          PciConfigDirPtr)
TOLVANE_WATCHER_ACCESSORS(ZelSysPciDeviceConfigDir, sysPciDeviceConfigDir, SysPciDeviceConfigDir,
                          PciConfigDirPtr)
TOLVANE_WATCHER_ACCESSORS(ZelPciDeviceStatusDir, pciDeviceStatusDir, PciDeviceStatusDir,
                          PciStatusDirPtr)

#undef TOLVANE_WATCHER_ACCESSORS

// ---- Plain inputs -------------------------------------------------------------------------------

void SwitchDirReactor::switchoverEventConfigIs(Zel::Ptr<Stage::EventConfig> const& e) {
  Zel::changeIs(switchoverEventConfig_, e);
}
void SwitchDirReactor::powerFuseIs(Zel::Ptr<Power::SoftwareFuse> const& f) {
  // A changed fuse, even an empty one, also goes to the active drivers that already exist; holders
  // without one are passed over.
  if (!Zel::changeIs(powerFuse_, f)) return;
  for (auto const& [n, h] : swConfig_) {
    if (auto const& d = h->switchDriver8600()) d->powerFuseIs(f);
    if (auto const& d = h->switchDriver8700()) d->powerFuseIs(f);
  }
}
void SwitchDirReactor::powerFuseAllIs(Zel::Ptr<Power::SoftwareFuse> const& f) {
  // Storing is enough, since doPowerOnPeer reads this member each time it runs.
  Zel::changeIs(powerFuseAll_, f);
}

void SwitchDirReactor::pciDeviceStatusDirRemoteIs(PciStatusDirPtr const& dir) {
  if (!Zel::changeIs(pciDeviceStatusDirRemote_, dir)) return;
  handlePciDeviceStatusDirRemote();
}

void SwitchDirReactor::handlePciDeviceStatusDirRemote() {
  TRACE(3, "handlePciDeviceStatusDirRemote");
  // On other agents the directory stays stored but is not passed on.
  if (!systemAgent_) return;
  for (auto const& [n, h] : swConfig_) {
    if (auto const& d = h->standbySwitchDriver8600()) {
      d->pciDeviceStatusDirRemoteIs(pciDeviceStatusDirRemote_);
    } else if (auto const& d7 = h->standbySwitchDriver8700()) {
      d7->pciDeviceStatusDirRemoteIs(pciDeviceStatusDirRemote_);
    }
  }
}

// ---- Holders ------------------------------------------------------------------------------------

SwitchDirReactor::ZelSwConfig* SwitchDirReactor::swConfig(Zel::Name const& name) const {
  // The pointer is borrowed from the map's reference; take a Zel::Ptr if the holder must outlive a
  // swConfigDel.
  return swConfig_.get(name).ptr();
}

void SwitchDirReactor::swConfigIs(ConfigPtr const& config) {
  // Checked before the name is read, so a null configuration leaves the map untouched.
  if (!config) Zel::throwRangeException("swConfigIs: null member not allowed");
  Zel::Name const n = config->name();
  if (ZelSwConfig* h = swConfig(n)) {
    // A new object under the same name: the holder moves to it and decides again.
    if (!(h->config() == config)) h->notifierIs(config);
    return;
  }
  Zel::Ptr<ZelSwConfig> h = newSwConfig(config);
  // newSwConfig turns notifications on, so a holder added to a retired reactor is retired before
  // it enters the map.
  if (zelZombie()) h->zelDoZombieReactors(true);
  swConfig_.is(n, h);
}

Zel::Ptr<SwitchDirReactor::ZelSwConfig> SwitchDirReactor::newSwConfig(ConfigPtr const& config) {
  auto h = Zel::makePtr<ZelSwConfig>(config, this);
  h->hasNotificationActiveIs(true);
  return h;
}

SwitchDirReactor::ConfigPtr SwitchDirReactor::swConfigDel(Zel::Name const& name) {
  // Leaves the map first, so lookups during the retirement no longer find it; h keeps it alive
  // until its configuration has been returned.
  Zel::Ptr<ZelSwConfig> h = swConfig_.del(name);
  if (!h) return nullptr;
  h->zelDoZombieReactors(true);
  h->switchDirReactorIs(nullptr);
  h->hasNotificationActiveIs(false);
  return h->config();
}

void SwitchDirReactor::swConfigDelAll() {
  // Entries are removed during the walk, as in swConfigResync, so both depend on the map's
  // iteration allowing it.
  for (auto const& [n, h] : swConfig_) swConfigDel(n);
}

void SwitchDirReactor::swConfigResync() {
  ConfigDirPtr const dir = switchDir();
  // Without a directory the present holders stay; swConfigDelAll is what empties the map.
  if (!dir) return;
  // With holders a and b and directory entries b and c, this loop builds c and rebinds b if its
  // object changed; the next loop removes a.
  for (auto const& [n, config] : dir->pcieSwitchConfigIter()) swConfigIs(config);
  for (auto const& [n, h] : swConfig_) {
    if (!dir->pcieSwitchConfig(n)) swConfigDel(n);
  }
}

// ---- Notification switch and retirement ---------------------------------------------------------

void SwitchDirReactor::hasNotificationActiveIs(bool on) {
  // An unchanged state returns before the watchers and holders are reached.
  if (on == notificationActive()) return;
  Notifiee::hasNotificationActiveIs(on);
  forEachWatcher([on](auto& w) { w.hasNotificationActiveIs(on); });
  for (auto const& [n, h] : swConfig_) h->hasNotificationActiveIs(on);
}

void SwitchDirReactor::zelDoZombieReactors(bool on) {
  if (on == zelZombie()) return;
  // An unbound reactor skips this step, but the two loops below still retire or revive its
  // watchers and holders.
  if (notifier()) hasNotificationActiveIs(!on);
  forEachWatcher([on](auto& w) { w.zelDoZombieReactors(on); });
  for (auto const& [n, h] : swConfig_) h->zelDoZombieReactors(on);
  // The reactor's own mark changes last, so zelZombie() still gives the old state while the
  // watchers and holders are switched.
  Notifiee::zelDoZombieReactors(on);
}

}  // namespace TolvaneAgent
