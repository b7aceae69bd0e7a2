// The active-supervisor driver of one PLX PCIe switch: the hardware-access requests and
// the register images they write from and read into, the state machine with its in-reset
// sequencer, the supervision counters, the four timers, the configuration mirror and the
// per-pin, per-NT-device and per-bridge reactors. The chip families derive from it.
//
// Life: built in state unknown (nothing reacts), then the switch directory calls
// doFamilySepcificDriverInit, egressCreditTimeoutRequiredIs and stateIs(initializing).
// initializing binds every request to its SMBus operations and moves to inReset; inReset
// walks the configuration steps; the link-up check or the NT link set-up moves to running.
//
// Layout of the class: types and construction, the reactor kinds, then the public
// interface feature by feature (its steps, its requests and the attributes it keeps),
// the chip-family operations, what only the families use, and last the private state,
// under the same feature headings.
#pragma once

#include <span>
#include <vector>

#include "driver/Reactors.h"
#include "driver/RegisterModel.h"
#include "driver/SwitchDriverBase.h"
#include "platform/hal/SmbusRegAddrPlx.h"
#include "platform/hardware/Gpio.h"
#include "platform/hardware/Ovik.h"
#include "platform/hardware/PciDevice.h"
#include "platform/hardware/PcieSwitch.h"
#include "platform/power/SoftwareFuse.h"
#include "platform/zel/Attribute.h"
#include "platform/zel/Enum.h"

