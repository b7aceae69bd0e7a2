// A simulated PLX PCIe switch chip of the 8600 or 8700 family: one register store that
// both the SMBus path (address words decoded for the family) and direct access (port x
// 0x1000 + offset) reach, with what the registers do modelled on top: links that follow
// the port enables, the secondary bus reset and the cards behind the ports, presence
// detect, negotiated speed, write-1-to-clear status bits, the egress credit time-out
// status, the NT side that NT mode brings up, GPIO pins by their direction, bad DLLP
// counters, a chip that does not answer, and removal that makes direct access fault.
//
// Model choices (where the register layouts leave the behaviour open):
// - Ports come out of reset enabled with their Link Control 2 target at the family's best
//   speed (8600: 5 GT/s, code 2; 8700: 8 GT/s, code 3). The chip was powered before its
//   host came up: the links it has before its first register access (its set-up) are up.
// - A link trains trainingDelay seconds after its port is enabled with a card behind it;
//   disabling the port, taking the card away or a secondary bus reset takes it down at once.
// - The negotiated speed is fixed when training starts: a new Link Control 2 target (0 or
//   above the family's best counts as the best) applies from the next training on.
// - Secondary bus reset (bit 22 of 0x3c): the upstream port's holds every other port's link
//   down, the NT port's included; a downstream port's holds only its own.
// - The host reaches the chip's direct registers through the link of the port it sits on
//   (the upstream port the chip is made with, unless hostPortIs says otherwise): while it
//   is down direct reads give all ones and direct writes are lost at once, and the host
//   link handler hears of each change on a later turn of the activity (the presence
//   notification a hot-plug controller would send). SMBus does not depend on it.
// - Slot Capabilities is plain storage; presence detect changed (Slot Status bit 19 of
//   0x80) is raised on a card's arrival or departure only while bit 6 (hot-plug capable)
//   is set there.
// - Write-1-to-clear: 0x80 bits 16-20 and 24, 0x78 bits 30-31 (never raised by the
//   model), the egress credit time-out status 0x10000. Link Status bits 16-29 and the
//   presence detect state are the chip's own and ignore writes.
// - The egress credit time-out status latches only while the port's egress control holds
//   all of the detection bits the family writes (8600: 0xc00, 8700: 0x1400); a time-out
//   while detection is off is lost.
// - The NT side exists while the upstream-port register holds NT mode (8600: all of
//   0x301c0000; 8700: bit 13) with an NT port field naming a port of the chip other than
//   the upstream port, and on the 8700 also while the debug control (0xa30) holds all of
//   0x3000010 and software configuration enable (0x350) bit 0x800. Before that the NT
//   registers (from portCount x 0x1000 up) read 0 and drop writes, as unimplemented ones do.
// - The NT link side (8600: 0x11000-0x11fff; 8700: 0x3f000-0x3ffff) keeps writes only
//   while a card (the peer supervisor) is behind the NT port; the virtual side whenever
//   the NT side exists. An NT set-up attempt starts with a write of the virtual side's
//   Command register (0x10004 / 0x3e004); ntWritesIgnoredIs(n) makes the next n attempts
//   lose every NT write.
// - The NT registers keep their values while the NT side goes down and comes back.
// - GPIO: a pin whose direction field holds the output code (8600: 2, two bits a pin, 16
//   pins a word; 8700: 4, three bits a pin, 10 pins a word) reads back the level its
//   output register bit drives (active low is the driver's inversion of that bit); every
//   other code reads the level the scenario sets.
// - Switch-wide registers live in port 0's space (8600: port enable, GPIO, receiver
//   detect, upstream port); station-wide ones in the station's first port (8700: port
//   enable, receiver detect); the 8700 debug control answers at 0xa30 of every port of
//   station 0 (the driver addresses it at the upstream port's position). Every other
//   register is per port.
//
// TYPICAL USAGE
//   auto chip = Sim::PlxChip::plxChipIs("sw0", Sim::PlxChip::family8700, /*upstreamPort=*/0);
//   chip->cardPresentIs(3, true);
//   Zel::Ptr<Fru::PciHamImpl> ham = chip->pciHamImplIs("sw0.bridge0", Hardware::PciDeviceAddr(0, 2,
//   0, 0)); chip->hardwareRemovedIs(true);       // the next direct access raises SIGBUS
#pragma once

