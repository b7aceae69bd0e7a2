/*
 * Chooses, builds, starts and retires the driver of one PCIe switch. A ready configuration leads
 * to handleConfigReady, which picks the active or the standby branch, drops a driver of the other
 * kind and calls the matching init step. That step refreshes the family, drops the other family's
 * driver and goes through a mutator that keeps a fitting driver or builds a new one. The four
 * driver fields are the shared state, and each is emptied or refilled through one helper that
 * silences the driver it takes out. Retirement turns delivery off while the configuration is still
 * bound, and destruction unbinds last.
 */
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
  // All of these comparisons must hold, so one differing request is enough to make the mutators
  // build a new driver. The 8600 family's extra enableNtVirtBar request is not compared here;
  // switchDriver8600Is checks it itself.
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
  // The family's own init and the credit-timeout choice come before the state change, so the
  // driver has both when it enters initializing. The timeout is required only on the system agent.
  d.doFamilySepcificDriverInit(ovik);
  d.egressCreditTimeoutRequiredIs(systemAgent);
  d.stateIs(SwitchDriver::initializing);
}

// Whether the driver exists and was built from this status and these very requests.
template <typename D>
bool builtFrom(Zel::Ptr<D> const& d, SwitchDirReactor::StatusPtr const& status,
               SwitchDriver::Requests const& requests) {
  // The null test comes first because the field is empty until a driver has been built, and
  // sameRequests needs a real one. A different status object is enough to fail the match, even
  // with unchanged requests.
  return d && d->switchStatus() == status && sameRequests(*d, requests);
}

// The reactor's inputs every new driver is built with; empty without a reactor.
struct DriverInputs {
  // Read from the reactor each time a driver is built, so a driver gets the directories and the
  // fuse that the reactor has at that moment.
  explicit DriverInputs(SwitchDirReactor const* r)
      : sysDir(r ? r->sysPciDeviceConfigDir() : nullptr),
        cellDir(r ? r->cellPciDeviceConfigDir() : nullptr),
        statusDir(r ? r->pciDeviceStatusDir() : nullptr),
        powerFuse(r ? r->powerFuse() : nullptr) {}
  SwitchDirReactor::PciConfigDirPtr sysDir;
  SwitchDirReactor::PciConfigDirPtr cellDir;
  SwitchDirReactor::PciStatusDirPtr statusDir;
  Zel::Ptr<Power::SoftwareFuse> powerFuse;
};

// Puts fresh into the field and returns the driver it replaced with its notifications off:
// nothing reaches the old driver while the caller still holds it.
template <typename D>
[[nodiscard]] Zel::Ptr<D> replaced(Zel::Ptr<D>& field, Zel::Ptr<D> fresh) {
  // The caller has built fresh before this exchange, so a builder that throws leaves the old
  // driver in the field. The field already holds the new driver when the old one is silenced, so
  // code reached from that call finds the new one.
  Zel::Ptr<D> old = std::exchange(field, std::move(fresh));
  if (old) old->hasNotificationActiveIs(false);
  return old;
}

// Empties the field and returns its driver with its notifications off.
template <typename D>
Zel::Ptr<D> released(Zel::Ptr<D>& field) {
  // An empty field is allowed: nothing is silenced and null comes back. The Del methods can
  // therefore be called without testing the field first.
  return replaced(field, Zel::Ptr<D>());
}

// Keeps the standby driver when it was built for this status, else puts a new one from
// make in its place with its notifications on.
template <typename D, typename Make>
Zel::Ptr<D> standbyIs(Zel::Ptr<D>& field, SwitchDirReactor::StatusPtr const& status, Make make) {
  // The status alone decides here, because a standby driver is built without any request objects
  // to compare.
  if (field && field->switchStatus() == status) return field;
  // old lives to the end of the function, so the replaced driver is let go only after its
  // successor is in the field and has its notifications on.
  Zel::Ptr<D> const old = replaced(field, make(status));
  field->hasNotificationActiveIs(true);
  return field;
}

}  // namespace

// The decision is started here because a virtual call made by the base constructor cannot reach
// this class's onNotifierIs. The driver fields are set up before the body runs, so a driver can be
// stored at once. Without a configuration nothing is decided until one is bound.
SwitchDirReactor::ZelSwConfig::ZelSwConfig(ConfigPtr const& config, SwitchDirReactor* reactor)
    : NotifieeConst(config), switchDirReactor_(reactor) {
  if (config) handleConfigReady();
}

