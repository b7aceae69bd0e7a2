#include "sim/PlxChip.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

namespace Sim {

namespace {

// Bits of the SMBus address word.
constexpr U32 kDwordMask = 0x3ff;
constexpr U32 kByteEnableShift = 10;
constexpr U32 kCmdShift = 24;
constexpr U32 kCmdWrite = 3;
constexpr U32 kCmdRead = 4;
// Reserved bits: 14, 20-23 and 27-31 on both families, 19 on the 8600 family too.
constexpr U32 kReserved8700 = 0xf8f04000;
constexpr U32 kReserved8600 = kReserved8700 | 0x00080000;

// Write-1-to-clear bits of the words the model gives them.
constexpr U32 kSlotStatusW1c = 0x011f0000;
constexpr U32 kLinkStatusW1c = 0xc0000000;
// NT mode in the upstream-port register, and the 8700 family's bits tied to it.
constexpr U32 kNtMode8600 = 0x301c0000;
constexpr U32 kNtMode8700 = 0x2000;
constexpr U32 kDebugControlReg = 0xa30;
constexpr U32 kDebugControlNt = 0x3000010;
constexpr U32 kSoftwareConfigEnableReg = 0x350;
constexpr U32 kSoftwareConfigEnable = 0x800;

}  // namespace

// The first lane of each port (noLane: none), as the chips wire them.
constexpr U32 noLane = 0xff;
constexpr U32 kLane8600[16] = {0, 8, 4, 12, 1, 9, 2, 10, 3, 11, 5, 13, 6, 14, 7, 15};
constexpr U32 kLane8700[22] = {0,  8,  10, 12,     14,     noLane, noLane, noLane, 16, 18, 20,
                               22, 24, 26, noLane, noLane, 32,     34,     36,     38, 40, 42};

namespace {

// The chips' mapped pages: one page each, at its own offset of one anonymous memory file,
// mapped shared in runs of pages that double as chips come (so that a chassis' chips cost
// a few system calls in all, not a few each). A removed chip's page is mapped from a
// second file that stays empty: every touch then faults with SIGBUS, which is how a
// removed PCI device behaves under a mapped BAR. No file system holds either file, so
// making them writes nothing to disk. Freed pages are taken again; the files and their
// mappings last as long as the process.
class SharedPages {
 public:
  struct Page {
    char* at = nullptr;
    off_t offset = 0;
  };

  static SharedPages& instance() {
    // Never destroyed: a chip may outlive the other static objects.
    static SharedPages* const pages = new SharedPages;
    return *pages;
  }

  std::size_t pageSize() const { return pageSize_; }

  Page take() {
    std::lock_guard const lock(mutex_);
    if (free_.empty()) grow();
    Page const p = free_.back();
    free_.pop_back();
    return p;
  }

  void give(Page const& p) {
    std::lock_guard const lock(mutex_);
    free_.push_back(p);
  }

  // Maps the page from the empty file (removed) or back from its own place (the chips
  // only ever read their pages).
  void removedIs(Page const& p, bool removed) {
    void* const at = ::mmap(p.at, pageSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                            removed ? emptyFd_ : fd_, removed ? 0 : p.offset);
    if (at == MAP_FAILED) throw Zel::ErrnoException("PlxChip: mmap", errno);
  }

 private:
  SharedPages() : pageSize_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {}

  static int memoryFile(char const* name) {
    int const fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) throw Zel::ErrnoException("PlxChip: memfd_create", errno);
    return fd;
  }