#include <array>
#include <bit>
#include <functional>
#include <memory>
#include <vector>

#include "platform/fru/Ham.h"
#include "platform/zel/Activity.h"
#include "platform/zel/Enum.h"

namespace Sim {

// The chip is its own direct-access backend, so that a direct read is one call from the
// access object into the chip.
class alignas(64) PlxChip final : public Fru::HamBackend {
 public:
  enum Family : U32 { family8600 = 0, family8700 = 1 };
  ZEL_ENUM_TEXT(Family, "Sim::PlxChip::Family", "family8600", "family8700")

  static constexpr U32 maxPorts = 24;
  static constexpr U32 portSpace = 0x1000;
  static constexpr U32 stationSpace = 0x8000;

  // Registers the model gives behaviour to; per-port ones are at port x 0x1000 + offset.
  static constexpr U32 linkStatusReg = 0x78;
  static constexpr U32 linkStatusActive = 0x20000000;  // data link layer link active
  static constexpr U32 linkStatusWidthShift = 20;      // negotiated width, bits 20-25
  static constexpr U32 linkStatusSpeedShift = 16;      // current link speed, bits 16-19
  static constexpr U32 slotCapabilitiesReg = 0x7c;
  static constexpr U32 slotHotPlugCapable = 0x40;
  static constexpr U32 slotStatusReg = 0x80;
  static constexpr U32 slotStatusPresence = 0x400000;         // presence detect state
  static constexpr U32 slotStatusPresenceChanged = 0x80000;   // write 1 to clear
  static constexpr U32 linkControl2Reg = 0x98;                // target speed, bits 0-3
  static constexpr U32 bridgeControlReg = 0x3c;
  static constexpr U32 secondaryBusReset = 0x400000;
  static constexpr U32 egressCreditTimeoutStatus = 0x10000;  // write 1 to clear
  // Receiver detect: one bit per lane, set while the lane sees a receiver (a card behind
  // the port). 8600 family: the even ports' lanes from bit 24 of 0x200, the odd ports'
  // of 0x204; 8700 family: each station's 16 lanes from bit 16 of its 0x200.
  static constexpr U32 receiverDetectReg = 0x200;

  static Zel::Ptr<PlxChip> plxChipIs(Zel::Name name, Family family, U32 upstreamPort = 0);

  Zel::Name const& name() const { return name_; }
  Family family() const { return family_; }
  // The chip's own upstream port, with its host behind it. The upstream-port register
  // names it from the start; a write that names another port moves it there (the
  // supervisor behind that port takes the switch over).
  U32 upstreamPort() const { return upstreamPort_; }
  // The register's upstream port field holding port, and the port a value's field names.
  U32 upstreamPortField(U32 port) const;
  U32 upstreamPortInReg(U32 value) const;
  U32 portCount() const { return family_ == family8600 ? 16 : maxPorts; }

  // Family register offsets.
  U32 egressControlReg() const { return family_ == family8600 ? 0x1e4 : 0xf30; }
  U32 upstreamPortReg() const { return family_ == family8600 ? 0x1dc : 0x360; }
  U32 badDllpCountReg() const { return family_ == family8600 ? 0x1ec : 0xfb0; }
  // The detection bits the family writes to a port's egress control.
  U32 egressDetectionBits() const { return family_ == family8600 ? 0xc00 : 0x1400; }
  U32 gpioInputReg(U32 word) const;
  U32 gpioOutputReg(U32 word) const;
  U32 gpioDirectionReg(U32 word) const;
  // The best link speed code of the family, a card's speed unless set.
  U32 familySpeed() const { return family_ == family8600 ? 2 : 3; }
  // The port-enable word that holds the port's disable bit, and the bit.
  U32 portEnableRegOf(U32 port) const;
  U32 portEnableBitOf(U32 port) const;

  // Modelled accesses, shared by both paths. A chip that does not answer reads all ones
  // and drops writes; both then return false. byteEnables selects the bytes written.
  bool read(U32 offset, U32* value);
  bool write(U32 offset, U32 value, U32 byteEnables = 0xf);

