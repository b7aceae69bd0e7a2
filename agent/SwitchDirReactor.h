// The switch-directory reactor: mirrors the PCIe switch configuration directory into one
// holder per switch, and each holder decides, whenever its configuration reports itself
// ready, which driver its switch gets and builds it with fresh hardware-access requests.
//
// On the system agent it also follows this supervisor's redundancy mode (active drivers
// while active, standby drivers while standby) and carries out the PCIe side of a
// switchover: every standby driver moves its switch's upstream port to this supervisor,
// each upstream port is fast-reset, the standby drivers go and the peer is powered on.
//
// Ownership: the agent owns the reactor; the reactor owns its five input watchers and its
// holders; a holder owns its drivers. Watchers and holders keep a raw back pointer to the
// reactor, cleared when they are detached, and do nothing without it.
//
// The holder is declared in agent/SwitchHolder.h, which code that reaches into a holder
// includes; the redundancy-mode handling and the switchover are defined in
// agent/SwitchDirRedundancy.cpp, the process-wide signal state they run under in
// agent/Switchover.h.
//
// TYPICAL USAGE
//   auto r = SwitchDirReactor::SwitchDirReactorIs(uio, configDir, redundancyStatus,
//                                                 /*systemAgent=*/true, cellDir, sysDir,
//                                                 statusDir);   // holders decide at once
//   r->hasNotificationActiveIs(true);
//   r->powerFuseIs(fuse);                       // reaches the drivers built afterwards
//   r->swConfig("plx0")->switchDriver8600();    // the switch's active driver
#pragma once

#include "platform/drelem/DrelEmInfo.h"
#include "platform/hardware/PciDevice.h"
#include "platform/hardware/PcieSwitch.h"
#include "platform/power/SoftwareFuse.h"
#include "platform/redundancy/RedundancyStatus.h"
#include "platform/stage/Stage.h"
#include "platform/zel/Containers.h"

namespace TolvaneAgent {

class SwitchDirReactor : public DrelEm::DrelEmInfo::Notifiee {
 public:
  using ConfigDirPtr = Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfigDir const>;
  using ConfigPtr = Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfig const>;
  using StatusPtr = Zel::Ptr<Hardware::PcieSwitch::PcieSwitchStatus>;
  using RedundancyStatusPtr = Zel::Ptr<Redundancy::RedundancyStatus const>;
  using PciConfigDirPtr = Zel::Ptr<Hardware::PciDeviceConfigDir const>;
  using PciStatusDirPtr = Zel::Ptr<Hardware::PciDeviceStatusDir const>;
  using UioPtr = Zel::Ptr<DrelEm::DrelEmInfo>;

  // ---- Input watchers ---------------------------------------------------------------------------

  // One watched input and the owner. Retiring turns delivery off (while bound) and sets
  // the mark; reviving turns it on again.
  template <typename Input>
  class InputWatcher : public Input::NotifieeConst {
   public:
    InputWatcher(Zel::Ptr<Input const> const& input, SwitchDirReactor* reactor)
        : Input::NotifieeConst(input), switchDirReactor_(reactor) {}
    ~InputWatcher() override {
      zelDoZombieReactors(true);
      this->bind(nullptr);
    }
    SwitchDirReactor* switchDirReactor() const { return switchDirReactor_; }
    void switchDirReactorIs(SwitchDirReactor* r) { switchDirReactor_ = r; }
    void zelDoZombieReactors(bool on) override {
      if (on == this->zelZombie()) return;
      if (this->notifier()) this->hasNotificationActiveIs(!on);
      Input::NotifieeConst::zelDoZombieReactors(on);
    }

   private:
    SwitchDirReactor* switchDirReactor_;
  };

  // Keeps the holders in step with the directory's entries.
  class ZelSwitchDir : public InputWatcher<Hardware::PcieSwitch::PcieSwitchConfigDir> {
   public:
    using InputWatcher::InputWatcher;
    void onPcieSwitchConfig(Zel::Name name) override;
    void onPcieSwitchConfigzelImmediate() override;
    // A rebinding to another non-empty directory resynchronises the holders.
    void onNotifierIs() override { onPcieSwitchConfigzelImmediate(); }
  };
  // Holds the redundancy status whose mode the holders of the system agent read; a change
  // of the mode or of one switchover stage, and a rebinding, re-evaluate the mode.
  class ZelRedundancyStatus : public InputWatcher<Redundancy::RedundancyStatus> {
   public:
    using InputWatcher::InputWatcher;
    void onMode() override;
    // The stage's name is not looked at: the evaluation reads "PCIEAcquired" itself.
    void onSwitchoverStage(Zel::String8 stage) override;
    void onSwitchoverStagezelImmediate() override {}
    void onNotifierIs() override { onMode(); }
  };
  // Hold the PCI device directories every driver is given; no notification is handled.
  class ZelCellPciDeviceConfigDir : public InputWatcher<Hardware::PciDeviceConfigDir> {
   public:
    using InputWatcher::InputWatcher;
  };
  class ZelSysPciDeviceConfigDir : public InputWatcher<Hardware::PciDeviceConfigDir> {
   public:
    using InputWatcher::InputWatcher;
  };
  class ZelPciDeviceStatusDir : public InputWatcher<Hardware::PciDeviceStatusDir> {
   public:
    using InputWatcher::InputWatcher;
  };

