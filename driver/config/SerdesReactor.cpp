// The per-port lane-settings reactors of a bridge: a change of a port's SerDes drive
// level, de-emphasis or equalization while the driver runs is written to the switch at
// once. In other states nothing is queued: every in-reset pass reads all ports afresh.
#include "driver/config/SerdesReactor.h"

#include "TolvaneAgent.h"

namespace TolvaneAgent {

using Bridge = SwitchDriver::ZelBridgeConfig;
using PortReactor = SwitchDriver::ZelBridgeConfig::ZelBridgePortConfig;

// ---- The port reactor ----------------------------------------------------------------------

PortReactor::ZelBridgePortConfig(Zel::Ptr<BridgePort const> const& port, ZelBridgeConfig* owner)
    : zelBridgeConfig_(owner) {
  bind(port);
  // Created while the driver runs: the switch gets this port's settings at once.
  if (port) handleAll();
}

PortReactor::~ZelBridgePortConfig() { zelDoZombieReactors(true); }

void PortReactor::notifierIs(Zel::Ptr<BridgePort const> const& port) {
  if (port == notifier()) return;
  bind(port);
  if (!port) return;
  if (!zelZombie()) handleSerDesDriveLevel();
  if (!zelZombie()) handleTxDeEmphasis();
  if (!zelZombie()) handleRxEqualization();
}

void PortReactor::handleAll() {
  handleSerDesDriveLevel();
  handleTxDeEmphasis();
  handleRxEqualization();
}

SwitchDriver* PortReactor::runningDriver() const {
  SwitchDriver* d = zelBridgeConfig_ ? zelBridgeConfig_->switchDriver() : nullptr;
  if (!d || !notifier() || d->state() != SwitchDriver::running) return nullptr;
  return d;
}

// The settings are traced as the raw byte the chip takes, not as a number.
void PortReactor::handleSerDesDriveLevel() {
  SwitchDriver* d = runningDriver();
  if (!d) return;
  TRACE(3, "handleSerDesDriveLevel " << notifier()->name() << " level: "
                                     << static_cast<char>(notifier()->serDesDriveLevel()));
  d->doSetSerdesDriveLevel();
}

void PortReactor::handleTxDeEmphasis() {
  SwitchDriver* d = runningDriver();
  if (!d) return;
  TRACE(3, "handleTxDeEmphasis " << notifier()->name()
                                 << " emphasis: " << static_cast<char>(notifier()->txDeEmphasis()));
  d->doSetTxDeEmphaisis();
}

void PortReactor::handleRxEqualization() {
  SwitchDriver* d = runningDriver();
  if (!d) return;
  TRACE(3, "handleRxEqualization " << notifier()->name() << " equalization: "
                                   << static_cast<char>(notifier()->rxEqualization()));
  d->doSetRxEqualization();
}

void PortReactor::onSerDesDriveLevel() {
  if (!zelZombie()) handleSerDesDriveLevel();
}

void PortReactor::onTxDeEmphasis() {
  if (!zelZombie()) handleTxDeEmphasis();
}

void PortReactor::onRxEqualization() {
  if (!zelZombie()) handleRxEqualization();
}

// ---- The bridge reactor's port map ----------------------------------------------------------

PortReactor* Bridge::bridgePortConfig(U8 port) const { return bridgePortConfig_.get(port).ptr(); }

Zel::Ptr<PortReactor> Bridge::newBridgePortConfig(Zel::Ptr<BridgePort const> const& port) {
  auto reactor = Zel::makePtr<PortReactor>(port, this);
  reactor->hasNotificationActiveIs(true);
  bridgePortConfig_.is(port ? port->port() : U8{0}, reactor);
  return reactor;
}

void Bridge::bridgePortConfigIs(Zel::Ptr<BridgePort const> const& port) {
  if (!port) {
    Zel::throwRangeException(
        "null _bridgePortConfig parameter to mutator for "
        "TolvaneAgent::SwitchDriver::ZelBridgeConfig::bridgePortConfig not allowed\"");
  }
  Zel::Ptr<PortReactor> reactor = bridgePortConfig_.get(port->port());
  if (reactor && reactor->notifier() == port) return;
  if (reactor) {
    reactor->notifierIs(port);
  } else {
    reactor = newBridgePortConfig(port);
  }
  reactor->zelDoZombieReactors(zelZombie());
}

Zel::Ptr<Bridge::BridgePort const> Bridge::bridgePortConfigDel(U8 port) {
  Zel::Ptr<PortReactor> reactor = bridgePortConfig_.del(port);
  if (!reactor) return nullptr;
  // The chip keeps the port's lane values until the next change or in-reset pass.
  reactor->zelDoZombieReactors(true);
  reactor->zelBridgeConfigIs(nullptr);
  reactor->hasNotificationActiveIs(false);
  return reactor->notifier();
}

Zel::Ptr<Bridge::BridgePort const> Bridge::bridgePortConfigDel(
    BridgePortConfigMap::IteratorConst const& it) {
  if (it.atEnd()) return nullptr;
  return bridgePortConfigDel((*it).first);
}

void Bridge::bridgePortConfigDelAll() {
  for (auto it = bridgePortConfig_.begin(); it != bridgePortConfig_.end(); ++it) {
    bridgePortConfigDel(it);
  }
}

void Bridge::syncBridgePorts() {
  auto const bridge = watched();
  if (!bridge) return;
  for (auto const& [p, port] : bridge->upstreamPortIter()) bridgePortConfigIs(port);
  for (auto const& [p, reactor] : bridgePortConfig_) {
    if (!bridge->upstreamPort(p)) bridgePortConfigDel(p);
  }
}

void Bridge::onUpstreamPort(U8 port) {
  auto const bridge = watched();
  if (!bridge) return;
  if (auto entry = bridge->upstreamPort(port)) {
    bridgePortConfigIs(entry);
  } else {
    bridgePortConfigDel(port);
  }
  portsChanged();
}

void Bridge::onUpstreamPortzelImmediate() {
  syncBridgePorts();
  portsChanged();
}

void Bridge::portsChanged() {
  SwitchDriver* const d = switchDriver();
  if (!d || zelZombie()) return;
  // The bridge's own port may have moved: its hold moves with it.
  d->disableMaskFollowBridges();
  d->maybeRebind();
}

}  // namespace TolvaneAgent
