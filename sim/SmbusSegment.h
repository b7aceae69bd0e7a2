// A simulated SMBus segment: carries the transactions of the chips on it one at a time,
// each holding the segment for a set time, keeps a log of them, and injects faults.
// ovikDescIs gives the access descriptor the agent's configuration hands to a driver.
//
// TYPICAL USAGE
//   auto seg = Sim::SmbusSegment::smbusSegmentIs("smbus0");
//   auto chip = Sim::PlxChip::plxChipIs("sw0", Sim::PlxChip::family8600);
//   Zel::Ptr<Hardware::OvikDesc> desc = seg->ovikDescIs(chip);
//   seg->runFailureIs(request, 2);          // the request's second run fails
//   seg->randomFailureShareIs(0.1, 42);     // one transaction in ten fails, repeatably
//   for (auto const& t : seg->log()) ...    // time, chip, write, word, value, ok
#pragma once

#include <functional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "platform/hardware/Ovik.h"
#include "sim/PlxChip.h"

namespace Sim {

class SmbusSegment : public Zel::PtrInterface {
 public:
  // One PLX register access at 100 kHz: about a hundred bit times with its framing.
  static constexpr double defaultTransactionTime = 1e-3;

  struct Transaction {
    double time = 0;  // when it started on the segment
    Zel::Name chip;
    Zel::Name request;
    bool write = false;
    U32 word = 0;   // the address word
    U32 value = 0;  // written, or read back
    bool ok = false;
  };

  static Zel::Ptr<SmbusSegment> smbusSegmentIs(Zel::Name name);

  Zel::Name const& name() const { return name_; }
  double transactionTime() const { return transactionTime_; }
  void transactionTimeIs(double seconds) { transactionTime_ = seconds; }
  double busyUntil() const { return arbiter_.busyUntil(); }
  U64 transactionCount() const { return transactionCount_; }

  // The chip's hardware-access manager on this segment, and its descriptor.
  Zel::Ptr<Hardware::Ovik> ovikIs(Zel::Ptr<PlxChip> const& chip);
  Zel::Ptr<Hardware::OvikDesc> ovikDescIs(Zel::Ptr<PlxChip> const& chip);

  std::vector<Transaction> const& log() const { return log_; }
  void logClear() { log_.clear(); }
  bool logEnabled() const { return logEnabled_; }
  void logEnabledIs(bool on) { logEnabled_ = on; }
  // Also hands each transaction as a text line to sink (null: none).
  void lineSinkIs(std::function<void(Zel::String8 const&)> sink) { lineSink_ = std::move(sink); }
  static Zel::String8 lineOf(Transaction const& t);

  // Faults. Every transaction of the given run (1 for the first) of the named request
  // fails, so that run ends in failure.
  void runFailureIs(Zel::Name const& request, U64 run) { runFailures_.emplace(request, run); }
  void runFailureIs(Zel::Ptr<Hardware::OvikRequest> const& r, U64 run) {
    runFailureIs(r->name(), run);
  }
  void runFailureDelAll() { runFailures_.clear(); }
  // A share (0..1) of all transactions fails, drawn from a generator seeded with seed.
  void randomFailureShareIs(double share, U64 seed);
  double randomFailureShare() const { return randomShare_; }

 private:
  class ChipBackend;
  explicit SmbusSegment(Zel::Name name) : name_(std::move(name)) {}
  Hardware::SmbusBackend::Outcome transactionDo(PlxChip& chip, Hardware::SmbusTransaction const& t,
                                                U32* value);

  Zel::Name name_;
  double transactionTime_ = defaultTransactionTime;
  Hardware::SmbusArbiter arbiter_;
  U64 transactionCount_ = 0;
  std::vector<Transaction> log_;
  bool logEnabled_ = true;
  std::function<void(Zel::String8 const&)> lineSink_;
  std::set<std::pair<Zel::Name, U64>> runFailures_;
  double randomShare_ = 0;
  std::mt19937_64 random_;
};

}  // namespace Sim
