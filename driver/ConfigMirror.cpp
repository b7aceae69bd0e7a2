// The configuration mirror: keeps the driver's pin, NT device and bridge reactors in step
// with the switch configuration and passes the configuration's park flags (inReset,
// diagsMode) on to the state machine.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"
#include "driver/config/NtDevice.h"
#include "driver/config/PinReactor.h"
#include "driver/supervision/BridgeReactor.h"

namespace TolvaneAgent {

using Mirror = SwitchDriver::ZelSwitchConfigCopy;

Mirror::ZelSwitchConfigCopy(ConfigPtr const& config, SwitchDriver* driver) : switchDriver_(driver) {
  bind(config);
}

SwitchDriver::ConfigPtr Mirror::config() const { return notifier(); }

// The lookup decides what the event means: a pin found under id is added or replaced in the
// driver, a missing one is deleted there. Without a configuration or a driver the event is
// dropped.
void Mirror::onPin(Hardware::Gpio::PinId id) {
  if (!config() || !switchDriver_) return;
  if (auto pin = config()->pin(id)) {
    switchDriver_->pinConfigIs(pin);
  } else {
    switchDriver_->pinConfigDel(id);
  }
}

void Mirror::onBridge(Zel::Name n) {
  // Dropped before the guard below, so the cached upstream bridge goes even when no configuration
  // is bound.
  if (switchDriver_) switchDriver_->upstreamBridgeCacheDel();
  if (!config() || !switchDriver_) return;
  if (auto bridge = config()->bridge(n)) {
    switchDriver_->bridgeConfigIs(bridge);
  } else {
    switchDriver_->bridgeConfigDel(n);
  }
  // Comes after the bridge reactors are up to date and acts only on a driver still in
  // initializing, whose binding was refused: a corrected bridge may let it bind now.
  if (!zelZombie()) switchDriver_->maybeRebind();
}

void Mirror::onNonTransparentDevice(Zel::Name n) {
  if (!config() || !switchDriver_) return;
  if (auto dev = config()->nonTransparentDevice(n)) {
    switchDriver_->ntdIs(dev);
  } else {
    switchDriver_->ntdDel(n);
  }
}

// Whole-collection resynchronisation: add or replace every present member first, then
// remove the reactors whose keys have left, so a member replaced under an old key is
// rebound and never deleted and re-created.
void Mirror::resyncPins() {
  if (!config() || !switchDriver_) return;
  for (auto const& [id, pin] : config()->pinIter()) switchDriver_->pinConfigIs(pin);
  // With pins 1 and 3 configured and reactors for 1 and 2, the loop above handles 1 and 3, and
  // this one finds no pin 2 and removes its reactor.
  for (auto const& [id, r] : switchDriver_->pinConfigIter()) {
    if (!config()->pin(id)) switchDriver_->pinConfigDel(id);
  }
}

void Mirror::resyncNtds() {
  if (!config() || !switchDriver_) return;
  for (auto const& [n, dev] : config()->nonTransparentDeviceIter()) switchDriver_->ntdIs(dev);
  for (auto const& [n, r] : switchDriver_->ntdIter()) {
    if (!config()->nonTransparentDevice(n)) switchDriver_->ntdDel(n);
  }
}

void Mirror::resyncBridges() {
  if (!config() || !switchDriver_) return;
  for (auto const& [n, br] : config()->bridgeIter()) switchDriver_->bridgeConfigIs(br);
  for (auto const& [n, r] : switchDriver_->bridgeConfigIter()) {
    if (!config()->bridge(n)) switchDriver_->bridgeConfigDel(n);
  }
}

void Mirror::onPinzelImmediate() { resyncPins(); }
void Mirror::onBridgezelImmediate() {
  if (switchDriver_) switchDriver_->upstreamBridgeCacheDel();
  resyncBridges();
  if (switchDriver_ && !zelZombie()) switchDriver_->maybeRebind();
}

void Mirror::onUpstreamBridge() {
  if (!switchDriver_) return;
  // bindPortOperations gives the upstream bridge's ports other operations than the rest, so a new
  // choice makes the cached bridge stale and calls for another attempt at a refused binding.
  switchDriver_->upstreamBridgeCacheDel();
  if (!zelZombie()) switchDriver_->maybeRebind();
}
void Mirror::onNonTransparentDevicezelImmediate() { resyncNtds(); }

void Mirror::onInReset() {
  if (switchDriver_ && !zelZombie()) switchDriver_->handleInReset();
}

void Mirror::onDiagsMode() {
  if (switchDriver_ && !zelZombie()) switchDriver_->handleDiagsMode();
}

void Mirror::notifierIs(ConfigPtr const& n) {
  if (!n && !config()) return;
  if (n == config()) return;
  bind(n);
  if (switchDriver_) switchDriver_->upstreamBridgeCacheDel();
  if (n && switchDriver_ && !zelZombie()) switchDriver_->handleInReset();
  if (n && switchDriver_ && !zelZombie()) switchDriver_->handleDiagsMode();
  // With a null configuration nothing is resynchronised, so this call removes none of the driver's
  // reactors. Retirement is not tested here: a retired mirror still resynchronises.
  if (config() && switchDriver_) {
    resyncPins();
    resyncNtds();
    resyncBridges();
  }
}

void Mirror::hasNotificationActiveIs(bool on) {
  // While notifications are off, onBridge and onUpstreamBridge cannot clear the cache, so it is
  // dropped at each switch, on or off.
  if (on != notificationActive() && switchDriver_) switchDriver_->upstreamBridgeCacheDel();
  NotifieeConst::hasNotificationActiveIs(on);
}

void Mirror::zelDoZombieReactors(bool on) {
  if (on != zelZombie() && switchDriver_) switchDriver_->upstreamBridgeCacheDel();
  // The base call comes last because both tests compare with the old mark; after it they would see
  // no change. Retiring turns notifications off, reviving turns them on.
  if (on != zelZombie() && config()) hasNotificationActiveIs(!on);
  NotifieeConst::zelDoZombieReactors(on);
}

// ---- The driver's side ------------------------------------------------------------------

Zel::Ptr<Mirror> SwitchDriver::newSwitchConfigCopy(ConfigPtr const& config) {
  auto mirror = Zel::makePtr<Mirror>(config, this);
  mirror->hasNotificationActiveIs(true);
  return mirror;
}

void SwitchDriver::switchConfigCopyIs(ConfigPtr const& config) {
  if (switchConfigCopy_ && switchConfigCopy_->config() == config) return;
  if (!config) {
    if (!switchConfigCopy_) return;
    Zel::Ptr<Mirror> old = std::move(switchConfigCopy_);
    // Retired while it still points to the driver: zelDoZombieReactors clears the upstream bridge
    // cache through that pointer, so detaching first would leave the cache in place.
    old->zelDoZombieReactors(true);
    old->switchDriverIs(nullptr);
    return;
  }
  if (switchConfigCopy_) {
    switchConfigCopy_->notifierIs(config);
  } else {
    switchConfigCopy_ = newSwitchConfigCopy(config);
    switchConfigCopy_->notifierIs(config);  // already bound: nothing more
  }
  // newSwitchConfigCopy activates the mirror whatever the driver's state; passing on the
  // retirement mark switches a retired driver's mirror off again.
  switchConfigCopy_->zelDoZombieReactors(zelZombie());
}

SwitchDriver::ConfigPtr SwitchDriver::switchConfigCopyDel() {
  if (!switchConfigCopy_) return nullptr;
  Zel::Ptr<Mirror> old = std::move(switchConfigCopy_);
  ConfigPtr const watched = old->config();
  old->zelDoZombieReactors(true);
  old->switchDriverIs(nullptr);
  old->hasNotificationActiveIs(false);
  return watched;
}

}  // namespace TolvaneAgent
