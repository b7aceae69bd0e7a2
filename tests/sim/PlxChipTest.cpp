#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/PlxChip.h"
#include "support/TaskEnvironment.h"

namespace {

using Sim::PlxChip;

// The address word, composed from its documented layout.
U32 smbusWord(PlxChip::Family family, U32 command, U32 port, U32 offset) {
  U32 w = (command << 24) | (0xfu << 10) | ((offset >> 2) & 0x3ff);
  if (family == PlxChip::family8600) return w | (port << 15);
  return w | ((port & 7) << 15) | ((port >> 3) << 18);
}

struct FamilyCase {
  PlxChip::Family family;
  U32 ports;
  U32 egressControl;
  U32 upstreamPortReg;
  U32 badDllp;
  U32 egressDetection;  // the detection bits the family's driver writes
};

class PlxChipTest : public ::testing::TestWithParam<FamilyCase> {
 protected:
  Zel::TaskEnvironment env;
  FamilyCase const& fc() const { return GetParam(); }
  Zel::Ptr<PlxChip> chip = PlxChip::plxChipIs("sw0", GetParam().family, 0);

  U32 direct(U32 offset) {
    U32 v = 0;
    chip->read(offset, &v);
    return v;
  }
  void disable(U32 port, bool off) {
    U32 const reg = chip->portEnableRegOf(port);
    U32 v = direct(reg);
    v = off ? v | chip->portEnableBitOf(port) : v & ~chip->portEnableBitOf(port);
    chip->write(reg, v);
  }
};

TEST_P(PlxChipTest, SmbusWriteReadsBackDirectlyOnEveryPort) {
  for (U32 port = 0; port < fc().ports; ++port) {
    U32 const offset = 0xb98;  // an ordinary per-port register
    U32 value = 0x1000 + port;
    ASSERT_TRUE(chip->smbusTransaction(true, smbusWord(fc().family, 3, port, offset), &value));
    EXPECT_EQ(direct(port * 0x1000 + offset), 0x1000 + port) << "port " << port;
    U32 back = 0;
    ASSERT_TRUE(chip->smbusTransaction(false, smbusWord(fc().family, 4, port, offset), &back));
    EXPECT_EQ(back, 0x1000 + port);
  }
}

TEST_P(PlxChipTest, WordsTheChipDoesNotAcceptFail) {
  U32 v = 1;
  U32 const good = smbusWord(fc().family, 3, 0, 0x3c);
  EXPECT_TRUE(chip->smbusTransaction(true, good, &v));
  EXPECT_FALSE(chip->smbusTransaction(false, good, &v));          // read with a write command
  EXPECT_FALSE(chip->smbusTransaction(true, good | 0x4000, &v));  // reserved bit 14
  EXPECT_FALSE(chip->smbusTransaction(true, (good & ~0x07000000u) | (5u << 24), &v));
  EXPECT_FALSE(chip->smbusTransaction(true, good | 0x08000000, &v));
}

TEST_P(PlxChipTest, ByteEnablesSelectTheBytesWritten) {
  chip->regIs(0x3c, 0x11223344);
  U32 v = 0xaabbccdd;
  U32 const word = (smbusWord(fc().family, 3, 0, 0x3c) & ~(0xfu << 10)) | (0x5u << 10);
  ASSERT_TRUE(chip->smbusTransaction(true, word, &v));
  EXPECT_EQ(direct(0x3c), 0x11bb33ddu);
}

TEST_P(PlxChipTest, EgressCreditTimeoutStatusIsWriteOneToClear) {
  U32 const off = 3 * 0x1000 + fc().egressControl;
  U32 const on = fc().egressDetection;
  chip->write(off, 0x400);  // detection only half enabled: nothing latches
  chip->egressCreditTimeoutIs(3);
  EXPECT_EQ(direct(off), 0x400u);
  chip->write(off, on);
  chip->egressCreditTimeoutIs(3);
  EXPECT_EQ(direct(off), 0x10000u | on);
  chip->write(off, on);  // writing 0 there keeps it
  EXPECT_EQ(direct(off), 0x10000u | on);
  chip->write(off, 0x10000);  // writing 1 clears it; the control half follows the write
  EXPECT_EQ(direct(off), 0u);
  EXPECT_EQ(direct(4 * 0x1000 + fc().egressControl), 0u);  // other ports untouched
}

TEST_P(PlxChipTest, LinkComesUpAfterEnableTrainingAndPresence) {
  U32 const port = 9;
  U32 const ls = port * 0x1000 + PlxChip::linkStatusReg;
  chip->trainingDelayIs(0.1);
  chip->linkWidthIs(port, 8);
  disable(port, true);
  chip->cardPresentIs(port, true);
  env.fastForwardBy(1);
  EXPECT_EQ(direct(ls) & PlxChip::linkStatusActive, 0u);  // disabled

  disable(port, false);
  env.fastForwardBy(0.099);
  EXPECT_EQ(direct(ls) & PlxChip::linkStatusActive, 0u);  // still training
  env.fastForwardBy(0.002);
  EXPECT_EQ(direct(ls) & PlxChip::linkStatusActive, PlxChip::linkStatusActive);
  EXPECT_EQ((direct(ls) >> 20) & 0x3f, 8u);

  chip->cardPresentIs(port, false);
  EXPECT_EQ(direct(ls) & 0xffff0000, 0u);
  EXPECT_EQ(direct(port * 0x1000 + PlxChip::slotStatusReg) & PlxChip::slotStatusPresence, 0u);
  chip->cardPresentIs(port, true);
  EXPECT_EQ(direct(port * 0x1000 + PlxChip::slotStatusReg) & PlxChip::slotStatusPresence,
            PlxChip::slotStatusPresence);
  EXPECT_FALSE(chip->linkUp(port));  // trains again
  env.fastForwardBy(0.1);
  EXPECT_TRUE(chip->linkUp(port));

  chip->cardPresentIs(port + 1, false);
  disable(port + 1, false);
  env.fastForwardBy(1);
  EXPECT_FALSE(chip->linkUp(port + 1));  // nothing behind it
}

// The chip's own upstream port obeys its disable bit like any other; the host behind it
// then loses direct access (all ones, writes lost) and hears of it a turn later, while
// SMBus goes on. The link trains again once enabled, and the host hears of that too.
TEST_P(PlxChipTest, UpstreamPortLinkDisabledCutsTheHostOff) {
  std::vector<bool> heard;
  chip->hostLinkHandlerIs([&](bool up) { heard.push_back(up); });
  auto ham = chip->pciHamImplIs("b0", Hardware::PciDeviceAddr(0, 1, 0, 0));
  chip->regIs(0x3c, 5);
  env.fastForwardBy(1);
  ASSERT_TRUE(chip->linkUp(0));
  disable(0, true);
  EXPECT_FALSE(chip->linkUp(0));
  U32 v = 0;
  ham->read32(0x3c, &v);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  ham->write32(0x3c, 7);
  EXPECT_EQ(chip->reg(0x3c), 5u);  // lost
  U32 smbus = 0;
  ASSERT_TRUE(chip->smbusTransaction(false, smbusWord(fc().family, 4, 0, 0x3c), &smbus));
  EXPECT_EQ(smbus, 5u);
  EXPECT_TRUE(heard.empty());  // not from within the write
  env.runUntilIdle();
  EXPECT_EQ(heard, std::vector<bool>{false});

  U32 one = 9;  // enabled again over SMBus
  ASSERT_TRUE(chip->smbusTransaction(true, smbusWord(fc().family, 3, 0, chip->portEnableRegOf(0)),
                                     &one));
  one = 0;
  ASSERT_TRUE(chip->smbusTransaction(true, smbusWord(fc().family, 3, 0, chip->portEnableRegOf(0)),
                                     &one));
  env.fastForwardBy(chip->trainingDelay() - 0.001);
  EXPECT_EQ(heard, std::vector<bool>{false});
  env.fastForwardBy(0.002);
  EXPECT_EQ(heard, (std::vector<bool>{false, true}));
  ham->read32(0x3c, &v);
  EXPECT_EQ(v, 5u);
  chip->hostLinkHandlerIs(nullptr);
}

TEST_P(PlxChipTest, ControlHalfOfLinkStatusIsWritableStatusHalfIsNot) {
  U32 const ls = 2 * 0x1000 + PlxChip::linkStatusReg;
  chip->write(ls, 0xffff0043);
  EXPECT_EQ(direct(ls), 0x43u);
}

TEST_P(PlxChipTest, SettableInputsAndPlainRegisters) {
  chip->gpioInputIs(0, 0x5a);
  chip->write(chip->gpioInputReg(0), 0);  // input pins are not written by software
  EXPECT_EQ(direct(chip->gpioInputReg(0)), 0x5au);
  chip->badDllpCountIs(5, 17);
  EXPECT_EQ(direct(5 * 0x1000 + fc().badDllp), 17u);
  chip->write(fc().upstreamPortReg, 0x301c0400);
  EXPECT_EQ(direct(fc().upstreamPortReg), 0x301c0400u);
}

// Far more words than the store starts with, on every port and beyond the ports, written
// both ways: each reads back as written, the word after each (never written) reads 0.
TEST_P(PlxChipTest, TheStoreKeepsEveryWordAsItGrows) {
  std::vector<U32> offsets;
  for (U32 port = 0; port < fc().ports; ++port) {
    for (U32 dword = 0x100; dword < 0x100 + 80; dword += 2) {
      offsets.push_back(port * 0x1000 + 4 * dword);
    }
  }
  chip->ntModeIs(2);  // the NT registers beyond the ports are storage then
  for (U32 i = 0; i < 200; ++i) offsets.push_back(0x20000 + 0x40 * i);  // beyond the ports
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    U32 const value = 0xa5000000u + static_cast<U32>(i);
    if (i % 2 == 0) {
      chip->write(offsets[i], value);
    } else {
      chip->regIs(offsets[i], value);
    }
  }
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    ASSERT_EQ(direct(offsets[i]), 0xa5000000u + static_cast<U32>(i)) << std::hex << offsets[i];
    ASSERT_EQ(direct(offsets[i] + 4), 0u) << std::hex << offsets[i] + 4;
  }
  // Direct access too, from the second pass on from the reads the chip keeps.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      U32 v = 0;
      chip->read32(offsets[i], &v);
      ASSERT_EQ(v, 0xa5000000u + static_cast<U32>(i)) << pass << std::hex << " " << offsets[i];
      chip->read32(offsets[i] + 4, &v);
      ASSERT_EQ(v, 0u) << pass << std::hex << " " << offsets[i] + 4;
    }
  }
  chip->write(offsets[0] + 2, 0x11);  // a byte address names its dword
  EXPECT_EQ(direct(offsets[0]), 0x11u);
}