  // The per-switch holder (agent/SwitchHolder.h).
  class ZelSwConfig;

  // ---- The reactor ------------------------------------------------------------------------------

  // Builds the reactor (its watchers, then its holders, which decide at once). Its
  // notifications are off until the owner turns them on.
  static Zel::Ptr<SwitchDirReactor> SwitchDirReactorIs(
      UioPtr const& uio, ConfigDirPtr const& switchDir, RedundancyStatusPtr const& redundancyStatus,
      bool systemAgent, PciConfigDirPtr const& cellPciDeviceConfigDir,
      PciConfigDirPtr const& sysPciDeviceConfigDir, PciStatusDirPtr const& pciDeviceStatusDir);

  Zel::Type const* fwkType() const override;

  // The system-controller info; rebinding moves the reactor to another one.
  UioPtr const& uio() const { return uio_; }
  void uioIs(UioPtr const& uio);

  // The watched inputs (empty where no watcher exists).
  ConfigDirPtr switchDir() const;
  RedundancyStatusPtr redundancyStatus() const;
  PciConfigDirPtr cellPciDeviceConfigDir() const;
  PciConfigDirPtr sysPciDeviceConfigDir() const;
  PciStatusDirPtr pciDeviceStatusDir() const;
  ZelSwitchDir* switchDirWatcher() const { return switchDir_.ptr(); }
  ZelRedundancyStatus* redundancyStatusWatcher() const { return redundancyStatus_.ptr(); }

  // The watcher accessors: new* builds a watcher (notifications on), *Is rebinds the
  // present watcher, builds one, or with an empty input retires it; *Del retires and
  // detaches the watcher and returns its input.
  Zel::Ptr<ZelSwitchDir> newSwitchDir(ConfigDirPtr const& dir);
  void switchDirIs(ConfigDirPtr const& dir);
  ConfigDirPtr switchDirDel();
  Zel::Ptr<ZelRedundancyStatus> newRedundancyStatus(RedundancyStatusPtr const& status);
  void redundancyStatusIs(RedundancyStatusPtr const& status);
  RedundancyStatusPtr redundancyStatusDel();
  Zel::Ptr<ZelCellPciDeviceConfigDir> newCellPciDeviceConfigDir(PciConfigDirPtr const& dir);
  void cellPciDeviceConfigDirIs(PciConfigDirPtr const& dir);
  PciConfigDirPtr cellPciDeviceConfigDirDel();
  Zel::Ptr<ZelSysPciDeviceConfigDir> newSysPciDeviceConfigDir(PciConfigDirPtr const& dir);
  void sysPciDeviceConfigDirIs(PciConfigDirPtr const& dir);
  PciConfigDirPtr sysPciDeviceConfigDirDel();
  Zel::Ptr<ZelPciDeviceStatusDir> newPciDeviceStatusDir(PciStatusDirPtr const& dir);
  void pciDeviceStatusDirIs(PciStatusDirPtr const& dir);
  PciStatusDirPtr pciDeviceStatusDirDel();

  bool systemAgent() const { return systemAgent_; }
  // The watched directory's name; empty without one.
  Zel::Name name() const;

  // Inputs the agent hands over after construction; each setter stores a changed value.
  Zel::Ptr<Stage::EventConfig> const& switchoverEventConfig() const {
    return switchoverEventConfig_;
  }
  void switchoverEventConfigIs(Zel::Ptr<Stage::EventConfig> const& e);
  // Given to every active driver built afterwards.
  Zel::Ptr<Power::SoftwareFuse> const& powerFuse() const { return powerFuse_; }
  void powerFuseIs(Zel::Ptr<Power::SoftwareFuse> const& f);
  Zel::Ptr<Power::SoftwareFuse> const& powerFuseAll() const { return powerFuseAll_; }
  void powerFuseAllIs(Zel::Ptr<Power::SoftwareFuse> const& f);
  bool switchoverDone() const { return switchoverDone_; }
  void switchoverDoneIs(bool done) { switchoverDone_ = done; }
  // The peer supervisor's PCI device status. A changed directory is stored and handed to
  // every standby driver; standby drivers built later start with it.
  PciStatusDirPtr const& pciDeviceStatusDirRemote() const { return pciDeviceStatusDirRemote_; }
  void pciDeviceStatusDirRemoteIs(PciStatusDirPtr const& dir);
  void handlePciDeviceStatusDirRemote();

