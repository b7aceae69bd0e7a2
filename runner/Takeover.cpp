/*
 * Times a supervisor takeover from log, state, sleep and write notices, and prints a line for each
 * switch that ends and one for the whole. The first switchover message opens a takeover and clears
 * the last one's totals; the other notices count only until takeoverDone closes it. Sleeps and
 * writes must arrive in the order they happened, since each file write copies the sleep total
 * gathered so far.
 */
#include "runner/Takeover.h"

#include <algorithm>

#include "platform/zel/Activity.h"
#include "platform/zel/Types.h"

namespace Runner {

namespace {

constexpr char kSwitchover[] = "HARDWARE_SUPERVISOR_PCIE_SWITCHOVER";

double ms(TakeoverWatch::Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double msSince(TakeoverWatch::Clock::time_point t) { return ms(TakeoverWatch::Clock::now() - t); }

}  // namespace

void TakeoverWatch::logIs(std::string const& handleName, std::string const& text) {
  if (handleName != kSwitchover) return;
  // "<switch> is being switched over to the standby supervisor"
  std::string const sw = text.substr(0, text.find(' '));
  // Later messages join the open takeover, so its time runs from the first switch's message.
  if (!running_) {
    running_ = true;
    started_ = Clock::now();
    switches_.clear();
    takenOver_ = 0;
    slept_ = {};
    wrote_ = false;
    sleptSinceFirstWrite_ = {};
    fastReset_ = false;
    sleptToLastFastReset_ = {};
  }
  switches_.push_back({sw, Clock::now()});
}

void TakeoverWatch::stateIs(std::string const& sw, std::string const& state) {
  if (!running_ || (state != "takenOver" && state != "takeoverFailed")) return;
  // Ended entries are skipped, so a repeated end state with no open entry is neither counted nor
  // printed.
  auto it = std::find_if(switches_.begin(), switches_.end(),
                         [&sw](Switch const& s) { return s.name == sw && !s.ended; });
  if (it == switches_.end()) return;
  it->ended = true;
  bool const ok = state == "takenOver";
  takenOver_ += ok ? 1 : 0;
  TakeoverReport r;
  r.sw = sw;
  r.ok = ok;
  r.ms = msSince(it->started);
  r.text = Zel::format("%s takeover %s in %.3f ms", sw.c_str(), ok ? "done" : "failed", r.ms).str();
  print_(r);
}

void TakeoverWatch::sleepIs(Zel::Sleep const& sleep) {
  if (!running_) return;
  slept_ += sleep.ended - sleep.began;
  if (wrote_) sleptSinceFirstWrite_ += sleep.ended - sleep.began;
}

void TakeoverWatch::writeIs(Zel::HostWrite const& write) {
  if (!running_) return;
  if (!wrote_) {
    wrote_ = true;
    firstWrite_ = write.at;
  }
  if (write.kind != Zel::HostWrite::Kind::hostFile) return;
  fastReset_ = true;
  lastFastReset_ = write.at;
  // Overwritten at each file write, so sleeps after the last one stay out of the write window.
  sleptToLastFastReset_ = sleptSinceFirstWrite_;
}

void TakeoverWatch::takeoverDone(Clock::time_point returned) {
  if (!running_) return;
  running_ = false;
  TakeoverReport r;
  r.ms = ms(returned - started_);
  r.switches = switches_.size();
  r.takenOver = takenOver_;
  r.settleSleepMs = ms(slept_);
  r.beyondSettleMs = r.ms - r.settleSleepMs;
  r.text = Zel::format("takeover of %zu switches (%zu taken over) in %.3f ms, %.3f ms beyond the "
                       "%.3f ms settle sleep",
                       r.switches, r.takenOver, r.ms, r.beyondSettleMs, r.settleSleepMs)
               .str();
  r.writeWindowKnown = fastReset_;
  if (fastReset_) {
    // With the first write at 10 ms, the last file write at 18 ms and 5 ms slept between them,
    // this gives 3 ms.
    r.writeWindowMs = ms(lastFastReset_ - firstWrite_ - sleptToLastFastReset_);
    r.text += Zel::format(", %.3f ms of it from the first write to the last fast reset",
                          r.writeWindowMs)
                  .str();
  }
  print_(r);
}

}  // namespace Runner
