// The reactor of one configured bridge, SwitchDriver::ZelBridgeConfig, with its reset-hold
// timer and its PCI device reactor; the driver keeps one per bridge of the configuration.
#pragma once

#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

// One configured bridge: carries out its enable, disable and reset requests, watches its
// PCI device's presence, and owns one lane-settings reactor per upstream port.
class SwitchDriver::ZelBridgeConfig : public MemberReactor<BridgeConfig> {
 public:
  using BridgePort = Hardware::PcieSwitch::BridgePort;

  // Re-applies a port's lane settings; defined in driver/config/SerdesReactor.h.
  class ZelBridgePortConfig;

  // Ends a bridge reset's hold.
  class ZelBridgeResetTimer : public Zel::Clock::NotifieeConst {
   public:
    ZelBridgeResetTimer(Zel::Ptr<Zel::Clock const> const& clock, ZelBridgeConfig* owner);
    ZelBridgeConfig* zelBridgeConfig() const { return zelBridgeConfig_; }
    void zelBridgeConfigIs(ZelBridgeConfig* owner) { zelBridgeConfig_ = owner; }
    void onTime() override;

   private:
    ZelBridgeConfig* zelBridgeConfig_;
  };

  // Watches the presence of the bridge's PCI device.
  class ZelHamImpl : public Fru::HamImpl::Notifiee {
   public:
    ZelHamImpl(Zel::Ptr<Fru::HamImpl> const& impl, ZelBridgeConfig* owner);
    ZelBridgeConfig* zelBridgeConfig() const { return zelBridgeConfig_; }
    void zelBridgeConfigIs(ZelBridgeConfig* owner) { zelBridgeConfig_ = owner; }
    Zel::Ptr<Fru::HamImpl> const& impl() const { return impl_; }
    // Watches another device; a new one is looked at once.
    void notifierIs(Zel::Ptr<Fru::HamImpl> const& impl);
    void onHardwarePresent() override;

   private:
    ZelBridgeConfig* zelBridgeConfig_;
    Zel::Ptr<Fru::HamImpl> impl_;  // the watched device, writable for its set-up
  };

  using BridgePortConfigMap = Zel::HashMap<U8, Zel::Ptr<ZelBridgePortConfig>>;

  ZelBridgeConfig(Zel::Ptr<BridgeConfig const> const& bridge, SwitchDriver* driver);
  ~ZelBridgeConfig() override;

  Zel::Name fwkKey() const { return watched() ? watched()->name() : Zel::Name(); }
  Zel::Name name() const { return fwkKey(); }
  // Watches another configuration entry: its requests are carried out at once.
  void notifierIs(Zel::Ptr<BridgeConfig const> const& bridge);
  void rebind(Zel::Ptr<BridgeConfig const> const& bridge) { notifierIs(bridge); }

  void handleEnabled();
  void handleResetBridge();
  void handleBridgeResetTimer();
  void handleDisableDownstreamPort();
  void handleHardwarePresent();
  void initImpl();

  void onEnabled() override;
  void onResetBridge() override;
  void onDisableDownstreamPort() override;
  void onUpstreamPort(U8 port) override;
  void onUpstreamPortzelImmediate() override;

  // True from the start of a reset of the bridge's port until its hold ends.
  bool resettingBridge() const { return resettingBridge_; }
  void resettingBridgeIs(bool on) { resettingBridge_ = on; }

  ZelBridgeResetTimer* bridgeResetTimer() const { return bridgeResetTimer_.ptr(); }
  Zel::Ptr<ZelBridgeResetTimer> newBridgeResetTimer(Zel::Ptr<Zel::Clock const> const& clock);
  void bridgeResetTimerIs(Zel::Ptr<Zel::Clock const> const& clock);
  void bridgeResetTimerDel();

  ZelHamImpl* hamImpl() const { return hamImpl_.ptr(); }
  Zel::Ptr<ZelHamImpl> newHamImpl(Zel::Ptr<Fru::HamImpl> const& impl);
  void hamImplIs(Zel::Ptr<Fru::HamImpl> const& impl);
  void hamImplDel();

  ZelBridgePortConfig* bridgePortConfig(U8 port) const;
  BridgePortConfigMap const& bridgePortConfigIter() const { return bridgePortConfig_; }
  Zel::Ptr<ZelBridgePortConfig> newBridgePortConfig(Zel::Ptr<BridgePort const> const& port);
  void bridgePortConfigIs(Zel::Ptr<BridgePort const> const& port);
  Zel::Ptr<BridgePort const> bridgePortConfigDel(U8 port);
  Zel::Ptr<BridgePort const> bridgePortConfigDel(BridgePortConfigMap::IteratorConst const& it);
  void bridgePortConfigDelAll();
  void bridgePortConfigNotify(U8) {}

  void hasNotificationActiveIs(bool on) override;
  void zelDoZombieReactors(bool on) override;

 private:
  // The bridge's own port: the first of its upstream ports; false when it lists none.
  bool bridgePortNum(U8* port) const;
  // The bridge's entry in the switch status; null (traced) when there is none.
  Zel::Ptr<Hardware::PcieSwitch::BridgeStatus> bridgeStatus(char const* caller) const;
  bool hardwarePresent() const;
  // Brings the port reactors in step with the watched entry's upstreamPort collection.
  void syncBridgePorts();
  // After a change of the bridge's ports: the disable mask follows, and a binding refused
  // for the configuration is tried again.
  void portsChanged();

  Zel::Ptr<ZelBridgeResetTimer> bridgeResetTimer_;
  bool resettingBridge_ = false;
  Zel::Ptr<ZelHamImpl> hamImpl_;
  BridgePortConfigMap bridgePortConfig_;
};

}  // namespace TolvaneAgent
