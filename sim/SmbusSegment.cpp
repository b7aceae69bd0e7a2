/*
 * Connects simulated chips to the hardware access layer over one shared segment. Each access
 * manager gets a backend that pairs the segment with one chip, so its transactions come back to
 * the segment's transactionDo. There a transaction is counted, checked against the injected
 * faults, passed to the chip if none applies, then recorded.
 */
#include "sim/SmbusSegment.h"

namespace Sim {

// The segment as one chip's Ovik sees it.
class SmbusSegment::ChipBackend : public Hardware::SmbusBackend {
 public:
  ChipBackend(Zel::Ptr<SmbusSegment> segment, Zel::Ptr<PlxChip> chip)
      : segment_(std::move(segment)), chip_(std::move(chip)) {}

  // Every chip's backend returns the segment's one arbiter; with an arbiter each, chips on the
  // same segment would no longer contend for it.
  Hardware::SmbusArbiter& arbiter() override { return segment_->arbiter_; }
  Outcome transactionDo(Hardware::SmbusTransaction const& t, U32* value) override {
    return segment_->transactionDo(*chip_, t, value);
  }

 private:
  Zel::Ptr<SmbusSegment> segment_;
  Zel::Ptr<PlxChip> chip_;
};

Zel::Ptr<SmbusSegment> SmbusSegment::smbusSegmentIs(Zel::Name name) {
  return Zel::Ptr<SmbusSegment>(new SmbusSegment(std::move(name)));
}

Zel::Ptr<Hardware::Ovik> SmbusSegment::ovikIs(Zel::Ptr<PlxChip> const& chip) {
  return Hardware::Ovik::ovikIs(chip->name(), Zel::Ptr<Hardware::SmbusBackend>(new ChipBackend(
                                                  Zel::Ptr<SmbusSegment>(this), chip)));
}

Zel::Ptr<Hardware::OvikDesc> SmbusSegment::ovikDescIs(Zel::Ptr<PlxChip> const& chip) {
  return Hardware::OvikDesc::ovikDescIs(chip->name(), ovikIs(chip));
}

// Seeding again restarts the sequence, so the same seed and the same order of transactions fail at
// the same places.
void SmbusSegment::randomFailureShareIs(double share, U64 seed) {
  randomShare_ = share;
  random_.seed(seed);
}

Hardware::SmbusBackend::Outcome SmbusSegment::transactionDo(PlxChip& chip,
                                                            Hardware::SmbusTransaction const& t,
                                                            U32* value) {
  double const now = Zel::now();
  ++transactionCount_;
  bool const isWrite = t.opcode == Hardware::OvikOp::opWrite;
  // The chip takes a 32-bit word: without this check the cast below would turn 0x100000010 into
  // 0x10 and reach another register.
  bool fail = t.address > 0xffffffffu;
  if (!runFailures_.empty() && t.request && runFailures_.count({t.request->name(), t.run})) {
    fail = true;
  }
  // Draws even if the transaction already fails, so run failures don't shift the random sequence;
  // a share of 0 draws nothing.
  if (randomShare_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < randomShare_) {
    fail = true;
  }
  U32 const word = static_cast<U32>(t.address);
  // A transaction failed above never reaches the chip, so its registers stay untouched.
  bool const ok = !fail && chip.smbusTransaction(isWrite, word, value);
  if (logEnabled_ || lineSink_) {
    // A failed write records the value it tried to write, a failed read all ones.
    Transaction const entry{now,     chip.name(), t.request ? t.request->name() : Zel::Name(),
                            isWrite, word,        ok || isWrite ? *value : 0xFFFFFFFF,
                            ok};
    if (lineSink_) lineSink_(lineOf(entry));
    if (logEnabled_) log_.push_back(entry);
  }
  // A failed transaction reports the same duration as a successful one.
  return {ok, transactionTime_};
}

Zel::String8 SmbusSegment::lineOf(Transaction const& t) {
  return Zel::format("%.6f %s %s 0x%08x 0x%08x%s", t.time, t.chip.c_str(),
                     t.write ? "write" : "read", t.word, t.value, t.ok ? "" : " failed");
}

}  // namespace Sim
