#include "agent/SwitchHolder.h"

#include <utility>

#include "TolvaneAgent.h"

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

}  // namespace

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

}  // namespace TolvaneAgent
