/*
 * Runs read and write requests through a simulated SMBus segment and compares the results with the
 * registers of the simulated switch chips behind it. Each test creates a chip, obtains a request
 * for it from the segment, queues operations with encoded command words and starts the request.
 * Simulated time then has to be advanced before a request can finish, and the segment's log shows
 * what was carried out and in which order. The tests cover register addressing in both chip
 * families, sharing of the segment, link training and injected failures.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sim/SmbusSegment.h"
#include "support/TaskEnvironment.h"

namespace {

using Hardware::OvikOp;
using Sim::PlxChip;
using Zel::Request;

// Packs the command into the top byte and the register offset, counted in 4-byte words, into the
// low ten bits, so offsets must stay below 0x1000. One family takes the port as a single field
// from bit 15; the other splits it, low three bits from bit 15 and the rest from bit 18. Port 17
// thus becomes 1 and 2 there, giving 0x88000.
U32 smbusWord(PlxChip::Family family, U32 command, U32 port, U32 offset) {
  U32 w = (command << 24) | (0xfu << 10) | ((offset >> 2) & 0x3ff);
  if (family == PlxChip::family8600) return w | (port << 15);
  return w | ((port & 7) << 15) | ((port >> 3) << 18);
}

// The environment is declared first so that it exists before the segment and is destroyed after
// it.
struct SmbusSegmentTest : ::testing::Test {
  Zel::TaskEnvironment env;
  Zel::Ptr<Sim::SmbusSegment> segment = Sim::SmbusSegment::smbusSegmentIs("smbus0");

  // Passing through stopped lets a request that has already ended run again with the operations it
  // holds.
  static void restart(Zel::Ptr<Hardware::OvikRequest> const& r) {
    r->stateIs(Request::stopped);
    r->stateIs(Request::started);
  }
  // Runs the request to its end and gives its status.
  Request::Status run(Zel::Ptr<Hardware::OvikRequest> const& r) {
    restart(r);
    // Moves simulated time from one timer to the next. When no timer is left the loop ends too, so
    // a request that cannot finish is returned as still running instead of hanging the test.
    while (r->status() == Request::running && env.advanceToNextExpiry()) {
    }
    return r->status();
  }
};

struct FamilyPorts {
  PlxChip::Family family;
  U32 ports;
};

class SmbusSegmentFamilyTest : public SmbusSegmentTest,
                               public ::testing::WithParamInterface<FamilyPorts> {};

TEST_P(SmbusSegmentFamilyTest, SmbusWriteIsWhatADirectReadSees) {
  auto const [family, ports] = GetParam();
  auto chip = PlxChip::plxChipIs("sw0", family);
  auto desc = segment->ovikDescIs(chip);
  auto ham = chip->pciHamImplIs("sw0.up", Hardware::PciDeviceAddr(0, 2, 0, 0));
  auto write = desc->ovik()->newRequest();
  // Sized in advance because the request is given pointers to the elements, which a growing vector
  // would invalidate.
  std::vector<U32> values(ports);
  for (U32 p = 0; p < ports; ++p) {
    // The port number is part of the value, so a write that lands on the wrong port is noticed.
    values[p] = 0xc0de0000 | p;
    write->doMakeOp(OvikOp::opWrite, smbusWord(family, 3, p, 0xbb8), &values[p], 1, 4, 4, 4);
  }
  ASSERT_EQ(run(write), Request::success);
  for (U32 p = 0; p < ports; ++p) {
    U32 v = 0;
    // Direct access gives each port 0x1000 bytes: port 17 has this register at 0x11bb8.
    ham->read32(p * 0x1000 + 0xbb8, &v);
    EXPECT_EQ(v, 0xc0de0000 | p) << "port " << p;
  }
  // And back the other way: direct write, SMBus read.
  ham->write32(7 * 0x1000 + 0x3c, 0x1234);
  auto read = desc->ovik()->newRequest();
  U32 got = 0;
  read->doMakeOp(OvikOp::opRead, smbusWord(family, 4, 7, 0x3c), &got, 1, 4, 4, 4);
  ASSERT_EQ(run(read), Request::success);
  EXPECT_EQ(got, 0x1234u);
}

INSTANTIATE_TEST_SUITE_P(Families, SmbusSegmentFamilyTest,
                         ::testing::Values(FamilyPorts{PlxChip::family8600, 16},
                                           FamilyPorts{PlxChip::family8700, 22}),
                         [](auto const& info) { return stringValue(info.param.family).str(); });

TEST_F(SmbusSegmentTest, LogRecordsEveryTransactionAndSerialisesTwoChips) {
  auto a = PlxChip::plxChipIs("swA", PlxChip::family8600);
  auto b = PlxChip::plxChipIs("swB", PlxChip::family8700);
  auto ra = segment->ovikDescIs(a)->ovik()->newRequest();
  auto rb = segment->ovikDescIs(b)->ovik()->newRequest();
  U32 wa = 0x11, wb = 0x22, r1 = 0, r2 = 0;
  ra->doMakeOp(OvikOp::opWrite, smbusWord(PlxChip::family8600, 3, 1, 0x3c), &wa, 1, 4, 4, 4);
  ra->doMakeOp(OvikOp::opRead, smbusWord(PlxChip::family8600, 4, 1, 0x3c), &r1, 1, 4, 4, 4);
  // Port 17 needs the upper part of the split port field.
  rb->doMakeOp(OvikOp::opWrite, smbusWord(PlxChip::family8700, 3, 17, 0x3c), &wb, 1, 4, 4, 4);
  rb->doMakeOp(OvikOp::opRead, smbusWord(PlxChip::family8700, 4, 17, 0x3c), &r2, 1, 4, 4, 4);
  std::vector<Zel::String8> lines;
  segment->lineSinkIs([&](Zel::String8 const& l) { lines.push_back(l); });
  // Both requests are pending together, and the order of these two starts decides that swA gets
  // the first transaction.
  ra->stateIs(Request::started);
  rb->stateIs(Request::started);
  env.fastForwardBy(1);
  EXPECT_EQ(ra->status(), Request::success);
  EXPECT_EQ(rb->status(), Request::success);
  EXPECT_EQ(r1, 0x11u);
  EXPECT_EQ(r2, 0x22u);

  auto const& log = segment->log();
  ASSERT_EQ(log.size(), 4u);
  for (std::size_t i = 1; i < log.size(); ++i) {
    // Transactions may not overlap even across chips; the tiny allowance absorbs floating-point
    // rounding.
    EXPECT_GE(log[i].time - log[i - 1].time, segment->transactionTime() - 1e-12);
  }
  EXPECT_EQ(log[0].chip, Zel::Name("swA"));
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].word, smbusWord(PlxChip::family8600, 3, 1, 0x3c));
  EXPECT_EQ(log[0].value, 0x11u);
  // The chips take turns after each transaction: swB comes second although swA still has its read
  // to do.
  EXPECT_EQ(log[1].chip, Zel::Name("swB"));
  EXPECT_EQ(log[3].chip, Zel::Name("swB"));
  EXPECT_FALSE(log[3].write);
  EXPECT_EQ(log[3].value, 0x22u);
  ASSERT_EQ(lines.size(), 4u);
  // The word is 0x03000000 for the command, 0x8000 for port 1, 0x3c00 for the fixed bits and 0xf
  // for offset 0x3c divided by 4.
  EXPECT_EQ(lines[0].str(), "0.000000 swA write 0x0300bc0f 0x00000011");
  EXPECT_EQ(segment->transactionCount(), 4u);
  segment->logClear();
  EXPECT_TRUE(segment->log().empty());
}

// Requests that find the segment busy wait in arrival order. One that is stopped while it
// waits leaves the line, from the middle or the end, taking no other waiter along, and is
// never served; started again it joins the end of the line and is served in its turn.
TEST_F(SmbusSegmentTest, AStoppedWaiterLeavesTheLineAloneAndIsServedOnlyWhenStartedAgain) {
  auto chip = PlxChip::plxChipIs("swA", PlxChip::family8600);
  auto ovik = segment->ovikDescIs(chip)->ovik();
  std::vector<Zel::Ptr<Hardware::OvikRequest>> r;
  std::vector<U32> values(5, 0);
  for (U32 i = 0; i < 5; ++i) {
    r.push_back(ovik->newRequest());
    r[i]->doMakeOp(OvikOp::opWrite, smbusWord(PlxChip::family8600, 3, 1, 0x40 + 4 * i),
                   &values[i], 1, 4, 4, 4);
  }
  for (auto const& q : r) q->stateIs(Request::started);
  env.activity().runUntilIdle();  // the first holds the segment, the others wait
  // The record is already there while the first transaction still holds the segment.
  ASSERT_EQ(segment->log().size(), 1u);
  r[2]->stateIs(Request::stopped);  // from the middle of the line
  r[4]->stateIs(Request::stopped);  // from its end
  r[4]->stateIs(Request::started);  // and back at the end at once
  env.fastForwardBy(1);
  auto served = [&] {
    std::vector<Zel::Name> names;
    for (auto const& t : segment->log()) names.push_back(t.request);
    return names;
  };
  EXPECT_EQ(served(),
            (std::vector<Zel::Name>{r[0]->name(), r[1]->name(), r[3]->name(), r[4]->name()}));
  for (U32 i : {0u, 1u, 3u, 4u}) EXPECT_EQ(r[i]->status(), Request::success) << i;

  // Started again later, it is served in its turn.
  r[0]->stateIs(Request::stopped);
  r[0]->stateIs(Request::started);
  // This one has been stopped since the first round, so starting it is enough; it queues behind
  // r[0].
  r[2]->stateIs(Request::started);
  env.fastForwardBy(1);
  std::vector<Zel::Name> const all = served();
  ASSERT_EQ(all.size(), 6u);
  // The log still holds the four records of the first round, so the new ones begin at index 4.
  EXPECT_EQ((std::vector<Zel::Name>(all.begin() + 4, all.end())),
            (std::vector<Zel::Name>{r[0]->name(), r[2]->name()}));
  EXPECT_EQ(r[2]->status(), Request::success);
}

TEST_F(SmbusSegmentTest, LinkStatusReadShowsTheTrainedLink) {
  auto chip = PlxChip::plxChipIs("sw0", PlxChip::family8700);
  chip->trainingDelayIs(0.5);
  // Setting the bit disables the port, so inserting the card does not start training yet.
  chip->write(chip->portEnableRegOf(12), chip->portEnableBitOf(12));
  chip->cardPresentIs(12, true);
  auto r = segment->ovikDescIs(chip)->ovik()->newRequest();
  U32 link = 0;
  r->doMakeOp(OvikOp::opRead, smbusWord(PlxChip::family8700, 4, 12, 0x78), &link, 1, 4, 4, 4);
  // Waits twice the training delay to show that a disabled port stays down.
  env.fastForwardBy(1);
  ASSERT_EQ(run(r), Request::success);
  EXPECT_EQ(link & PlxChip::linkStatusActive, 0u);
  chip->write(chip->portEnableRegOf(12), 0);  // enable
  // The read takes far less than the delay of 0.5 s, so the link is still training.
  ASSERT_EQ(run(r), Request::success);
  EXPECT_EQ(link & PlxChip::linkStatusActive, 0u);
  env.fastForwardBy(0.5);
  ASSERT_EQ(run(r), Request::success);
  EXPECT_EQ(link & PlxChip::linkStatusActive, PlxChip::linkStatusActive);
  // In PCI Express the link status is the upper half of this register, with the negotiated width
  // from its bit 4, hence the shift by 20; the link has four lanes.
  EXPECT_EQ((link >> 20) & 0x3f, 4u);
}

TEST_F(SmbusSegmentTest, InjectedFailuresAreReportedAsFailure) {
  auto chip = PlxChip::plxChipIs("sw0", PlxChip::family8600);
  auto ovik = segment->ovikIs(chip);
  auto r = ovik->newRequest();
  U32 v = 0;
  r->doMakeOp(OvikOp::opRead, smbusWord(PlxChip::family8600, 4, 0, 0x3c), &v, 1, 4, 4, 4);

  // Runs are counted from 1 and only the second fails, which is the log record at index 1.
  segment->runFailureIs(r, 2);
  std::vector<Request::Status> got;
  for (int i = 0; i < 3; ++i) got.push_back(run(r));
  EXPECT_EQ(got,
            (std::vector<Request::Status>{Request::success, Request::failure, Request::success}));
  EXPECT_FALSE(segment->log()[1].ok);

  chip->absentIs(true);
  EXPECT_EQ(run(r), Request::failure);
  chip->absentIs(false);
  EXPECT_EQ(run(r), Request::success);
}

TEST_F(SmbusSegmentTest, RandomShareOfFailuresRepeatsWithItsSeed) {
  auto chip = PlxChip::plxChipIs("sw0", PlxChip::family8600);
  auto r = segment->ovikIs(chip)->newRequest();
  U32 v = 0;
  r->doMakeOp(OvikOp::opRead, smbusWord(PlxChip::family8600, 4, 0, 0x3c), &v, 1, 4, 4, 4);
  auto outcomes = [&](U64 seed) {
    // Setting the seed restarts the sequence, so 7 gives the same outcomes again after 200 draws.
    segment->randomFailureShareIs(0.25, seed);
    std::vector<bool> ok;
    for (int i = 0; i < 200; ++i) ok.push_back(run(r) == Request::success);
    return ok;
  };
  auto const first = outcomes(7);
  EXPECT_EQ(outcomes(7), first);
  EXPECT_NE(outcomes(8), first);
  auto const failures = std::count(first.begin(), first.end(), false);
  // A share of 0.25 over 200 runs averages 50 failures; the bounds leave wide room around that.
  EXPECT_GT(failures, 20);
  EXPECT_LT(failures, 80);
  segment->randomFailureShareIs(0, 0);
  EXPECT_EQ(run(r), Request::success);
}

}  // namespace
