// The standby supervisor's driver of one PCIe switch. It owns nothing on the switch: it
// follows the presence of the upstream bridge (the NT bridge device through which this
// supervisor sees the switch), sets that bridge's PCI command register through sysfs,
// programs the NT link lookup table with this supervisor's requester ID, and holds what
// the takeover at switchover needs. Every chip access is a direct 32-bit read or write
// through the upstream bridge's Fru::HamImpl; no hardware-access request is used.
//
// The chip families (StandbySwitchDriver8600, StandbySwitchDriver8700) supply the register
// offsets and the upstream-port and port-enable register layouts.
//
// TYPICAL USAGE
//   auto d = StandbySwitchDriver8600::StandbySwitchDriver8600Is(config, status, sysDir,
//                                                               cellDir, statusDir);
//   d->setupRegOffsets();
//   d->pciDeviceStatusDirRemoteIs(peerStatusDir);
//   d->initializedIs(true);          // binds to the upstream bridge, handles its presence
//   ...                              // at switchover, with switchover_sigbus_handler installed:
//   d->doChangeUpstreamPort();
//   d->fastResetReady();             // before the settle sleep
//   d->doFastReset();
#pragma once

#include <initializer_list>
#include <vector>

#include "driver/SwitchDriverBase.h"
#include "platform/fru/Ham.h"
#include "platform/hardware/PciDevice.h"
#include "platform/hardware/PcieSwitch.h"
#include "platform/zel/HostWrite.h"

namespace TolvaneAgent {

class SsoSwitchoverPluginContext;

class StandbySwitchDriver : public SwitchDriverBase {
 public:
  using BridgeConfigPtr = Zel::Ptr<Hardware::PcieSwitch::BridgeConfig const>;
  using BridgeStatusPtr = Zel::Ptr<Hardware::PcieSwitch::BridgeStatus>;
  using HamImplPtr = Zel::Ptr<Fru::HamImpl>;

  // Watches the upstream bridge's access object and runs the presence handling on every
  // change of its hardwarePresent. Keeps a raw back pointer, which the driver clears when
  // it drops or retires the reactor.
  class ZelHamImpl : public Fru::HamImpl::Notifiee {
   public:
    ZelHamImpl(HamImplPtr const& hamImpl, StandbySwitchDriver* driver);
    ~ZelHamImpl() override;
    Zel::Type const* fwkType() const override;

    // The watched object (a new reference); null when it watches nothing.
    HamImplPtr hamImpl() const { return hamImpl_; }
    // Binds to h; the object already watched changes nothing. After a change to a non-null
    // object, unless retired, runs the driver's handleHardwarePresent() once.
    void notifierIs(HamImplPtr const& h);

    StandbySwitchDriver* standbySwitchDriver() const { return standbySwitchDriver_; }
    void standbySwitchDriverIs(StandbySwitchDriver* d) { standbySwitchDriver_ = d; }

    void onHardwarePresent() override;
    // Binding runs the handler itself (notifierIs), not through the generic rebind hook.
    void onNotifierIs() override {}
    void zelDoZombieReactors(bool on) override;

   private:
    HamImplPtr hamImpl_;
    StandbySwitchDriver* standbySwitchDriver_;
  };

  StandbySwitchDriver(ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
                      PciConfigDirPtr const& sysPciDeviceConfigDir,
                      PciConfigDirPtr const& cellPciDeviceConfigDir,
                      PciStatusDirPtr const& pciDeviceStatusDir);

  Zel::Type const* fwkType() const override;
  // The driver's flag, then the base's and the reactor's; only on a change.
  void hasNotificationActiveIs(bool on) override;
  // On a change: the reactor, the base, then the driver's own mark.
  void zelDoZombieReactors(bool on) override;

  // ---- Upstream bridge -----------------------------------------------------------------

  // The upstream bridge's configuration and status entries; null until handleInitialized.
  BridgeConfigPtr const& upstreamBrCfg() const { return upstreamBrCfg_; }
  virtual void upstreamBrCfgIs(BridgeConfigPtr const& cfg);
  BridgeStatusPtr const& upstreamBrSts() const { return upstreamBrSts_; }
  virtual void upstreamBrStsIs(BridgeStatusPtr const& sts);

  // The upstream bridge's access object that the presence reactor watches (a new
  // reference); null without a reactor. Every takeover register access goes through it.
  HamImplPtr hamImpl() const;
  // Binds the presence reactor to h (building it if needed; null drops it). Binding to a
  // new object runs handleHardwarePresent() once.
  virtual void hamImplIs(HamImplPtr const& h);
  // Drops the reactor and returns the object it watched.
  virtual HamImplPtr hamImplDel();
  ZelHamImpl* hamImplReactor() const { return hamImpl_.ptr(); }

  // Presence handling: command register of the bridge, then on an NT switch the lookup
  // table entry with this supervisor's requester ID. Run by the reactor.
  void handleHardwarePresent();

  // ---- Takeover state -------------------------------------------------------------------

  // Image of the chip's upstream-port register; 0 until the takeover reads the chip.
  U32 upstreamPortReg() const { return upstreamPortReg_; }
  virtual void upstreamPortRegIs(U32 v) { upstreamPortReg_ = v; }
  // The peer supervisor's PCI device status; empty while it is not mounted.
  PciStatusDirPtr const& pciDeviceStatusDirRemote() const { return pciDeviceStatusDirRemote_; }
  virtual void pciDeviceStatusDirRemoteIs(PciStatusDirPtr const& dir);