  // One SMBus register access: decodes the address word for the family and performs it.
  // False for a word this chip does not accept (command not matching the direction,
  // reserved bits set, no such port) and when the chip does not answer.
  struct SmbusAddress {
    bool valid = false;
    U32 command = 0;
    U32 port = 0;
    U32 offset = 0;  // port x 0x1000 + dword address x 4
    U32 byteEnables = 0;
  };
  SmbusAddress smbusDecode(U32 word) const;
  bool smbusTransaction(bool isWrite, U32 word, U32* value);

  // Register writes that reached the chip by either path (not regIs), since it was made.
  U64 writes() const { return writes_; }
  // Register reads that reached the chip by either path, since it was made.
  U64 reads() const { return reads_; }

  // The store as it stands, without behaviour (tests and scenario set-up).
  U32 reg(U32 offset) const { return words_[slotAt(offset)].value; }
  void regIs(U32 offset, U32 value);

  // Link training: a port's link comes up trainingDelay seconds after it is enabled with
  // a card present and out of secondary bus reset; linkWidth is what it negotiates.
  double trainingDelay() const { return trainingDelay_; }
  void trainingDelayIs(double seconds) {
    trainingDelay_ = seconds;
    linkTimesUpdate();
  }
  bool cardPresent(U32 port) const { return ports_.at(port).cardPresent; }
  void cardPresentIs(U32 port, bool present);
  U32 linkWidth(U32 port) const { return ports_.at(port).linkWidth; }
  void linkWidthIs(U32 port, U32 width) {
    ports_.at(port).linkWidth = width & 0x3f;
    stale();
  }
  // The best speed code the card behind the port supports (0: the family's best).
  U32 cardSpeed(U32 port) const { return ports_.at(port).cardSpeed; }
  void cardSpeedIs(U32 port, U32 speed) { ports_.at(port).cardSpeed = speed & 0xf; }
  // The speed code the link negotiated; 0 while it is down.
  U32 linkSpeed(U32 port) const { return linkUp(port) ? ports_[port].speed : 0; }
  bool portEnabled(U32 port) const;
  // The port is held in secondary bus reset (its own bridge control's, or the upstream
  // port's for every other port).
  bool inSecondaryBusReset(U32 port) const;
  bool linkUp(U32 port) const {
    // Inline: every direct access asks for the host's link.
    return port < portCount() && Zel::now() >= ports_[port].upAt;
  }
  // Takes the port's link down and trains it again (a fast reset of the device behind it).
  void linkResetIs(U32 port);
  // A port whose link does not train although enabled with a card present: never, or
  // until the port is link-disabled and enabled again (a stuck port that a retrain cures).
  enum class TrainingFault { none, never, untilReenabled };
  TrainingFault trainingFault(U32 port) const { return ports_.at(port).fault; }
  void trainingFaultIs(U32 port, TrainingFault fault);

  // A credit time-out on a port: latched in its status while detection is enabled.
  void egressCreditTimeoutIs(U32 port);

  // The NT side: present while the upstream-port register (and on the 8700 family the
  // debug control and software configuration enable) carry NT mode with an NT port.
  bool ntSide() const;
  // Sets NT mode with NT port nt in the store, as an active supervisor's driver of the
  // family leaves it (scenario set-up: the peer's configuration).
  void ntModeIs(U32 nt);
  // The port the NT field names (meaningful while ntSide()).
  U32 ntPort() const;
  // The next attempts NT set-up attempts lose every NT register write.
  void ntWritesIgnoredIs(U32 attempts) { ntIgnoreAttempts_ = attempts; }
  U32 ntWritesIgnored() const { return ntIgnoreAttempts_; }
  // Where the NT registers begin, and the NT virtual and link sides' Command registers.
  U32 ntBase() const { return ntBase_; }
  U32 ntVirtualCommandReg() const { return family_ == family8600 ? 0x10004 : 0x3e004; }
  U32 ntLinkBase() const { return family_ == family8600 ? 0x11000 : 0x3f000; }