SwitchDirReactor::ZelSwConfig::~ZelSwConfig() {
  // Retiring comes first: it needs the configuration still bound and the drivers still held, so
  // that they are silenced together with the holder. If the holder was retired earlier, this call
  // returns at once.
  zelDoZombieReactors(true);
  switchDriver8600Del();
  switchDriver8700Del();
  standbySwitchDriver8600Del();
  standbySwitchDriver8700Del();
  // Unbinding has to stay last, since retirement takes the name from the configuration and skips
  // turning delivery off when there is none.
  bind(nullptr);
}

Zel::Name SwitchDirReactor::ZelSwConfig::name() const {
  return config() ? config()->name() : Zel::Name();
}

void SwitchDirReactor::ZelSwConfig::handleConfigReady() {
  ConfigPtr const config = this->config();
  SwitchDirReactor* const r = switchDirReactor_;
  // A retired holder builds nothing, even when a notification still arrives. The reactor is needed
  // for the role, the redundancy status and the driver inputs.
  if (!config || !r || zelZombie()) return;
  // A configuration that is not ready stops the decision but tears nothing down: a driver already
  // held stays.
  if (!config->configReady()) return;
  TRACE(3, "handleConfigReady " << config->name());

  enum class Branch { active, standby, none };
  // An agent that is not the system agent keeps this default, so it gets an active driver without
  // the redundancy status being consulted.
  Branch branch = Branch::active;
  if (r->systemAgent()) {
    auto const status = r->redundancyStatus();
    // The system agent cannot tell its role without a status, so it builds nothing and leaves the
    // drivers it holds as they are.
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
        // Any other mode runs neither branch: no driver is built, and one already held is kept.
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
  // Without a configuration the last known family stays, which is plx8600 until another has been
  // read or set.
  if (auto const config = this->config()) switchDriverVersion_ = config->switchFamily();
}

void SwitchDirReactor::ZelSwConfig::initSwitchDriver() {
  ConfigPtr const config = this->config();
  SwitchDirReactor* const r = switchDirReactor_;
  if (!config || !r) return;
  auto const& desc = config->ovikDesc();
  // The descriptor may be missing too; both cases end as a null ovik and are handled by the one
  // test below.
  Zel::Ptr<Hardware::Ovik> const ovik = desc ? desc->ovik() : nullptr;
  // The family is refreshed before the manager is checked, so switchDriverVersion() is current
  // even when no driver gets built.
  updateSwitchDriverVersion();
  if (!ovik) {
    TRACE(0, config->name() << " initSwitchDriver: no hardware-access manager, no driver is built");
    return;
  }
  switch (switchDriverVersion_) {
    case plx8600: {
      // Only the 8600 family takes this extra request. It travels beside the common requests, and
      // the mutator compares it as well.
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
      // Example: the holder has an 8600 driver and the switch now reports plx8700. The 8600 driver
      // is silenced and leaves its field here, and only then is the 8700 driver built, so the two
      // fields are not filled together.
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
  // Runs on a kept driver as well as on a new one, so a repeated ready notification renews the
  // register offsets and the peer directory. The initialized mark goes up last, when the driver
  // has both.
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

// Only builds: standbyIs stores the result in the field and turns its notifications on.
Zel::Ptr<StandbySwitchDriver8600> SwitchDirReactor::ZelSwConfig::newStandbySwitchDriver8600(
    StatusPtr const& status) {
  // The power fuse among these inputs is left out below; only the active drivers are given it.
  DriverInputs const in(switchDirReactor_);
  return StandbySwitchDriver8600::StandbySwitchDriver8600Is(config(), status, in.sysDir, in.cellDir,
                                                            in.statusDir);
}

Zel::Ptr<StandbySwitchDriver8700> SwitchDirReactor::ZelSwConfig::newStandbySwitchDriver8700(
    StatusPtr const& status) {
  DriverInputs const in(switchDirReactor_);
  return StandbySwitchDriver8700::StandbySwitchDriver8700Is(config(), status, in.sysDir, in.cellDir,
                                                            in.statusDir);
}

Zel::Ptr<StandbySwitchDriver8600> SwitchDirReactor::ZelSwConfig::standbySwitchDriver8600Is(
    StatusPtr const& status) {
  return standbyIs(standbySwitchDriver8600_, status,
                   [this](StatusPtr const& s) { return newStandbySwitchDriver8600(s); });
}

Zel::Ptr<StandbySwitchDriver8700> SwitchDirReactor::ZelSwConfig::standbySwitchDriver8700Is(
    StatusPtr const& status) {
  return standbyIs(standbySwitchDriver8700_, status,
                   [this](StatusPtr const& s) { return newStandbySwitchDriver8700(s); });
}

Zel::Ptr<StandbySwitchDriver8600> SwitchDirReactor::ZelSwConfig::standbySwitchDriver8600Del() {
  return released(standbySwitchDriver8600_);
}

Zel::Ptr<StandbySwitchDriver8700> SwitchDirReactor::ZelSwConfig::standbySwitchDriver8700Del() {
  return released(standbySwitchDriver8700_);
}

// Builds without storing, so a direct call leaves the driver held untouched; switchDriver8600Is
// does the replacing.
Zel::Ptr<SwitchDriver8600> SwitchDirReactor::ZelSwConfig::newSwitchDriver8600(
    StatusPtr const& status, SwitchDriver::Requests const& requests,
    SwitchDriver::RequestPtr const& enableNtVirtBar) {
  DriverInputs const in(switchDirReactor_);
  return SwitchDriver8600::SwitchDriver8600Is(config(), status, in.sysDir, in.cellDir, in.statusDir,
                                              in.powerFuse, config(), requests, enableNtVirtBar);
}

Zel::Ptr<SwitchDriver8700> SwitchDirReactor::ZelSwConfig::newSwitchDriver8700(
    StatusPtr const& status, SwitchDriver::Requests const& requests) {
  DriverInputs const in(switchDirReactor_);
  return SwitchDriver8700::SwitchDriver8700Is(config(), status, in.sysDir, in.cellDir, in.statusDir,
                                              in.powerFuse, config(), requests);
}

Zel::Ptr<SwitchDriver8600> SwitchDirReactor::ZelSwConfig::switchDriver8600Is(
    StatusPtr const& status, SwitchDriver::Requests const& requests,
    SwitchDriver::RequestPtr const& enableNtVirtBar) {
  // The extra request must match too: the same status and common requests with another
  // enableNtVirtBar still lead to a new driver.
  if (builtFrom(switchDriver8600_, status, requests) &&
      switchDriver8600_->enableNtVirtBar() == enableNtVirtBar) {
    return switchDriver8600_;
  }
  // The new driver is built as an argument, before the exchange, and old keeps the replaced one
  // until the function returns.
  Zel::Ptr<SwitchDriver8600> const old =
      replaced(switchDriver8600_, newSwitchDriver8600(status, requests, enableNtVirtBar));
  return switchDriver8600_;
}

Zel::Ptr<SwitchDriver8700> SwitchDirReactor::ZelSwConfig::switchDriver8700Is(
    StatusPtr const& status, SwitchDriver::Requests const& requests) {
  // A second call with the same status and requests returns the first call's driver. Changing a
  // single request builds another driver and silences the first.
  if (builtFrom(switchDriver8700_, status, requests)) return switchDriver8700_;
  Zel::Ptr<SwitchDriver8700> const old =
      replaced(switchDriver8700_, newSwitchDriver8700(status, requests));
  return switchDriver8700_;
}

Zel::Ptr<SwitchDriver8600> SwitchDirReactor::ZelSwConfig::switchDriver8600Del() {
  return released(switchDriver8600_);
}

Zel::Ptr<SwitchDriver8700> SwitchDirReactor::ZelSwConfig::switchDriver8700Del() {
  return released(switchDriver8700_);
}

void SwitchDirReactor::ZelSwConfig::doCleanup() {
  Zel::Name const n = name();
  TRACE(9, n << " "
             << "void TolvaneAgent::SwitchDirReactor::ZelSwConfig::doCleanup()");
  ConfigDirPtr const dir = switchDirReactor_ ? switchDirReactor_->switchDir() : nullptr;
  // While the directory still lists this name, only the holder is going, so the second trace is
  // skipped. Without a reactor or a directory the switch is traced as gone.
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
  // A repeated call with the same value does nothing, so the clean-up is not traced again when the
  // destructor follows an earlier retirement.
  if (on == zelZombie()) return;
  if (config()) hasNotificationActiveIs(!on);
  if (on) doCleanup();
  // The base class is told last, so zelZombie() still gives the old value during the steps above.
  NotifieeConst::zelDoZombieReactors(on);
}

}  // namespace TolvaneAgent
