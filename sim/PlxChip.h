// A simulated PLX PCIe switch chip of the 8600 or 8700 family: one register store that
// both the SMBus path (address words decoded for the family) and direct access (port x
// 0x1000 + offset) reach, with the behaviour the agent reads back modelled on top: link
// training, presence detect, the egress credit time-out status, GPIO inputs, bad DLLP
// counters, a chip that does not answer, and removal that makes direct access fault.
//
// TYPICAL USAGE
//   auto chip = Sim::PlxChip::plxChipIs("sw0", Sim::PlxChip::family8700, /*upstreamPort=*/0);
//   chip->cardPresentIs(3, true);
//   Zel::Ptr<Fru::PciHamImpl> ham = chip->pciHamImplIs("sw0.bridge0", Hardware::PciDeviceAddr(0, 2,
//   0, 0)); chip->hardwareRemovedIs(true);       // the next direct access raises SIGBUS
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "platform/fru/Ham.h"
#include "platform/zel/Activity.h"
#include "platform/zel/Enum.h"

namespace Sim {

class PlxChip : public Zel::PtrInterface {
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
  static constexpr U32 slotStatusReg = 0x80;
  static constexpr U32 slotStatusPresence = 0x400000;        // presence detect state
  static constexpr U32 egressCreditTimeoutStatus = 0x10000;  // write 1 to clear
  // Receiver detect: one bit per lane, set while the lane sees a receiver (a card behind
  // the port). 8600 family: the even ports' lanes from bit 24 of 0x200, the odd ports'
  // of 0x204; 8700 family: each station's 16 lanes from bit 16 of its 0x200.
  static constexpr U32 receiverDetectReg = 0x200;

  static Zel::Ptr<PlxChip> plxChipIs(Zel::Name name, Family family, U32 upstreamPort = 0);

  Zel::Name const& name() const { return name_; }
  Family family() const { return family_; }
  // The chip's own upstream port: always linked to its host, never link-disabled. The
  // upstream-port register names it from the start; a write that names another port
  // moves it there (the supervisor behind that port takes the switch over).
  U32 upstreamPort() const { return upstreamPort_; }
  // The register's upstream port field holding port, and the port a value's field names.
  U32 upstreamPortField(U32 port) const;
  U32 upstreamPortInReg(U32 value) const;
  U32 portCount() const { return family_ == family8600 ? 16 : maxPorts; }

  // Family register offsets.
  U32 egressControlReg() const { return family_ == family8600 ? 0x1e4 : 0xf30; }
  U32 upstreamPortReg() const { return family_ == family8600 ? 0x1dc : 0x360; }
  U32 badDllpCountReg() const { return family_ == family8600 ? 0x1ec : 0xfb0; }
  U32 gpioInputReg(U32 word) const;
  // The port-enable word that holds the port's disable bit, and the bit.
  U32 portEnableRegOf(U32 port) const;
  U32 portEnableBitOf(U32 port) const;

  // Modelled accesses, shared by both paths. A chip that does not answer reads all ones
  // and drops writes; both then return false. byteEnables selects the bytes written.
  bool read(U32 offset, U32* value) {
    // Inline for the plain registers, the most a running driver reads.
    Slot const& s = slotAt(offset);
    if (s.live == Live::none && !absent_ && !readHook_) {
      ++reads_;
      *value = s.value;
      return true;
    }
    return readModelled(offset, s, value);
  }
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
  U32 reg(U32 offset) const { return slotAt(offset).value; }
  void regIs(U32 offset, U32 value);

  // Link training: a port's link comes up trainingDelay seconds after it is enabled with
  // a card present; linkWidth is what it negotiates.
  double trainingDelay() const { return trainingDelay_; }
  void trainingDelayIs(double seconds) { trainingDelay_ = seconds; }
  bool cardPresent(U32 port) const { return ports_.at(port).cardPresent; }
  void cardPresentIs(U32 port, bool present);
  U32 linkWidth(U32 port) const { return ports_.at(port).linkWidth; }
  void linkWidthIs(U32 port, U32 width) { ports_.at(port).linkWidth = width & 0x3f; }
  bool portEnabled(U32 port) const;
  bool linkUp(U32 port) const;
  // Takes the port's link down and trains it again (a fast reset of the device behind it).
  void linkResetIs(U32 port);
  // A port whose link does not train although enabled with a card present: never, or
  // until the port is link-disabled and enabled again (a stuck port that a retrain cures).
  enum class TrainingFault { none, never, untilReenabled };
  TrainingFault trainingFault(U32 port) const { return ports_.at(port).fault; }
  void trainingFaultIs(U32 port, TrainingFault fault);

  // Raises the egress credit time-out status on a port.
  void egressCreditTimeoutIs(U32 port);
  void gpioInputIs(U32 word, U32 value) { regIs(gpioInputReg(word), value); }
  // GPIO pins of the family; input pin levels sit 16 to a word on the 8600 family, all in
  // one word on the 8700 family.
  U32 gpioPinCount() const { return family_ == family8600 ? 32 : 12; }
  void gpioPinInputIs(U32 pin, bool level);
  void badDllpCountIs(U32 port, U32 count) { regIs(port * portSpace + badDllpCountReg(), count); }