  // ---- Redundancy mode and switchover (agent/SwitchDirRedundancy.cpp) ---------------------------

  // Follows the redundancy status (system agent): in switchover, once "PCIEAcquired" is
  // reached, the takeover (once), the stage report and the exit after a bus error; in
  // active the peer's power-on and a re-evaluation of every switch; in standby the
  // re-evaluation alone. Run while a switchover is in progress (a notification from inside
  // a takeover), it is deferred until the switchover has ended.
  void handleRedundancyMode();
  void handleRedundancyMode(Zel::String8 const& ignored);
  // Manual operation: acts on the given mode without reading the status or the flags;
  // refused while a switchover is in progress.
  void redundancyMode(Redundancy::RedundancyMode mode);
  // A kernel event that reports this supervisor active takes the switches over at once
  // (refused while a switchover is in progress).
  void onKernelEvent() override { handleKernelEvent(); }
  void onNotifierIs() override { handleKernelEvent(); }
  void handleKernelEvent();
  // The takeover of every switch; the switchover SIGBUS handler is in force meanwhile.
  // Whatever one switch's share throws ends that share only. A switchover is never
  // entered again while one is in progress: the second is refused with a trace.
  void doSwitchover();
  // Asks the system controller to power the peer supervisor on, unless a power-off
  // reason is recorded for it.
  void doPowerOnPeer();
  // After a bus error during a takeover: pushes out the attribute log and ends the
  // process with status 3. Returns when there was none.
  void maybeExitAfterSwitchover();

  // ---- Holders (agent/SwitchHolder.h) -----------------------------------------------------------

  ZelSwConfig* swConfig(Zel::Name const& name) const;
  Zel::HashMap<Zel::Name, Zel::Ptr<ZelSwConfig>> const& swConfigIter() const { return swConfig_; }
  std::size_t swConfigSize() const { return swConfig_.size(); }
  // Adds the holder of a configuration, or rebinds the holder of its name to it; a null
  // configuration raises Zel::RangeException and changes nothing.
  void swConfigIs(ConfigPtr const& config);
  Zel::Ptr<ZelSwConfig> newSwConfig(ConfigPtr const& config);
  // Removes the holder of that name (retired, detached, its drivers released) and returns
  // its configuration; an empty reference when there is none.
  ConfigPtr swConfigDel(Zel::Name const& name);
  void swConfigDelAll();
  // swConfigIs for every entry of the directory, then swConfigDel for every holder whose
  // name has no entry.
  void swConfigResync();

  // ---- Notification switch and retirement -------------------------------------------------------

  void hasNotificationActiveIs(bool on) override;
  void zelDoZombieReactors(bool on) override;

 protected:
  SwitchDirReactor(UioPtr const& uio, ConfigDirPtr const& switchDir,
                   RedundancyStatusPtr const& redundancyStatus, bool systemAgent,
                   PciConfigDirPtr const& cellPciDeviceConfigDir,
                   PciConfigDirPtr const& sysPciDeviceConfigDir,
                   PciStatusDirPtr const& pciDeviceStatusDir);
  ~SwitchDirReactor() override;

 private:
  template <typename F>
  void forEachWatcher(F&& f);
  // handleRedundancyMode's work, and its runs deferred during a switchover.
  void evaluateRedundancyMode();
  void evaluateDeferredRedundancyMode();

  UioPtr uio_;
  Zel::Ptr<ZelSwitchDir> switchDir_;
  Zel::Ptr<ZelRedundancyStatus> redundancyStatus_;
  bool systemAgent_;
  Zel::Ptr<ZelCellPciDeviceConfigDir> cellPciDeviceConfigDir_;
  Zel::Ptr<ZelSysPciDeviceConfigDir> sysPciDeviceConfigDir_;
  Zel::Ptr<ZelPciDeviceStatusDir> pciDeviceStatusDir_;
  Zel::Ptr<Stage::EventConfig> switchoverEventConfig_;
  Zel::Ptr<Power::SoftwareFuse> powerFuse_;
  Zel::Ptr<Power::SoftwareFuse> powerFuseAll_;
  bool switchoverDone_ = false;
  // The redundancy status changed during a switchover; it is read again once it ends.
  bool redundancyModeDeferred_ = false;
  PciStatusDirPtr pciDeviceStatusDirRemote_;
  Zel::HashMap<Zel::Name, Zel::Ptr<ZelSwConfig>> swConfig_;
};

}  // namespace TolvaneAgent
