// The hardware-access request service: a switch chip's SMBus access (Ovik), the requests
// it creates (lists of register operations that run again on every restart) and the
// backend that carries one transaction to the chip.
//
// TYPICAL USAGE
//   Zel::Ptr<Hardware::OvikRequest> r = descriptor->ovik()->newRequest();
//   r->doMakeOp(Hardware::OvikOp::opRead, word, &field, 1, 4, 4, 4);
//   r->stateIs(Zel::Request::stopped);
//   r->stateIs(Zel::Request::started);   // field is filled before status turns success
#pragma once

#include <cstddef>
#include <vector>

#include "platform/zel/Activity.h"
#include "platform/zel/Request.h"

namespace Hardware {

// One register operation of a request.
struct OvikOp {
  enum Opcode : U32 { opRead = 0, opWrite = 1 };
  ZEL_ENUM_TEXT(Opcode, "Hardware::OvikOp::Opcode", "opRead", "opWrite")

  Opcode opcode = opRead;
  U64 address = 0;  // the SMBus address word in the low 32 bits
  U32* data = nullptr;
  U32 count = 1;
  U32 addrSize = 4;
  U32 dataWidth = 4;
  U32 dataSize = 4;
};

class OvikRequest;

// One transaction as the backend sees it: which request, which of its runs (1 for the
// first), which of its operations.
struct SmbusTransaction {
  OvikRequest const* request = nullptr;
  U64 run = 0;
  std::size_t opIndex = 0;
  OvikOp::Opcode opcode = OvikOp::opRead;
  U64 address = 0;
};

// Who holds one SMBus segment: one transaction at a time, and those that find it busy are
// served in arrival order as it comes free, each with one activity item and without
// polling it again. Nothing here allocates.
class SmbusArbiter {
 public:
  class Waiter {
   public:
    // The segment is free for this waiter's transaction, which it starts now.
    virtual void segmentFree() = 0;
    bool waiting() const { return arbiter_ != nullptr; }

   protected:
    ~Waiter() = default;

   private:
    friend class SmbusArbiter;
    SmbusArbiter* arbiter_ = nullptr;
    Waiter* next_ = nullptr;
  };

  SmbusArbiter() = default;
  SmbusArbiter(SmbusArbiter const&) = delete;
  SmbusArbiter& operator=(SmbusArbiter const&) = delete;
  ~SmbusArbiter();

  double busyUntil() const { return busyUntil_; }
  // Free now for a newcomer: nothing on the segment and nobody waiting.
  bool free() const { return busyUntil_ <= Zel::now() && !head_; }
  // A transaction holds the segment from now for duration seconds.
  void busyFor(double duration);
  // Joins the end of the line; segmentFree() comes once the segment is free for it.
  void waiterIs(Waiter& w);
  // Leaves the line (a cancelled run); nothing when not waiting here.
  void waiterDel(Waiter& w);

 private:
  void serveNext();
  void serveAtFree();
  double busyUntil_ = 0;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  Zel::Activity::ItemId serve_;
};

// Carries transactions to one chip over the SMBus segment it sits on. Several chips may
// share a segment; the segment carries one transaction at a time.
class SmbusBackend : public Zel::PtrInterface {
 public:
  struct Outcome {
    bool ok = false;
    double duration = 0;  // seconds the transaction holds the segment
  };
  // The segment's arbiter, shared by every chip on it.
  virtual SmbusArbiter& arbiter() = 0;
  // When the segment is free for the next transaction: now, or when the one on it ends.
  double segmentFreeAt() { return arbiter().busyUntil(); }
  // Seconds this chip's requests have waited in the segment's line so far (bring-up
  // figures tell this apart from the waits the driver holds).
  double lineWait() const { return lineWait_; }
  void lineWaitAdd(double seconds) { lineWait_ += seconds; }
  // Performs one transaction now. A write sends *value; a read stores into *value.
  virtual Outcome transactionDo(SmbusTransaction const& t, U32* value) = 0;

 protected:
  ~SmbusBackend() override;

 private:
  double lineWait_ = 0;
};

class Ovik;

// A list of register operations run in order on every start. stateIs(started) sets the
// status to running at once (reactors see it and ignore it); the run's end, success or
// failure, always comes later from the activity. A stopped, restarted or released run
// never reports and never touches its fields again.
class OvikRequest : public Zel::Request, private SmbusArbiter::Waiter {
 public:
  class NotifieeConst : public Zel::Request::NotifieeConst {
   protected:
    using Zel::Request::NotifieeConst::NotifieeConst;
  };

  // Appends one operation. Only single 32-bit operations exist on this bus: count 1 and
  // sizes 4; data must point at the caller's field, which must outlive the request's runs.
  void doMakeOp(OvikOp::Opcode opcode, U64 address, U32* data, U32 count, U32 addrSize,
                U32 dataWidth, U32 dataSize);

  std::vector<OvikOp> const& ops() const { return ops_; }
  std::size_t opCount() const { return ops_.size(); }
  OvikOp const& op(std::size_t i) const { return ops_.at(i); }
  // Runs started so far.
  U64 runCount() const { return run_; }

  ~OvikRequest() override;

 private:
  friend class Ovik;
  OvikRequest(Zel::Name name, Zel::Ptr<SmbusBackend> backend);

  void handleState() override;
  void runStart();
  void runCancel();
  void stepIs(double when);
  void step(U64 generation);
  void segmentFree() override;
  void complete(U64 generation);
  void runEnd(bool ok);

  static constexpr std::size_t opsFirst = 4;

  Zel::Ptr<SmbusBackend> backend_;
  std::vector<OvikOp> ops_;
  U64 run_ = 0;
  // Identifies the run in flight; a cancel or restart moves it on, so nothing queued for
  // an earlier run can act.
  U64 generation_ = 0;
  std::size_t next_ = 0;
  double waitingSince_ = -1;  // when the step in line joined it; -1: not in line
  Zel::Activity::ItemId pending_;
  // The outcome of the transaction in flight, taken when it completes.
  bool transactionOk_ = false;
  U32 transactionValue_ = 0;
};

// One switch chip's SMBus access.
class Ovik : public Zel::Entity {
 public:
  static Zel::Ptr<Ovik> ovikIs(Zel::Name name, Zel::Ptr<SmbusBackend> backend);

  // A new request with an empty operation list, named after this Ovik.
  Zel::Ptr<OvikRequest> newRequest();
  Zel::Ptr<SmbusBackend> const& backend() const { return backend_; }

 private:
  Ovik(Zel::Name name, Zel::Ptr<SmbusBackend> backend);
  Zel::Ptr<SmbusBackend> backend_;
  U64 requests_ = 0;
};

// A switch's access descriptor: names the Ovik that reaches it.
class OvikDesc : public Zel::Entity {
 public:
  static Zel::Ptr<OvikDesc> ovikDescIs(Zel::Name name, Zel::Ptr<Ovik> ovik);
  Zel::Ptr<Ovik> const& ovik() const { return ovik_; }

 private:
  OvikDesc(Zel::Name name, Zel::Ptr<Ovik> ovik) : Entity(std::move(name)), ovik_(std::move(ovik)) {}
  Zel::Ptr<Ovik> ovik_;
};

}  // namespace Hardware