  // A chip that does not answer on either path.
  bool absent() const { return absent_; }
  void absentIs(bool absent) { absent_ = absent; }

  // Every modelled read of either path passes its offset and value through the hook
  // (null: none), which may change the value, or return false to fail the read as a chip
  // that does not answer would (fuzzing).
  using ReadHook = std::function<bool(U32 offset, U32* value)>;
  void readHookIs(ReadHook hook) { readHook_ = std::move(hook); }

  // Direct access. The backend touches a mapped page on every access, so once the
  // hardware is removed an access raises a real SIGBUS, as a vanished PCI device does.
  // The backend keeps the chip alive.
  Zel::Ptr<Fru::HamBackend> hamBackendIs();
  // What the backend's accesses do, for a wrapper that reaches the chip without it (only
  // once hamBackendIs made the page). A read of a chip that does not answer gives all ones
  // and still completes, as a PCI read does.
  bool directRead32(U32 offset, U32* value) {
    (void)*page_;  // faults once the hardware is removed
    read(offset, value);
    return true;
  }
  bool directWrite32(U32 offset, U32 value) {
    (void)*page_;
    write(offset, value);
    return true;
  }
  // A present PCI access object on this chip.
  Zel::Ptr<Fru::PciHamImpl> pciHamImplIs(Zel::Name name, Hardware::PciDeviceAddr address);
  bool hardwareRemoved() const { return removed_; }
  void hardwareRemovedIs(bool removed);
  // Where the 256 bytes of the "config" file come from.
  U32 configSpaceBase() const { return configSpaceBase_; }
  void configSpaceBaseIs(U32 offset) { configSpaceBase_ = offset; }

  ~PlxChip() override;

 private:
  struct Port {
    bool cardPresent = false;
    U32 linkWidth = 4;
    // When training started, infinity while the port is disabled or empty.
    double trainingSince = Zel::infinity;
    TrainingFault fault = TrainingFault::none;
  };
  class MappedPage;
  class DirectBackend;

  // The register store: open addressing on the offset, a power of two long and at most
  // half full, so a lookup ends at the offset or at an empty slot. The words the model
  // gives live bits are there from the start, each with its port or receiver-detect word,
  // so that a read decodes nothing.
  enum class Live : U8 { none, linkStatus, slotStatus, receiverDetect };
  struct Slot {
    U32 offset;
    U32 value;
    Live live;
    U8 index;  // the port, or the receiver-detect word
  };
  static constexpr U32 noOffset = 1;  // no register's offset: an empty slot

  PlxChip(Zel::Name name, Family family, U32 upstreamPort);
  std::size_t slotOf(U32 offset) const { return ((offset >> 2) * 0x9E3779B1u) >> storeShift_; }
  // The offset's slot, or the empty slot that ends its probe: value 0, nothing live.
  Slot const& slotAt(U32 offset) const {
    offset &= ~3u;
    std::size_t i = slotOf(offset);
    while (store_[i].offset != offset && store_[i].offset != noOffset) {
      i = (i + 1) & storeMask_;
    }
    return store_[i];
  }
  // The offset's slot, made with 0 when there was none.
  Slot& slotIs(U32 offset);
  U32& stored(U32 offset) { return slotIs(offset).value; }
  // Gives the word at offset live bits.
  void liveIs(U32 offset, Live live, U32 index);
  // A read that is not plain; s is the offset's slot, done with before the hook runs (it
  // may grow the store).
  bool readModelled(U32 offset, Slot const& s, U32* value);
  bool portWanted(U32 port) const;
  bool isPortEnableReg(U32 offset) const;
  void upstreamPortMoved(U32 port);
  void trainingUpdate();
  bool portRegister(U32 offset, U32 reg, U32* port) const;
  // Makes receiverBits_ follow the cards behind the ports.
  void receiverBitsUpdate();

  Zel::Name name_;
  Family family_;
  U32 upstreamPort_;
  std::vector<Slot> store_;
  U32 storeShift_ = 0;         // 32 - log2(store_.size())
  std::size_t storeMask_ = 0;  // store_.size() - 1
  std::size_t stored_ = 0;
  std::array<Port, maxPorts> ports_{};
  // The receiver-detect bits of each word: the 8600 family's 0x200 and 0x204, the 8700
  // family's 0x200 of each station. Changed only as cards come and go.
  std::array<U32, 3> receiverBits_{};
  double trainingDelay_ = 0.1;
  bool absent_ = false;
  ReadHook readHook_;
  bool removed_ = false;
  U64 writes_ = 0;
  U64 reads_ = 0;
  U32 configSpaceBase_ = 0;
  std::unique_ptr<MappedPage> mappedPage_;
  // The mapped page's first byte, touched by every direct access (until hamBackendIs maps
  // one: a byte of our own).
  char const volatile* page_ = &unmapped_;
  char unmapped_ = 0;
};

}  // namespace Sim
