// Construction, teardown, the reactor collections and the notification switches of the
// active driver.
#include "driver/SwitchDriver.h"

#include "TolvaneAgent.h"
#include "driver/config/NtDevice.h"
#include "driver/config/PinReactor.h"
#include "driver/config/SerdesReactor.h"
#include "driver/supervision/BridgeReactor.h"
#include "platform/fru/Ham.h"
#include "platform/power/SoftwareFuse.h"

namespace TolvaneAgent {

// Binds in a fixed order: the mirrored configuration, the requests, the register defaults, the
// timers and last the collections. A null request or a null configToMirror is accepted and leaves
// the matching reactors unset.
SwitchDriver::SwitchDriver(ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
                           PciConfigDirPtr const& sysPciDeviceConfigDir,
                           PciConfigDirPtr const& cellPciDeviceConfigDir,
                           PciStatusDirPtr const& pciDeviceStatusDir,
                           Zel::Ptr<Power::SoftwareFuse> const& powerFuse,
                           ConfigPtr const& configToMirror, Requests const& r)
    : SwitchDriverBase(switchConfig, switchStatus, sysPciDeviceConfigDir, cellPciDeviceConfigDir,
                       pciDeviceStatusDir),
      powerFuse_(powerFuse) {
  if (configToMirror) switchConfigCopy_ = newSwitchConfigCopy(configToMirror);

  // Request reactors, in the constructor's argument order; each binds without running
  // its handler.
  auto make = [this](RequestPtr const& req, auto newReactor) {
    // A missing request yields a null reactor rather than an error. The rest of the driver relies
    // on that being legal: cancel, restart, completion and forEachReactor all skip null.
    return req ? (this->*newReactor)(req) : nullptr;
  };
  gpioOutRequest_ = make(r.gpioOutRequest, &SwitchDriver::newGpioOutRequest);
  gpioInRequest_ = make(r.gpioInRequest, &SwitchDriver::newGpioInRequest);
  gpioDirectionRequest_ = make(r.gpioDirectionRequest, &SwitchDriver::newGpioDirectionRequest);
  stuckDownstreamPortRequest_ =
      make(r.stuckDownstreamPortRequest, &SwitchDriver::newStuckDownstreamPortRequest);
  serDesDriveLevel_ = make(r.serDesDriveLevel, &SwitchDriver::newSerDesDriveLevel);
  txDeEmphasis_ = make(r.txDeEmphasis, &SwitchDriver::newTxDeEmphasis);
  rxEqualization_ = make(r.rxEqualization, &SwitchDriver::newRxEqualization);
  enablePort_ = make(r.enablePort, &SwitchDriver::newEnablePort);
  hotplugAndSpeedOvik_ = make(r.hotplugAndSpeedOvik, &SwitchDriver::newHotplugAndSpeedOvik);
  enableNtMode_ = make(r.enableNtMode, &SwitchDriver::newEnableNtMode);
  hotplugAndSpeedReadOvik_ =
      make(r.hotplugAndSpeedReadOvik, &SwitchDriver::newHotplugAndSpeedReadOvik);
  // Kept as a plain request with no reactor around it, so forEachReactor doesn't list it;
  // doCleanup cancels it through the member itself.
  erratum12_ = r.thisPcieSwitchIsBuggyErratum12;
  thisPcieSwitchIsBuggyErratum15_ =
      make(r.thisPcieSwitchIsBuggyErratum15, &SwitchDriver::newThisPcieSwitchIsBuggyErratum15);
  upstreamPort_ = make(r.upstreamPort, &SwitchDriver::newUpstreamPort);
  portLinkStatus_ = make(r.portLinkStatus, &SwitchDriver::newPortLinkStatus);
  badDLLPCountOvik_ = make(r.badDLLPCountOvik, &SwitchDriver::newBadDLLPCountOvik);
  signalDetectLevel_ = make(r.signalDetectLevel, &SwitchDriver::newSignalDetectLevel);
  readDownstreamReset_ = make(r.readDownstreamReset, &SwitchDriver::newReadDownstreamReset);
  writeDownstreamReset_ = make(r.writeDownstreamReset, &SwitchDriver::newWriteDownstreamReset);
  egressControlAndStatusOvik_ =
      make(r.egressControlAndStatusOvik, &SwitchDriver::newEgressControlAndStatusOvik);
  egressControlAndStatusReadOvik_ =
      make(r.egressControlAndStatusReadOvik, &SwitchDriver::newEgressControlAndStatusReadOvik);

  // The stuck-port check assumes data-link-layer-active reporting until it reads a port.
  for (U32 i = 0; i <= RegisterIndex::max; ++i) {
    // The bound is inclusive: RegisterIndex::max is the last valid index, so max + 1 entries are
    // set.
    portLinkCapabilityRegIs(i, RegisterMask::plxLinkCapabilityActiveMask());
  }
  for (U32 i = 0; i <= RegisterIndex::max; ++i) signalDetectLevelRegIs(i, 0);

  // Timers: bind each, then run its handler once; in state unknown that only traces.
  clockIs(Zel::ActivityFacility::clock());
  handleClockTimeout();
  hamTimerIs(Zel::ActivityFacility::clock());
  handleHamTimer();
  resetTimerIs(Zel::ActivityFacility::clock());
  handleResetTimer();
  enumerationDelayIs(Zel::ActivityFacility::clock());
  handleEnumerationDelay();

  // With nothing to mirror, the pin, device and bridge collections start empty and fill only
  // through their mutators.
  if (!configToMirror) return;
  resyncCollections(configToMirror);
}

// Creates one new request per slot of Requests, in the order listed. The NT virtual BAR request
// has no slot in Requests, so it goes out through enableNtVirtBar; pass null when it isn't wanted.
SwitchDriver::Requests SwitchDriver::freshRequests(Hardware::Ovik& ovik,
                                                   RequestPtr* enableNtVirtBar) {
  Requests r;
  // Holds pointers to the slots so that the loop can fill r in place. A field added to Requests
  // must be listed here too, or it gets no request and the constructor builds no reactor for it.
  for (RequestPtr* slot : {&r.gpioOutRequest,
                           &r.gpioInRequest,
                           &r.gpioDirectionRequest,
                           &r.stuckDownstreamPortRequest,
                           &r.serDesDriveLevel,
                           &r.txDeEmphasis,
                           &r.rxEqualization,
                           &r.enablePort,
                           &r.hotplugAndSpeedOvik,
                           &r.enableNtMode,
                           &r.hotplugAndSpeedReadOvik,
                           &r.thisPcieSwitchIsBuggyErratum12,
                           &r.thisPcieSwitchIsBuggyErratum15,
                           &r.upstreamPort,
                           &r.portLinkStatus,
                           &r.badDLLPCountOvik,
                           &r.signalDetectLevel,
                           &r.readDownstreamReset,
                           &r.writeDownstreamReset,
                           &r.egressControlAndStatusOvik,
                           &r.egressControlAndStatusReadOvik}) {
    *slot = ovik.newRequest();
    // Tied to the enableNtMode slot, so this request is created directly after that one and before
    // hotplugAndSpeedReadOvik; the creation order stays fixed.
    if (slot == &r.enableNtMode && enableNtVirtBar) *enableNtVirtBar = ovik.newRequest();
  }
  return r;
}

// Makes the collections match config in two passes each: first every entry of config is set, then
// reactors whose key config lacks are deleted. With reactors A and B and a config of B and C, the
// first pass sets B and C and the second drops A.
void SwitchDriver::resyncCollections(ConfigPtr const& config) {
  for (auto const& [id, pin] : config->pinIter()) pinConfigIs(pin);
  for (auto const& [id, r] : pinConfig_.reactors()) {
    if (!config->pin(id)) pinConfigDel(id);
  }
  for (auto const& [n, dev] : config->nonTransparentDeviceIter()) ntdIs(dev);
  for (auto const& [n, r] : ntd_.reactors()) {
    if (!config->nonTransparentDevice(n)) ntdDel(n);
  }
  // Goes through bridgeConfigIs and bridgeConfigDel rather than the collection itself, so the port
  // disable mask is brought up to date with each bridge that comes or goes.
  for (auto const& [n, br] : config->bridgeIter()) bridgeConfigIs(br);
  for (auto const& [n, r] : bridgeConfig_.reactors()) {
    if (!config->bridge(n)) bridgeConfigDel(n);
  }
}

SwitchDriver::~SwitchDriver() {
  // Its requests die with the driver: the release cannot wait for one.
  releaseDownstreamResetDirectly();
  // Stops the timers and cancels the requests while the reactors are still attached, so nothing
  // started earlier completes into a driver being taken apart.
  doCleanup();
  zelDoZombieReactors(true);
  // A reactor that something else still references can outlive the driver, so its back pointer is
  // cleared. This must precede the clears below, since forEachReactor no longer reaches entries
  // that have left their collection.
  forEachReactor([](auto& r) { r.ownerIs(nullptr); });
  pinConfig_.clear();
  ntd_.clear();
  bridgeConfig_.clear();
}

// The single list of the driver's reactors, used for notification, zombie state and clearing the
// owner. A new reactor member must be added here, or it misses all three and keeps its owner
// pointer after the driver is gone. The reactors have different types, so f must be generic.
template <typename F>
void SwitchDriver::forEachReactor(F&& f) {
  // Members may be null, for instance when the constructor received no request for them.
  auto each = [&f](auto* r) {
    if (r) f(*r);
  };
  each(switchConfigCopy_.ptr());
  each(gpioOutRequest_.ptr());
  each(gpioInRequest_.ptr());
  each(gpioDirectionRequest_.ptr());
  each(stuckDownstreamPortRequest_.ptr());
  each(serDesDriveLevel_.ptr());
  each(txDeEmphasis_.ptr());
  each(rxEqualization_.ptr());
  each(enablePort_.ptr());
  each(hotplugAndSpeedOvik_.ptr());
  each(enableNtMode_.ptr());
  each(enableNtVirtBar_.ptr());
  each(hotplugAndSpeedReadOvik_.ptr());
  each(thisPcieSwitchIsBuggyErratum15_.ptr());
  each(upstreamPort_.ptr());
  each(portLinkStatus_.ptr());
  each(badDLLPCountOvik_.ptr());
  each(signalDetectLevel_.ptr());
  each(readDownstreamReset_.ptr());
  each(writeDownstreamReset_.ptr());
  each(egressControlAndStatusOvik_.ptr());
  each(egressControlAndStatusReadOvik_.ptr());
  each(clock_.ptr());
  each(hamTimer_.ptr());
  each(resetTimer_.ptr());
  each(enumerationDelay_.ptr());
  pinConfig_.forEach([&](auto& r) { f(r); });
  ntd_.forEach([&](auto& r) { f(r); });
  bridgeConfig_.forEach([&](auto& r) { f(r); });
}

// The base switches first and the reactors follow, whether turning on or off; zelDoZombieReactors
// goes the other way round.
void SwitchDriver::hasNotificationActiveIs(bool on) {
  SwitchDriverBase::hasNotificationActiveIs(on);
  forEachReactor([on](auto& r) { r.hasNotificationActiveIs(on); });
}

void SwitchDriver::zelDoZombieReactors(bool on) {
  // Repeating the current state does nothing, so the destructor can ask for zombie state without
  // knowing whether it was already set.
  if (on == zelZombie()) return;
  forEachReactor([on](auto& r) { r.zelDoZombieReactors(on); });
  SwitchDriverBase::zelDoZombieReactors(on);
}

// ---- Reactor collections ------------------------------------------------------------

SwitchDriver::ZelPinConfig* SwitchDriver::pinConfig(Hardware::Gpio::PinId id) const {
  return pinConfig_.get(id);
}

SwitchDriver::ZelNtd* SwitchDriver::ntd(Zel::Name const& name) const { return ntd_.get(name); }

SwitchDriver::ZelBridgeConfig* SwitchDriver::bridgeConfig(Zel::Name const& name) const {
  return bridgeConfig_.get(name);
}

void SwitchDriver::pinConfigIs(Zel::Ptr<PinConfig const> const& pin) {
  // The check comes first because the key is read from the object itself, so a null would be
  // dereferenced below. The device and bridge mutators do the same.
  if (!pin) {
    Zel::throwRangeException(
        "null _pinConfig parameter to mutator for TolvaneAgent::SwitchDriver::pinConfig not "
        "allowed\"");
  }
  // Hands over the driver's present zombie state as well, because an entry added now has missed
  // any earlier pass of zelDoZombieReactors.
  pinConfig_.is(pin->pinId(), pin, this, zelZombie());
}

Zel::Ptr<SwitchDriver::PinConfig const> SwitchDriver::pinConfigDel(Hardware::Gpio::PinId id) {
  return pinConfig_.del(id);
}

void SwitchDriver::ntdIs(Zel::Ptr<NonTransparentDevice const> const& dev) {
  if (!dev) {
    Zel::throwRangeException(
        "null _ntd parameter to mutator for TolvaneAgent::SwitchDriver::ntd not allowed\"");
  }
  ntd_.is(dev->name(), dev, this, zelZombie());
}

// The name is taken by value, so a key that belongs to the entry being deleted stays usable
// throughout the call.
Zel::Ptr<SwitchDriver::NonTransparentDevice const> SwitchDriver::ntdDel(Zel::Name name) {
  return ntd_.del(name);
}

void SwitchDriver::bridgeConfigIs(Zel::Ptr<BridgeConfig const> const& bridge) {
  if (!bridge) {
    Zel::throwRangeException(
        "null _bridgeConfig parameter to mutator for TolvaneAgent::SwitchDriver::bridgeConfig "
        "not allowed\"");
  }
  bridgeConfig_.is(bridge->name(), bridge, this, zelZombie());
  // Comes after the insertion, so the mask is worked out with this bridge already in the
  // collection.
  disableMaskFollowBridges();
}

Zel::Ptr<SwitchDriver::BridgeConfig const> SwitchDriver::bridgeConfigDel(Zel::Name name) {
  // Holding the removed configuration in gone keeps it alive across the mask update, so it can
  // still be returned. It is null when no such bridge was held, and then the mask is left alone.
  Zel::Ptr<BridgeConfig const> gone = bridgeConfig_.del(name);
  // A bridge that leaves the configuration holds none of its ports down any more; a bridge
  // added later on the same port would otherwise stay disabled.
  if (gone) disableMaskFollowBridges();
  return gone;
}

// ---- Helpers ----------------------------------------------------------------------------

SwitchDriver::BridgeConfig* SwitchDriver::upstreamBridgeLookup() const {
  ConfigPtr const& cfg = switchConfig();
  if (!cfg) return nullptr;
  // Without a watch on the upstream bridge the cache is dropped and the configuration asked each
  // time. The raw pointer returned then has no reference held here, so callers should use it at
  // once and not store it.
  if (!upstreamBridgeWatched()) {
    upstreamBridgeCacheDel();
    return cfg->bridge(cfg->upstreamBridge()).ptr();
  }
  // Looks the bridge up again even when one is cached, so a changed upstream bridge is picked up.
  // The stored reference keeps the returned pointer valid until the next lookup or
  // upstreamBridgeCacheDel.
  upstreamBridge_ = cfg->bridge(cfg->upstreamBridge());
  upstreamBridgeCached_ = true;
  return upstreamBridge_.ptr();
}

// Const because the const lookup calls it, which works only while both cache members are mutable.
// Flag and pointer change together, so the flag never vouches for a dropped bridge.
void SwitchDriver::upstreamBridgeCacheDel() const {
  upstreamBridgeCached_ = false;
  upstreamBridge_ = nullptr;
}

void SwitchDriver::restart(RequestPtr const& r) {
  if (!r) return;
  // Goes through stopped first, so a request left started or finished by an earlier use begins
  // afresh instead of being told a state it may already have.
  r->stateIs(Zel::Request::stopped);
  r->stateIs(Zel::Request::started);
}

// Accepts null because doCleanup passes its whole list, including requests that were never bound.
void SwitchDriver::cancel(RequestPtr const& r) {
  if (r) r->stateIs(Zel::Request::stopped);
}

// Common front end of the request handlers: turns a request's status into none, success or failure
// and does the SMBus error accounting on the way. A caller should act only on success.
SwitchDriver::Completion SwitchDriver::completion(Zel::Ptr<Hardware::OvikRequest> const& r,
                                                  char const* handler, bool countsSuccess) {
  if (state() == unknown || !r) return Completion::none;
  auto const status = r->status();
  TRACE(3, handler << " " << name() << " " << status);
  if (status == Zel::Request::success) {
    // With countsSuccess false the run of consecutive errors survives a success: after two
    // failures the count stays 2 and the next failure makes it 3, where a counted success would
    // have set it back to 0.
    if (countsSuccess) handleSmbusSuccess();
    return Completion::success;
  }
  if (status == Zel::Request::failure) {
    TRACE(6, handler << " " << name() << " Failed");
    // In state inReset this call cancels the requests and restarts the sequence, or parks it,
    // before returning. A handler that gets failure must therefore not advance the step or start
    // anything more, as it would disturb the new pass.
    handleSmbusError();
    return Completion::failure;
  }
  // Neither finished nor failed, as when a request is merely stopped or started, so cancelling one
  // doesn't count as an error.
  return Completion::none;
}

void SwitchDriver::continueInReset() {
  // The sequencer itself turns away only state unknown, so this check keeps a completion that
  // arrives while running or initializing from moving the in-reset step.
  if (state() == inReset) handleOvikCompletionInReset();
}

}  // namespace TolvaneAgent