// The register names the port the chip came up with; a write that names another port
// hands the chip to the host behind it. A standby host reaches the chip through its own
// port, whatever happens to the peer's.
TEST_P(PlxChipTest, UpstreamPortRegisterMovesTheUpstreamPort) {
  auto peerOwned = PlxChip::plxChipIs("sw1", fc().family, 8);
  peerOwned->hostPortIs(0);
  EXPECT_EQ(peerOwned->upstreamPortInReg(peerOwned->reg(fc().upstreamPortReg)), 8u);
  env.fastForwardBy(0.2);
  ASSERT_TRUE(peerOwned->hostLinkUp());
  U32 const reg = peerOwned->portEnableRegOf(8);
  peerOwned->write32(reg, peerOwned->reg(reg) | peerOwned->portEnableBitOf(8));
  EXPECT_FALSE(peerOwned->linkUp(8));  // the peer's upstream port is disabled
  EXPECT_TRUE(peerOwned->hostLinkUp());

  peerOwned->write32(fc().upstreamPortReg, peerOwned->upstreamPortField(0) | 0x08000000);
  EXPECT_EQ(peerOwned->upstreamPort(), 0u);
  EXPECT_FALSE(peerOwned->linkUp(8));
  EXPECT_TRUE(peerOwned->linkUp(0));

  if (fc().family == PlxChip::family8700) {  // the 8600 field names only ports it has
    peerOwned->write(fc().upstreamPortReg, 31);
    EXPECT_EQ(peerOwned->upstreamPort(), 0u);
  }
}