  void grow() {
    if (fd_ < 0) fd_ = memoryFile("bar0");
    if (emptyFd_ < 0) emptyFd_ = memoryFile("bar0-removed");
    std::size_t const count = std::min<std::size_t>(std::max<std::size_t>(pages_, 16), 256);
    off_t const offset = static_cast<off_t>(pages_ * pageSize_);
    std::size_t const bytes = count * pageSize_;
    if (::ftruncate(fd_, offset + static_cast<off_t>(bytes)) != 0) {
      throw Zel::ErrnoException("PlxChip: ftruncate", errno);
    }
    // Populated at once: the pages are touched from the start.
    void* const run = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                             fd_, offset);
    if (run == MAP_FAILED) throw Zel::ErrnoException("PlxChip: mmap", errno);
    // Taken from the back: the run's first page first.
    for (std::size_t i = count; i-- > 0;) {
      free_.push_back({static_cast<char*>(run) + i * pageSize_,
                       offset + static_cast<off_t>(i * pageSize_)});
    }
    pages_ += count;
  }

  std::mutex mutex_;
  std::size_t const pageSize_;
  int fd_ = -1;
  int emptyFd_ = -1;
  std::size_t pages_ = 0;
  std::vector<Page> free_;
};

}  // namespace

// A chip's page of the shared pages, mapped while the chip exists.
class PlxChip::MappedPage {
 public:
  MappedPage() : page_(SharedPages::instance().take()) {}
  ~MappedPage() {
    // Given back as a page that does not fault.
    try {
      if (removed_) SharedPages::instance().removedIs(page_, false);
      SharedPages::instance().give(page_);
    } catch (Zel::ErrnoException const&) {
      // Kept out of use.
    }
  }
  MappedPage(MappedPage const&) = delete;
  MappedPage& operator=(MappedPage const&) = delete;

  char const volatile* data() const { return page_.at; }
  std::size_t size() const { return SharedPages::instance().pageSize(); }
  void removedIs(bool removed) {
    if (removed == removed_) return;
    SharedPages::instance().removedIs(page_, removed);
    removed_ = removed;
  }

 private:
  SharedPages::Page page_;
  bool removed_ = false;
};

PlxChip::PlxChip(Zel::Name name, Family family, U32 upstreamPort)
    : name_(std::move(name)),
      family_(family),
      ntBase_(portCount() * portSpace),
      hostPort_(upstreamPort),
      upstreamPort_(upstreamPort) {
  // Room from the start for the words set up below (three a port and a dozen more), at
  // most a quarter full: the table is not grown and rehashed while the chip is built.
  std::size_t size = 8;
  while (size < 4 * (3 * portCount() + 16)) size *= 2;
  storeMask_ = static_cast<U32>(size - 1);
  slots_ = slotsOf(size);
  words_ = std::make_unique<Word[]>(size);
  if (upstreamPort_ >= portCount()) {
    Zel::throwRangeException(Zel::format("PlxChip: no upstream port %u", upstreamPort_));
  }
  ports_[upstreamPort_].cardPresent = true;
  for (U32 p = 0; p < portCount(); ++p) {
    liveIs(p * portSpace + linkStatusReg, Live::linkStatus, p);
    liveIs(p * portSpace + slotStatusReg, Live::slotStatus, p);
    storedIs(p * portSpace + linkControl2Reg, familySpeed());
  }
  if (family_ == family8600) {
    liveIs(receiverDetectReg, Live::receiverDetect, 0);
    liveIs(receiverDetectReg + 4, Live::receiverDetect, 1);
    liveIs(gpioInputReg(0), Live::gpioInput, 0);
    liveIs(gpioInputReg(1), Live::gpioInput, 1);
  } else {
    for (U32 station = 0; station < 3; ++station) {
      liveIs(station * stationSpace + receiverDetectReg, Live::receiverDetect, station);
    }
    liveIs(gpioInputReg(0), Live::gpioInput, 0);
    for (U32 p = 1; p < 8; ++p) liveIs(p * portSpace + kDebugControlReg, Live::debugControl, 0);
  }
  tickWord_ = gpioInputReg(0);
  // The register names the port the chip came up with.
  storedIs(upstreamPortReg(), upstreamPortField(upstreamPort_));
  receiverBitsUpdate();
  trainingUpdate();
}