  // The host's link: the port's through which this host reaches the chip (the upstream
  // port it was made with; a standby supervisor's is its own port, the NT port). The
  // handler (null: none) hears of each change of it on a later turn of the activity, as
  // a hot-plug controller reports one; direct access follows the link at once.
  U32 hostPort() const { return hostPort_; }
  void hostPortIs(U32 port);
  bool hostLinkUp() const { return Zel::now() >= hostUpAt_; }
  using HostLinkHandler = std::function<void(bool up)>;
  void hostLinkHandlerIs(HostLinkHandler handler);
  // The levels of the input pins of one input word (pins driven as outputs read what
  // they drive instead).
  void gpioInputIs(U32 word, U32 value) { regIs(gpioInputReg(word), value); }
  // GPIO pins of the family; input pin levels sit 16 to a word on the 8600 family, all in
  // one word on the 8700 family.
  U32 gpioPinCount() const { return family_ == family8600 ? 32 : 12; }
  void gpioPinInputIs(U32 pin, bool level);
  void badDllpCountIs(U32 port, U32 count) { regIs(port * portSpace + badDllpCountReg(), count); }

  // A chip that does not answer on either path.
  bool absent() const { return absent_; }
  void absentIs(bool absent) {
    absent_ = absent;
    plainReadsUpdate();
  }

  // Every modelled read of either path passes its offset and value through the hook
  // (null: none), which may change the value, or return false to fail the read as a chip
  // that does not answer would (fuzzing).
  using ReadHook = std::function<bool(U32 offset, U32* value)>;
  void readHookIs(ReadHook hook) {
    readHook_ = std::move(hook);
    plainReadsUpdate();
  }

  // Direct access: the chip is the backend. Once the hardware is removed every access
  // touches a mapped page that faults, a real SIGBUS, as a vanished PCI device raises. The
  // backend keeps the chip alive.
  Zel::Ptr<Fru::HamBackend> hamBackendIs();
  // A direct read follows the host link (all ones while it is down) and, for a chip that
  // does not answer, gives all ones and still completes, as a PCI read does. Inline: a
  // running driver reads registers on every tick, and while nothing a read depends on has
  // changed (the removed hardware included: it empties the span), a direct read is the
  // table's word at its first probe.
  bool read32(U32 offset, U32* value) override {
    // The virtual clock's time is a load, NaN on the real clock and so off every span: the
    // real clock's reads, reads off the span and probes past the first slot are out of line.
    if (!inDirectSpan(Zel::Activity::instance().virtualTime())) {
      return directReadOffSpan(offset, value);
    }
    if (offset == tickWord_) {
      ++reads_;
      *value = tickWordRead_;
      return true;
    }
    U32 const key = offset & ~3u;
    Slot const& s = slots_[slotOf(key)];
    if (s.key != key) return directReadProbed(key, value);
    ++reads_;
    *value = s.read;
    return true;
  }
  bool write32(U32 offset, U32 value) override;
  // "config": the 256 bytes of the store from configSpaceBase.
  int parameterRead(Zel::String8 const& name, Zel::String8* out) override;
  // Each direct access, once done (null: none): written or read, the offset and the value.
  using DirectAccessLog = std::function<void(bool write, U32 offset, U32 value)>;
  void directAccessLogIs(DirectAccessLog log) {
    directAccessLog_ = std::move(log);
    stale();
  }
  // A present PCI access object on this chip (its presence is the caller's; direct
  // access through it follows the host link).
  Zel::Ptr<Fru::PciHamImpl> pciHamImplIs(Zel::Name name, Hardware::PciDeviceAddr address);
  bool hardwareRemoved() const { return removed_; }
  void hardwareRemovedIs(bool removed);
  // Where the 256 bytes of the "config" file come from.
  U32 configSpaceBase() const { return configSpaceBase_; }
  void configSpaceBaseIs(U32 offset) { configSpaceBase_ = offset; }

  ~PlxChip() override;