  bool initialized() const { return initialized_; }
  // Runs handleInitialized() when the value changes.
  virtual void initializedIs(bool value);
  // Finds the upstream bridge's entries and binds the presence reactor to its access object.
  void handleInitialized();

  // ---- Family register operations --------------------------------------------------------

  // Reads the chip's upstream-port register (and the family's companions) into the images.
  virtual void doReadUpstreamPort() = 0;
  // Writes upstreamPortReg to plxConfigUpstreamPort; both families alike.
  virtual void doWriteUpstreamPort();
  // The upstream port field of upstreamPortReg; no hardware access.
  virtual U8 doGetUpstreamPort() = 0;
  // Puts upstreamPortNum() into the upstream port field and ntPortNum() into the NT port
  // field of upstreamPortReg, then writes it.
  virtual void doSetNtPortAndUpstreamPort() = 0;

  // ---- Switchover ------------------------------------------------------------------------

  // Hands the switch to this supervisor. Runs while switchover_sigbus_handler is the
  // SIGBUS handler; a bus error ends it for this switch (gotSigBusAtSwitchover is set).
  // Refused with a trace while a takeover step is in progress.
  void doChangeUpstreamPort();
  // Fast-resets the device on this supervisor's upstream port through sysfs. After
  // fastResetReady only the write is left, and the file stays open until the driver
  // readies again or goes; what the lookups found is reported here.
  void doFastReset();
  // The fast reset's work up to its write, for the next doFastReset: the device's lookup,
  // its file's path and the file opened. The switchover readies every switch's before the
  // settle sleep, so that after it only the writes remain; nothing it reads changes in
  // between.
  void fastResetReady();

 protected:
  ~StandbySwitchDriver() override;

  // Builds a family's driver and switches its notifications on.
  template <typename Family>
  static Zel::Ptr<Family> familyDriverIs(ConfigPtr const& switchConfig,
                                         StatusPtr const& switchStatus,
                                         PciConfigDirPtr const& sysPciDeviceConfigDir,
                                         PciConfigDirPtr const& cellPciDeviceConfigDir,
                                         PciStatusDirPtr const& pciDeviceStatusDir) {
    auto driver = Zel::makePtr<Family>(switchConfig, switchStatus, sysPciDeviceConfigDir,
                                       cellPciDeviceConfigDir, pciDeviceStatusDir);
    driver->hasNotificationActiveIs(true);
    return driver;
  }

  // The word at offset through the watched access object; without one all ones, as from
  // a chip that does not answer.
  U32 readRegister(U32 offset) const;
  // Writes the port-enable image, word i at offsets[i], through the access object of the
  // upstream bridge that the configuration names; without one, writes nothing.
  void writePortEnableWords(std::initializer_list<U32> offsets);

 private:
  // Opens the bridge's configuration space and sets its command bits; false when the file
  // cannot be opened.
  bool setCommandRegister(Zel::String8 const& path);
  // The device directly below "DomainRoot0" whose bus range holds upstreamBus; false
  // without one.
  bool findUpstreamDevice(U16 upstreamBus, Hardware::PciDeviceAddr* found) const;
  // doChangeUpstreamPort's work, under its claim; holds the jump point in its frame.
  void takeoverStep();
  // The takeover's checks before any register access: the NT bridge device is present and
  // both ports are known. Collects the downstream ports.
  bool takeoverReady(U8* up, U8* nt);
  // Runs takeOver with the jump point armed; any exception ends it, disarmed.
  void takeOverArmed(U8 up, U8 nt);
  // Reports a takeover ended by an exception other than a range error.
  void takeoverFailed(char const* what);
  // The takeover's steps from the first register access on. Runs under the armed jump
  // point: it keeps nothing on its stack that a jump out of it would leak.
  void takeOver(U8 up, U8 nt);
  // The DMA-abort step of the takeover; false when it ends the takeover.
  bool doAbortNtDma();
  // doFastReset's report and write of the readied fast reset.
  void fastResetWrite();
  // Drops what a takeover interrupted by a bus error left behind.
  void releaseTakeoverState();
  // Traces the driver's state at level 1: "standby" once initialised, then "takenOver" or
  // "takeoverFailed" after the takeover.
  void stateTrace(char const* state) const;

  BridgeConfigPtr upstreamBrCfg_;
  BridgeStatusPtr upstreamBrSts_;
  Zel::Ptr<ZelHamImpl> hamImpl_;
  U32 upstreamPortReg_ = 0;
  PciStatusDirPtr pciDeviceStatusDirRemote_;
  bool initialized_ = false;
  // Takeover scratch, held by the driver rather than on the stack so that a bus error,
  // which jumps out of the step, leaves nothing unreleased.
  std::vector<U32> takeoverPorts_;
  // Set by the takeover once the upstream-port register names this supervisor's port.
  bool takenOver_ = false;
  Zel::Ptr<SsoSwitchoverPluginContext> pluginContext_;
  // The readied fast reset, until doFastReset takes it.
  struct FastReset {
    enum class Step { none, noDevice, write };
    bool ready = false;
    Step step = Step::none;  // none: the bridge is absent, or in simulation
    U8 up = 0;               // noDevice: the upstream port without a device
    Zel::String8 device;     // write: "dddd:bb:dd.f", the file's path and the file
    Zel::String8 path;
    Zel::HostFile file;
  };
  FastReset fastReset_;
};

}  // namespace TolvaneAgent