U32 PlxChip::upstreamPortField(U32 port) const {
  return family_ == family8600 ? (port & 0xf) << 8 : port & 0x1f;
}

U32 PlxChip::upstreamPortInReg(U32 value) const {
  return family_ == family8600 ? (value >> 8) & 0xf : value & 0x1f;
}

void PlxChip::linkResetIs(U32 port) {
  if (port >= portCount()) return;
  settle();  // a reset trains anew, even before any access
  ports_[port].trainingSince = Zel::infinity;
  trainingUpdate();
}

PlxChip::~PlxChip() {
  Zel::Activity::instance().cancel(hostLinkReportItem_);
  Zel::Activity::instance().cancel(hostLinkTrainedItem_);
}

Zel::Ptr<PlxChip> PlxChip::plxChipIs(Zel::Name name, Family family, U32 upstreamPort) {
  return Zel::Ptr<PlxChip>(new PlxChip(std::move(name), family, upstreamPort));
}

U32 PlxChip::gpioInputReg(U32 word) const {
  if (family_ == family8600) return word == 0 ? 0x63c : 0x640;
  return 0x61c + 4 * word;
}

U32 PlxChip::gpioOutputReg(U32 word) const {
  if (family_ == family8600) return word == 0 ? 0x644 : 0x648;
  return 0x624 + 4 * word;
}

U32 PlxChip::gpioDirectionReg(U32 word) const {
  if (family_ == family8600) return word == 0 ? 0x62c : 0x630;
  return 0x600 + 4 * word;
}

bool PlxChip::gpioPinDriven(U32 pin) const {
  if (family_ == family8600) {
    return ((reg(gpioDirectionReg(pin / 16)) >> (2 * (pin % 16))) & 3) == 2;
  }
  return ((reg(gpioDirectionReg(pin / 10)) >> (3 * (pin % 10))) & 7) == 4;
}

void PlxChip::gpioLevelsUpdate() {
  U32 const perWord = family_ == family8600 ? 16 : 32;
  for (U32 word = 0; word < gpioInputWords(); ++word) {
    U32 const output = reg(gpioOutputReg(word));
    U32 v = reg(gpioInputReg(word));
    for (U32 bit = 0; bit < perWord; ++bit) {
      U32 const pin = word * perWord + bit;
      if (pin >= gpioPinCount() || !gpioPinDriven(pin)) continue;
      v = (v & ~(1u << bit)) | (output & (1u << bit));
    }
    gpioLevels_[word] = v;
  }
  stale();
}

void PlxChip::gpioPinInputIs(U32 pin, bool level) {
  if (pin >= gpioPinCount()) Zel::throwRangeException(Zel::format("PlxChip: no GPIO pin %u", pin));
  U32 const perWord = family_ == family8600 ? 16 : 32;
  U32 const offset = gpioInputReg(pin / perWord);
  U32 const bit = 1u << (pin % perWord);
  regIs(offset, level ? reg(offset) | bit : reg(offset) & ~bit);
}

U32 PlxChip::portEnableRegOf(U32 port) const {
  if (family_ == family8600) return 0x230 + 4 * (port & 1);
  return (port >> 3) * stationSpace + 0x208;
}

U32 PlxChip::portEnableBitOf(U32 port) const {
  return family_ == family8600 ? 1u << ((port >> 1) & 31) : 1u << (port & 7);
}

void PlxChip::SlotsFree::operator()(Slot* slots) const {
  ::operator delete[](slots, std::align_val_t{64});
}

PlxChip::Slots PlxChip::slotsOf(std::size_t count) {
  Slots slots(new (std::align_val_t{64}) Slot[count]);
  for (std::size_t i = 0; i < count; ++i) slots[i] = {noKey, 0};
  return slots;
}

