#include <gtest/gtest.h>

#include "driver/RegisterModel.h"
#include "driver/SmbusAddress.h"

namespace TolvaneAgent {
namespace {

using Cmd = SmbusRegAddrPlx::CmdType;
using Zel::RangeException;

enum class Family { f8600, f8700 };

// The word a family driver composes for one register operation: fresh word, command,
// dword address, then the port (and on the 8700 the station).
SmbusRegAddrPlx compose(Family family, Cmd cmd, U32 offset, U32 port) {
  SmbusRegAddrPlx word = smbusGeneric();
  word = smbusWithCommand(word, cmd);
  word = smbusWithRegAddr(word, offset >> 2);
  if (family == Family::f8600) return smbusWithPort8600(word, port);
  word = smbusWithPort8700(word, port);
  return smbusWithStation8700(word, port);
}

struct WordCase {
  Family family;
  Cmd cmd;
  U32 offset;
  U32 port;
  U32 want;
};

TEST(SmbusAddress, ComposedWordsMatchTheCommandFormat) {
  auto const o8600 = RegisterOffset::family8600();
  auto const o8700 = RegisterOffset::family8700();
  WordCase const cases[] = {
      // Bridge control of port 0: dword 0xf, byte enables, command write / read.
      {Family::f8600, SmbusRegAddrPlx::cmdWrite, o8600.plxBridgeControl(), 0, 0x03003c0f},
      {Family::f8600, SmbusRegAddrPlx::cmdRead, o8600.plxBridgeControl(), 0, 0x04003c0f},
      {Family::f8700, SmbusRegAddrPlx::cmdWrite, o8700.plxBridgeControl(), 0, 0x03003c0f},
      {Family::f8700, SmbusRegAddrPlx::cmdRead, o8700.plxBridgeControl(), 0, 0x04003c0f},
      // Bad DLLP count of port 9: 8600 port 9 in bits 15-18; 8700 port 1 in its station 1.
      {Family::f8600, SmbusRegAddrPlx::cmdRead, o8600.plxBadDllpCount(), 9, 0x0404bc7b},
      {Family::f8700, SmbusRegAddrPlx::cmdRead, o8700.plxBadDllpCount(), 9, 0x0404bfec},
      // Ports 0..15 give the same port bits on both families.
      {Family::f8600, SmbusRegAddrPlx::cmdRead, 0x78, 15, 0x0407bc1e},
      {Family::f8700, SmbusRegAddrPlx::cmdRead, 0x78, 15, 0x0407bc1e},
      {Family::f8600, SmbusRegAddrPlx::cmdWrite, 0x7c, 7, 0x0303bc1f},
      {Family::f8700, SmbusRegAddrPlx::cmdWrite, 0x7c, 7, 0x0303bc1f},
      {Family::f8600, SmbusRegAddrPlx::cmdWrite, 0x7c, 8, 0x03043c1f},
      {Family::f8700, SmbusRegAddrPlx::cmdWrite, 0x7c, 8, 0x03043c1f},
      // 8700 ports 16..21 reach station 2 through bit 19.
      {Family::f8700, SmbusRegAddrPlx::cmdRead, 0x78, 16, 0x04083c1e},
      {Family::f8700, SmbusRegAddrPlx::cmdRead, 0x78, 17, 0x0408bc1e},
      {Family::f8700, SmbusRegAddrPlx::cmdRead, 0x78, 18, 0x04093c1e},
      {Family::f8700, SmbusRegAddrPlx::cmdRead, 0x78, 19, 0x0409bc1e},
      {Family::f8700, SmbusRegAddrPlx::cmdRead, 0x78, 20, 0x040a3c1e},
      {Family::f8700, SmbusRegAddrPlx::cmdRead, 0x78, 21, 0x040abc1e},
      {Family::f8700, SmbusRegAddrPlx::cmdWrite, 0xffc, 31, 0x030fbfff},  // every field full
      // The largest register offset the dword address holds.
      {Family::f8600, SmbusRegAddrPlx::cmdWrite, 0xffc, 0, 0x03003fff},
      {Family::f8600, SmbusRegAddrPlx::cmdWrite, o8600.plxEgressControl(), 3, 0x0301bc79},
      {Family::f8700, SmbusRegAddrPlx::cmdWrite, o8700.plxEgressControl(), 3, 0x0301bfcc},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.family == Family::f8600 ? "8600" : "8700") << " cmd " << c.cmd
                 << " offset 0x" << std::hex << c.offset << " port " << std::dec << c.port);
    EXPECT_EQ(compose(c.family, c.cmd, c.offset, c.port), SmbusRegAddrPlx(c.want));
  }
}

TEST(SmbusAddress, Port16OnThe8700IsStation2PortField0) {
  SmbusRegAddrPlx const word = compose(Family::f8700, SmbusRegAddrPlx::cmdRead, 0x1ec, 16);
  EXPECT_EQ(word.value() & SmbusRegAddrPlx::kStationMask, 2u << SmbusRegAddrPlx::kStationShift);
  EXPECT_EQ(word.value() & SmbusRegAddrPlx::kPortInStationMask, 0u);
  EXPECT_EQ(word.value() & 0x00078000u, 0u);  // bits 15-18 clear, bit 19 set
  EXPECT_EQ(word.value() & 0x00080000u, 0x00080000u);
}

