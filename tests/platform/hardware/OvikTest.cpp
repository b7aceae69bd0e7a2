/*
 * Requests made of register reads and writes run here over a simulated bus segment under a
 * controllable clock, and the tests check their order, timing and status notifications. A test
 * adds operations to a request, sets its state to started and then advances the clock, because
 * starting only schedules the work. The fake segment answers each transaction and logs the
 * successful ones, while a status log records what the request reports. The fixture's segment,
 * with its registers, log and arbiter, is shared by every chip a test creates, so their
 * transactions compete for one bus.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "platform/hardware/Ovik.h"
#include "support/TaskEnvironment.h"

namespace {

using Hardware::OvikOp;
using Zel::Request;

// A segment with a register per address word; each transaction holds it for `duration`.
class FakeSegment : public Hardware::SmbusBackend {
 public:
  struct Entry {
    double time;
    OvikOp::Opcode opcode;
    U64 address;
    U32 value;
  };
  // How long one transaction occupies the bus, in the clock's own unit. The time steps in the
  // tests are chosen around it: 0.0005 lands inside the first transaction and 0.0015 inside the
  // second.
  double duration = 0.001;
  // One arbiter per segment, handed out through arbiter(), so that requests of different chips on
  // this segment line up behind each other.
  Hardware::SmbusArbiter bus;
  std::map<U64, U32> regs;
  std::vector<Entry> log;
  // Runs count from 1 and operations from 0, so {1, 1} fails the second operation of a request's
  // first run.
  std::set<std::pair<U64, std::size_t>> failAt;  // (run, op index)

  Hardware::SmbusArbiter& arbiter() override { return bus; }
  Outcome transactionDo(Hardware::SmbusTransaction const& t, U32* value) override {
    // An injected failure still takes the bus for the full duration, but leaves the registers, the
    // value and the log alone. The log therefore counts successful transactions only.
    if (failAt.count({t.run, t.opIndex})) return {false, duration};
    // A read of an address that has no entry gives 0, since operator[] inserts a zero.
    if (t.opcode == OvikOp::opWrite) {
      regs[t.address] = *value;
    } else {
      *value = regs[t.address];
    }
    // The entry is made when the transaction begins, before its duration has passed. An operation
    // in the log may thus still be in flight and its result not yet delivered.
    log.push_back({Zel::now(), t.opcode, t.address, *value});
    return {true, duration};
  }
};

class StatusLog : public Hardware::OvikRequest::NotifieeConst {
 public:
  explicit StatusLog(Zel::Ptr<Hardware::OvikRequest> const& r) : NotifieeConst(r) {
    hasNotificationActiveIs(true);
  }
  // Takes the status as it stands during the callback, so the vector keeps repeats and order,
  // which a look at the final status would miss.
  void onStatus() override { statuses.push_back(notifier()->status()); }
  // Counts ended runs: success and failure each add 1, running adds nothing. Zero means that no
  // run has reported its end so far.
  std::size_t finals() const {
    std::size_t n = 0;
    for (auto s : statuses) n += s == Request::success || s == Request::failure;
    return n;
  }
  std::vector<Request::Status> statuses;
};

struct OvikTest : ::testing::Test {
  // Members are destroyed in reverse order, so the environment outlives the segment and the chip.
  // The segment must likewise precede ovik, whose initializer uses it.
  Zel::TaskEnvironment env;
  Zel::Ptr<FakeSegment> segment = Zel::makePtr<FakeSegment>();
  Zel::Ptr<Hardware::Ovik> ovik = Hardware::Ovik::ovikIs("sw0", segment);

  // The stop is needed because setting started on a request that is already started changes
  // nothing. It also works on a request that has not been started yet.
  static void restart(Zel::Ptr<Hardware::OvikRequest> const& r) {
    r->stateIs(Request::stopped);
    r->stateIs(Request::started);
  }
  // Adds a one-word operation with the size arguments these tests use as the valid form. The
  // request keeps the pointer and not the value, so the variable must stay alive while a run can
  // use it.
  static void addOp(Zel::Ptr<Hardware::OvikRequest> const& r, OvikOp::Opcode op, U64 addr,
                    U32* data) {
    r->doMakeOp(op, addr, data, 1, 4, 4, 4);
  }
};

TEST_F(OvikTest, DescriptorGivesItsOvikAndRequestsStartEmpty) {
  auto desc = Hardware::OvikDesc::ovikDescIs("sw0", ovik);
  EXPECT_EQ(desc->ovik(), ovik);
  auto a = ovik->newRequest();
  auto b = ovik->newRequest();
  EXPECT_EQ(a->opCount(), 0u);
  EXPECT_NE(a->name(), b->name());
  EXPECT_EQ(a->state(), Request::idle);
  EXPECT_EQ(a->status(), Request::unknown);
}

TEST_F(OvikTest, OperationsKeepWhatTheCallerGave) {
  auto r = ovik->newRequest();
  U32 a = 0, b = 0;
  addOp(r, OvikOp::opWrite, 0x0300380f, &a);
  addOp(r, OvikOp::opRead, 0x0400380f, &b);
  ASSERT_EQ(r->opCount(), 2u);
  EXPECT_EQ(r->op(0).opcode, OvikOp::opWrite);
  EXPECT_EQ(r->op(0).address, 0x0300380fu);
  // The pointer itself is compared: the operation refers to the caller's variable, so a write can
  // pick up a later value and a read can store in place.
  EXPECT_EQ(r->op(0).data, &a);
  EXPECT_EQ(r->op(1).opcode, OvikOp::opRead);
  EXPECT_EQ(r->op(1).data, &b);
}

// Each call differs from the valid form in one argument: a null buffer, a 2 in place of the 1, a 2
// in place of a 4, and an opcode outside the tested pair. The closing count shows that a refused
// operation is not added.
TEST_F(OvikTest, MalformedOperationsAreRefused) {
  auto r = ovik->newRequest();
  U32 v = 0;
  EXPECT_THROW(r->doMakeOp(OvikOp::opRead, 1, nullptr, 1, 4, 4, 4), Zel::RangeException);
  EXPECT_THROW(r->doMakeOp(OvikOp::opRead, 1, &v, 2, 4, 4, 4), Zel::RangeException);
  EXPECT_THROW(r->doMakeOp(OvikOp::opRead, 1, &v, 1, 4, 2, 4), Zel::RangeException);
  EXPECT_THROW(r->doMakeOp(static_cast<OvikOp::Opcode>(7), 1, &v, 1, 4, 4, 4), Zel::RangeException);
  EXPECT_EQ(r->opCount(), 0u);
}

// Three transactions of 0.001 start at 0, 0.001 and 0.002 and end at 0.003. At 0.0025 the last is
// still in flight, so nothing final is reported; at 0.0035 the run is over.
TEST_F(OvikTest, RunCompletesLaterInOrderWithReadsFilledBeforeSuccess) {
  auto r = ovik->newRequest();
  U32 out = 0x11, in1 = 0, in2 = 0;
  segment->regs[0x20] = 0x2222;
  addOp(r, OvikOp::opWrite, 0x10, &out);
  addOp(r, OvikOp::opRead, 0x10, &in1);
  addOp(r, OvikOp::opRead, 0x20, &in2);
  std::vector<U32> seenAtSuccess;
  struct Check : StatusLog {
    using StatusLog::StatusLog;
    std::function<void()> atSuccess;
    void onStatus() override {
      StatusLog::onStatus();
      if (notifier()->status() == Request::success) atSuccess();
    }
  };
  auto w = Zel::makePtr<Check>(r);
  // The copy is taken inside the success notification, so it shows what a reactor would find in
  // the fields at that moment. It has to be set before the run, since calling an empty
  // std::function throws.
  w->atSuccess = [&] { seenAtSuccess = {in1, in2}; };

  r->stateIs(Request::started);
  EXPECT_EQ(w->finals(), 0u);  // never from within stateIs
  EXPECT_TRUE(segment->log.empty());
  out = 0x33;  // a write sends what the field holds when it runs
  env.runUntilIdle();
  EXPECT_EQ(segment->log.size(), 1u);  // the first transaction is on the bus
  EXPECT_EQ(w->finals(), 0u);
  env.fastForwardBy(0.0025);
  EXPECT_EQ(w->finals(), 0u);
  env.fastForwardBy(0.001);
  EXPECT_EQ(w->statuses, (std::vector<Request::Status>{Request::running, Request::success}));
  // The first read returns 0x33 and not 0x11, because the write before it sent the changed value
  // to the same address.
  EXPECT_EQ(seenAtSuccess, (std::vector<U32>{0x33, 0x2222}));
  ASSERT_EQ(segment->log.size(), 3u);
  EXPECT_EQ(segment->log[0].address, 0x10u);
  EXPECT_EQ(segment->log[0].opcode, OvikOp::opWrite);
  EXPECT_EQ(segment->log[1].address, 0x10u);
  EXPECT_EQ(segment->log[2].address, 0x20u);
  EXPECT_DOUBLE_EQ(segment->log[1].time - segment->log[0].time, segment->duration);
}

// Each run passes through running first, so the second success is again a change of status and
// reaches the reactor.
TEST_F(OvikTest, TwoSuccessesInARowAreTwoNotifications) {
  auto r = ovik->newRequest();
  U32 v = 0;
  addOp(r, OvikOp::opRead, 0x10, &v);
  auto w = Zel::makePtr<StatusLog>(r);
  for (int i = 0; i < 2; ++i) {
    restart(r);
    env.fastForwardBy(0.01);
  }
  EXPECT_EQ(w->statuses, (std::vector<Request::Status>{Request::running, Request::success,
                                                       Request::running, Request::success}));
  EXPECT_EQ(r->runCount(), 2u);
}

// With no operation to wait for, success could be reported at once, yet it still comes from the
// activity. Callers can rely on stateIs returning before any final status arrives.
TEST_F(OvikTest, EmptyRequestSucceedsFromTheActivity) {
  auto r = ovik->newRequest();
  auto w = Zel::makePtr<StatusLog>(r);
  r->stateIs(Request::started);
  EXPECT_EQ(w->finals(), 0u);
  env.runUntilIdle();
  EXPECT_EQ(r->status(), Request::success);
  EXPECT_EQ(w->finals(), 1u);
}

TEST_F(OvikTest, RestartReplacesTheRunInFlight) {
  auto r = ovik->newRequest();
  U32 v[3] = {};
  for (U32 i = 0; i < 3; ++i) addOp(r, OvikOp::opRead, 0x10 + 4 * i, &v[i]);
  auto w = Zel::makePtr<StatusLog>(r);
  r->stateIs(Request::started);
  // At 0.0015 the read of 0x10 is done and that of 0x14 has been in flight since 0.001. The
  // restart begins again at the first operation, so 0x14 is logged twice and 0x18 once.
  env.fastForwardBy(0.0015);  // second transaction on the bus
  restart(r);
  env.fastForwardBy(0.1);
  EXPECT_EQ(w->finals(), 1u);  // the replaced run never reports
  EXPECT_EQ(r->status(), Request::success);
  std::vector<U64> addresses;
  for (auto const& e : segment->log) addresses.push_back(e.address);
  EXPECT_EQ(addresses, (std::vector<U64>{0x10, 0x14, 0x10, 0x14, 0x18}));
}

// The fake produced 0x5555 when the read began, so v keeping 0xaaaa shows that a result is held
// back while its transaction is in flight and is dropped on a stop.
TEST_F(OvikTest, StoppedRunNeverReportsNorTouchesItsFields) {
  auto r = ovik->newRequest();
  U32 v = 0xaaaa;
  segment->regs[0x10] = 0x5555;
  addOp(r, OvikOp::opRead, 0x10, &v);
  addOp(r, OvikOp::opRead, 0x10, &v);
  auto w = Zel::makePtr<StatusLog>(r);
  r->stateIs(Request::started);
  env.fastForwardBy(0.0005);  // the first read is on the bus
  r->stateIs(Request::stopped);
  env.fastForwardBy(1);
  EXPECT_EQ(w->finals(), 0u);
  EXPECT_EQ(v, 0xaaaau);
  // A stopped run must leave nothing scheduled behind, not even the end of the transaction it had
  // on the bus.
  EXPECT_EQ(env.pendingCount(), 0u);
}

// Leaving the inner scope drops the test's reference to the request while its first read is in
// flight. The buffer outlives it, so a late store would replace 0xdead with 1, and a second log
// entry would betray a run that went on.
TEST_F(OvikTest, ReleasedRequestNeverWritesItsBuffer) {
  auto buffer = std::make_unique<U32[]>(2);
  buffer[0] = buffer[1] = 0xdead;
  segment->regs[0x10] = 1;
  {
    auto r = ovik->newRequest();
    addOp(r, OvikOp::opRead, 0x10, &buffer[0]);
    addOp(r, OvikOp::opRead, 0x10, &buffer[1]);
    r->stateIs(Request::started);
    env.fastForwardBy(0.0005);
  }
  env.fastForwardBy(1);
  EXPECT_EQ(buffer[0], 0xdeadu);
  EXPECT_EQ(buffer[1], 0xdeadu);
  EXPECT_EQ(segment->log.size(), 1u);
  EXPECT_EQ(env.pendingCount(), 0u);
}

TEST_F(OvikTest, FailedTransactionEndsTheRunWithFailure) {
  auto r = ovik->newRequest();
  // The 7s tell a field that was left alone from one that was filled, since the unset register
  // reads as 0.
  U32 v[3] = {7, 7, 7};
  for (U32 i = 0; i < 3; ++i) addOp(r, OvikOp::opRead, 0x10, &v[i]);
  segment->failAt.insert({1, 1});
  auto w = Zel::makePtr<StatusLog>(r);
  r->stateIs(Request::started);
  env.fastForwardBy(1);
  EXPECT_EQ(w->statuses, (std::vector<Request::Status>{Request::running, Request::failure}));
  EXPECT_EQ(v[0], 0u);
  EXPECT_EQ(v[1], 7u);  // neither the failed read nor the ones after it store
  EXPECT_EQ(v[2], 7u);
  // The injected failure stays in the set but names run 1, so run 2 passes the same operation.
  restart(r);  // the next run is clean
  env.fastForwardBy(1);
  EXPECT_EQ(r->status(), Request::success);
}

TEST_F(OvikTest, StartedAloneRunsOnceAndAgainOnlyAfterAStop) {
  auto r = ovik->newRequest();
  U32 v = 0;
  addOp(r, OvikOp::opWrite, 0x10, &v);
  r->stateIs(Request::started);
  r->stateIs(Request::started);  // no change, no second run
  env.fastForwardBy(1);
  EXPECT_EQ(segment->log.size(), 1u);
  EXPECT_EQ(r->runCount(), 1u);
}

TEST_F(OvikTest, ReactorRestartingFromItsHandlerStartsAFreshRun) {
  auto r = ovik->newRequest();
  U32 v = 0;
  addOp(r, OvikOp::opRead, 0x10, &v);
  struct Again : StatusLog {
    using StatusLog::StatusLog;
    Zel::Ptr<Hardware::OvikRequest> req;
    // Two restarts after the first run make three runs. The count drops only on a success, because
    // && skips the decrement for other statuses.
    int left = 2;
    void onStatus() override {
      StatusLog::onStatus();
      if (notifier()->status() == Request::success && left-- > 0) restart(req);
    }
  };
  auto w = Zel::makePtr<Again>(r);
  w->req = r;
  r->stateIs(Request::started);
  env.fastForwardBy(1);
  EXPECT_EQ(w->finals(), 3u);
  EXPECT_EQ(segment->log.size(), 3u);
  w->req = nullptr;
}

// A request goes back to the end of the line after each transaction, so two requests alternate
// operation by operation and neither holds the bus for its whole run.
TEST_F(OvikTest, RequestsSharingASegmentTakeTurns) {
  auto other = Hardware::Ovik::ovikIs("sw1", segment);  // a second chip on the segment
  auto a = ovik->newRequest();
  auto b = other->newRequest();
  U32 va[2] = {}, vb[2] = {};
  addOp(a, OvikOp::opRead, 0xa0, &va[0]);
  addOp(a, OvikOp::opRead, 0xa4, &va[1]);
  addOp(b, OvikOp::opRead, 0xb0, &vb[0]);
  addOp(b, OvikOp::opRead, 0xb4, &vb[1]);
  a->stateIs(Request::started);
  b->stateIs(Request::started);
  env.fastForwardBy(1);
  ASSERT_EQ(segment->log.size(), 4u);
  for (std::size_t i = 1; i < segment->log.size(); ++i) {
    EXPECT_GE(segment->log[i].time - segment->log[i - 1].time, segment->duration - 1e-12);
  }
  std::vector<U64> addresses;
  for (auto const& e : segment->log) addresses.push_back(e.address);
  EXPECT_EQ(addresses, (std::vector<U64>{0xa0, 0xb0, 0xa4, 0xb4}));
  EXPECT_EQ(a->status(), Request::success);
  EXPECT_EQ(b->status(), Request::success);
  // Each transaction but the first waited one transaction in the line.
  EXPECT_NEAR(segment->lineWait(), 3 * segment->duration, 1e-12);
}

// Requests that find the segment busy are served in arrival order, each transaction for
// the same few activity items however many wait; one that is stopped while waiting
// leaves the line and the others go on.
TEST_F(OvikTest, WaitersAreServedInArrivalOrderAtACostThatDoesNotGrowWithTheLine) {
  // Entry 0 is for the line of 4 and entry 1 for the line of 32.
  std::vector<double> itemsPerTransaction;
  for (std::size_t waiting : {4u, 32u}) {
    segment->log.clear();
    std::vector<Zel::Ptr<Hardware::Ovik>> chips;
    std::vector<Zel::Ptr<Hardware::OvikRequest>> requests;
    // Sized once and not resized afterwards, because the operations keep pointers to its elements.
    // Request i owns elements 2i and 2i + 1.
    std::vector<U32> values(2 * waiting);
    for (std::size_t i = 0; i < waiting; ++i) {
      chips.push_back(Hardware::Ovik::ovikIs(Zel::format("chip%zu", i), segment));
      requests.push_back(chips.back()->newRequest());
      addOp(requests.back(), OvikOp::opRead, 0x100 + i, &values[2 * i]);
      addOp(requests.back(), OvikOp::opRead, 0x200 + i, &values[2 * i + 1]);
    }
    // The counter runs on across both rounds, so each round measures the difference from its own
    // start.
    U64 const itemsBefore = env.activity().itemsRun();
    for (auto const& r : requests) r->stateIs(Request::started);
    requests[1]->stateIs(Request::stopped);  // gives up its place in the line
    env.fastForwardBy(1);
    std::vector<U64> expected;
    // All first operations come before any second one, as each request rejoins the line at its
    // end. With 4 waiting this gives 0x100, 0x102, 0x103, 0x200, 0x202, 0x203.
    for (U64 op : {0x100u, 0x200u}) {
      for (std::size_t i = 0; i < waiting; ++i) {
        if (i != 1) expected.push_back(op + i);
      }
    }
    std::vector<U64> addresses;
    for (auto const& e : segment->log) addresses.push_back(e.address);
    EXPECT_EQ(addresses, expected) << waiting << " waiting";
    for (std::size_t i = 1; i < segment->log.size(); ++i) {
      // The gap is checked from both sides: transactions do not overlap, and the bus does not idle
      // between owners.
      EXPECT_NEAR(segment->log[i].time - segment->log[i - 1].time, segment->duration, 1e-9);
    }
    for (std::size_t i = 0; i < waiting; ++i) {
      // A stop reports no status of its own, so the stopped request still shows running.
      EXPECT_EQ(requests[i]->status(), i == 1 ? Request::running : Request::success) << i;
    }
    itemsPerTransaction.push_back(static_cast<double>(env.activity().itemsRun() - itemsBefore) /
                                  static_cast<double>(segment->log.size()));
  }
  EXPECT_LE(itemsPerTransaction[1], 4.0);
  // If a release woke every waiter, the cost per transaction would rise with the line and the two
  // figures would drift apart.
  EXPECT_NEAR(itemsPerTransaction[1], itemsPerTransaction[0], 0.2);
}

}  // namespace