std::size_t PlxChip::slotIs(U32 offset) {
  std::size_t const size = storeMask() + 1;
  if (4 * (stored_ + 1) > size) {
    Slots const oldSlots = std::exchange(slots_, slotsOf(2 * size));
    std::unique_ptr<Word[]> const oldWords = std::exchange(words_, std::make_unique<Word[]>(2 * size));
    storeMask_ = static_cast<U32>(2 * size - 1);
    derivedSlots_.clear();
    for (std::size_t o = 0; o < size; ++o) {
      if (oldSlots[o].key == noKey) continue;
      std::size_t i = slotOf(oldSlots[o].key);
      while (slots_[i].key != noKey) i = (i + 1) & storeMask();
      slots_[i] = oldSlots[o];
      words_[i] = oldWords[o];
      if (derived(i)) derivedSlots_.push_back(static_cast<U32>(i));
    }
  }
  std::size_t const i = slotAt(offset);
  if (slots_[i].key == noKey) {
    slots_[i] = {offset & ~3u, 0};
    words_[i] = {};
    ++stored_;
    if (derived(i)) {
      derivedSlots_.push_back(static_cast<U32>(i));
      stale();
    }
  }
  return i;
}

void PlxChip::storedIs(U32 offset, U32 value) {
  std::size_t const i = slotIs(offset);
  words_[i].value = value;
  if (derived(i)) {
    stale();
  } else {
    slots_[i].read = value;
    // The NT registers and the debug control's other places read what this decides.
    if (isNtSideReg(offset & ~3u)) stale();
  }
}

void PlxChip::liveIs(U32 offset, Live live, U32 index) {
  std::size_t const i = slotIs(offset);
  bool const was = derived(i);
  words_[i].live = live;
  words_[i].index = static_cast<U8>(index);
  if (!was) derivedSlots_.push_back(static_cast<U32>(i));
  stale();
}

void PlxChip::regIs(U32 offset, U32 value) {
  storedIs(offset, value);
  if (isGpioReg(offset & ~3u)) gpioLevelsUpdate();
  trainingUpdate();
}

bool PlxChip::portEnabled(U32 port) const {
  return (reg(portEnableRegOf(port)) & portEnableBitOf(port)) == 0;
}

bool PlxChip::inSecondaryBusReset(U32 port) const {
  if (port == upstreamPort_) return false;
  return ((reg(port * portSpace + bridgeControlReg) | reg(upstreamPort_ * portSpace + bridgeControlReg)) &
          secondaryBusReset) != 0;
}

bool PlxChip::portWanted(U32 port) const {
  return portEnabled(port) && ports_[port].cardPresent && !inSecondaryBusReset(port);
}

void PlxChip::trainingUpdate() {
  double const now = Zel::now();
  for (U32 p = 0; p < portCount(); ++p) portTrainingUpdate(p, now);
  linkTimesUpdate();
  hostLinkUpdate();
}

void PlxChip::trainingUpdate(U32 port) {
  if (port < portCount()) portTrainingUpdate(port, Zel::now());
  linkTimesUpdate();
  hostLinkUpdate();
}

void PlxChip::portTrainingUpdate(U32 p, double now) {
  Port& port = ports_[p];
  if (!portEnabled(p) && port.fault == TrainingFault::untilReenabled) {
    port.fault = TrainingFault::none;
  }
  if (!portWanted(p)) {
    port.trainingSince = Zel::infinity;
  } else if (port.trainingSince == Zel::infinity) {
    // Links the chip has before its first access trained before its host came up.
    port.trainingSince = settled_ ? now : -Zel::infinity;
    U32 target = reg(p * portSpace + linkControl2Reg) & 0xf;
    if (target == 0 || target > familySpeed()) target = familySpeed();
    U32 const card = port.cardSpeed == 0 ? familySpeed() : port.cardSpeed;
    port.speed = std::min(target, card);
  }
}

void PlxChip::hostLinkHandlerIs(HostLinkHandler handler) {
  hostLinkHandler_ = std::move(handler);
  hostLinkReported_ = hostLinkUp();
  hostLinkUpdate();
}

