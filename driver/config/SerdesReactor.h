// The lane-settings reactor of one port of a bridge,
// SwitchDriver::ZelBridgeConfig::ZelBridgePortConfig; each bridge reactor keeps one per
// upstream port of its bridge.
#pragma once

#include "driver/supervision/BridgeReactor.h"

namespace TolvaneAgent {

// Re-applies a port's SerDes drive level, de-emphasis and equalization while the
// driver runs; in other states the next in-reset pass picks the values up.
class SwitchDriver::ZelBridgeConfig::ZelBridgePortConfig : public BridgePort::NotifieeConst {
 public:
  ZelBridgePortConfig(Zel::Ptr<BridgePort const> const& port, ZelBridgeConfig* owner);
  ~ZelBridgePortConfig() override;
  ZelBridgeConfig* zelBridgeConfig() const { return zelBridgeConfig_; }
  void zelBridgeConfigIs(ZelBridgeConfig* owner) { zelBridgeConfig_ = owner; }
  // Watches another port entry; a new one re-applies all three settings.
  void notifierIs(Zel::Ptr<BridgePort const> const& port);

  void handleSerDesDriveLevel();
  void handleTxDeEmphasis();
  void handleRxEqualization();
  void onSerDesDriveLevel() override;
  void onTxDeEmphasis() override;
  void onRxEqualization() override;

 private:
  SwitchDriver* runningDriver() const;
  void handleAll();
  ZelBridgeConfig* zelBridgeConfig_;  // the owning bridge reactor; null once dropped
};

}  // namespace TolvaneAgent