struct ErrorCase {
  char const* what;
  SmbusRegAddrPlx (*compose)();
  char const* error;
};

TEST(SmbusAddress, OutOfRangeFieldsRaiseTheirBoundedTypeText) {
  ErrorCase const cases[] = {
      {"8600 port 16", [] { return smbusWithPort8600(smbusGeneric(), 16); },
       "U4::value < 0 or > 0x0f not allowed"},
      {"8600 port 255", [] { return smbusWithPort8600(smbusGeneric(), 255); },
       "U4::value < 0 or > 0x0f not allowed"},
      {"dword address 0x400", [] { return smbusWithRegAddr(smbusGeneric(), 0x400); },
       "U10::value < 0 or > 0x03ff not allowed"},
      {"dword address 0x10000 >> 2", [] { return smbusWithRegAddr(smbusGeneric(), 0x11c3cu >> 2); },
       "U10::value < 0 or > 0x03ff not allowed"},
      {"dword address 0xffffffff",  // no truncation to a valid address
       [] { return smbusWithRegAddr(smbusGeneric(), 0xffffffffu); },
       "U10::value < 0 or > 0x03ff not allowed"},
      {"8700 station of port 32", [] { return smbusWithStation8700(smbusGeneric(), 32); },
       "U2::value < 0 or > 0x03 not allowed"},
      {"8700 station of port 255", [] { return smbusWithStation8700(smbusGeneric(), 255); },
       "U2::value < 0 or > 0x03 not allowed"},
  };
  for (auto const& c : cases) {
    try {
      c.compose();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (RangeException const& e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
  }
  // The 8700 port-in-station field takes port & 7 and never checks.
  EXPECT_EQ(smbusWithPort8700(SmbusRegAddrPlx(), 32).value(), 0u);
  EXPECT_EQ(smbusWithPort8700(SmbusRegAddrPlx(), 255).value(), 7u << 15);
}

TEST(SmbusAddress, FieldsKeepTheirValueUntilSetAgain) {
  // Port 9 then a run of register operations: the port stays; a new port replaces it.
  SmbusRegAddrPlx w = smbusWithPort8600(smbusGeneric(), 9);
  w = smbusWithCommand(w, SmbusRegAddrPlx::cmdWrite);
  w = smbusWithRegAddr(w, 0x3ff);
  w = smbusWithRegAddr(w, 0x01e);  // clears the bits the earlier address had set
  EXPECT_EQ(w, SmbusRegAddrPlx(0x0304bc1e));
  w = smbusWithCommand(w, SmbusRegAddrPlx::cmdRead);  // 3 -> 4 shares no bit
  EXPECT_EQ(w, SmbusRegAddrPlx(0x0404bc1e));
  w = smbusWithPort8600(w, 6);  // 9 -> 6 shares no bit
  EXPECT_EQ(w, SmbusRegAddrPlx(0x04033c1e));

  // 8700: the port-in-station and station fields are set apart, each leaves the other.
  SmbusRegAddrPlx v = smbusWithStation8700(smbusGeneric(), 31);  // station 3
  v = smbusWithPort8700(v, 2);
  EXPECT_EQ(v.value() & SmbusRegAddrPlx::kStationMask, 3u << 18);
  EXPECT_EQ(v.value() & SmbusRegAddrPlx::kPortInStationMask, 2u << 15);
  v = smbusWithStation8700(v, 8);  // station 1, port field untouched
  EXPECT_EQ(v, SmbusRegAddrPlx(0x00053c00));
  v = smbusWithPort8700(v, 5);
  EXPECT_EQ(v, SmbusRegAddrPlx(0x0006bc00));

  // A fresh word forgets everything; a failed conversion leaves the caller's word alone.
  EXPECT_EQ(smbusGeneric(), SmbusRegAddrPlx(0x3c00));
  SmbusRegAddrPlx const before = v;
  EXPECT_THROW(v = smbusWithRegAddr(v, 0x400), RangeException);
  EXPECT_EQ(v, before);
}

TEST(SmbusAddress, CommandTakesThreeBitsOnly) {
  auto const odd = static_cast<Cmd>(0xffu);
  EXPECT_EQ(smbusWithCommand(SmbusRegAddrPlx(0xffffffffu), odd), SmbusRegAddrPlx(0xffffffffu));
  EXPECT_EQ(smbusWithCommand(SmbusRegAddrPlx(), odd), SmbusRegAddrPlx(0x07000000));
}

TEST(SmbusAddress, StationIsEightPortsEach) {
  struct {
    U32 port, station;
  } const cases[] = {{0, 0}, {7, 0}, {8, 1}, {15, 1}, {16, 2}, {21, 2}, {24, 3}, {31, 3}, {32, 4}};
  for (auto const& c : cases) EXPECT_EQ(port2StnNum(c.port), c.station) << c.port;
}

}  // namespace
}  // namespace TolvaneAgent
