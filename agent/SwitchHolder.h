// The per-switch holder of the switch-directory reactor: watches one switch configuration
// and owns its driver. Whenever the configuration reports itself ready it decides, by the
// agent's role and the redundancy mode, which driver the switch gets: an active one, or on
// the standby system agent a standby one, never both.
//
// The reactor builds and removes its holders (agent/SwitchDirReactor.h); the switchover
// runs the holders' takeover steps (agent/SwitchDirRedundancy.cpp).
//
// TYPICAL USAGE
//   SwitchDirReactor::ZelSwConfig* h = reactor->swConfig("plx0");
//   h->handleConfigReady();               // builds, keeps or releases the driver
//   if (h->switchDriver8600()) ...        // the switch's active 8600-family driver
#pragma once

#include "agent/StandbySwitchDriver8600.h"
#include "agent/StandbySwitchDriver8700.h"
#include "agent/SwitchDirReactor.h"
#include "driver/family/SwitchDriver8600.h"
#include "driver/family/SwitchDriver8700.h"

namespace TolvaneAgent {

class SwitchDirReactor::ZelSwConfig : public Hardware::PcieSwitch::PcieSwitchConfig::NotifieeConst {
 public:
  // Binds to the configuration and decides about the driver at once.
  ZelSwConfig(ConfigPtr const& config, SwitchDirReactor* reactor);
  ~ZelSwConfig() override;

  ConfigPtr const& config() const { return notifier(); }
  // The watched configuration's name (the key in swConfig); empty without one.
  Zel::Name name() const;
  Zel::Name fwkKey() const { return name(); }

  SwitchDirReactor* switchDirReactor() const { return switchDirReactor_; }
  void switchDirReactorIs(SwitchDirReactor* r) { switchDirReactor_ = r; }

  // Rebinding to another configuration object re-runs the decision.
  void onNotifierIs() override { handleConfigReady(); }
  void onConfigReady() override { handleConfigReady(); }

  // The decision: active driver, standby driver, or nothing, by role and redundancy
  // mode; only while the configuration is ready. Each branch first releases a driver of
  // the other kind; after a switchover no standby driver is built again.
  void handleConfigReady();
  // Builds and starts the active driver of the configuration's family.
  void initSwitchDriver();
  // Builds (or keeps) the standby driver of the configuration's family, sets its
  // register offsets, hands it the peer directory and initialises it.
  void initStandbySwitchDriver();
  void updateSwitchDriverVersion();
  Hardware::PcieSwitch::PcieSwitchFamily switchDriverVersion() const {
    return switchDriverVersion_;
  }
  void switchDriverVersionIs(Hardware::PcieSwitch::PcieSwitchFamily v) { switchDriverVersion_ = v; }

  // Active drivers. The mutators keep a driver built from this status and these very
  // requests; otherwise they build a new one, which replaces (and silences) the old.
  Zel::Ptr<SwitchDriver8600> const& switchDriver8600() const { return switchDriver8600_; }
  Zel::Ptr<SwitchDriver8700> const& switchDriver8700() const { return switchDriver8700_; }
  Zel::Ptr<SwitchDriver8600> switchDriver8600Is(StatusPtr const& status,
                                                SwitchDriver::Requests const& requests,
                                                SwitchDriver::RequestPtr const& enableNtVirtBar);
  Zel::Ptr<SwitchDriver8700> switchDriver8700Is(StatusPtr const& status,
                                                SwitchDriver::Requests const& requests);
  Zel::Ptr<SwitchDriver8600> newSwitchDriver8600(StatusPtr const& status,
                                                 SwitchDriver::Requests const& requests,
                                                 SwitchDriver::RequestPtr const& enableNtVirtBar);
  Zel::Ptr<SwitchDriver8700> newSwitchDriver8700(StatusPtr const& status,
                                                 SwitchDriver::Requests const& requests);
  // Empty the field, turn the driver's notifications off and return it.
  Zel::Ptr<SwitchDriver8600> switchDriver8600Del();
  Zel::Ptr<SwitchDriver8700> switchDriver8700Del();

  // Standby drivers. The mutators keep a driver built for this status, else build a new
  // one (notifications on), which replaces and silences the old.
  Zel::Ptr<StandbySwitchDriver8600> const& standbySwitchDriver8600() const {
    return standbySwitchDriver8600_;
  }
  Zel::Ptr<StandbySwitchDriver8700> const& standbySwitchDriver8700() const {
    return standbySwitchDriver8700_;
  }
  Zel::Ptr<StandbySwitchDriver8600> standbySwitchDriver8600Is(StatusPtr const& status);
  Zel::Ptr<StandbySwitchDriver8700> standbySwitchDriver8700Is(StatusPtr const& status);
  Zel::Ptr<StandbySwitchDriver8600> newStandbySwitchDriver8600(StatusPtr const& status);
  Zel::Ptr<StandbySwitchDriver8700> newStandbySwitchDriver8700(StatusPtr const& status);
  Zel::Ptr<StandbySwitchDriver8600> standbySwitchDriver8600Del();
  Zel::Ptr<StandbySwitchDriver8700> standbySwitchDriver8700Del();

  // Takeover steps of the switchover, on each standby driver held (8600, then 8700).
  // A holder without a standby driver does nothing; whatever a step throws ends it for
  // this switch alone. Defined with the switchover.
  void doChangeUpstreamPort();
  void fastResetReady();
  void doFastReset();

  // The holder's retirement trace, and a second one when its entry has left the
  // directory. Deletes nothing.
  void doCleanup();

  // Sets the holder's own delivery, then its drivers'.
  void hasNotificationActiveIs(bool on) override;
  // Retiring turns delivery off (while bound) and traces the clean-up; reviving turns
  // delivery on again.
  void zelDoZombieReactors(bool on) override;

 private:
  SwitchDirReactor* switchDirReactor_;
  Zel::Ptr<SwitchDriver8600> switchDriver8600_;
  Zel::Ptr<SwitchDriver8700> switchDriver8700_;
  Zel::Ptr<StandbySwitchDriver8600> standbySwitchDriver8600_;
  Zel::Ptr<StandbySwitchDriver8700> standbySwitchDriver8700_;
  Hardware::PcieSwitch::PcieSwitchFamily switchDriverVersion_ = Hardware::PcieSwitch::plx8600;
};

}  // namespace TolvaneAgent