TEST_P(PlxChipTest, LinkResetTrainsTheLinkAgain) {
  chip->cardPresentIs(2, true);
  env.fastForwardBy(0.2);
  ASSERT_TRUE(chip->linkUp(2));
  chip->linkResetIs(2);
  EXPECT_FALSE(chip->linkUp(2));
  env.fastForwardBy(chip->trainingDelay() - 0.001);
  EXPECT_FALSE(chip->linkUp(2));
  env.fastForwardBy(0.002);
  EXPECT_TRUE(chip->linkUp(2));
}

// A link is up from the time it trained, whenever it is looked at: after the clock went
// back before that time (a reset activity), it reads down again.
TEST_P(PlxChipTest, ALinkReadsUpFromItsTrainingTimeEvenWhenTheClockGoesBack) {
  chip->cardPresentIs(2, true);
  env.fastForwardBy(1);
  chip->linkResetIs(2);  // trained at 1.1
  env.fastForwardBy(0.2);
  U32 const ls = 0x2000 + PlxChip::linkStatusReg;
  U32 v = 0;
  chip->read32(ls, &v);
  chip->read32(ls, &v);  // the chip now keeps its reads
  EXPECT_EQ(v & PlxChip::linkStatusActive, PlxChip::linkStatusActive);
  env.activity().reset();
  chip->read32(ls, &v);
  EXPECT_EQ(v & PlxChip::linkStatusActive, 0u);
  env.fastForwardBy(1.2);
  chip->read32(ls, &v);
  EXPECT_EQ(v & PlxChip::linkStatusActive, PlxChip::linkStatusActive);
}

TEST_P(PlxChipTest, WritesOfBothPathsAreCountedSetUpIsNot) {
  chip->regIs(0x3c, 1);
  chip->write(0x3c, 2);
  U32 v = 3;
  ASSERT_TRUE(chip->smbusTransaction(true, smbusWord(fc().family, 3, 1, 0xb98), &v));
  ASSERT_TRUE(chip->smbusTransaction(false, smbusWord(fc().family, 4, 1, 0xb98), &v));
  EXPECT_EQ(chip->writes(), 2u);
  chip->absentIs(true);
  chip->write(0x3c, 2);  // nothing arrives
  EXPECT_EQ(chip->writes(), 2u);
}

TEST_P(PlxChipTest, AbsentChipDoesNotAnswer) {
  chip->regIs(0x3c, 1);
  chip->absentIs(true);
  U32 v = 5;
  EXPECT_FALSE(chip->smbusTransaction(false, smbusWord(fc().family, 4, 0, 0x3c), &v));
  auto ham = chip->pciHamImplIs("b0", Hardware::PciDeviceAddr(0, 1, 0, 0));
  EXPECT_EQ(ham->read32(0x3c, &v), Fru::HamImpl::resultOk);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  ham->write32(0x3c, 7);
  chip->absentIs(false);
  EXPECT_EQ(direct(0x3c), 1u);
}

TEST_P(PlxChipTest, ReadHookChoosesOrFailsEveryReadBackOfBothPaths) {
  chip->regIs(0x3c, 1);
  std::vector<U32> seen;
  bool fail = false;
  chip->readHookIs([&](U32 offset, U32* value) {
    seen.push_back(offset);
    if (fail) return false;
    *value += 0x100;
    return true;
  });
  U32 v = 0;
  EXPECT_TRUE(chip->smbusTransaction(false, smbusWord(fc().family, 4, 0, 0x3c), &v));
  EXPECT_EQ(v, 0x101u);
  auto ham = chip->pciHamImplIs("b0", Hardware::PciDeviceAddr(0, 1, 0, 0));
  EXPECT_EQ(ham->read32(0x3c, &v), Fru::HamImpl::resultOk);
  EXPECT_EQ(v, 0x101u);
  fail = true;
  EXPECT_FALSE(chip->smbusTransaction(false, smbusWord(fc().family, 4, 0, 0x3c), &v));
  ham->read32(0x3c, &v);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(seen, std::vector<U32>(4, 0x3c));
  // Writes and the store itself are left alone.
  EXPECT_TRUE(chip->smbusTransaction(true, smbusWord(fc().family, 3, 0, 0x3c), &v));
  EXPECT_EQ(chip->reg(0x3c), 0xFFFFFFFFu);
  chip->readHookIs(nullptr);
  EXPECT_EQ(direct(0x3c), 0xFFFFFFFFu);
  EXPECT_EQ(seen.size(), 4u);
}

