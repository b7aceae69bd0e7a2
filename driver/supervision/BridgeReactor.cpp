// The per-bridge reactors: an operator's enable, disable and reset requests of a bridge's
// port, carried out and acknowledged while the driver runs and replayed when it enters
// running; and the NT link set-up that waits for the upstream bridge's PCI device.
#include <iostream>

#include "TolvaneAgent.h"
#include "driver/config/SerdesReactor.h"
#include "platform/fru/Ham.h"

namespace TolvaneAgent {

using Bridge = SwitchDriver::ZelBridgeConfig;

namespace {

// How long a reset request holds the bridge's port link-disabled, so that the card behind
// it sees a clean link drop and retrains from scratch.
constexpr double kBridgeResetHold = 4.0;

// Operator-visible progress lines go to standard output at once.
void announce(char const* text, Zel::Name const& bridge) {
  std::cout << text << bridge.string() << std::endl;
}

}  // namespace

// ---- Nested reactors --------------------------------------------------------------------

Bridge::ZelBridgeResetTimer::ZelBridgeResetTimer(Zel::Ptr<Zel::Clock const> const& clock,
                                                 ZelBridgeConfig* owner)
    : zelBridgeConfig_(owner) {
  bind(clock);
}

void Bridge::ZelBridgeResetTimer::onTime() {
  if (zelBridgeConfig_ && !zelZombie()) zelBridgeConfig_->handleBridgeResetTimer();
}

Bridge::ZelHamImpl::ZelHamImpl(Zel::Ptr<Fru::HamImpl> const& impl, ZelBridgeConfig* owner)
    : zelBridgeConfig_(owner), impl_(impl) {
  bind(impl);
}

void Bridge::ZelHamImpl::notifierIs(Zel::Ptr<Fru::HamImpl> const& impl) {
  impl_ = impl;
  Fru::HamImpl::Notifiee::notifierIs(impl);
}

void Bridge::ZelHamImpl::onHardwarePresent() {
  if (zelBridgeConfig_ && !zelZombie()) zelBridgeConfig_->handleHardwarePresent();
}

// ---- Construction and re-targeting -------------------------------------------------------

Bridge::ZelBridgeConfig(Zel::Ptr<BridgeConfig const> const& bridge, SwitchDriver* driver)
    : MemberReactor(bridge, driver) {
  if (bridge) handleEnabled();
  bridgeResetTimerIs(Zel::ActivityFacility::clock());
  // No reset is in progress: this only traces.
  if (bridge) handleBridgeResetTimer();
  if (bridge && bridge->ham()) hamImplIs(bridge->ham()->hamImpl());
  initImpl();
  syncBridgePorts();
}

Bridge::~ZelBridgeConfig() {
  zelDoZombieReactors(true);
  if (bridgeResetTimer_) bridgeResetTimer_->zelBridgeConfigIs(nullptr);
  if (hamImpl_) hamImpl_->zelBridgeConfigIs(nullptr);
  for (auto const& [p, r] : bridgePortConfig_) r->zelBridgeConfigIs(nullptr);
  bridgePortConfig_.delAll();
}

void Bridge::initImpl() {
  // The driver reaches the device directly and copes with its removal itself.
  if (hamImpl_) {
    if (auto pci = Zel::dynamicCast<Fru::PciHamImpl>(hamImpl_->impl())) {
      pci->terminateOnHardwareRemovalIs(false);
    }
  }
  handleHardwarePresent();
}

void Bridge::notifierIs(Zel::Ptr<BridgeConfig const> const& bridge) {
  if (bridge == watched()) return;
  bind(bridge);
  if (bridge) {
    if (!zelZombie()) handleEnabled();
    if (!zelZombie()) handleResetBridge();
    if (!zelZombie()) handleDisableDownstreamPort();
    // Follow the new entry's device, so that presence is watched on the right object.
    Zel::Ptr<Fru::HamImpl> impl = bridge->ham() ? bridge->ham()->hamImpl() : nullptr;
    if (!impl) {
      hamImplDel();
    } else if (!hamImpl_ || hamImpl_->impl() != impl) {
      hamImplIs(impl);
    }
    syncBridgePorts();
  }
}

void Bridge::hasNotificationActiveIs(bool on) {
  if (on == notificationActive()) return;
  MemberReactor::hasNotificationActiveIs(on);
  if (bridgeResetTimer_) bridgeResetTimer_->hasNotificationActiveIs(on);
  if (hamImpl_) hamImpl_->hasNotificationActiveIs(on);
  for (auto const& [p, r] : bridgePortConfig_) r->hasNotificationActiveIs(on);
}

void Bridge::zelDoZombieReactors(bool on) {
  if (on == zelZombie()) return;
  MemberReactor::hasNotificationActiveIs(!on);
  if (bridgeResetTimer_) bridgeResetTimer_->zelDoZombieReactors(on);
  if (hamImpl_) hamImpl_->zelDoZombieReactors(on);
  for (auto const& [p, r] : bridgePortConfig_) r->zelDoZombieReactors(on);
  MemberReactor::zelDoZombieReactors(on);
}

// ---- Nested reactor accessors -------------------------------------------------------------

Zel::Ptr<Bridge::ZelBridgeResetTimer> Bridge::newBridgeResetTimer(
    Zel::Ptr<Zel::Clock const> const& clock) {
  auto timer = Zel::makePtr<ZelBridgeResetTimer>(clock, this);
  timer->hasNotificationActiveIs(true);
  return timer;
}

void Bridge::bridgeResetTimerIs(Zel::Ptr<Zel::Clock const> const& clock) {
  if (!clock) {
    bridgeResetTimerDel();
    return;
  }
  if (bridgeResetTimer_) {
    bridgeResetTimer_->notifierIs(clock);
  } else {
    bridgeResetTimer_ = newBridgeResetTimer(clock);
  }
  bridgeResetTimer_->zelDoZombieReactors(zelZombie());
}

void Bridge::bridgeResetTimerDel() {
  if (!bridgeResetTimer_) return;
  bridgeResetTimer_->zelBridgeConfigIs(nullptr);
  bridgeResetTimer_ = nullptr;
}

Zel::Ptr<Bridge::ZelHamImpl> Bridge::newHamImpl(Zel::Ptr<Fru::HamImpl> const& impl) {
  auto reactor = Zel::makePtr<ZelHamImpl>(impl, this);
  reactor->hasNotificationActiveIs(true);
  return reactor;
}

void Bridge::hamImplIs(Zel::Ptr<Fru::HamImpl> const& impl) {
  if (!impl) {
    hamImplDel();
    return;
  }
  if (hamImpl_) {
    hamImpl_->notifierIs(impl);
  } else {
    hamImpl_ = newHamImpl(impl);
  }
  hamImpl_->zelDoZombieReactors(zelZombie());
}

void Bridge::hamImplDel() {
  if (!hamImpl_) return;
  hamImpl_->zelBridgeConfigIs(nullptr);
  hamImpl_ = nullptr;
}

// ---- Helpers ------------------------------------------------------------------------------

bool Bridge::bridgePortNum(U8* port) const {
  if (!watched()) return false;
  auto const& ports = watched()->upstreamPortIter();
  auto const first = ports.begin();
  if (first == ports.end()) {
    TRACE(6, "ZelBridgeConfig " << name() << " lists no upstream port: request ignored");
    return false;
  }
  *port = (*first).first;
  return true;
}

Zel::Ptr<Hardware::PcieSwitch::BridgeStatus> Bridge::bridgeStatus(char const* caller) const {
  SwitchDriver* d = switchDriver();
  auto const status = d && d->switchStatus() ? d->switchStatus()->bridge(name()) : nullptr;
  if (!status) TRACE(6, caller << " " << name() << " has no bridge status: skipped");
  return status;
}

bool Bridge::hardwarePresent() const {
  return hamImpl_ && hamImpl_->impl() && hamImpl_->impl()->hardwarePresent();
}

// ---- Handlers -----------------------------------------------------------------------------

void Bridge::onEnabled() {
  if (!zelZombie()) handleEnabled();
}

void Bridge::onResetBridge() {
  if (!zelZombie()) handleResetBridge();
}

void Bridge::onDisableDownstreamPort() {
  if (!zelZombie()) handleDisableDownstreamPort();
}

void Bridge::handleEnabled() {
  SwitchDriver* d = switchDriver();
  if (!d || !watched() || d->state() != running) return;
  TRACE(3, "handleEnabled " << name());
  bool keepNtDisabled = false;
  if (watched()->enabled()) {
    // The NT port stays disabled until the upstream bridge's device shows up.
    auto const status = bridgeStatus(__func__);
    keepNtDisabled = status && status->disabledAtInit();
  }
  d->doSetLinkEnable(false, keepNtDisabled, d->disableMask());
}

void Bridge::handleResetBridge() {
  SwitchDriver* d = switchDriver();
  if (!d || !watched()) return;
  announce("received notification to reset ", name());
  // Outside running the request is replayed on entering running: the status still holds
  // the old counter.
  if (d->state() != running) return;
  U8 port = 0;
  if (!bridgePortNum(&port)) return;
  resettingBridgeIs(true);
  d->recomputeDisableMask();
  TRACE(3, "handleResetBridge " << name() << " disableMask=0x" << std::hex << d->disableMask());
  if (!d->doSetLinkEnable(false, false, d->disableMask())) {
    // The port could not be taken down: no hold, and the request stays pending until the
    // port enables can be written.
    resettingBridgeIs(false);
    d->recomputeDisableMask();
    return;
  }
  // A further request during the hold starts the hold again.
  if (bridgeResetTimer_) bridgeResetTimer_->timeMinIs(Zel::now() + kBridgeResetHold);
}

void Bridge::handleBridgeResetTimer() {
  TRACE(3, "handleBridgeResetTimer " << name());
  SwitchDriver* d = switchDriver();
  if (!d || !watched() || d->state() != running || !resettingBridge()) return;
  resettingBridgeIs(false);
  // A port that is also disabled by request stays disabled after its reset; a port that
  // left the bridge during the hold is released all the same.
  d->recomputeDisableMask();
  TRACE(3, "handleBridgeResetTimer " << name() << " disableMask=0x" << std::hex << d->disableMask());
  d->doSetLinkEnable(false, false, d->disableMask());
  if (auto const status = bridgeStatus(__func__)) status->resetBridgeIs(watched()->resetBridge());
}

void Bridge::handleDisableDownstreamPort() {
  SwitchDriver* d = switchDriver();
  if (!d || !watched()) return;
  announce("received notification to disable upstream port ", name());
  TRACE(3, "handleDisableDownstreamPort " << name());
  bool const disable = watched()->disableDownstreamPort();
  // Recorded in every state, so that the in-reset port enabling honours it.
  d->recomputeDisableMask();
  if (d->state() != running) {
    TRACE(6,
          "handleDisableDownstreamPort " << name() << " received request before state is running.");
    return;
  }
  TRACE(6, "handleDisableDownstreamPort " << name() << " disableDownstreamPort=" << disable
                                          << " disableMask=0x" << std::hex << d->disableMask());
  // Acknowledged only once written: without a known upstream port it waits.
  if (!d->doSetLinkEnable(false, false, d->disableMask())) return;
  TRACE(3, "handleDisableDownstreamPort -done-  " << name());
  if (auto const status = bridgeStatus(__func__)) status->disableDownstreamPortIs(disable);
}

void Bridge::handleHardwarePresent() {
  SwitchDriver* d = switchDriver();
  if (!d || !watched()) return;
  TRACE(3, "handleHardwarePresent " << name() << " switchdriver state = " << d->state());
  bool const present = hardwarePresent();
  if (!hamImpl_) TRACE(6, "handleHardwarePresent " << name() << " has no device access");
  Zel::Name const upstream = d->switchConfig() ? d->switchConfig()->upstreamBridge() : Zel::Name();
  // The in-reset NT link step goes on as soon as the upstream bridge's device is there.
  if (name() == upstream && present && d->state() != running &&
      d->inResetState() == setupNtLinkBar2) {
    d->configNtLinkBar2();
    return;
  }
  if (d->state() != running) return;
  // The driver went to running with the upstream bridge disabled; finish the NT set-up
  // that was skipped then.
  auto const status = d->switchStatus() ? d->switchStatus()->bridge(name()) : nullptr;
  if (status && status->disabledAtInit() && present) {
    status->disabledAtInitIs(false);
    d->configNtLinkBar2();
  }
}

// ---- The driver's side ---------------------------------------------------------------------

void SwitchDriver::maybeResetBridges() {
  TRACE(3, "maybeResetBridges" << name());
  replayBridgeRequests(true);
}

void SwitchDriver::replayBridgeRequests(bool restartHolds) {
  auto const cfg = switchConfig();
  if (!cfg) return;
  for (auto const& [brName, bridge] : cfg->bridgeIter()) {
    auto const status = switchStatus() ? switchStatus()->bridge(brName) : nullptr;
    ZelBridgeConfig* reactor = bridgeConfig(brName);
    if (!status || !reactor) {
      TRACE(6, "maybeResetBridges" << name() << " bridge " << brName
                                   << (status ? " has no reactor" : " has no bridge status")
                                   << ": skipped");
      continue;
    }
    // A pending disable goes first; a pending reset waits for the next entry into running.
    if (status->disableDownstreamPort() != bridge->disableDownstreamPort()) {
      reactor->handleDisableDownstreamPort();
      announce("disabling bridge ", brName);
    } else if (status->resetBridge() != bridge->resetBridge() &&
               (restartHolds || !reactor->resettingBridge())) {
      reactor->handleResetBridge();
      announce("resetting bridge ", brName);
    }
  }
}

}  // namespace TolvaneAgent