void PlxChip::hostPortIs(U32 port) {
  if (port >= portCount()) Zel::throwRangeException(Zel::format("PlxChip: no port %u", port));
  hostPort_ = port;
  ports_[port].cardPresent = true;
  receiverBitsUpdate();
  trainingUpdate(port);
}

void PlxChip::hostLinkUpdate() {
  if (!hostLinkHandler_) return;
  Zel::Activity& a = Zel::Activity::instance();
  Port const& up = ports_[hostPort_];
  // A link in training: look again once it has trained.
  a.cancel(hostLinkTrainedItem_);
  hostLinkTrainedItem_ = {};
  if (!hostLinkUp() && up.trainingSince != Zel::infinity && up.fault == TrainingFault::none) {
    hostLinkTrainedItem_ = a.at(
        trainedAt(up.trainingSince),
        [](void* chip) {
          auto* c = static_cast<PlxChip*>(chip);
          c->hostLinkTrainedItem_ = {};
          c->hostLinkUpdate();
        },
        this, "PlxChip host link trained");
  }
  if (hostLinkUp() != hostLinkReported_ && !hostLinkReportItem_.valid()) {
    hostLinkReportItem_ = a.at(
        Zel::now(), [](void* chip) { static_cast<PlxChip*>(chip)->hostLinkReport(); }, this,
        "PlxChip host link");
  }
}

void PlxChip::hostLinkReport() {
  hostLinkReportItem_ = {};
  bool const up = hostLinkUp();
  if (up == hostLinkReported_ || !hostLinkHandler_) return;
  hostLinkReported_ = up;
  hostLinkHandler_(up);
}

void PlxChip::linkTimesUpdate() {
  for (U32 p = 0; p < portCount(); ++p) {
    Port& port = ports_[p];
    port.upAt = port.fault == TrainingFault::none ? trainedAt(port.trainingSince) : Zel::infinity;
  }
  hostUpAt_ = ports_[hostPort_].upAt;
  stale();
}

double PlxChip::trainedAt(double since) const {
  // Rounded through memory: on x87 the sum keeps excess precision in a register, and a
  // link looked at by the item queued for its very time would not yet have trained.
  volatile double const t = since + trainingDelay_;
  return t;
}

void PlxChip::trainingFaultIs(U32 port, TrainingFault fault) {
  ports_.at(port).fault = fault;
  trainingUpdate();
}

void PlxChip::cardPresentIs(U32 port, bool present) {
  Port& p = ports_.at(port);
  if (p.cardPresent != present && port < portCount() &&
      (reg(port * portSpace + slotCapabilitiesReg) & slotHotPlugCapable)) {
    U32 const off = port * portSpace + slotStatusReg;
    storedIs(off, reg(off) | slotStatusPresenceChanged);
  }
  p.cardPresent = present;
  receiverBitsUpdate();
  trainingUpdate(port);  // no other port's link depends on this card
}

void PlxChip::egressCreditTimeoutIs(U32 port) {
  U32 const off = port * portSpace + egressControlReg();
  if ((reg(off) & egressDetectionBits()) != egressDetectionBits()) return;
  storedIs(off, reg(off) | egressCreditTimeoutStatus);
}

U32 PlxChip::ntPort() const {
  U32 const v = reg(upstreamPortReg());
  return family_ == family8600 ? (v >> 24) & 0xf : (v >> 8) & 0x1f;
}

bool PlxChip::ntSide() const {
  U32 const v = reg(upstreamPortReg());
  U32 const nt = ntPort();
  if (nt >= portCount() || nt == upstreamPort_) return false;
  if (family_ == family8600) return (v & kNtMode8600) == kNtMode8600;
  return (v & kNtMode8700) != 0 && (reg(kDebugControlReg) & kDebugControlNt) == kDebugControlNt &&
         (reg(kSoftwareConfigEnableReg) & kSoftwareConfigEnable) != 0;
}