 private:
  // What a direct read touches comes first, in the object's first cache line (after the
  // virtual table and the reference count): the table, the word read on every tick, the
  // span of time the table's words hold for and the read count.
  //
  // The register store: open addressing on the word's aligned offset, a power of two long
  // and at most a quarter full, so a lookup ends at the offset or at an empty slot, mostly
  // at its first. A slot holds what a read of the word gives; the word's own value and what
  // the model makes of it are in the parallel words_. The words the model gives live bits
  // are there from the start, each with its port or receiver-detect word, so that a read
  // decodes nothing.
  struct Slot {
    U32 key;   // the word's offset, noKey for an empty slot
    U32 read;  // what a read gives: the value, with the live bits and NT side applied
  };
  static constexpr U32 noKey = ~0u;  // no aligned offset
  // The slots in whole cache lines of eight.
  struct SlotsFree {
    void operator()(Slot* slots) const;
  };
  using Slots = std::unique_ptr<Slot[], SlotsFree>;
  static Slots slotsOf(std::size_t count);  // all empty
  U32 storeMask_ = 0;  // the store's size less one
  Slots slots_;
  // The GPIO input word that a running driver reads on every tick (the first), and its
  // read while the table's reads are current: found with no look at the table.
  U32 tickWord_ = 0;
  U32 tickWordRead_ = 0;
  // Direct reads from directFrom until directUntil need nothing but the table: the chip
  // answers, has no read hook or log, is not removed, the host link is up and the table's
  // reads are current. Kept as the bits of the span's start (0 at the earliest: time is
  // never negative) and the span's length in bits, so that one subtraction and one compare
  // ask both ends: non-negative doubles order as their bits, and a time before the start
  // (or a negative one) wraps round to a difference beyond any length.
  U64 directFromBits_ = 0;
  U64 directSpanBits_ = 0;
  // Reads that reached the chip by either path.
  U64 reads_ = 0;

  struct Port {
    bool cardPresent = false;
    U32 linkWidth = 4;
    U32 cardSpeed = 0;
    U32 speed = 0;  // negotiated when training started
    // When training started, infinity while the port is disabled or empty.
    double trainingSince = Zel::infinity;
    TrainingFault fault = TrainingFault::none;
    // When its link is up: trainedAt(trainingSince), infinity while it will not train.
    double upAt = Zel::infinity;
  };
  class MappedPage;

  enum class Live : U8 { none, linkStatus, slotStatus, receiverDetect, gpioInput, debugControl };
  struct Word {
    U32 value = 0;
    Live live = Live::none;
    U8 index = 0;  // the port, the receiver-detect word or the GPIO input word
  };

  PlxChip(Zel::Name name, Family family, U32 upstreamPort);
  // The set-up is over: the first access, or a link reset.
  void settle() {
    if (settled_) return;
    settled_ = true;
    plainReadsUpdate();
  }
  void plainReadsUpdate() {
    plainReads_ = !absent_ && !readHook_ && settled_;
    stale();
  }
  std::size_t storeMask() const { return storeMask_; }
  // A port's words lie in the order of their offsets, each port's slotSpread slots on from
  // the one before (the word at offset w of port p: slot 120 p + w + 120 w / 1024), so
  // that the words a driver reads together share a cache line: a port's 0x74 to 0x80
  // (link capabilities and status, slot status) one line, a multiple of eight slots on
  // from the other ports'.
  static constexpr U32 slotSpread = 120;
  std::size_t slotOf(U32 key) const { return ((key * (1024 + slotSpread)) >> 12) & storeMask_; }
  // The offset's slot, or the empty slot that ends its probe: reads 0, value 0, nothing live.
  std::size_t slotAt(U32 offset) const {
    U32 const key = offset & ~3u;
    std::size_t i = slotOf(key);
    while (slots_[i].key != key) {
      if (slots_[i].key == noKey) break;
      i = (i + 1) & storeMask();
    }
    return i;
  }
  // The offset's slot, made with 0 when there was none.
  std::size_t slotIs(U32 offset);
  // Stores a word's value.
  void storedIs(U32 offset, U32 value);
  // Gives the word at offset live bits.
  void liveIs(U32 offset, Live live, U32 index);
  // Whether a slot's read is more than its value: live bits, or an NT register.
  bool derived(std::size_t i) const {
    return words_[i].live != Live::none || slots_[i].key >= ntBase_;
  }
  // What the word of slot i reads at time now, with the NT side as given.
  U32 readOf(std::size_t i, double now, bool ntSide) const;
  // Something a read depends on changed: the table's reads are made again when read.
  void stale() {
    freshUntil_ = -Zel::infinity;
    directSpanBits_ = 0;
    readsSinceChange_ = 0;
  }
  // Makes the table's reads current at now, and the spans they hold for.
  void readsUpdate(double now);
  bool inDirectSpan(double now) const {
    return std::bit_cast<U64>(now) - directFromBits_ < directSpanBits_;
  }
  // Direct reads from directFrom until directUntil need nothing but the table.
  void directSpanIs(double directFrom, double directUntil);
  // A direct read off the virtual clock's span: on the real clock's, or modelled.
  [[gnu::noinline]] bool directReadOffSpan(U32 offset, U32* value);
  // A direct read in the span whose word is not at its first slot, or never stored.
  [[gnu::noinline]] bool directReadProbed(U32 offset, U32* value);
  // A direct read outside the span of plain ones.
  bool directReadModelled(U32 offset, U32* value);
  bool portWanted(U32 port) const;
  bool isPortEnableReg(U32 offset) const;
  // A register whose value decides which links may train.
  bool isLinkControl(U32 offset) const;
  // A register whose value decides whether the NT side exists.
  bool isNtSideReg(U32 offset) const;
  void upstreamPortMoved(U32 port);
  // Starts or stops each port's training as its enable, card and resets say, then the
  // link times and the host link; the second form looks at one port, whose card alone changed.
  void trainingUpdate();
  void trainingUpdate(U32 port);
  void portTrainingUpdate(U32 port, double now);
  // Makes each port's upAt follow its training.
  void linkTimesUpdate();
  // Keeps the host link handler told, now or when the upstream link has trained.
  void hostLinkUpdate();
  // When a link that started training at since has trained.
  double trainedAt(double since) const;
  void hostLinkReport();
  // A write of the NT register space; false when the NT side drops it.
  bool ntWriteKept(U32 offset);
  // GPIO input words of the family (8600: two of 16 pins, 8700: one).
  U32 gpioInputWords() const { return family_ == family8600 ? 2 : 1; }
  // A register whose value decides what the GPIO input words read.
  bool isGpioReg(U32 offset) const {
    return offset >= gpioDirectionReg(0) && offset <= gpioOutputReg(gpioInputWords() - 1);
  }
  bool gpioPinDriven(U32 pin) const;
  // Makes gpioLevels_ follow the GPIO registers.
  void gpioLevelsUpdate();
  bool portRegister(U32 offset, U32 reg, U32* port) const;
  // Makes receiverBits_ follow the cards behind the ports.
  void receiverBitsUpdate();

