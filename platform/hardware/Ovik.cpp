#include "platform/hardware/Ovik.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <string_view>

namespace Hardware {

SmbusArbiter::~SmbusArbiter() {
  Zel::Activity::instance().cancel(serve_);
  while (head_) {
    Waiter* w = head_;
    head_ = w->next_;
    w->arbiter_ = nullptr;
    w->next_ = nullptr;
  }
}

void SmbusArbiter::busyFor(double duration) {
  busyUntil_ = Zel::now() + duration;
  serveAtFree();
}

void SmbusArbiter::waiterIs(Waiter& w) {
  if (w.arbiter_) return;
  w.arbiter_ = this;
  w.next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = &w;
  tail_ = &w;
  serveAtFree();
}

void SmbusArbiter::waiterDel(Waiter& w) {
  if (w.arbiter_ != this) return;
  Waiter* prev = nullptr;
  for (Waiter* p = head_; p && p != &w; p = p->next_) prev = p;
  (prev ? prev->next_ : head_) = w.next_;
  if (tail_ == &w) tail_ = prev;
  w.arbiter_ = nullptr;
  w.next_ = nullptr;
  if (!head_) {
    Zel::Activity::instance().cancel(serve_);
    serve_ = {};
  }
}

// One item, due when the transaction on the segment ends, serves the head of the line.
void SmbusArbiter::serveAtFree() {
  if (!head_ || serve_.valid()) return;
  serve_ = Zel::Activity::instance().at(
      busyUntil_, [this] { serveNext(); }, "Hardware::SmbusArbiter serve");
}

void SmbusArbiter::serveNext() {
  serve_ = {};
  if (!head_) return;
  if (busyUntil_ > Zel::now()) {
    serveAtFree();
    return;
  }
  Waiter* w = head_;
  head_ = w->next_;
  if (!head_) tail_ = nullptr;
  w->arbiter_ = nullptr;
  w->next_ = nullptr;
  w->segmentFree();
  // The waiter's transaction re-armed the item; this keeps the line moving if it did not.
  serveAtFree();
}

SmbusBackend::~SmbusBackend() = default;

OvikRequest::OvikRequest(Zel::Name name, Zel::Ptr<SmbusBackend> backend)
    : Request(std::move(name)), backend_(std::move(backend)) {}

OvikRequest::~OvikRequest() { runCancel(); }

void OvikRequest::doMakeOp(OvikOp::Opcode opcode, U64 address, U32* data, U32 count, U32 addrSize,
                           U32 dataWidth, U32 dataSize) {
  if (opcode != OvikOp::opRead && opcode != OvikOp::opWrite) {
    Zel::throwRangeException(Zel::format("OvikRequest::doMakeOp: bad opcode %u", opcode));
  }
  if (!data) Zel::throwRangeException("OvikRequest::doMakeOp: null data not allowed");
  if (count != 1 || addrSize != 4 || dataWidth != 4 || dataSize != 4) {
    Zel::throwRangeException(
        Zel::format("OvikRequest::doMakeOp: count %u, addrSize %u, dataWidth %u, dataSize %u "
                    "not supported",
                    count, addrSize, dataWidth, dataSize));
  }
  // Most requests hold a handful of operations: room for them in one allocation.
  if (ops_.capacity() == 0) ops_.reserve(opsFirst);
  ops_.push_back(OvikOp{opcode, address, data, count, addrSize, dataWidth, dataSize});
}

void OvikRequest::handleState() {
  if (state() == started) {
    runStart();
  } else {
    runCancel();
  }
}

void OvikRequest::runCancel() {
  ++generation_;
  Zel::Activity::instance().cancel(pending_);
  pending_ = {};
  if (backend_ && waiting()) backend_->arbiter().waiterDel(*this);
  waitingSince_ = -1;
}

void OvikRequest::runStart() {
  runCancel();
  ++run_;
  next_ = 0;
  U64 const generation = generation_;
  statusIs(running);
  // A reactor told of "running" may have stopped or restarted us already.
  if (generation != generation_) return;
  stepIs(Zel::now());
}

// Every step and completion is its own activity item, so nothing runs inside stateIs and
// requests sharing a segment take turns transaction by transaction.
void OvikRequest::stepIs(double when) {
  U64 const generation = generation_;
  pending_ = Zel::Activity::instance().at(
      when, [this, generation] { step(generation); }, "Hardware::OvikRequest step");
}

void OvikRequest::step(U64 generation) {
  pending_ = {};
  if (generation != generation_) return;
  if (next_ >= ops_.size()) {
    runEnd(true);
    return;
  }
  if (!backend_) {
    runEnd(false);
    return;
  }
  SmbusArbiter& bus = backend_->arbiter();
  if (!bus.free()) {
    waitingSince_ = Zel::now();
    bus.waiterIs(*this);
    return;
  }
  segmentFree();
}

void OvikRequest::segmentFree() {
  if (waitingSince_ >= 0) {
    backend_->lineWaitAdd(Zel::now() - waitingSince_);
    waitingSince_ = -1;
  }
  OvikOp const& op = ops_[next_];
  U32 value = op.opcode == OvikOp::opWrite ? *op.data : 0;
  SmbusTransaction const t{this, run_, next_, op.opcode, op.address};
  SmbusBackend::Outcome const outcome = backend_->transactionDo(t, &value);
  transactionOk_ = outcome.ok;
  transactionValue_ = value;
  U64 const generation = generation_;
  pending_ = Zel::Activity::instance().at(
      Zel::now() + outcome.duration, [this, generation] { complete(generation); },
      "Hardware::OvikRequest transaction");
  // After the completion: the next waiter is served once this transaction has ended.
  backend_->arbiter().busyFor(outcome.duration);
}

void OvikRequest::complete(U64 generation) {
  pending_ = {};
  if (generation != generation_) return;
  if (!transactionOk_) {
    runEnd(false);
    return;
  }
  OvikOp const& op = ops_[next_];
  if (op.opcode == OvikOp::opRead) *op.data = transactionValue_;
  ++next_;
  stepIs(Zel::now());
}

void OvikRequest::runEnd(bool ok) {
  ++generation_;
  statusIs(ok ? success : failure);
}

Ovik::Ovik(Zel::Name name, Zel::Ptr<SmbusBackend> backend)
    : Entity(std::move(name)), backend_(std::move(backend)) {}

Zel::Ptr<Ovik> Ovik::ovikIs(Zel::Name name, Zel::Ptr<SmbusBackend> backend) {
  return Zel::Ptr<Ovik>(new Ovik(std::move(name), std::move(backend)));
}

Zel::Ptr<OvikRequest> Ovik::newRequest() {
  // Built in one buffer of its final size, the number's digits written in place: a driver
  // takes dozens of requests each.
  static constexpr std::string_view infix = "/request";
  char digits[24];
  auto const end = std::to_chars(std::begin(digits), std::end(digits), ++requests_).ptr;
  std::string_view const number(digits, static_cast<std::size_t>(end - digits));
  std::string const& own = name().string();
  std::string text(own.size() + infix.size() + number.size(), '\0');
  char* out = text.data();
  for (std::string_view part : {std::string_view(own), infix, number}) {
    out = std::copy(part.begin(), part.end(), out);
  }
  return Zel::Ptr<OvikRequest>(new OvikRequest(std::move(text), backend_));
}

Zel::Ptr<OvikDesc> OvikDesc::ovikDescIs(Zel::Name name, Zel::Ptr<Ovik> ovik) {
  return Zel::Ptr<OvikDesc>(new OvikDesc(std::move(name), std::move(ovik)));
}

}  // namespace Hardware