void PlxChip::ntModeIs(U32 nt) {
  if (family_ == family8600) {
    regIs(upstreamPortReg(), reg(upstreamPortReg()) | kNtMode8600 | ((nt & 0xf) << 24));
  } else {
    regIs(upstreamPortReg(), reg(upstreamPortReg()) | kNtMode8700 | ((nt & 0x1f) << 8));
    regIs(kDebugControlReg, reg(kDebugControlReg) | kDebugControlNt);
    regIs(kSoftwareConfigEnableReg, reg(kSoftwareConfigEnableReg) | 0xb0f);
  }
}

bool PlxChip::ntWriteKept(U32 offset) {
  if (offset == ntVirtualCommandReg()) {
    // A new set-up attempt.
    ntIgnoring_ = ntIgnoreAttempts_ > 0;
    if (ntIgnoring_) --ntIgnoreAttempts_;
  }
  if (ntIgnoring_ || !ntSide()) return false;
  bool const linkSide = offset >= ntLinkBase() && offset < ntLinkBase() + portSpace;
  return !linkSide || ports_[ntPort()].cardPresent;
}

bool PlxChip::portRegister(U32 offset, U32 reg, U32* port) const {
  U32 const p = offset / portSpace;
  if (p >= portCount() || offset % portSpace != reg) return false;
  *port = p;
  return true;
}

void PlxChip::receiverBitsUpdate() {
  receiverBits_ = {};
  for (U32 p = 0; p < portCount(); ++p) {
    if (!ports_[p].cardPresent) continue;
    if (family_ == family8600) {
      receiverBits_[p & 1] |= 1u << (24 + (kLane8600[p] & 7u));
    } else if (p < 22 && kLane8700[p] != noLane) {
      receiverBits_[p / 8] |= 1u << (16 + (kLane8700[p] & 15u));
    }
  }
  stale();
}

U32 PlxChip::readOf(std::size_t i, double now, bool ntSide) const {
  Word const& w = words_[i];
  U32 v = w.value;
  switch (w.live) {
    case Live::none:
      break;
    case Live::linkStatus:
      v &= 0xffff | kLinkStatusW1c;  // the rest of the status half is the chip's own
      if (now >= ports_[w.index].upAt) {
        v |= linkStatusActive | (ports_[w.index].linkWidth << linkStatusWidthShift) |
             (ports_[w.index].speed << linkStatusSpeedShift);
      }
      break;
    case Live::slotStatus:
      v = (v & ~slotStatusPresence) | (ports_[w.index].cardPresent ? slotStatusPresence : 0);
      break;
    case Live::receiverDetect:
      v = (v & ~(family_ == family8600 ? 0xff000000u : 0xffff0000u)) | receiverBits_[w.index];
      break;
    case Live::gpioInput:
      v = gpioLevels_[w.index];
      break;
    case Live::debugControl:
      v = reg(kDebugControlReg);
      break;
  }
  if (slots_[i].key >= ntBase_ && !ntSide) v = 0;
  return v;
}

void PlxChip::readsUpdate(double now) {
  bool const nt = ntSide();
  for (U32 i : derivedSlots_) slots_[i].read = readOf(i, now, nt);
  tickWordRead_ = slots_[slotAt(tickWord_)].read;
  // They hold until the next link comes up, and held since the last did.
  freshFrom_ = -Zel::infinity;
  freshUntil_ = Zel::infinity;
  for (U32 p = 0; p < portCount(); ++p) {
    double const t = ports_[p].upAt;
    if (now >= t) {
      freshFrom_ = std::max(freshFrom_, t);
    } else {
      freshUntil_ = std::min(freshUntil_, t);
    }
  }
  bool const plainDirect = plainReads_ && !directAccessLog_ && !removed_ && now >= hostUpAt_;
  if (plainDirect) {
    directSpanIs(freshFrom_, freshUntil_);
  } else {
    directSpanBits_ = 0;
  }
}

