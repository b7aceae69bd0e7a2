#include "agent/SwitchDirReactor.h"

#include <cstdlib>
#include <iostream>
#include <type_traits>
#include <utility>

#include "TolvaneAgent.h"
#include "agent/Switchover.h"
#include "platform/cell/Cell.h"
#include "platform/zel/MountFacility.h"
#include "platform/zel/NboAttrLog.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {

using Hardware::PcieSwitch::plx8600;
using Hardware::PcieSwitch::plx8700;
using Redundancy::RedundancyMode;

namespace {

// Whether the driver was built on these very request objects.
bool sameRequests(SwitchDriver const& d, SwitchDriver::Requests const& r) {
  return d.gpioOutRequest() == r.gpioOutRequest && d.gpioInRequest() == r.gpioInRequest &&
         d.gpioDirectionRequest() == r.gpioDirectionRequest &&
         d.stuckDownstreamPortRequest() == r.stuckDownstreamPortRequest &&
         d.serDesDriveLevel() == r.serDesDriveLevel && d.txDeEmphasis() == r.txDeEmphasis &&
         d.rxEqualization() == r.rxEqualization && d.enablePort() == r.enablePort &&
         d.hotplugAndSpeedOvik() == r.hotplugAndSpeedOvik && d.enableNtMode() == r.enableNtMode &&
         d.hotplugAndSpeedReadOvik() == r.hotplugAndSpeedReadOvik &&
         d.thisPcieSwitchIsBuggyErratum12() == r.thisPcieSwitchIsBuggyErratum12 &&
         d.thisPcieSwitchIsBuggyErratum15() == r.thisPcieSwitchIsBuggyErratum15 &&
         d.upstreamPort() == r.upstreamPort && d.portLinkStatus() == r.portLinkStatus &&
         d.badDLLPCountOvik() == r.badDLLPCountOvik &&
         d.signalDetectLevel() == r.signalDetectLevel &&
         d.readDownstreamReset() == r.readDownstreamReset &&
         d.writeDownstreamReset() == r.writeDownstreamReset &&
         d.egressControlAndStatusOvik() == r.egressControlAndStatusOvik &&
         d.egressControlAndStatusReadOvik() == r.egressControlAndStatusReadOvik;
}

// Starts a freshly built active driver, as every active driver is started.
template <typename D>
void startDriver(D& d, Zel::Ptr<Hardware::Ovik> const& ovik, bool systemAgent) {
  d.doFamilySepcificDriverInit(ovik);
  d.egressCreditTimeoutRequiredIs(systemAgent);
  d.stateIs(SwitchDriver::initializing);
}

// The shared shape of the five watcher setters and removers.
template <typename W, typename Input, typename Make>
void watcherIs(Zel::Ptr<W>& field, Input const& input, bool retired, Make&& make) {
  if (field ? field->notifier() == input : !input) return;
  if (!input) {
    field->zelDoZombieReactors(true);
    field->switchDirReactorIs(nullptr);
    field = nullptr;
    return;
  }
  if (field) {
    field->notifierIs(input);
  } else {
    field = make(input);
  }
  field->zelDoZombieReactors(retired);
}

template <typename W>
auto watcherDel(Zel::Ptr<W>& field) {
  using Input = std::remove_cvref_t<decltype(field->notifier())>;
  if (!field) return Input();
  Input input = field->notifier();
  field->zelDoZombieReactors(true);
  field->switchDirReactorIs(nullptr);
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

// ---- Input watchers ---------------------------------------------------------------------

void SwitchDirReactor::ZelSwitchDir::onPcieSwitchConfig(Zel::Name name) {
  SwitchDirReactor* r = switchDirReactor();
  auto const& dir = notifier();
  if (!r || !dir) return;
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
  if (!r || zelZombie() || !notifier()) return;
  r->handleRedundancyMode();
}

void SwitchDirReactor::ZelRedundancyStatus::onSwitchoverStage(Zel::String8 stage) {
  SwitchDirReactor* r = switchDirReactor();
  if (!r || zelZombie() || !notifier()) return;
  r->handleRedundancyMode(stage);
}

// ---- Holder ---------------------------------------------------------------------------------

SwitchDirReactor::ZelSwConfig::ZelSwConfig(ConfigPtr const& config, SwitchDirReactor* reactor)
    : NotifieeConst(config), switchDirReactor_(reactor) {
  if (config) handleConfigReady();
}

SwitchDirReactor::ZelSwConfig::~ZelSwConfig() {
  zelDoZombieReactors(true);
  switchDriver8600Del();
  switchDriver8700Del();
  standbySwitchDriver8600Del();
  standbySwitchDriver8700Del();
  bind(nullptr);
}

Zel::Name SwitchDirReactor::ZelSwConfig::name() const {
  return config() ? config()->name() : Zel::Name();
}

void SwitchDirReactor::ZelSwConfig::handleConfigReady() {
  ConfigPtr const config = this->config();
  SwitchDirReactor* const r = switchDirReactor_;
  if (!config || !r || zelZombie()) return;
  if (!config->configReady()) return;
  TRACE(3, "handleConfigReady " << config->name());

  enum class Branch { active, standby, none };
  Branch branch = Branch::active;
  if (r->systemAgent()) {
    auto const status = r->redundancyStatus();
    if (!status) {
      TRACE(3, config->name() << " handleConfigReady: no redundancy status, no driver is built");
      return;
    }
    switch (status->mode()) {
      case RedundancyMode::active:
        branch = Branch::active;
        break;
      case RedundancyMode::standby:
        branch = Branch::standby;
        break;
      default:
        branch = Branch::none;
        break;
    }
  }

  switch (branch) {
    case Branch::active:
      TRACE(3, "Creating Active state machines, system " << (r->systemAgent() ? 1 : 0));
      // Active without a switchover (the peer gave the switch up): the standby driver
      // would otherwise still watch the switch next to the active one.
      if (standbySwitchDriver8600_ || standbySwitchDriver8700_) {
        TRACE(3, config->name() << " releasing the standby driver");
        standbySwitchDriver8600Del();
        standbySwitchDriver8700Del();
      }
      initSwitchDriver();
      break;
    case Branch::standby:
      TRACE(3, "Creating standby state machines");
      // A supervisor that became standby without a switchover must stop driving the
      // switch: the peer now owns it.
      if (switchDriver8600_ || switchDriver8700_) {
        TRACE(3, config->name() << " releasing the active driver");
        switchDriver8600Del();
        switchDriver8700Del();
      }
      // This supervisor has taken the switches over once; a standby driver now would
      // prepare a second takeover that the process never makes.
      if (r->switchoverDone()) {
        TRACE(3, config->name() << " already switched over, no standby driver is built");
        break;
      }
      initStandbySwitchDriver();
      break;
    case Branch::none:
      break;
  }
}

void SwitchDirReactor::ZelSwConfig::updateSwitchDriverVersion() {
  if (auto const config = this->config()) switchDriverVersion_ = config->switchFamily();
}

void SwitchDirReactor::ZelSwConfig::initSwitchDriver() {
  ConfigPtr const config = this->config();
  SwitchDirReactor* const r = switchDirReactor_;
  if (!config || !r) return;
  auto const& desc = config->ovikDesc();
  Zel::Ptr<Hardware::Ovik> const ovik = desc ? desc->ovik() : nullptr;
  updateSwitchDriverVersion();
  if (!ovik) {
    TRACE(0, config->name() << " initSwitchDriver: no hardware-access manager, no driver is built");
    return;
  }
  switch (switchDriverVersion_) {
    case plx8600: {
      SwitchDriver::RequestPtr enableNtVirtBar;
      SwitchDriver::Requests const requests = SwitchDriver::freshRequests(*ovik, &enableNtVirtBar);
      // One driver per chip: a driver of the family the switch no longer reports goes.
      switchDriver8700Del();
      auto const d = switchDriver8600Is(config->status(), requests, enableNtVirtBar);
      startDriver(*d, ovik, r->systemAgent());
      break;
    }
    case plx8700: {
      SwitchDriver::Requests const requests = SwitchDriver::freshRequests(*ovik);
      switchDriver8600Del();
      auto const d = switchDriver8700Is(config->status(), requests);
      startDriver(*d, ovik, r->systemAgent());
      break;
    }
    default:
      TRACE(0, config->name() << " initSwitchDriver: unknown switch family "
                              << stringValue(switchDriverVersion_) << ", no driver is built");
      break;
  }
}

void SwitchDirReactor::ZelSwConfig::initStandbySwitchDriver() {
  ConfigPtr const config = this->config();
  SwitchDirReactor* const r = switchDirReactor_;
  if (!config || !r) return;
  updateSwitchDriverVersion();
  auto const init = [r](StandbySwitchDriver& d) {
    d.setupRegOffsets();
    d.pciDeviceStatusDirRemoteIs(r->pciDeviceStatusDirRemote());
    d.initializedIs(true);
  };
  switch (switchDriverVersion_) {
    case plx8600:
      // One driver per chip: two would both take the switch over, each with its own
      // register layout.
      standbySwitchDriver8700Del();
      init(*standbySwitchDriver8600Is(config->status()));
      break;
    case plx8700:
      standbySwitchDriver8600Del();
      init(*standbySwitchDriver8700Is(config->status()));
      break;
    default:
      TRACE(0, config->name() << " initStandbySwitchDriver: unknown switch family "
                              << stringValue(switchDriverVersion_) << ", no driver is built");
      break;
  }
}

Zel::Ptr<StandbySwitchDriver8600> SwitchDirReactor::ZelSwConfig::newStandbySwitchDriver8600(
    StatusPtr const& status) {
  SwitchDirReactor* const r = switchDirReactor_;
  return StandbySwitchDriver8600::StandbySwitchDriver8600Is(
      config(), status, r ? r->sysPciDeviceConfigDir() : nullptr,
      r ? r->cellPciDeviceConfigDir() : nullptr, r ? r->pciDeviceStatusDir() : nullptr);
}

Zel::Ptr<StandbySwitchDriver8700> SwitchDirReactor::ZelSwConfig::newStandbySwitchDriver8700(
    StatusPtr const& status) {
  SwitchDirReactor* const r = switchDirReactor_;
  return StandbySwitchDriver8700::StandbySwitchDriver8700Is(
      config(), status, r ? r->sysPciDeviceConfigDir() : nullptr,
      r ? r->cellPciDeviceConfigDir() : nullptr, r ? r->pciDeviceStatusDir() : nullptr);
}

Zel::Ptr<StandbySwitchDriver8600> SwitchDirReactor::ZelSwConfig::standbySwitchDriver8600Is(
    StatusPtr const& status) {
  if (standbySwitchDriver8600_ && standbySwitchDriver8600_->switchStatus() == status) {
    return standbySwitchDriver8600_;
  }
  Zel::Ptr<StandbySwitchDriver8600> const old =
      std::exchange(standbySwitchDriver8600_, newStandbySwitchDriver8600(status));
  if (old) old->hasNotificationActiveIs(false);
  standbySwitchDriver8600_->hasNotificationActiveIs(true);
  return standbySwitchDriver8600_;
}

Zel::Ptr<StandbySwitchDriver8700> SwitchDirReactor::ZelSwConfig::standbySwitchDriver8700Is(
    StatusPtr const& status) {
  if (standbySwitchDriver8700_ && standbySwitchDriver8700_->switchStatus() == status) {
    return standbySwitchDriver8700_;
  }
  Zel::Ptr<StandbySwitchDriver8700> const old =
      std::exchange(standbySwitchDriver8700_, newStandbySwitchDriver8700(status));
  if (old) old->hasNotificationActiveIs(false);
  standbySwitchDriver8700_->hasNotificationActiveIs(true);
  return standbySwitchDriver8700_;
}

Zel::Ptr<StandbySwitchDriver8600> SwitchDirReactor::ZelSwConfig::standbySwitchDriver8600Del() {
  Zel::Ptr<StandbySwitchDriver8600> d = std::exchange(standbySwitchDriver8600_, nullptr);
  if (d) d->hasNotificationActiveIs(false);
  return d;
}

Zel::Ptr<StandbySwitchDriver8700> SwitchDirReactor::ZelSwConfig::standbySwitchDriver8700Del() {
  Zel::Ptr<StandbySwitchDriver8700> d = std::exchange(standbySwitchDriver8700_, nullptr);
  if (d) d->hasNotificationActiveIs(false);
  return d;
}

void SwitchDirReactor::ZelSwConfig::doChangeUpstreamPort() {
  Zel::Name const n = name();
  // Held through a local reference: a takeover that ends in a bus error must not find its
  // driver gone.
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

Zel::Ptr<SwitchDriver8600> SwitchDirReactor::ZelSwConfig::newSwitchDriver8600(
    StatusPtr const& status, SwitchDriver::Requests const& requests,
    SwitchDriver::RequestPtr const& enableNtVirtBar) {
  SwitchDirReactor* const r = switchDirReactor_;
  return SwitchDriver8600::SwitchDriver8600Is(
      config(), status, r ? r->sysPciDeviceConfigDir() : nullptr,
      r ? r->cellPciDeviceConfigDir() : nullptr, r ? r->pciDeviceStatusDir() : nullptr,
      r ? r->powerFuse() : nullptr, config(), requests, enableNtVirtBar);
}

Zel::Ptr<SwitchDriver8700> SwitchDirReactor::ZelSwConfig::newSwitchDriver8700(
    StatusPtr const& status, SwitchDriver::Requests const& requests) {
  SwitchDirReactor* const r = switchDirReactor_;
  return SwitchDriver8700::SwitchDriver8700Is(
      config(), status, r ? r->sysPciDeviceConfigDir() : nullptr,
      r ? r->cellPciDeviceConfigDir() : nullptr, r ? r->pciDeviceStatusDir() : nullptr,
      r ? r->powerFuse() : nullptr, config(), requests);
}

Zel::Ptr<SwitchDriver8600> SwitchDirReactor::ZelSwConfig::switchDriver8600Is(
    StatusPtr const& status, SwitchDriver::Requests const& requests,
    SwitchDriver::RequestPtr const& enableNtVirtBar) {
  if (auto const& d = switchDriver8600_; d && d->switchStatus() == status &&
                                         sameRequests(*d, requests) &&
                                         d->enableNtVirtBar() == enableNtVirtBar) {
    return d;
  }
  // The replaced driver is silenced first, so that nothing reaches it while it lingers.
  Zel::Ptr<SwitchDriver8600> const old =
      std::exchange(switchDriver8600_, newSwitchDriver8600(status, requests, enableNtVirtBar));
  if (old) old->hasNotificationActiveIs(false);
  return switchDriver8600_;
}

Zel::Ptr<SwitchDriver8700> SwitchDirReactor::ZelSwConfig::switchDriver8700Is(
    StatusPtr const& status, SwitchDriver::Requests const& requests) {
  if (auto const& d = switchDriver8700_;
      d && d->switchStatus() == status && sameRequests(*d, requests)) {
    return d;
  }
  Zel::Ptr<SwitchDriver8700> const old =
      std::exchange(switchDriver8700_, newSwitchDriver8700(status, requests));
  if (old) old->hasNotificationActiveIs(false);
  return switchDriver8700_;
}

Zel::Ptr<SwitchDriver8600> SwitchDirReactor::ZelSwConfig::switchDriver8600Del() {
  Zel::Ptr<SwitchDriver8600> d = std::exchange(switchDriver8600_, nullptr);
  if (d) d->hasNotificationActiveIs(false);
  return d;
}

Zel::Ptr<SwitchDriver8700> SwitchDirReactor::ZelSwConfig::switchDriver8700Del() {
  Zel::Ptr<SwitchDriver8700> d = std::exchange(switchDriver8700_, nullptr);
  if (d) d->hasNotificationActiveIs(false);
  return d;
}

void SwitchDirReactor::ZelSwConfig::doCleanup() {
  Zel::Name const n = name();
  TRACE(9, n << " "
             << "void TolvaneAgent::SwitchDirReactor::ZelSwConfig::doCleanup()");
  ConfigDirPtr const dir = switchDirReactor_ ? switchDirReactor_->switchDir() : nullptr;
  if (dir && dir->pcieSwitchConfig(n)) return;
  TRACE(9, n << " has gone away");
}

void SwitchDirReactor::ZelSwConfig::hasNotificationActiveIs(bool on) {
  NotifieeConst::hasNotificationActiveIs(on);
  if (switchDriver8600_) switchDriver8600_->hasNotificationActiveIs(on);
  if (switchDriver8700_) switchDriver8700_->hasNotificationActiveIs(on);
  if (standbySwitchDriver8600_) standbySwitchDriver8600_->hasNotificationActiveIs(on);
  if (standbySwitchDriver8700_) standbySwitchDriver8700_->hasNotificationActiveIs(on);
}

void SwitchDirReactor::ZelSwConfig::zelDoZombieReactors(bool on) {
  if (on == zelZombie()) return;
  if (config()) hasNotificationActiveIs(!on);
  if (on) doCleanup();
  NotifieeConst::zelDoZombieReactors(on);
}

// ---- Reactor --------------------------------------------------------------------------------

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
  swConfigResync();
}

SwitchDirReactor::~SwitchDirReactor() {
  zelDoZombieReactors(true);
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
  uio_ = uio;
  notifierIs(uio);
}

SwitchDirReactor::ConfigDirPtr SwitchDirReactor::switchDir() const {
  return switchDir_ ? switchDir_->notifier() : nullptr;
}
SwitchDirReactor::RedundancyStatusPtr SwitchDirReactor::redundancyStatus() const {
  return redundancyStatus_ ? redundancyStatus_->notifier() : nullptr;
}
SwitchDirReactor::PciConfigDirPtr SwitchDirReactor::cellPciDeviceConfigDir() const {
  return cellPciDeviceConfigDir_ ? cellPciDeviceConfigDir_->notifier() : nullptr;
}
SwitchDirReactor::PciConfigDirPtr SwitchDirReactor::sysPciDeviceConfigDir() const {
  return sysPciDeviceConfigDir_ ? sysPciDeviceConfigDir_->notifier() : nullptr;
}
SwitchDirReactor::PciStatusDirPtr SwitchDirReactor::pciDeviceStatusDir() const {
  return pciDeviceStatusDir_ ? pciDeviceStatusDir_->notifier() : nullptr;
}

Zel::Name SwitchDirReactor::name() const {
  auto const dir = switchDir();
  return dir ? dir->name() : Zel::Name();
}

// ---- Watcher accessors --------------------------------------------------------------------

Zel::Ptr<SwitchDirReactor::ZelSwitchDir> SwitchDirReactor::newSwitchDir(ConfigDirPtr const& dir) {
  return newWatcher<ZelSwitchDir>(dir, this);
}
void SwitchDirReactor::switchDirIs(ConfigDirPtr const& dir) {
  watcherIs(switchDir_, dir, zelZombie(), [this](auto const& d) { return newSwitchDir(d); });
}
SwitchDirReactor::ConfigDirPtr SwitchDirReactor::switchDirDel() { return watcherDel(switchDir_); }

Zel::Ptr<SwitchDirReactor::ZelRedundancyStatus> SwitchDirReactor::newRedundancyStatus(
    RedundancyStatusPtr const& status) {
  return newWatcher<ZelRedundancyStatus>(status, this);
}
void SwitchDirReactor::redundancyStatusIs(RedundancyStatusPtr const& status) {
  watcherIs(redundancyStatus_, status, zelZombie(),
            [this](auto const& s) { return newRedundancyStatus(s); });
}
SwitchDirReactor::RedundancyStatusPtr SwitchDirReactor::redundancyStatusDel() {
  return watcherDel(redundancyStatus_);
}

Zel::Ptr<SwitchDirReactor::ZelCellPciDeviceConfigDir> SwitchDirReactor::newCellPciDeviceConfigDir(
    PciConfigDirPtr const& dir) {
  return newWatcher<ZelCellPciDeviceConfigDir>(dir, this);
}
void SwitchDirReactor::cellPciDeviceConfigDirIs(PciConfigDirPtr const& dir) {
  watcherIs(cellPciDeviceConfigDir_, dir, zelZombie(),
            [this](auto const& d) { return newCellPciDeviceConfigDir(d); });
}
SwitchDirReactor::PciConfigDirPtr SwitchDirReactor::cellPciDeviceConfigDirDel() {
  return watcherDel(cellPciDeviceConfigDir_);
}

Zel::Ptr<SwitchDirReactor::ZelSysPciDeviceConfigDir> SwitchDirReactor::newSysPciDeviceConfigDir(
    PciConfigDirPtr const& dir) {
  return newWatcher<ZelSysPciDeviceConfigDir>(dir, this);
}
void SwitchDirReactor::sysPciDeviceConfigDirIs(PciConfigDirPtr const& dir) {
  watcherIs(sysPciDeviceConfigDir_, dir, zelZombie(),
            [this](auto const& d) { return newSysPciDeviceConfigDir(d); });
}
SwitchDirReactor::PciConfigDirPtr SwitchDirReactor::sysPciDeviceConfigDirDel() {
  return watcherDel(sysPciDeviceConfigDir_);
}

Zel::Ptr<SwitchDirReactor::ZelPciDeviceStatusDir> SwitchDirReactor::newPciDeviceStatusDir(
    PciStatusDirPtr const& dir) {
  return newWatcher<ZelPciDeviceStatusDir>(dir, this);
}
void SwitchDirReactor::pciDeviceStatusDirIs(PciStatusDirPtr const& dir) {
  watcherIs(pciDeviceStatusDir_, dir, zelZombie(),
            [this](auto const& d) { return newPciDeviceStatusDir(d); });
}
SwitchDirReactor::PciStatusDirPtr SwitchDirReactor::pciDeviceStatusDirDel() {
  return watcherDel(pciDeviceStatusDir_);
}

// ---- Plain inputs ---------------------------------------------------------------------------

void SwitchDirReactor::switchoverEventConfigIs(Zel::Ptr<Stage::EventConfig> const& e) {
  Zel::changeIs(switchoverEventConfig_, e);
}
void SwitchDirReactor::powerFuseIs(Zel::Ptr<Power::SoftwareFuse> const& f) {
  Zel::changeIs(powerFuse_, f);
}
void SwitchDirReactor::powerFuseAllIs(Zel::Ptr<Power::SoftwareFuse> const& f) {
  Zel::changeIs(powerFuseAll_, f);
}

void SwitchDirReactor::pciDeviceStatusDirRemoteIs(PciStatusDirPtr const& dir) {
  if (!Zel::changeIs(pciDeviceStatusDirRemote_, dir)) return;
  handlePciDeviceStatusDirRemote();
}

void SwitchDirReactor::handlePciDeviceStatusDirRemote() {
  TRACE(3, "handlePciDeviceStatusDirRemote");
  if (!systemAgent_) return;
  for (auto const& [n, h] : swConfig_) {
    if (auto const& d = h->standbySwitchDriver8600()) {
      d->pciDeviceStatusDirRemoteIs(pciDeviceStatusDirRemote_);
    } else if (auto const& d7 = h->standbySwitchDriver8700()) {
      d7->pciDeviceStatusDirRemoteIs(pciDeviceStatusDirRemote_);
    }
  }
}

// ---- Redundancy mode and switchover -------------------------------------------------------

namespace {

void unexpectedMode(RedundancyMode mode) {
  std::cout << "Unexpected redundancy state change to " << stringValue(mode) << std::endl;
}

}  // namespace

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
  switch (mode) {
    case RedundancyMode::switchover:
      if (!status->switchoverStage(pcieAcquiredStage)) return;
      if (!switchoverDone_) doSwitchover();
      if (switchoverEventConfig_) {
        switchoverEventConfig_->completeIs("default", true);
      } else {
        TRACE(0, "handleRedundancyMode: no switchover stage event, the stage is not reported");
      }
      maybeExitAfterSwitchover();
      switchoverDoneIs(true);
      break;
    case RedundancyMode::active:
      doPowerOnPeer();
      for (auto const& [n, h] : swConfig_) h->handleConfigReady();
      break;
    case RedundancyMode::standby:
      for (auto const& [n, h] : swConfig_) h->handleConfigReady();
      break;
    default:
      unexpectedMode(mode);
      break;
  }
}

void SwitchDirReactor::redundancyMode(RedundancyMode mode) {
  TRACE(3, "redundancyMode " << stringValue(mode));
  switch (mode) {
    case RedundancyMode::switchover:
      doSwitchover();
      maybeExitAfterSwitchover();
      break;
    case RedundancyMode::active:
      doSwitchover();
      maybeExitAfterSwitchover();
      for (auto const& [n, h] : swConfig_) h->handleConfigReady();
      break;
    case RedundancyMode::standby:
      for (auto const& [n, h] : swConfig_) h->handleConfigReady();
      break;
    default:
      unexpectedMode(mode);
      break;
  }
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

void SwitchDirReactor::doSwitchover() {
  // From here until the fast resets are done a bus error means a card went away under
  // the takeover: it ends that switch's takeover, not the process.
  {
    SwitchoverSigbusHandler const handler;
    for (auto const& [n, h] : swConfig_) h->doChangeUpstreamPort();
    // Let the switches settle under their new upstream port before the fast reset.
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

// ---- Holders --------------------------------------------------------------------------------

void SwitchDirReactor::swConfigIs(ConfigPtr const& config) {
  if (!config) Zel::throwRangeException("swConfigIs: null member not allowed");
  Zel::Name const n = config->name();
  if (ZelSwConfig* h = swConfig(n)) {
    // A new object under the same name: the holder moves to it and decides again.
    if (!(h->config() == config)) h->notifierIs(config);
    return;
  }
  Zel::Ptr<ZelSwConfig> h = newSwConfig(config);
  if (zelZombie()) h->zelDoZombieReactors(true);
  swConfig_.is(n, h);
}

Zel::Ptr<SwitchDirReactor::ZelSwConfig> SwitchDirReactor::newSwConfig(ConfigPtr const& config) {
  auto h = Zel::makePtr<ZelSwConfig>(config, this);
  h->hasNotificationActiveIs(true);
  return h;
}

SwitchDirReactor::ConfigPtr SwitchDirReactor::swConfigDel(Zel::Name const& name) {
  Zel::Ptr<ZelSwConfig> h = swConfig_.del(name);
  if (!h) return nullptr;
  h->zelDoZombieReactors(true);
  h->switchDirReactorIs(nullptr);
  h->hasNotificationActiveIs(false);
  return h->config();
}

void SwitchDirReactor::swConfigDelAll() {
  for (auto const& [n, h] : swConfig_) swConfigDel(n);
}

void SwitchDirReactor::swConfigResync() {
  ConfigDirPtr const dir = switchDir();
  if (!dir) return;
  for (auto const& [n, config] : dir->pcieSwitchConfigIter()) swConfigIs(config);
  for (auto const& [n, h] : swConfig_) {
    if (!dir->pcieSwitchConfig(n)) swConfigDel(n);
  }
}

// ---- Notification switch and retirement ---------------------------------------------------

void SwitchDirReactor::hasNotificationActiveIs(bool on) {
  if (on == notificationActive()) return;
  Notifiee::hasNotificationActiveIs(on);
  forEachWatcher([on](auto& w) { w.hasNotificationActiveIs(on); });
  for (auto const& [n, h] : swConfig_) h->hasNotificationActiveIs(on);
}

void SwitchDirReactor::zelDoZombieReactors(bool on) {
  if (on == zelZombie()) return;
  if (notifier()) hasNotificationActiveIs(!on);
  forEachWatcher([on](auto& w) { w.zelDoZombieReactors(on); });
  for (auto const& [n, h] : swConfig_) h->zelDoZombieReactors(on);
  Notifiee::zelDoZombieReactors(on);
}

}  // namespace TolvaneAgent