TEST_P(PlxChipTest, ConfigParameterIsTheStoreFromItsBase) {
  chip->regIs(0x1000, 0x04030201);
  chip->configSpaceBaseIs(0x1000);
  auto ham = chip->pciHamImplIs("b0", Hardware::PciDeviceAddr(0, 1, 0, 0));
  ham->readDriverParameter("config");
  ASSERT_EQ(ham->readDriverParameterResult().size(), 256u);
  EXPECT_EQ(ham->readDriverParameterResult().substr(0, 4), Zel::String8("\x01\x02\x03\x04", 4));
  EXPECT_THROW(ham->readDriverParameter("resource0"), Zel::ErrnoException);
}

INSTANTIATE_TEST_SUITE_P(Families, PlxChipTest,
                         ::testing::Values(FamilyCase{PlxChip::family8600, 16, 0x1e4, 0x1dc, 0x1ec,
                                                      0xc00},
                                           FamilyCase{PlxChip::family8700, 22, 0xf30, 0x360,
                                                      0xfb0, 0x1400}),
                         [](auto const& info) { return stringValue(info.param.family).str(); });

TEST(PlxChipLayoutTest, PortEnableBitsFollowTheFamily) {
  Zel::TaskEnvironment env;
  auto a = PlxChip::plxChipIs("a", PlxChip::family8600);
  EXPECT_EQ(a->portEnableRegOf(5), 0x234u);
  EXPECT_EQ(a->portEnableBitOf(5), 1u << 2);
  EXPECT_EQ(a->portEnableRegOf(6), 0x230u);
  EXPECT_EQ(a->portEnableBitOf(6), 1u << 3);
  auto b = PlxChip::plxChipIs("b", PlxChip::family8700);
  EXPECT_EQ(b->portEnableRegOf(11), 0x8208u);
  EXPECT_EQ(b->portEnableBitOf(11), 1u << 3);
  EXPECT_EQ(b->portEnableRegOf(16), 0x10208u);
  b->write(0x8208, 1u << 3);
  EXPECT_FALSE(b->portEnabled(11));
  EXPECT_TRUE(b->portEnabled(3));
}