bool PlxChip::read(U32 offset, U32* value) {
  settle();
  if (absent_) {
    *value = 0xFFFFFFFF;
    return false;
  }
  ++reads_;
  double const now = Zel::now();
  std::size_t const i = slotAt(offset);
  U32 v = 0;
  if (now >= freshFrom_ && now < freshUntil_) {
    v = slots_[i].read;
  } else if (readsSinceChange_++ == 0) {
    // The first read since a change works out its own word: set-up and takeover write
    // and read in turn. A second with nothing changed between makes the whole table again.
    v = readOf(i, now, ntSide());
  } else {
    readsUpdate(now);
    v = slots_[i].read;
  }
  offset &= ~3u;
  if (readHook_ && !readHook_(offset, &v)) {
    *value = 0xFFFFFFFF;
    return false;
  }
  *value = v;
  return true;
}

void PlxChip::directSpanIs(double directFrom, double directUntil) {
  double const from = std::max(directFrom, 0.0);
  directFromBits_ = std::bit_cast<U64>(from);
  directSpanBits_ = directUntil > from ? std::bit_cast<U64>(directUntil) - directFromBits_ : 0;
}

bool PlxChip::directReadOffSpan(U32 offset, U32* value) {
  if (Zel::Activity::instance().virtualClock() || !inDirectSpan(Zel::now())) {
    return directReadModelled(offset, value);
  }
  return directReadProbed(offset, value);
}

bool PlxChip::directReadProbed(U32 offset, U32* value) {
  ++reads_;
  // A word never stored is given its slot, reading 0, so that the driver's polls of it
  // end at their first slot from then on.
  *value = slots_[slotIs(offset)].read;
  return true;
}

bool PlxChip::directReadModelled(U32 offset, U32* value) {
  (void)*page_;  // faults once the hardware is removed
  if (hostLinkUp()) {
    read(offset, value);
  } else {
    *value = 0xFFFFFFFF;
  }
  if (directAccessLog_) directAccessLog_(false, offset, *value);
  return true;
}

bool PlxChip::write32(U32 offset, U32 value) {
  (void)*page_;
  if (hostLinkUp()) write(offset, value);
  if (directAccessLog_) directAccessLog_(true, offset, value);
  return true;
}

int PlxChip::parameterRead(Zel::String8 const& name, Zel::String8* out) {
  if (name != "config") return ENOENT;
  if (removed_) return ENODEV;
  out->clear();
  for (U32 off = 0; off < 0x100; off += 4) {
    U32 v = 0;
    read(configSpaceBase_ + off, &v);
    for (int b = 0; b < 4; ++b) out->push_back(static_cast<char>((v >> (8 * b)) & 0xff));
  }
  return 0;
}

bool PlxChip::write(U32 offset, U32 value, U32 byteEnables) {
  settle();
  if (absent_) return false;
  ++writes_;
  offset &= ~3u;
  U32 mask = 0;
  for (int b = 0; b < 4; ++b) {
    if (byteEnables & (1u << b)) mask |= 0xffu << (8 * b);
  }
  if (offset >= ntBase() && !ntWriteKept(offset)) return true;
  if (family_ == family8700 && offset < stationSpace && offset % portSpace == kDebugControlReg) {
    offset = kDebugControlReg;  // one register for the station
  }
  U32 const old = reg(offset);
  U32 v = (old & ~mask) | (value & mask);
  // Write-1-to-clear bits: cleared where a 1 is written, otherwise kept.
  auto const w1c = [&](U32 bits) { v = (v & ~bits) | (old & bits & ~(value & mask)); };
  U32 port = 0;
  if (portRegister(offset, linkStatusReg, &port)) {
    v = (v & 0xffff) | (old & 0x3fff0000);
    w1c(kLinkStatusW1c);
  } else if (portRegister(offset, slotStatusReg, &port)) {
    w1c(kSlotStatusW1c);
  } else if (portRegister(offset, egressControlReg(), &port)) {
    w1c(egressCreditTimeoutStatus);
  } else if (family_ == family8600 ? (offset == gpioInputReg(0) || offset == gpioInputReg(1))
                                   : offset == gpioInputReg(0)) {
    return true;  // input pins are driven from outside
  }
  storedIs(offset, v);
  if (offset == upstreamPortReg()) upstreamPortMoved(upstreamPortInReg(v));
  if (isGpioReg(offset)) gpioLevelsUpdate();
  if (isLinkControl(offset)) trainingUpdate();
  return true;
}