  Zel::Name name_;
  Family family_;
  U32 ntBase_;  // portCount() x portSpace
  U32 hostPort_;
  double hostUpAt_ = Zel::infinity;  // the host port's upAt
  // The table's reads hold from freshFrom_ (the last link to come up) until freshUntil_
  // (the next to come up); -infinity once something they depend on changed.
  double freshFrom_ = Zel::infinity;
  double freshUntil_ = -Zel::infinity;
  U32 readsSinceChange_ = 0;  // modelled reads since the last stale()
  std::unique_ptr<Word[]> words_;  // parallel to slots_
  std::size_t stored_ = 0;
  // The slots whose reads are derived, made again by readsUpdate.
  std::vector<U32> derivedSlots_;
  // A read needs nothing but the store: the chip answers, has no read hook and is settled.
  bool plainReads_ = false;
  // What each GPIO input word reads: the output bit of a pin driven as an output, the
  // scenario's level otherwise. Changed only as the GPIO registers change.
  std::array<U32, 2> gpioLevels_{};

  U32 upstreamPort_;
  std::array<Port, maxPorts> ports_{};
  // The receiver-detect bits of each word: the 8600 family's 0x200 and 0x204, the 8700
  // family's 0x200 of each station. Changed only as cards come and go.
  std::array<U32, 3> receiverBits_{};
  double trainingDelay_ = 0.1;
  bool settled_ = false;  // accessed: its set-up is over
  U32 ntIgnoreAttempts_ = 0;
  bool ntIgnoring_ = false;
  HostLinkHandler hostLinkHandler_;
  bool hostLinkReported_ = false;
  Zel::Activity::ItemId hostLinkReportItem_;
  Zel::Activity::ItemId hostLinkTrainedItem_;
  bool absent_ = false;
  ReadHook readHook_;
  DirectAccessLog directAccessLog_;
  bool removed_ = false;
  // The mapped page's byte that every direct access off the table's span touches (a
  // removed chip's all are), so that it faults once the hardware is removed (until
  // hamBackendIs maps one: a byte of our own).
  char const volatile* page_ = &unmapped_;
  U64 writes_ = 0;
  U32 configSpaceBase_ = 0;
  std::unique_ptr<MappedPage> mappedPage_;
  char unmapped_ = 0;
};

}  // namespace Sim