// The generated members of one reactor attribute, shared by the request and timer
// attributes: new<Upper>(w) builds the reactor on w (bound quietly, notifications on);
// name##Is(w) keeps a reactor that watches w, moves it to w when the attribute rebinds (its
// handler runs once), and otherwise replaces it; name##Del() drops the reactor and returns
// what it watched. The macros name no access specifier: a use leaves the access as it
// found it. The owner declares the reactor itself, Zel::Ptr<Zel<Upper>> name_, with its
// private state.
//
// TYPICAL USAGE
//    public:
//     TOLVANE_REQUEST(SwitchDriver, upstreamPort, UpstreamPort, handleUpstreamPort)
//    private:
//     Zel::Ptr<ZelUpstreamPort> upstreamPort_;
#define TOLVANE_REACTOR_MUTATORS(name, Upper, Watched, Returned, rebinds) \
  ::Zel::Ptr<Zel##Upper> new##Upper(Watched const& w) {                   \
    auto reactor = ::Zel::makePtr<Zel##Upper>(w, this);                   \
    reactor->hasNotificationActiveIs(true);                               \
    return reactor;                                                       \
  }                                                                       \
  void name##Is(Watched const& w) {                                       \
    if (name##_ && name##_->watched() == w) return;                       \
    if (rebinds && name##_ && w) {                                        \
      name##_->rebind(w);                                                 \
    } else {                                                              \
      retireReactor(name##_.ptr());                                       \
      name##_ = w ? new##Upper(w) : nullptr;                              \
    }                                                                     \
    if (name##_) name##_->zelDoZombieReactors(zelZombie());               \
  }                                                                       \
  Returned name##Del() {                                                  \
    Returned w = name##_ ? Returned(name##_->watched()) : nullptr;        \
    retireReactor(name##_.ptr());                                         \
    name##_ = nullptr;                                                    \
    return w;                                                             \
  }

// One request attribute: declares the completion handler, then name() reads the request,
// plus the reactor mutators above. The plain form replaces the reactor; the rebinding
// form moves it.
#define TOLVANE_REQUEST_ATTRIBUTE(Owner, name, Upper, handler, rebinds)      \
  void handler();                                                            \
  using Zel##Upper = ::TolvaneAgent::RequestReactor<Owner, &Owner::handler>; \
  ::Zel::Ptr<::Hardware::OvikRequest> name() const {                         \
    return name##_ ? name##_->request() : nullptr;                           \
  }                                                                          \
  Zel##Upper* name##Reactor() const { return name##_.ptr(); }                \
  TOLVANE_REACTOR_MUTATORS(name, Upper, ::Zel::Ptr<::Hardware::OvikRequest>, \
                           ::Zel::Ptr<::Hardware::OvikRequest>, rebinds)
#define TOLVANE_REQUEST(Owner, name, Upper, handler) \
  TOLVANE_REQUEST_ATTRIBUTE(Owner, name, Upper, handler, false)
#define TOLVANE_REBINDING_REQUEST(Owner, name, Upper, handler) \
  TOLVANE_REQUEST_ATTRIBUTE(Owner, name, Upper, handler, true)

// One timer attribute: declares the expiry handler, then name() reads the reactor, plus
// the reactor mutators above (name##Del() returns the clock).
#define TOLVANE_TIMER_ATTRIBUTE(Owner, name, Upper, handler, rebinds)                             \
  void handler();                                                                                 \
  using Zel##Upper = ::TolvaneAgent::TimerReactor<Owner, &Owner::handler>;                        \
  Zel##Upper* name() const { return name##_.ptr(); }                                              \
  TOLVANE_REACTOR_MUTATORS(name, Upper, ::Zel::Ptr<::Zel::Clock>, ::Zel::Ptr<::Zel::Clock const>, \
                           rebinds)
#define TOLVANE_TIMER(Owner, name, Upper, handler) \
  TOLVANE_TIMER_ATTRIBUTE(Owner, name, Upper, handler, false)
#define TOLVANE_REBINDING_TIMER(Owner, name, Upper, handler) \
  TOLVANE_TIMER_ATTRIBUTE(Owner, name, Upper, handler, true)

// The accessors of a field of the running tick's hot state: those of ZEL_FIELD, with the
// storage, name##_, in the hot block of the owner's private state.
#define TOLVANE_HOT_FIELD(T, name)          \
  T const& name() const { return name##_; } \
  void name##Is(T const& v) { name##_ = v; }
// The same for an attribute kept as an entry of a hot array.
#define TOLVANE_HOT_ENTRY(T, name, array, index) \
  T const& name() const { return array[index]; } \
  void name##Is(T const& v) { array[index] = v; }

namespace TolvaneAgent {

// Every accessor macro in this class (TOLVANE_REQUEST, TOLVANE_TIMER, ZEL_FIELD, ZEL_ARRAY,
// TOLVANE_HOT_FIELD) stands under public: and leaves it so; ZEL_FIELD and ZEL_ARRAY keep
// their storage protected, where the families bind operations to it.
class SwitchDriver : public SwitchDriverBase {
 public:
  // ==== Types and construction ===========================================================

  using CmdType = HalTolvaneSwitch::SmbusRegAddrPlx::CmdType;
  using RequestPtr = Zel::Ptr<Hardware::OvikRequest>;
  using BridgeConfig = Hardware::PcieSwitch::BridgeConfig;
  using PinConfig = Hardware::Gpio::PinConfig;
  using NonTransparentDevice = Hardware::PcieSwitch::NonTransparentDevice;

  enum State : U32 { unknown, initializing, inReset, running };
  ZEL_ENUM_TEXT(State, "SwitchDriver::State", "unknown", "initializing", "inReset", "running")

  enum InResetState : U32 {
    initFromReset,
    readUpstreamPort,
    applyingElectricalIdleErratum,
    readHotplugAndSpeed,
    setHotplugAndSpeed,
    setTxDeEmphaisis,
    setSerdesDriveLevel,
    setRxEqualization,
    setSignalDetectLevel,
    disableUpstream,
    configGpios,
    renablingAllPorts,
    waitForLinkUp,
    enableSoftwareConfig,
    setNtMode,
    setupNtVirtBar,
    setupNtLinkBar2,
    getDownstreamResetReg,
    enableDownstreamReset,
    disableDownstreamReset,
    readEgressControlAndStatus,
    setEgressControlAndStatus,
    done
  };
  ZEL_ENUM_TEXT(InResetState, "SwitchDriver::InResetState", "initFromReset", "readUpstreamPort",
                "applyingElectricalIdleErratum", "readHotplugAndSpeed", "setHotplugAndSpeed",
                "setTxDeEmphaisis", "setSerdesDriveLevel", "setRxEqualization",
                "setSignalDetectLevel", "disableUpstream", "configGpios", "renablingAllPorts",
                "waitForLinkUp", "enableSoftwareConfig", "setNtMode", "setupNtVirtBar",
                "setupNtLinkBar2", "getDownstreamResetReg", "enableDownstreamReset",
                "disableDownstreamReset", "readEgressControlAndStatus", "setEgressControlAndStatus",
                "done")

  enum StuckDownstreamPortState : U32 { polling, verifyingBadPort, resettingBadPort };
  ZEL_ENUM_TEXT(StuckDownstreamPortState, "SwitchDriver::StuckDownstreamPortState", "polling",
                "verifyingBadPort", "resettingBadPort")

  // The constructor's arguments after the base's five, in order.
  struct Requests {
    RequestPtr gpioOutRequest, gpioInRequest, gpioDirectionRequest, stuckDownstreamPortRequest,
        serDesDriveLevel, txDeEmphasis, rxEqualization, enablePort, hotplugAndSpeedOvik,
        enableNtMode, hotplugAndSpeedReadOvik, thisPcieSwitchIsBuggyErratum12,
        thisPcieSwitchIsBuggyErratum15, upstreamPort, portLinkStatus, badDLLPCountOvik,
        signalDetectLevel, readDownstreamReset, writeDownstreamReset, egressControlAndStatusOvik,
        egressControlAndStatusReadOvik;
  };
  // Number of requests in Requests.
  static constexpr int requestCount = 21;
  // A fresh request from the switch's access service for every entry of Requests, made in
  // the constructor's parameter order; with enableNtVirtBar (the 8600 family's extra
  // request) that one too, in its place after enableNtMode.
  static Requests freshRequests(Hardware::Ovik& ovik, RequestPtr* enableNtVirtBar = nullptr);

  // Binds a reactor to every given request and to the four timers (each timer's handler
  // runs once, which in state unknown only traces), and mirrors configToMirror (when
  // given) into the reactor collections.
  SwitchDriver(ConfigPtr const& switchConfig, StatusPtr const& switchStatus,
               PciConfigDirPtr const& sysPciDeviceConfigDir,
               PciConfigDirPtr const& cellPciDeviceConfigDir,
               PciStatusDirPtr const& pciDeviceStatusDir,
               Zel::Ptr<Power::SoftwareFuse> const& powerFuse, ConfigPtr const& configToMirror,
               Requests const& requests);

  // The power fuse that power-cycles the card after a failed switchover; may be null.
  Zel::Ptr<Power::SoftwareFuse> const& powerFuse() const { return powerFuse_; }
  // The agent resolves its fuses after the drivers of the first configuration exist; the
  // switch directory hands a later fuse to the drivers it already holds.
  void powerFuseIs(Zel::Ptr<Power::SoftwareFuse> const& f) { powerFuse_ = f; }

  // Notifications of the driver and of every reactor it owns, switched together.
  void hasNotificationActiveIs(bool on) override;
  // Retires (or revives) the driver with every reactor it owns.
  void zelDoZombieReactors(bool on) override;

  // ==== Reactor kinds ====================================================================

  // Mirrors the configuration's pins, NT devices and bridges into the reactor collections
  // and passes its park flags on to the state machine.
  class ZelSwitchConfigCopy : public Hardware::PcieSwitch::PcieSwitchConfig::NotifieeConst {
   public:
    ZelSwitchConfigCopy(ConfigPtr const& config, SwitchDriver* driver);
    SwitchDriver* switchDriver() const { return switchDriver_; }
    void switchDriverIs(SwitchDriver* d) { switchDriver_ = d; }
    void ownerIs(SwitchDriver* d) { switchDriver_ = d; }
    ConfigPtr config() const;
    Zel::String8 zelReactorName() const override { return reactorNameOf(*this, switchDriver_); }
    // Moves the mirror to another configuration: applies its flags, then resynchronises.
    void notifierIs(ConfigPtr const& config);

    void onPin(Hardware::Gpio::PinId id) override;
    void onPinzelImmediate() override;
    void onBridge(Zel::Name name) override;
    void onBridgezelImmediate() override;
    void onUpstreamBridge() override;
    void onNonTransparentDevice(Zel::Name name) override;
    void onNonTransparentDevicezelImmediate() override;
    void onInReset() override;
    void onDiagsMode() override;
    // Either way the driver forgets the looked-up upstream bridge: what the mirror did not
    // deliver meanwhile may have changed it.
    void hasNotificationActiveIs(bool on) override;
    void zelDoZombieReactors(bool on) override;

   private:
    void resyncPins();
    void resyncNtds();
    void resyncBridges();
    SwitchDriver* switchDriver_;
  };

  // Base of the per-member reactors: one watched configuration member and the owner.
  template <typename Member>
  class MemberReactor : public Member::NotifieeConst {
   public:
    MemberReactor(Zel::Ptr<Member const> const& m, SwitchDriver* d) : switchDriver_(d) {
      this->bind(m);
    }
    Zel::Ptr<Member const> const& watched() const { return this->notifier(); }
    void rebind(Zel::Ptr<Member const> const& m) { this->notifierIs(m); }
    SwitchDriver* switchDriver() const { return switchDriver_; }
    void switchDriverIs(SwitchDriver* d) { switchDriver_ = d; }
    void ownerIs(SwitchDriver* d) { switchDriver_ = d; }
    Zel::String8 zelReactorName() const override { return reactorNameOf(*this, switchDriver_); }

   private:
    SwitchDriver* switchDriver_;
  };

  // The per-member reactors, each in the header of its feature:
  // driver/config/PinReactor.h, driver/config/NtDevice.h, driver/supervision/BridgeReactor.h
  // (with the per-port SerDes reactor in driver/config/SerdesReactor.h).
  class ZelPinConfig;
  class ZelNtd;
  class ZelBridgeConfig;

  // ==== State machine and in-reset sequencer =============================================

  State state() const { return state_; }
  // Stores the state and runs handleState when it differs.
  void stateIs(State s);
  void handleState();
  // Restarts the in-reset sequence, or parks the driver while a park flag is set.
  void handleInReset();
  void handleDiagsMode();
  // The configuration holds the driver in reset (inReset or diagsMode set).
  bool parked() const;
  // The in-reset sequencer: the step in inResetState has finished; start the next.
  void handleOvikCompletionInReset();
  void handleSmbusSuccess();
  // Counts the error in the switch status; in reset, restarts the sequence.
  void handleSmbusError();
  // Disarms the timers and cancels the requests before a pass.
  virtual void doCleanup();

  InResetState inResetState() const { return inResetState_; }
  void inResetStateIs(InResetState s) { inResetState_ = s; }

  // After this many SMBus errors in a row the count starts again, and a supervisor's
  // switch in reset logs HARDWARE_PCIE_SUPE_INIT_COMM_ERROR.
  static constexpr U8 maxConsecutiveSmbusErrors = 10;
  // SMBus errors since the last success: handleSmbusError counts, handleSmbusSuccess and
  // the maxConsecutiveSmbusErrors-th error clear.
  ZEL_FIELD(U8, consecutiveSmbusErrors, 0)
  U8 consecutiveSmbusErrorsInc(U8 n) { return consecutiveSmbusErrors_ += n; }

  // ==== Binding of the requests ==========================================================

  // Restarts a request: the whole operation list runs again.
  static void restart(RequestPtr const& r);
  static void cancel(RequestPtr const& r);

  // One port as the binding bound it. Steps that use the binding index walk these, so that
  // a bridge or port added or removed later never shifts them onto another port's fields.
  struct BoundPort {
    Zel::Name bridge;
    U8 port;
    RegisterIndex index;
    bool upstream;  // a port of the upstream bridge: no hot-plug operations
    bool speed;     // its link speed operations are bound
  };
  std::vector<BoundPort> const& boundPorts() const { return boundPorts_; }
  // The bound port's configuration entry; null, traced, once it has left the
  // configuration.
  Zel::Ptr<Hardware::PcieSwitch::BridgePort const> boundPortConfig(BoundPort const& b,
                                                                   char const* caller) const;
  // Traces every configured port the binding did not bind (added since): the walks skip
  // them until the next binding.
  void traceUnboundPorts(char const* caller) const;
  // portShadowed's trace of a port beyond the shadows; false.
  bool portNotShadowed(U8 port, char const* caller) const;
  // False, traced, for a port the per-port register shadows cannot index (one added since
  // the binding, above the family's last port): the running checks skip it. Inline: the
  // checks ask for every port.
  bool portShadowed(U8 port, char const* caller) const {
    return port <= RegisterIndex::max || portNotShadowed(port, caller);
  }
  // A driver whose binding was refused waits in initializing; after a change of its
  // configuration it binds again and, once the binding is whole, starts its sequence.
  void maybeRebind();

  // The chip's port count; doFamilySepcificDriverInit sets it, the binding refuses more.
  ZEL_FIELD(U32, maxPortCount, 0)
  // The chip's GPIO pin count; doFamilySepcificDriverInit sets it.
  TOLVANE_HOT_FIELD(U8, maxPinCount)
  // The SMBus address word the next appendOp uses; the family's setupSmbus* compose it.
  ZEL_FIELD(HalTolvaneSwitch::SmbusRegAddrPlx, smbusAddrPlx, {})

  // ==== Configuration mirror, reactor collections and the upstream bridge ================

  ZelSwitchConfigCopy* switchConfigCopy() const { return switchConfigCopy_.ptr(); }
  Zel::Ptr<ZelSwitchConfigCopy> newSwitchConfigCopy(ConfigPtr const& config);
  void switchConfigCopyIs(ConfigPtr const& config);
  ConfigPtr switchConfigCopyDel();

  virtual void pinConfigIs(Zel::Ptr<PinConfig const> const& pin);
  virtual Zel::Ptr<PinConfig const> pinConfigDel(Hardware::Gpio::PinId id);
  virtual void ntdIs(Zel::Ptr<NonTransparentDevice const> const& ntd);
  virtual Zel::Ptr<NonTransparentDevice const> ntdDel(Zel::Name name);
  virtual void bridgeConfigIs(Zel::Ptr<BridgeConfig const> const& bridge);
  // Also releases the ports the bridge held link-disabled (see disableMask).
  virtual Zel::Ptr<BridgeConfig const> bridgeConfigDel(Zel::Name name);
  ZelPinConfig* pinConfig(Hardware::Gpio::PinId id) const;
  ZelNtd* ntd(Zel::Name const& name) const;
  ZelBridgeConfig* bridgeConfig(Zel::Name const& name) const;
  auto const& pinConfigIter() const { return pinConfig_.reactors(); }
  auto const& ntdIter() const { return ntd_.reactors(); }
  auto const& bridgeConfigIter() const { return bridgeConfig_.reactors(); }

  // The upstream bridge's configuration and its direct-access object (null when either
  // is missing). The bridge is looked up once per configuration change (see
  // upstreamBridge_); its access object is read afresh on every call.
  Zel::Ptr<BridgeConfig> upstreamBridgeConfig() const {
    return Zel::Ptr<BridgeConfig>(upstreamBridge());
  }
  Zel::Ptr<Fru::HamImpl> upstreamHamImpl() const { return Zel::Ptr<Fru::HamImpl>(upstreamHam()); }
  // The same two borrowed, as the running tick uses them: valid until the configuration
  // changes.
  // Inline: the running tick asks for them several times.
  // The cache holds only while the mirror delivers: every change of that drops it.
  BridgeConfig* upstreamBridge() const final {
    if (upstreamBridgeCached_) return upstreamBridge_.ptr();
    return upstreamBridgeLookup();
  }
  Fru::HamImpl* upstreamHam() const {
    BridgeConfig const* const br = upstreamBridge();
    return br && br->ham() ? br->ham()->hamImpl().ptr() : nullptr;
  }
  // Forgets the looked-up upstream bridge; the mirror calls it on every change of the
  // bridges or of the upstream bridge's name.
  void upstreamBridgeCacheDel() const;

  // ==== Timers ===========================================================================

  // The one-second running tick; in reset it starts the upstream link-status read.
  TOLVANE_TIMER(SwitchDriver, clock, Clock, handleClockTimeout)

  // What the running tick reads and walks, worked out from the configuration and status:
  // the upstream bridge and its access object, the input pins to publish (ascending ids)
  // and every bridge's ports (bridges by name, ports by number), and the GPIO input words'
  // offsets. It holds while no notification has been made since
  // (Zel::NotifierBase::notifications): each of its inputs is a notifying attribute or
  // collection member, but for the offsets, whose setting drops it (regOffsetIs). So the
  // tick asks the access object for its device's presence only through the plan.
  struct TickPin {
    PinConfig const* config;
    Hardware::Gpio::PinStatus* status;  // null: the pin has no status entry
    Hardware::Gpio::PinId id;
    bool activeLow;
  };
  struct TickPort {
    BridgeConfig const* bridge;
    Hardware::PcieSwitch::BridgePort const* config;
    U8 port;
    bool upstreamBridge;  // a port of the upstream bridge
  };
  // The pins and ports are views of lists the driver keeps apart, so that the plan itself
  // takes no more room in the hot state than the tick reads.
  struct TickPlan {
    U64 notifications = ~U64{0};
    BridgeConfig* upstreamBridge = nullptr;
    Fru::HamImpl* upstreamHam = nullptr;  // null without the bridge or its access object
    std::span<TickPin const> pins;        // the configured inputs only
    std::span<TickPort const> ports;
    U32 gpioInputLow = 0;  // regOffset's plxGpioInputLow and plxGpioInputHigh
    U32 gpioInputHigh = 0;
    // The access object reaches its device (hardwarePresent): the tick reads directly.
    bool direct = false;
  };
  // The offsets, and the plan worked out again on the next tick.
  void regOffsetIs(RegisterOffset const& offsets) override;
  // The plan, worked out again first when it no longer holds. Inline: the tick asks for
  // it at every step.
  TickPlan const& tickPlan() const {
    if (tickPlan_.notifications != Zel::NotifierBase::notifications()) tickPlanMake();
    return tickPlan_;
  }
  // The waits before the NT link set-up and between its attempts.
  TOLVANE_TIMER(SwitchDriver, hamTimer, HamTimer, handleHamTimer)
  // The hold of each edge of the downstream reset pulse.
  TOLVANE_TIMER(SwitchDriver, resetTimer, ResetTimer, handleResetTimer)
  // The wait after the erratum-15 write.
  TOLVANE_TIMER(SwitchDriver, enumerationDelay, EnumerationDelay, handleEnumerationDelay)

  // ==== Upstream-port check ==============================================================

  void doReadUpstreamPort();
  // The stuck-port check found no known upstream port while running: counts, and logs
  // once the count passes logUpstreamPortNumErrorInterval.
  void maybeLogUpstreamPortNumErrors();

  // Reads upstreamPortReg for the first in-reset step.
  TOLVANE_REQUEST(SwitchDriver, upstreamPort, UpstreamPort, handleUpstreamPort)

  // Image of the upstream-port register (upstream port, NT port, NT mode): read by
  // upstreamPort, composed by the family's set*InRegister, written by enableNtMode and
  // the erratum-15 writes.
  ZEL_FIELD(U32, upstreamPortReg, 0)
  // The register holds this supervisor's set-up: checkUpstreamPortRegConfigured decides,
  // a verified NT link set-up sets it.
  ZEL_FIELD(bool, upstreamPortRegConfigured, false)
  // Such checks since the last log message, and how many pass before the next one.
  ZEL_FIELD(U32, upstreamPortNumErrors, 0)
  ZEL_FIELD(U32, logUpstreamPortNumErrorInterval, 10)

  // ==== Hot-plug and link speed ==========================================================

  void doReadHotplugAndSpeed();
  // Compares the values read with the configuration: sets hotplugOrSpeedConfigRequired.
  void doCheckHotplugAndSpeedConfigured();
  void doSetHotplugAndSpeed();

  // Writes hotplugReg and speedReg of every bound port.
  TOLVANE_REQUEST(SwitchDriver, hotplugAndSpeedOvik, HotplugAndSpeedOvik, handleHotplugAndSpeed)
  // Reads hotplugReadReg and speedReadReg of every bound port.
  TOLVANE_REQUEST(SwitchDriver, hotplugAndSpeedReadOvik, HotplugAndSpeedReadOvik,
                  handleReadHotplugAndSpeed)

  // A bound port's slot capability or link speed differs from its configuration:
  // doCheckHotplugAndSpeedConfigured sets it, and the sequence then writes both.
  ZEL_FIELD(bool, hotplugOrSpeedConfigRequired, false)
  // By binding index: slot capability and link control 2 as written (composed by
  // doSetHotplugAndSpeed, the speed by the family's setLinkSpeedInRegister) and as read by
  // hotplugAndSpeedReadOvik.
  ZEL_ARRAY(U32, RegisterIndex, hotplugReg)
  ZEL_ARRAY(U32, RegisterIndex, speedReg)
  ZEL_ARRAY(U32, RegisterIndex, hotplugReadReg)
  ZEL_ARRAY(U32, RegisterIndex, speedReadReg)

  // ==== SerDes, signal detect and errata =================================================

  void doSetSignalDetectLevel();

  // Write the per-lane images below; the family composes them (the 8700 family writes none).
  TOLVANE_REQUEST(SwitchDriver, serDesDriveLevel, SerDesDriveLevel, handleSerDesDriveLevel)
  TOLVANE_REQUEST(SwitchDriver, txDeEmphasis, TxDeEmphasis, handleTxDeEmpahsis)
  TOLVANE_REQUEST(SwitchDriver, rxEqualization, RxEqualization, handleRxEqualization)
  // Writes the signal detect images the family binds.
  TOLVANE_REQUEST(SwitchDriver, signalDetectLevel, SignalDetectLevel, handleSignalDetectLevel)
  // Writes upstreamPortReg and the three erratum-15 words.
  TOLVANE_REQUEST(SwitchDriver, thisPcieSwitchIsBuggyErratum15, ThisPcieSwitchIsBuggyErratum15,
                  handleErratum15)
  // The erratum-12 write has no reactor: nothing waits for it.
  RequestPtr const& thisPcieSwitchIsBuggyErratum12() const { return erratum12_; }

  // The word the erratum-12 write puts into the PHY safety and test register.
  ZEL_FIELD(U32, workaroundValueForErratum12, 0x149C80u)
  // The erratum-15 words (electrical-idle mask low and high, PHY layer test); the family's
  // doApplyElectricalIdleErratum sets them before the write.
  ZEL_FIELD(U32, workaroundLowValForErratum15, 0)
  ZEL_FIELD(U32, workaroundHighValForErratum15, 0)
  ZEL_FIELD(U32, workaroundValueForErratum15Part2, 0)
  // Per-lane images (four drive level and de-emphasis words, two equalization words):
  // the 8600 family's doSet* rebuild them from the bridges' port settings.
  ZEL_ARRAY(U32, RegisterIndex, serDesDriveLevelReg)
  ZEL_ARRAY(U32, RegisterIndex, txDeEmphasisReg)
  ZEL_ARRAY(U32, RegisterIndex, rxEqualizationReg)

  // The signal detect images: 0 from construction, the core's array unless the family
  // keeps its own (the 8700 family does).
  virtual U32 signalDetectLevelReg(RegisterIndex i) const { return signalDetectLevelReg_[i]; }
  virtual void signalDetectLevelRegIs(RegisterIndex i, U32 v) { signalDetectLevelReg_[i] = v; }
  virtual U32 signalDetectLevelRegDel(RegisterIndex i) { return signalDetectLevelReg_.del(i); }
  U32 signalDetectLevelRegDel(Zel::ArrayIterator it) {
    return it.index <= RegisterIndex::max
               ? signalDetectLevelRegDel(RegisterIndex(static_cast<U32>(it.index)))
               : 0u;
  }
  void signalDetectLevelRegDelAll() {
    for (auto it = Zel::ArrayIterator(0); it.index <= RegisterIndex::max; ++it) {
      signalDetectLevelRegDel(it);
    }
  }
  virtual void signalDetectLevelRegNotify(RegisterIndex) {}

  // ==== Port enable and the link-up check ================================================

  // Disables every port that may not keep its link (the upstream and NT ports as asked, a
  // port in disableMask, a disabled bridge's) and writes the port-enable image: directly
  // while running with direct access, else through enablePort. False when nothing could be
  // written (no upstream port known); a running driver then writes the port enables, and
  // carries out the requests that waited, on the first tick that knows the port.
  bool doSetLinkEnable(bool disableUpstream, bool disableNt, U32 disableMask);
  // Only composes that image into portEnableReg; false, with every port enabled in it, while
  // the upstream port is not known.
  bool composePortEnable(bool disableUpstream, bool disableNt, U32 disableMask);
  void retryPortEnable();
  void doCheckLinkUp();
  // The upstream port's negotiated link width in portLinkStatusReg is not 0; false while
  // the upstream port is not known.
  bool checkUpstreamPortLinkUp();
  void setPortDisableMask(U32 portNum);
  void clearPortDisableMask(U32 portNum);
  // Sets disableMask to the first ports of the bridges held disabled (disableDownstreamPort)
  // or in a reset hold, whatever their ports are now; true when it changed.
  bool recomputeDisableMask();
  // The same, and a running driver writes the port enables when the mask changed.
  void disableMaskFollowBridges();

  // Writes the port-enable image.
  TOLVANE_REQUEST(SwitchDriver, enablePort, EnablePort, handleEnablePort)
  // Reads the link status of the upstream bridge's ports into portLinkStatusReg.
  TOLVANE_REQUEST(SwitchDriver, portLinkStatus, PortLinkStatus, handlePortStatus)

  // Bit p holds PLX port p link-disabled by an operator's disable or reset request: taken
  // from the bridges (recomputeDisableMask) from construction on, at every request, bridge
  // and port change; it survives every restart of the in-reset sequence.
  ZEL_FIELD(U32, disableMask, 0)
  // The upstream link status has been read in this pass: handlePortStatus sets it, the
  // sequence's link-up step clears it.
  ZEL_FIELD(bool, portLinkStatusReadDone, false)
  // Link-up checks that found the upstream link down; doCheckLinkUp counts.
  ZEL_FIELD(U32, linkFailedCount, 0)
  // Link status by PLX port: the upstream bridge's ports read by portLinkStatus, the
  // downstream ports by stuckDownstreamPortRequest or doCheckPortStatusRegs.
  ZEL_ARRAY(U32, RegisterIndex, portLinkStatusReg)

  // ==== NT port set-up ===================================================================

  void doSetNtMode();
  void doSetupNtVirtBar();
  // Programs the NT link side through the upstream bridge and verifies it; moves to
  // running on success, else tries again on hamTimer a bounded number of times.
  void configNtLinkBar2();
  // Reads the NT link BAR2 set-up directly: true when the upstream bridge's device is
  // present and the register is not 0. Only the runner's operation calls it.
  bool ntLinkBar2Configured();

  // Writes upstreamPortReg with NT mode set.
  TOLVANE_REQUEST(SwitchDriver, enableNtMode, EnableNtMode, handleEnableNtMode)
  // Writes the NT virtual BAR set-up words; the 8600 family binds it.
  TOLVANE_REQUEST(SwitchDriver, enableNtVirtBar, EnableNtVirtBar, handleEnableNtVirtBar)

  // The NT link BAR2 set-up word configNtLinkBar2 writes and expects back.
  ZEL_FIELD(U32, ntLinkBar2SetupReg, 0xFFF00000u)
  // The NT virtual BARs need sizing, and their two set-up words: the 8600 family's
  // checkNtVirtBarSetupRequired sets all three.
  ZEL_FIELD(bool, ntVirtBarSetupRequired, false)
  ZEL_FIELD(U32, ntVirtBar2SetupReg, 0)
  ZEL_FIELD(U32, ntVirtBar3SetupReg, 0)
  // Failed NT link set-up attempts; configNtLinkBar2 counts and clears it when it gives up.
  ZEL_FIELD(U32, retryNtSetupCtr, 0)
  U32 retryNtSetupCtrInc(U32 n) { return retryNtSetupCtr_ += n; }

  // ==== GPIO ==============================================================================

  void doConfigGpios();
  // On entry into running: writes every output pin whose configured value differs from
  // the one published.
  void maybeWriteGpioOutput();
  // Publishes the level of every configured input pin from inputGpioReg, walking the pins
  // of the plan given, valid on entry (tickPlan()), and of the plan worked out again after a
  // publish that notified.
  void setGpioInStatusValues(TickPlan const& plan);
  // Entries 0 and 1 of the direction and output shadows become 0 (every pin an input,
  // driving nothing).
  void initGpioDirectionRegister();
  void initGpioOutputRegister();
  // The bit an output pin drives: its logical value, inverted for an active-low pin. An
  // unset value drives 1, or 0 when active low.
  static U8 gpioOutputLevel(PinConfig const& pin);
  // False, traced, for a pin id the family does not have: such a pin is neither programmed
  // nor published. Inline, as portShadowed: the tick asks for every input pin.
  bool gpioPinOnChip(PinConfig const& pin, char const* caller) const {
    return pin.pinId() < maxPinCount() || gpioPinNotOnChip(pin, caller);
  }
  // The same for a pin of the tick plan, by the id the plan keeps.
  bool gpioPinOnChip(TickPin const& pin, char const* caller) const {
    return pin.id < maxPinCount() || gpioPinNotOnChip(*pin.config, caller);
  }
  // gpioPinOnChip's trace of a pin the family does not have; false.
  bool gpioPinNotOnChip(PinConfig const& pin, char const* caller) const;
  // The pin's entry in the switch status, borrowed from it; null, traced, when there is
  // none.
  Hardware::Gpio::PinStatus* gpioPinStatus(Hardware::Gpio::PinId id, char const* caller) const;

  // Writes outputGpioReg.
  TOLVANE_REQUEST(SwitchDriver, gpioOutRequest, GpioOutRequest, handleGpioOutRequest)
  // Reads inputGpioReg: in the sequence, and on the tick while the upstream bridge has no
  // direct access.
  TOLVANE_REQUEST(SwitchDriver, gpioInRequest, GpioInRequest, handleGpioInRequest)
  // Writes directionGpioReg.
  TOLVANE_REQUEST(SwitchDriver, gpioDirectionRequest, GpioDirectionRequest,
                  handleGpioDirectionRequest)

  // The GPIO images, each pin packed in by the family.
  ZEL_ARRAY(U32, RegisterIndex, outputGpioReg)     // levels: set/resetGpioOutputRegister
  // Read by gpioInRequest and doReadInputGpioRegister; kept in the hot state.
  ZEL_ARRAY_ACCESSORS(U32, RegisterIndex, inputGpioReg)
  ZEL_ARRAY(U32, RegisterIndex, directionGpioReg)  // codes: setGpioDirectionInRegister

  // ==== Bridges and the downstream reset ==================================================

  // On entry into running: carries out each bridge's pending disable or reset request.
  void maybeResetBridges();
  // The same for requests not yet acknowledged; a hold in progress is restarted only with
  // restartHolds.
  void replayBridgeRequests(bool restartHolds);
  void doReadDownstreamResetReg();
  void doEnableDownstreamReset();
  void doDisableDownstreamReset();
  // True from the write that asserts secondary bus reset until a write that releases it
  // succeeds; a restarted sequence then releases it before anything else.
  bool downstreamResetAsserted() const { return downstreamResetAsserted_; }
  // Releases a secondary bus reset that an abandoned pulse, or the switch's previous
  // driver, left asserted.
  void releaseDownstreamReset();
  // The same for a parked driver: one attempt per park, never a retry while parked.
  void releaseDownstreamResetParked();
  // The same at once, through the upstream bridge's direct access: a driver that goes
  // never leaves the cards behind the switch held in reset. Without that access the word
  // is left to the switch's next driver, which writes it before anything else.
  void releaseDownstreamResetDirectly();

  // Read and write downstreamResetReg.
  TOLVANE_REQUEST(SwitchDriver, readDownstreamReset, ReadDownstreamReset, handleReadDownstreamReset)
  TOLVANE_REQUEST(SwitchDriver, writeDownstreamReset, WriteDownstreamReset,
                  handleWriteDownstreamReset)

  // Image of port 0's bridge control word: read by readDownstreamReset, the reset bit set
  // and cleared by the pulse's steps.
  ZEL_FIELD(U32, downstreamResetReg, 0)

  // ==== Bad DLLP count ====================================================================

  // Reads every port's bad DLLP counter and traces the counts; nothing waits for it.
  void doGetBadDLLPCount();

  // Reads badDLLPCountReg.
  TOLVANE_REQUEST(SwitchDriver, badDLLPCountOvik, BadDLLPCountOvik, handleBadDLLPCountOvik)

  // Bad DLLP counters by binding index, filled by badDLLPCountOvik.
  ZEL_ARRAY(U32, RegisterIndex, badDLLPCountReg)

  // ==== Stuck downstream ports ============================================================

  // On each running tick: counts the tick; past the phase's interval, reads the port
  // status, or (resetting) brings the recovered ports back.
  void doStuckDownstreamPortDetection();
  // Reads every downstream port's link capability, link status and slot status directly
  // through the upstream bridge's access object into the port shadows, then runs the check;
  // the plan is valid (tickPlan()).
  void doCheckPortStatusRegs(TickPlan const& plan);
  // Marks the stuck ports in stuckDownstreamPortMask from the port shadows (and, for the
  // NT port, from its receiver detection) and moves the detector on.
  void doCheckStuckDownstreamPort();
  // The framework's type object of StuckDownstreamPortState, registered on first use.
  static Zel::Type const* _fwkType_StuckDownstreamPortState();

  // Reads the downstream ports' link status and slot status over SMBus.
  TOLVANE_REQUEST(SwitchDriver, stuckDownstreamPortRequest, StuckDownstreamPortRequest,
                  handleStuckDownstreamPortReqest)

  // The detector's phase: doCheckStuckDownstreamPort and doStuckDownstreamPortDetection
  // move it; entry into running puts it back to polling.
  TOLVANE_HOT_FIELD(StuckDownstreamPortState, stuckDownstreamPortState)
  // Running ticks counted in the current phase; cleared when the phase acts or changes.
  TOLVANE_HOT_FIELD(U32, stuckDownstreamPortCounter)
  // Bit p: PLX port p found stuck. The family's unstuckDownstreamPort marks and unmarks
  // ports; a new poll and the end of the resetting phase clear it.
  TOLVANE_HOT_FIELD(U32, stuckDownstreamPortMask)
  // The phases' intervals in running ticks (polling, verifying, resetting): a phase acts
  // once its counter has passed its interval.
  // 5, 10 and 2 from construction, kept by phase.
  TOLVANE_HOT_ENTRY(U32, stuckDownstreamPortPollingInterval, stuckDownstreamPortInterval_, polling)
  TOLVANE_HOT_ENTRY(U32, stuckDownstreamPortVerifyInterval, stuckDownstreamPortInterval_,
                    verifyingBadPort)
  TOLVANE_HOT_ENTRY(U32, stuckDownstreamPortDisableInterval, stuckDownstreamPortInterval_,
                    resettingBadPort)
  // Slot status and link capability by PLX port, filled by the port status reads; the
  // capability starts as data-link-layer-active reporting until a port is read.
  ZEL_ARRAY(U32, RegisterIndex, portSlotStatusReg)
  ZEL_ARRAY(U32, RegisterIndex, portLinkCapabilityReg)

  // ==== Egress credit time-out ============================================================

  void doReadEgressControlAndStatus();
  void doSetEgressControlAndStatus();
  // On each running tick: counts the tick; past the polling interval, checks directly.
  void doEgressCreditTimeoutPortCheck();
  // Logs and clears a time-out found on any downstream port.
  void doCheckAndClearEgressControlRegs();

  // Writes egressControlAndStatusReg of every downstream port.
  TOLVANE_REQUEST(SwitchDriver, egressControlAndStatusOvik, EgressControlAndStatusOvik,
                  handleEgressControlAndStatus)
  // Reads egressControlAndStatusReadReg of every downstream port.
  TOLVANE_REQUEST(SwitchDriver, egressControlAndStatusReadOvik, EgressControlAndStatusReadOvik,
                  handleReadEgressControlAndStatus)

  // The switch directory sets it: the sequence enables the report, the tick checks it.
  TOLVANE_HOT_FIELD(bool, egressCreditTimeoutRequired)
  // Running ticks since the last check, and how many pass between two checks.
  TOLVANE_HOT_FIELD(U32, egressCreditTimeoutPortCounter)
  TOLVANE_HOT_FIELD(U32, egressCreditTimeoutPortPollingInterval)  // 10 from construction
  // Egress control by PLX port: the Read one filled by egressControlAndStatusReadOvik, the
  // other composed by the family's setEgressControlAndStatusRegister for the write.
  ZEL_ARRAY(U32, RegisterIndex, egressControlAndStatusReg)
  ZEL_ARRAY(U32, RegisterIndex, egressControlAndStatusReadReg)

  // ==== Chip-family operations ============================================================

  virtual void doFamilySepcificDriverInit(Zel::Ptr<Hardware::Ovik> const& ovik) = 0;
  // Binds the family's own operations after the common ones.
  virtual void doSwitchFamilySpecificInitialization() = 0;
  virtual void doApplyElectricalIdleErratum() = 0;
  virtual void doSetTxDeEmphaisis() = 0;
  virtual void doSetSerdesDriveLevel() = 0;
  virtual void doSetRxEqualization() = 0;
  virtual void doEnableSoftwareConfig() = 0;
  virtual void checkUpstreamPortRegConfigured() = 0;
  virtual bool checkFailedSwitchover() = 0;
  virtual void setDefaultUpstreamPortMask() = 0;
  // True when the family resumes the sequence itself after the NT-mode write.
  virtual bool maybeStartDebugControlTimer() { return false; }
  virtual bool checkNtModeEnabled() = 0;
  // The generic word, the command and the dword address lie alike in both families.
  virtual void setupSmbusAddrPlxGeneric();
  virtual void setupSmbusAddrPlxCommand(CmdType cmd);
  virtual void setupSmbusPlxRegAddr(U32 regAddr);
  virtual void setupSmbusPlxPortSelector(U32 port) = 0;
  virtual void setupSmbusPlxStationSelect(U32 port) = 0;
  virtual void setNtModeInRegister(U32 ntPort) = 0;
  virtual void setUpstreamPortInRegister() = 0;
  virtual void setLinkSpeedInRegister(U32 /*index*/, U32 /*speed*/) {}
  virtual void setGpioDirectionInRegister(U8 pinId, U8 dirVal) = 0;
  virtual U8 getGpioDirectionInRegister(U8 pinId) = 0;
  virtual bool getGpioInputRegister(U8 pinId) = 0;
  // Reads inputGpioReg directly through the plan's access object at its offsets; the plan
  // is valid (tickPlan()), the tick's own.
  virtual void doReadInputGpioRegister(TickPlan const& plan) = 0;
  virtual void setGpioOutputRegister(U8 pinId, U8 pinVal) = 0;
  virtual void resetGpioOutputRegister(U8 pinId, U8 pinVal) = 0;
  virtual bool getGpioOutputRegister(U8 pinId) = 0;
  virtual U8 gpioConfigDirectionToRegVal(Zel::Ptr<PinConfig const> const& pin);
  virtual U8 gpioDirectionToRegVal(PinConfig::Direction direction) = 0;
  virtual bool doCheckReceiverDetectedOnPort(U32 port, BridgeConfig const* bridge) = 0;
  virtual U8 plxPort2Lane(U8 port) = 0;
  virtual void handleLinkStatusErrata() = 0;
  virtual void setEgressControlAndStatusRegister(U32 port) = 0;
  virtual void unstuckDownstreamPort(U8 /*portNum*/, bool /*ntPortStuck*/) {}
  // The words of portEnableReg the family's port-enable register holds.
  virtual U32 portEnableWordCount() const = 0;

 protected:
  ~SwitchDriver() override;

  // Appends one operation to a request: the command for the operation, the register's
  // dword address, then the operation with the address word as it stands.
  void appendOp(RequestPtr const& r, Hardware::OvikOp::Opcode op, U32 regOffset, U32* field);

  // The completion pattern shared by every request handler: nothing in state unknown;
  // success counts as an SMBus success (unless the handler says not to), failure as an
  // SMBus error. Tells the handler what to act on.
  enum class Completion { none, success, failure };
  Completion completion(Zel::Ptr<Hardware::OvikRequest> const& r, char const* handler,
                        bool countsSuccess = true);
  // After a successful step request: resumes the sequencer while in reset.
  void continueInReset();
  // The family's GPIO direction code of a direction; unmonitored and unknown ones as input.
  U8 gpioDirectionCode(PinConfig::Direction direction, U8 input, U8 output, U8 familySpecific);

  // Drops a reactor for good: retired, back pointer cleared, notifications off.
  template <typename R>
  static void retireReactor(R* r) {
    if (!r) return;
    r->zelDoZombieReactors(true);
    r->ownerIs(nullptr);
    r->hasNotificationActiveIs(false);
  }

  // Every reactor: the mirror, the requests, the timers, then the collections' members.
  template <typename F>
  void forEachReactor(F&& f);

  // The erratum-12 write, started by the family's handleLinkStatusErrata.
  RequestPtr erratum12_;
  // The core's signal detect images, which the 8600 family binds.
  Zel::DynArray<U32, RegisterIndex> signalDetectLevelReg_{};

 private:
  friend class ZelSwitchConfigCopy;

  // Binds every request, or none past the point of failure: false, traced and logged, when
  // the configuration has more ports than the family binds or a value is out of range.
  bool bindRequestsWhole();
  void bindingRefused(Zel::String8 const& why);
  void bindRequests();
  void bindPortOperations();
  void startNtStep();  // NT of the sequencer table
  void startTail();    // TAIL of the sequencer table
  void resyncCollections(ConfigPtr const& config);
  // Starts a port status read: directly while the upstream bridge is on the PCI bus, else
  // over SMBus through stuckDownstreamPortRequest.
  void startStuckPortStatusRead();
  // The looked-up upstream bridge holds only while the mirror delivers the changes of
  // switchConfig().
  bool upstreamBridgeWatched() const {
    ZelSwitchConfigCopy const* const mirror = switchConfigCopy_.ptr();
    return mirror && mirror->deliverable() && mirror->notifier() == switchConfig();
  }
  BridgeConfig* upstreamBridgeLookup() const;
  // Takes over a secondary bus reset that the switch's previous driver left asserted.
  void adoptDownstreamReset();

  // ==== Private state, by feature =========================================================

  // ---- The running tick's hot state: every field that each running tick reads or writes,
  // side by side in two cache lines, so that the ticks of many switches touch as few lines
  // as they can; the GPIO input image comes last, its first words (those the families read)
  // still in the second line. The attributes among them (TOLVANE_HOT_FIELD,
  // ZEL_ARRAY_ACCESSORS) keep their accessors under their features' headings.
  alignas(64) State state_ = unknown;  // stateIs writes it
  StuckDownstreamPortState stuckDownstreamPortState_ = polling;
  U32 stuckDownstreamPortCounter_ = 0;
  U32 stuckDownstreamPortMask_ = 0;
  U32 stuckDownstreamPortInterval_[3] = {5, 10, 2};  // by StuckDownstreamPortState
  U32 egressCreditTimeoutPortCounter_ = 0;
  U32 egressCreditTimeoutPortPollingInterval_ = 10;
  bool egressCreditTimeoutRequired_ = false;
  // Port enable: a running write waits for the upstream port (see doSetLinkEnable).
  bool portEnablePending_ = false;
  U8 maxPinCount_ = 0;
  Zel::Ptr<ZelClock> clock_;   // the running tick
  mutable TickPlan tickPlan_;  // see tickPlan()
  Zel::DynArray<U32, RegisterIndex> inputGpioReg_{};
  // What the plan's pins and ports view; tickPlanMake fills them.
  mutable std::vector<TickPin> tickPins_;
  mutable std::vector<TickPort> tickPorts_;

  // ---- State machine and in-reset sequencer
  InResetState inResetState_ = initFromReset;  // the step running; the sequencer writes it

  // ---- Binding of the requests
  Zel::Name bindingBridge_;            // the bridge being bound, for the refusal's message
  std::vector<BoundPort> boundPorts_;  // what bindPortOperations bound, in binding order
  // The operations of the walk under way, appended to their requests once it has all bound.
  struct PendingOp {
    Hardware::OvikRequest* request;
    Hardware::OvikOp::Opcode op;
    U64 address;
    U32* field;
  };
  std::vector<PendingOp> pendingOps_;

  // ---- Configuration mirror, reactor collections and the upstream bridge
  Zel::Ptr<ZelSwitchConfigCopy> switchConfigCopy_;  // the mirror; built by the constructor
  // One reactor per configured pin, NT device and bridge; the mirror keeps them in step.
  ReactorCollection<Hardware::Gpio::PinId, PinConfig, ZelPinConfig, SwitchDriver> pinConfig_;
  ReactorCollection<Zel::Name, NonTransparentDevice, ZelNtd, SwitchDriver> ntd_;
  ReactorCollection<Zel::Name, BridgeConfig, ZelBridgeConfig, SwitchDriver> bridgeConfig_;
  // The upstream bridge as last looked up, while upstreamBridgeCached_ holds. Kept only
  // while the mirror delivers the notifications of switchConfig(), which drop it.
  mutable Zel::Ptr<BridgeConfig> upstreamBridge_;
  mutable bool upstreamBridgeCached_ = false;

  // ---- Bridges and the downstream reset (next to the flag above: the bools share a word)
  bool downstreamResetAsserted_ = false;  // see downstreamResetAsserted()
  // This park has made its one attempt to release secondary bus reset.
  bool downstreamResetParkedRelease_ = false;
  // The write under way is such a release, not an edge of this pass's pulse.
  bool downstreamResetReleasing_ = false;
  Zel::Ptr<ZelReadDownstreamReset> readDownstreamReset_;  // started by doReadDownstreamResetReg
  // Started by the pulse's two steps and by releaseDownstreamReset.
  Zel::Ptr<ZelWriteDownstreamReset> writeDownstreamReset_;

  // ---- Timers (armed by the steps named at their attributes)
  // Out of line even in the flattened tick: the tick's own frame stays small.
  [[gnu::noinline]] void tickPlanMake() const;
  Zel::Ptr<ZelHamTimer> hamTimer_;
  Zel::Ptr<ZelResetTimer> resetTimer_;
  Zel::Ptr<ZelEnumerationDelay> enumerationDelay_;

  // ---- Upstream-port check
  Zel::Ptr<ZelUpstreamPort> upstreamPort_;  // started by doReadUpstreamPort
  Zel::Ptr<Power::SoftwareFuse>
      powerFuse_;  // from the constructor or the switch directory; may be null

  // ---- Hot-plug and link speed
  Zel::Ptr<ZelHotplugAndSpeedOvik> hotplugAndSpeedOvik_;          // by doSetHotplugAndSpeed
  Zel::Ptr<ZelHotplugAndSpeedReadOvik> hotplugAndSpeedReadOvik_;  // by doReadHotplugAndSpeed

  // ---- SerDes, signal detect and errata (started by the steps of the same names)
  Zel::Ptr<ZelSerDesDriveLevel> serDesDriveLevel_;
  Zel::Ptr<ZelTxDeEmphasis> txDeEmphasis_;
  Zel::Ptr<ZelRxEqualization> rxEqualization_;
  Zel::Ptr<ZelSignalDetectLevel> signalDetectLevel_;
  // Started by the family's doApplyElectricalIdleErratum.
  Zel::Ptr<ZelThisPcieSwitchIsBuggyErratum15> thisPcieSwitchIsBuggyErratum15_;

  // ---- Port enable and the link-up check
  Zel::Ptr<ZelEnablePort> enablePort_;          // started by doSetLinkEnable
  Zel::Ptr<ZelPortLinkStatus> portLinkStatus_;  // started by the clock while in reset

  // ---- NT port set-up
  Zel::Ptr<ZelEnableNtMode> enableNtMode_;        // started by doSetNtMode
  Zel::Ptr<ZelEnableNtVirtBar> enableNtVirtBar_;  // started by doSetupNtVirtBar

  // ---- GPIO
  // Started by doConfigGpios, maybeWriteGpioOutput and the pin reactors; the input read also
  // by the clock.
  Zel::Ptr<ZelGpioOutRequest> gpioOutRequest_;
  Zel::Ptr<ZelGpioInRequest> gpioInRequest_;
  Zel::Ptr<ZelGpioDirectionRequest> gpioDirectionRequest_;

  // ---- Bad DLLP count
  Zel::Ptr<ZelBadDLLPCountOvik> badDLLPCountOvik_;  // started by doGetBadDLLPCount

  // ---- Stuck downstream ports
  // Started by the stuck-port check while the upstream bridge has no direct access.
  Zel::Ptr<ZelStuckDownstreamPortRequest> stuckDownstreamPortRequest_;

  // ---- Egress credit time-out (started by the steps of the same names)
  Zel::Ptr<ZelEgressControlAndStatusOvik> egressControlAndStatusOvik_;
  Zel::Ptr<ZelEgressControlAndStatusReadOvik> egressControlAndStatusReadOvik_;
};

}  // namespace TolvaneAgent