// Removal must fault like a vanished PCI device; only a child process may take that.
int childStatusAfterRemovedAccess(bool withHandler) {
  Zel::TaskEnvironment env;
  auto chip = PlxChip::plxChipIs("sw0", PlxChip::family8600);
  auto ham = chip->pciHamImplIs("b0", Hardware::PciDeviceAddr(0, 1, 0, 0));
  U32 v = 0;
  EXPECT_EQ(ham->read32(0x78, &v), Fru::HamImpl::resultOk);  // fine before removal
  ham->read32(0x78, &v);  // the chip now keeps its reads: removal must still fault
  chip->hardwareRemovedIs(true);
  pid_t const pid = fork();
  if (pid == 0) {
    static sigjmp_buf jump;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    if (withHandler) {
      sa.sa_handler = [](int) { siglongjmp(jump, 1); };
    } else {
      sa.sa_handler = SIG_DFL;
    }
    sigaction(SIGBUS, &sa, nullptr);
    if (sigsetjmp(jump, 1) == 0) {
      ham->read32(0x78, &v);
      _exit(0);  // no fault
    }
    _exit(42);  // caught and jumped back
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(PlxChipRemovalTest, DirectAccessAfterRemovalRaisesSigbus) {
  int const status = childStatusAfterRemovedAccess(false);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

TEST(PlxChipRemovalTest, TheBusErrorCanBeCaughtAndJumpedOut) {
  int const status = childStatusAfterRemovedAccess(true);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

// Whether a direct read of the device raises SIGBUS (in a child process: the handler stays).
bool directReadFaults(Fru::PciHamImpl& ham) {
  static sigjmp_buf jump;
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = [](int) { siglongjmp(jump, 1); };
  sigaction(SIGBUS, &sa, nullptr);
  if (sigsetjmp(jump, 1) != 0) return true;
  U32 v = 0;
  ham.read32(0x78, &v);
  return false;
}

// The chips' pages share one memory file: removing a chip faults its own direct accesses
// and no other chip's, across the runs the pages are mapped in, after a reinsertion, and for
// a chip that takes the page a removed chip gave back.
TEST(PlxChipRemovalTest, OnlyTheRemovedChipsFault) {
  Zel::TaskEnvironment env;
  std::vector<Zel::Ptr<PlxChip>> chips;
  std::vector<Zel::Ptr<Fru::PciHamImpl>> hams;
  auto const add = [&](std::size_t i) {
    Zel::Ptr<PlxChip> chip = PlxChip::plxChipIs(Zel::format("sw%zu", i), PlxChip::family8700);
    Zel::Ptr<Fru::PciHamImpl> ham = chip->pciHamImplIs("b0", Hardware::PciDeviceAddr(0, 1, 0, 0));
    if (i < chips.size()) {
      chips[i] = chip;
      hams[i] = ham;
    } else {
      chips.push_back(chip);
      hams.push_back(ham);
    }
  };
  for (std::size_t i = 0; i < 40; ++i) add(i);
  chips[3]->hardwareRemovedIs(true);
  chips[20]->hardwareRemovedIs(true);
  chips[20]->hardwareRemovedIs(false);
  chips[33]->hardwareRemovedIs(true);
  chips[33]->hardwareRemovedIs(true);
  hams[33] = nullptr;
  chips[33] = nullptr;
  add(33);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t const pid = fork();
  if (pid == 0) {
    std::string faulted;
    for (std::size_t i = 0; i < hams.size(); ++i) {
      if (directReadFaults(*hams[i])) faulted += Zel::format("%zu ", i);
    }
    ssize_t const n = write(fds[1], faulted.data(), faulted.size());
    _exit(n == static_cast<ssize_t>(faulted.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string faulted;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) faulted.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(faulted, "3 ");
}

TEST(PlxChipRemovalTest, ReinsertedHardwareAnswersAgain) {
  Zel::TaskEnvironment env;
  auto chip = PlxChip::plxChipIs("sw0", PlxChip::family8700);
  auto ham = chip->pciHamImplIs("b0", Hardware::PciDeviceAddr(0, 1, 0, 0));
  chip->hardwareRemovedIs(true);
  EXPECT_THROW(ham->readDriverParameter("config"), Zel::ErrnoException);
  chip->hardwareRemovedIs(false);
  chip->regIs(0x3c, 9);
  U32 v = 0;
  EXPECT_EQ(ham->read32(0x3c, &v), Fru::HamImpl::resultOk);
  EXPECT_EQ(v, 9u);
}

// A direct read at an unaligned offset gives its word's read, from the kept table too; the
// last word of the space (NT space, kept while the NT side exists) is one like any other.
TEST(PlxChipDirectRead, UnalignedOffsetsReadTheirWord) {
  Zel::TaskEnvironment env;
  struct Case {
    U32 offset;
    U32 expected;
  };
  Case const cases[] = {{0x3c, 0x1234},       {0x3e, 0x1234},       {0x3f, 0x1234},
                        {0xfffffffc, 0x5678}, {0xfffffffe, 0x5678}, {0xffffffff, 0x5678},
                        {0x40, 0},            {0x43, 0}};
  for (PlxChip::Family family : {PlxChip::family8600, PlxChip::family8700}) {
    auto chip = PlxChip::plxChipIs("c", family);
    chip->ntModeIs(1);
    chip->regIs(0x3c, 0x1234);
    chip->regIs(0xfffffffc, 0x5678);
    for (int pass = 0; pass < 3; ++pass) {  // from the second on, the chip keeps its reads
      for (Case const& c : cases) {
        U32 v = 1;
        EXPECT_TRUE(chip->read32(c.offset, &v));
        EXPECT_EQ(v, c.expected) << family << " pass " << pass << " 0x" << std::hex << c.offset;
      }
    }
  }
}

// On the real clock a direct read sees a link train as real time passes, even when the
// clock was virtual while the chip kept its reads.
TEST(PlxChipDirectRead, OnTheRealClockALinkComesUpAsRealTimePasses) {
  Zel::TaskEnvironment env;
  struct RealClock {
    RealClock() { Zel::Activity::instance().virtualClockIs(false); }
    ~RealClock() { Zel::Activity::instance().virtualClockIs(true); }
  };
  for (PlxChip::Family family : {PlxChip::family8600, PlxChip::family8700}) {
    auto chip = PlxChip::plxChipIs("c", family);
    U32 const ls = 3 * PlxChip::portSpace + PlxChip::linkStatusReg;
    chip->trainingDelayIs(0.02);
    U32 v = 0;
    for (int i = 0; i < 3; ++i) chip->read32(ls, &v);  // kept on the virtual clock
    RealClock real;
    chip->cardPresentIs(3, true);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(chip->read32(ls, &v));
      EXPECT_EQ(v & PlxChip::linkStatusActive, 0u) << family;
    }
    double const deadline = Zel::now() + 5;
    while ((v & PlxChip::linkStatusActive) == 0 && Zel::now() < deadline) {
      ::usleep(1000);
      chip->read32(ls, &v);
    }
    EXPECT_EQ(v & PlxChip::linkStatusActive, PlxChip::linkStatusActive) << family;
  }
}

}  // namespace

namespace {

// Receiver detect reads one bit per lane of the ports with a card behind them.
TEST(PlxChipReceiverDetect, BitsFollowTheCardsBehindThePorts) {
  Zel::TaskEnvironment env;
  auto c8600 = Sim::PlxChip::plxChipIs("a", Sim::PlxChip::family8600);
  c8600->cardPresentIs(2, true);  // lane 4, an even port: word 0x200
  c8600->cardPresentIs(9, true);  // lane 11, an odd port: word 0x204
  U32 low = 0, high = 0;
  ASSERT_TRUE(c8600->read(0x200, &low));
  ASSERT_TRUE(c8600->read(0x204, &high));
  // Port 0, the upstream port, always has its host behind it (lane 0).
  EXPECT_EQ(low & 0xff000000u, (1u << 24) | (1u << 28));
  EXPECT_EQ(high & 0xff000000u, 1u << 27);
  c8600->cardPresentIs(2, false);
  c8600->read(0x200, &low);
  EXPECT_EQ(low & 0xff000000u, 1u << 24);

  // A supervisor behind the port the upstream port moves to.
  auto moved = Sim::PlxChip::plxChipIs("m", Sim::PlxChip::family8600);
  ASSERT_TRUE(moved->write(moved->upstreamPortReg(), moved->upstreamPortField(9)));
  moved->read(0x204, &high);
  EXPECT_EQ(high & 0xff000000u, 1u << 27);

  auto c8700 = Sim::PlxChip::plxChipIs("b", Sim::PlxChip::family8700);
  c8700->cardPresentIs(9, true);  // station 1, lane 18
  U32 st1 = 0;
  c8700->read(Sim::PlxChip::stationSpace + 0x200, &st1);
  EXPECT_EQ(st1 & 0xffff0000u, 1u << (16 + 2));
}

}  // namespace

namespace {

// Which words the model gives live bits, read over a store of all ones: a fresh chip, its
// upstream port 0 with its host behind it and its link trained at power-up (x4 at the
// family's best speed), no other cards; Link Status' change bits are storage.
struct LiveCase {
  PlxChip::Family family;
  U32 offset;
  U32 expected;
};

TEST(PlxChipLiveBits, OnlyTheModelledWordsOfRealPortsAndStations) {
  LiveCase const cases[] = {
      {PlxChip::family8600, 0x78, 0xe042ffff},     // link status: active, x4, 5 GT/s
      {PlxChip::family8600, 0x7a, 0xe042ffff},     // the same word, unaligned
      {PlxChip::family8600, 0xf078, 0xc000ffff},   // the last port's: no card
      {PlxChip::family8600, 0x10078, 0},  // past the ports: NT space, off before NT mode
      {PlxChip::family8600, 0x80, 0xffffffff},     // slot status: the host is present
      {PlxChip::family8600, 0x1080, 0xffbfffff},   // no card
      {PlxChip::family8600, 0x10080, 0},
      {PlxChip::family8600, 0x200, 0x01ffffff},  // receiver detect, even ports: lane 0
      {PlxChip::family8600, 0x204, 0x00ffffff},  // odd ports
      {PlxChip::family8600, 0x1200, 0xffffffff},
      {PlxChip::family8600, 0x8200, 0xffffffff},
      {PlxChip::family8600, 0x7c, 0xffffffff},
      {PlxChip::family8700, 0x78, 0xe043ffff},  // 8 GT/s
      {PlxChip::family8700, 0x17078, 0xc000ffff},
      {PlxChip::family8700, 0x18078, 0},
      {PlxChip::family8700, 0x80, 0xffffffff},
      {PlxChip::family8700, 0x17080, 0xffbfffff},
      {PlxChip::family8700, 0x18080, 0},
      {PlxChip::family8700, 0x200, 0x0001ffff},  // station 0: lane 0
      {PlxChip::family8700, 0x202, 0x0001ffff},
      {PlxChip::family8700, 0x204, 0xffffffff},
      {PlxChip::family8700, 0x1200, 0xffffffff},
      {PlxChip::family8700, 0x8200, 0x0000ffff},   // station 1
      {PlxChip::family8700, 0x10200, 0x0000ffff},  // station 2
      {PlxChip::family8700, 0x18200, 0},  // no station 3: NT space
  };
  Zel::TaskEnvironment env;
  for (LiveCase const& c : cases) {
    auto chip = PlxChip::plxChipIs("c", c.family);
    chip->regIs(c.offset, 0xffffffff);
    U32 v = 0;
    ASSERT_TRUE(chip->read(c.offset, &v));
    EXPECT_EQ(v, c.expected) << c.family << " 0x" << std::hex << c.offset;
  }
}

}  // namespace

namespace {

// What the chip's registers do, family by family: a write or an event, then what reads
// back (direct read, masked). Each row starts from a fresh chip whose upstream port 0
// has its host, port 2 a card (both trained at power-up), and the clock at 1 s; and once
// more with the row's word read just before the act (twice: the chip then keeps its
// reads), so that nothing a read kept of the word outlives the act; and three times after.
struct Row {
  char const* what;
  std::function<void(PlxChip&, Zel::TaskEnvironment&)> act;
  U32 offset;
  U32 mask;
  U32 expected;
};

void checkRows(PlxChip::Family family, std::vector<Row> const& rows) {
  for (bool readBefore : {false, true}) {
    for (Row const& r : rows) {
      Zel::TaskEnvironment env;
      auto chip = PlxChip::plxChipIs("c", family);
      chip->cardPresentIs(2, true);
      env.fastForwardBy(1);
      U32 v = 0;
      for (int i = 0; i < (readBefore ? 2 : 0); ++i) chip->read32(r.offset, &v);
      r.act(*chip, env);
      // The first read works out its own word, the second makes the chip's reads again,
      // the third is from what the chip keeps.
      for (int i = 0; i < 3; ++i) {
        chip->read32(r.offset, &v);
        EXPECT_EQ(v & r.mask, r.expected)
            << r.what << (readBefore ? " (read before)" : "") << " read " << i;
      }
    }
  }
}

auto wr(U32 offset, U32 value) {
  return [=](PlxChip& c, Zel::TaskEnvironment&) { c.write(offset, value); };
}
auto then(std::function<void(PlxChip&, Zel::TaskEnvironment&)> a,
          std::function<void(PlxChip&, Zel::TaskEnvironment&)> b) {
  return [=](PlxChip& c, Zel::TaskEnvironment& e) {
    a(c, e);
    b(c, e);
  };
}
auto wait(double s) {
  return [=](PlxChip&, Zel::TaskEnvironment& e) { e.fastForwardBy(s); };
}
auto event(std::function<void(PlxChip&)> f) {
  return [=](PlxChip& c, Zel::TaskEnvironment&) { f(c); };
}
// Reads twice: the chip then keeps its reads.
auto rd(U32 offset) {
  return [=](PlxChip& c, Zel::TaskEnvironment&) {
    U32 v = 0;
    c.read32(offset, &v);
    c.read32(offset, &v);
  };
}

constexpr U32 kActive = PlxChip::linkStatusActive;
constexpr U32 kSpeed = 0xf0000;

// Rows both families share, on their own offsets.
std::vector<Row> commonRows(U32 portEnable, U32 port2Bit, U32 port0Bit, U32 egress, U32 detect,
                            U32 best) {
  return {
      {"port 2 trained at power-up", wait(0), 0x2078, kActive, kActive},
      {"port 2 disabled: link down at once", wr(portEnable, port2Bit), 0x2078, 0xffff0000, 0},
      {"port 2 enabled again: trains after the delay",
       then(then(wr(portEnable, port2Bit), wr(portEnable, 0)), wait(0.11)), 0x2078, kActive,
       kActive},
      {"port 2 read while it trains reads up once trained",
       then(then(wr(portEnable, port2Bit), wr(portEnable, 0)),
            then(then(wait(0.05), rd(0x2078)), wait(0.06))),
       0x2078, kActive, kActive},
      {"port 2 read while it trains, just before it has trained",
       then(then(wr(portEnable, port2Bit), wr(portEnable, 0)),
            then(then(wait(0.05), rd(0x2078)), wait(0.04))),
       0x2078, kActive, 0},
      {"upstream port read while it trains again: direct reads answer once trained",
       then(then(wr(portEnable, port0Bit), wr(portEnable, 0)),
            then(then(wait(0.05), rd(0x2078)), wait(0.06))),
       0x2078, kActive, kActive},
      {"upstream port disabled: direct reads all ones", wr(portEnable, port0Bit), 0x3c,
       0xffffffff, 0xffffffff},
      {"secondary bus reset on the upstream port holds port 2 down",
       then(wr(0x3c, PlxChip::secondaryBusReset), wait(1)), 0x2078, kActive, 0},
      {"secondary bus reset released: port 2 retrains",
       then(then(wr(0x3c, PlxChip::secondaryBusReset), wr(0x3c, 0)), wait(0.11)), 0x2078,
       kActive, kActive},
      {"the upstream port's own link stays in secondary bus reset",
       wr(0x3c, PlxChip::secondaryBusReset), 0x78, kActive, kActive},
      {"port 2's own secondary bus reset", wr(0x203c, PlxChip::secondaryBusReset), 0x2078,
       kActive, 0},
      {"negotiated speed: the family's best by default", wait(0), 0x2078, kSpeed, best << 16},
      {"a target of 1 applies from the next training",
       then(then(wr(0x2098, 1), wr(portEnable, port2Bit)), then(wr(portEnable, 0), wait(0.2))),
       0x2078, kSpeed, 1u << 16},
      {"a target of 1 alone leaves the trained link", wr(0x2098, 1), 0x2078, kSpeed, best << 16},
      {"a card of speed 1",
       then(event([](PlxChip& c) { c.cardSpeedIs(2, 1); }),
            then(then(wr(portEnable, port2Bit), wr(portEnable, 0)), wait(0.2))),
       0x2078, kSpeed, 1u << 16},
      {"port 2's width is the card's", event([](PlxChip& c) { c.linkWidthIs(2, 8); }), 0x2078,
       0x3f00000, 8u << 20},
      {"Slot Capabilities keeps the hot-plug bits", wr(0x207c, 0x460), 0x207c, 0xffffffff, 0x460},
      {"card removed behind a hot-plug capable port: presence detect changed",
       then(wr(0x207c, 0x60), event([](PlxChip& c) { c.cardPresentIs(2, false); })), 0x2080,
       0x480000, 0x80000},
      {"card removed behind a port without hot-plug: nothing changed",
       event([](PlxChip& c) { c.cardPresentIs(2, false); }), 0x2080, 0x480000, 0},
      {"presence detect changed: a 0 keeps it",
       then(then(wr(0x207c, 0x40), event([](PlxChip& c) { c.cardPresentIs(2, false); })),
            wr(0x2080, 0)),
       0x2080, 0x80000, 0x80000},
      {"presence detect changed: a 1 clears it",
       then(then(wr(0x207c, 0x40), event([](PlxChip& c) { c.cardPresentIs(2, false); })),
            wr(0x2080, 0x80000)),
       0x2080, 0x80000, 0},
      {"presence detect changed, read and then cleared",
       then(then(wr(0x207c, 0x40), event([](PlxChip& c) { c.cardPresentIs(2, false); })),
            then(rd(0x2080), wr(0x2080, 0x80000))),
       0x2080, 0x80000, 0},
      {"a chip that stops answering reads all ones", event([](PlxChip& c) { c.absentIs(true); }),
       0x2078, ~0u, ~0u},
      {"a read hook chooses what reads back", event([](PlxChip& c) {
         c.readHookIs([](U32, U32* v) {
           *v = 0x1234;
           return true;
         });
       }),
       0x2078, ~0u, 0x1234},
      {"egress time-out with detection off is lost",
       event([](PlxChip& c) { c.egressCreditTimeoutIs(2); }), 0x2000 + egress, 0x10000, 0},
      {"egress time-out with the family's detection bits latches",
       then(wr(0x2000 + egress, detect), event([](PlxChip& c) { c.egressCreditTimeoutIs(2); })),
       0x2000 + egress, 0xffffffff, 0x10000 | detect},
      {"a register of port 3 is port 3's", wr(0x3b98, 7), 0xb98, 0xffffffff, 0},
  };
}

std::vector<Row> ntRows(U32 upstreamReg, U32 ntMode, U32 vcmd, U32 linkBar2) {
  auto const on = [=](PlxChip& c, Zel::TaskEnvironment&) { c.ntModeIs(2); };
  return {
      {"NT registers before NT mode read 0 and drop writes", wr(vcmd, 0x406), vcmd, ~0u, 0},
      {"NT mode only in the store image: the side comes up", then(on, wr(vcmd, 0x406)), vcmd, ~0u,
       0x406},
      {"NT mode naming the upstream port: no NT side",
       then(wr(upstreamReg, ntMode), wr(vcmd, 0x406)), vcmd, ~0u, 0},
      {"NT registers read 0 again once NT mode is written off",
       then(then(on, wr(vcmd, 0x406)), then(rd(vcmd), wr(upstreamReg, 0))), vcmd, ~0u, 0},
      {"NT link side kept with the peer behind the NT port", then(on, wr(linkBar2, 0xfff00000)),
       linkBar2, ~0u, 0xfff00000},
      {"NT link side lost without the peer",
       then(then(on, event([](PlxChip& c) { c.cardPresentIs(2, false); })),
            wr(linkBar2, 0xfff00000)),
       linkBar2, ~0u, 0},
      {"two ignored attempts lose every NT write",
       then(then(on, event([](PlxChip& c) { c.ntWritesIgnoredIs(2); })),
            then(then(wr(vcmd, 1), wr(linkBar2, 1)), then(wr(vcmd, 2), wr(linkBar2, 2)))),
       linkBar2, ~0u, 0},
      {"the third attempt is kept",
       then(then(on, event([](PlxChip& c) { c.ntWritesIgnoredIs(2); })),
            then(then(wr(vcmd, 1), wr(vcmd, 2)), then(wr(vcmd, 3), wr(linkBar2, 3)))),
       linkBar2, ~0u, 3},
  };
}

TEST(PlxChipRegisterTable, Family8600) {
  std::vector<Row> rows = commonRows(0x230, 1u << 1, 1u << 0, 0x1e4, 0xc00, 2);
  for (Row& r : ntRows(0x1dc, 0x301c0000, 0x10004, 0x110e8)) rows.push_back(r);
  std::vector<Row> const own = {
      {"port 3 is in the odd ports' word", wr(0x234, 1u << 1),
       0x3078, kActive, 0},
      {"an input pin reads the scenario's level", event([](PlxChip& c) { c.gpioPinInputIs(3, true); }),
       0x63c, 0x8, 0x8},
      {"an output pin (code 2) reads what it drives",
       then(event([](PlxChip& c) { c.gpioPinInputIs(3, true); }), wr(0x62c, 2u << 6)), 0x63c, 0x8,
       0},
      {"an output pin driving 1", then(wr(0x62c, 2u << 6), wr(0x644, 0x8)), 0x63c, 0x8, 0x8},
      {"a pin of the second word (19) as output", then(wr(0x630, 2u << 6), wr(0x648, 0x8)), 0x640,
       0x8, 0x8},
      {"an alternate-function pin (code 3) reads the scenario's level",
       then(wr(0x62c, 3u << 6), wr(0x644, 0x8)), 0x63c, 0x8, 0},
      {"four NT-mode bits are not NT mode",
       then(wr(0x1dc, 0x201c0000 | (2u << 24)), wr(0x10004, 0x406)), 0x10004, ~0u, 0},
  };
  rows.insert(rows.end(), own.begin(), own.end());
  checkRows(PlxChip::family8600, rows);
}

TEST(PlxChipRegisterTable, Family8700) {
  std::vector<Row> rows = commonRows(0x208, 1u << 2, 1u << 0, 0xf30, 0x1400, 3);
  for (Row& r : ntRows(0x360, 0x2000, 0x3e004, 0x3f0e8)) rows.push_back(r);
  std::vector<Row> const own = {
      {"port 10 is in station 1's word", then(event([](PlxChip& c) { c.cardPresentIs(10, true); }),
                                              wr(0x8208, 1u << 2)),
       0xa078, kActive, 0},
      {"port 10 trains again once station 1 enables it",
       then(then(event([](PlxChip& c) { c.cardPresentIs(10, true); }), wr(0x8208, 1u << 2)),
            then(wr(0x8208, 0), wait(0.2))),
       0xa078, kActive, kActive},
      {"an input pin reads the scenario's level", event([](PlxChip& c) { c.gpioPinInputIs(3, true); }),
       0x61c, 0x8, 0x8},
      {"an output pin (code 4) reads what it drives",
       then(event([](PlxChip& c) { c.gpioPinInputIs(3, true); }), wr(0x600, 4u << 9)), 0x61c, 0x8,
       0},
      {"an output pin driving 1", then(wr(0x600, 4u << 9), wr(0x624, 0x8)), 0x61c, 0x8, 0x8},
      {"pin 11 (second direction word) as output", then(wr(0x604, 4u << 3), wr(0x624, 0x800)),
       0x61c, 0x800, 0x800},
      {"an input-coded pin ignores what the output drives", wr(0x624, 0x8), 0x61c, 0x8, 0},
      {"NT mode without the debug-control bits: no NT side",
       then(then(wr(0x350, 0xb0f), wr(0x360, 0x2000 | (2u << 8))), wr(0x3e004, 0x406)), 0x3e004,
       ~0u, 0},
      {"NT mode without software configuration enable: no NT side",
       then(then(wr(0xa30, 0x3000010), wr(0x360, 0x2000 | (2u << 8))), wr(0x3e004, 0x406)),
       0x3e004, ~0u, 0},
      {"the debug control answers at every port of station 0", wr(0x3a30, 0x3000010), 0xa30, ~0u,
       0x3000010},
      {"the debug control reads the same at each of its places", wr(0xa30, 0x3000010), 0x7a30, ~0u,
       0x3000010},
      {"port 16's egress control is port 16's, not NT space", wr(0x10f30, 0x1400), 0x10f30, ~0u,
       0x1400},
  };
  rows.insert(rows.end(), own.begin(), own.end());
  checkRows(PlxChip::family8700, rows);
}

}  // namespace