bool PlxChip::isLinkControl(U32 offset) const {
  return isPortEnableReg(offset) ||
         (offset % portSpace == bridgeControlReg && offset / portSpace < portCount());
}

void PlxChip::upstreamPortMoved(U32 port) {
  // A port the chip does not have leaves the upstream port where it is.
  if (port >= portCount() || port == upstreamPort_) return;
  upstreamPort_ = port;
  ports_[port].cardPresent = true;
  receiverBitsUpdate();
  trainingUpdate();
}

bool PlxChip::isNtSideReg(U32 offset) const {
  return offset == upstreamPortReg() || offset == kDebugControlReg ||
         offset == kSoftwareConfigEnableReg;
}

bool PlxChip::isPortEnableReg(U32 offset) const {
  if (family_ == family8600) return offset == 0x230 || offset == 0x234;
  return offset % stationSpace == 0x208 && offset / stationSpace < 4;
}

PlxChip::SmbusAddress PlxChip::smbusDecode(U32 word) const {
  SmbusAddress a;
  a.command = (word >> kCmdShift) & 7;
  a.byteEnables = (word >> kByteEnableShift) & 0xf;
  if (family_ == family8600) {
    a.port = (word >> 15) & 0xf;
  } else {
    a.port = ((word >> 18) & 3) * 8 + ((word >> 15) & 7);
  }
  a.offset = a.port * portSpace + (word & kDwordMask) * 4;
  U32 const reserved = family_ == family8600 ? kReserved8600 : kReserved8700;
  a.valid = (word & reserved) == 0 && a.port < portCount() &&
            (a.command == kCmdWrite || a.command == kCmdRead);
  return a;
}

bool PlxChip::smbusTransaction(bool isWrite, U32 word, U32* value) {
  if (absent_) return false;  // no acknowledge on the bus
  SmbusAddress const a = smbusDecode(word);
  if (!a.valid || (a.command == kCmdWrite) != isWrite) return false;
  if (isWrite) return write(a.offset, *value, a.byteEnables);
  return read(a.offset, value);
}

Zel::Ptr<Fru::HamBackend> PlxChip::hamBackendIs() {
  if (!mappedPage_) {
    mappedPage_ = std::make_unique<MappedPage>();
    if (removed_) mappedPage_->removedIs(true);
    // The byte at the chip's own place in a page, so that the chips' touches do not all
    // fall in one cache set.
    auto const within = reinterpret_cast<std::uintptr_t>(this) % mappedPage_->size();
    page_ = mappedPage_->data() + (within & ~std::uintptr_t{63});
  }
  return Zel::Ptr<Fru::HamBackend>(this);
}

Zel::Ptr<Fru::PciHamImpl> PlxChip::pciHamImplIs(Zel::Name name, Hardware::PciDeviceAddr address) {
  auto ham = Fru::PciHamImpl::pciHamImplIs(std::move(name), address, hamBackendIs());
  ham->hardwarePresentIs(true);
  return ham;
}

void PlxChip::hardwareRemovedIs(bool removed) {
  removed_ = removed;
  if (mappedPage_) mappedPage_->removedIs(removed);
  stale();  // a removed chip's direct reads touch the page
}

}  // namespace Sim
