#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runner/Takeover.h"

namespace {

using Clock = Runner::TakeoverWatch::Clock;
using std::chrono::milliseconds;

// What one takeover fed to the watch: sleeps and writes at times after a base, in order.
struct Step {
  enum { sleep, registerWrite, fileWrite } what;
  int fromMs;
  int toMs = 0;  // a sleep's end
};

// The whole takeover's report of a takeover of one switch made of steps, on watch.
Runner::TakeoverReport takeoverOf(Runner::TakeoverWatch& watch,
                                  std::vector<Runner::TakeoverReport> const& reports,
                                  std::vector<Step> const& steps) {
  Clock::time_point const base = Clock::now();
  watch.logIs("HARDWARE_SUPERVISOR_PCIE_SWITCHOVER",
              "sw is being switched over to the standby supervisor");
  for (Step const& s : steps) {
    if (s.what == Step::sleep) {
      watch.sleepIs({milliseconds(50), base + milliseconds(s.fromMs), base + milliseconds(s.toMs)});
      continue;
    }
    Zel::HostWrite w;
    w.kind = s.what == Step::fileWrite ? Zel::HostWrite::Kind::hostFile
                                       : Zel::HostWrite::Kind::registerWord;
    w.at = base + milliseconds(s.fromMs);
    watch.writeIs(w);
  }
  watch.stateIs("sw", "takenOver");
  watch.takeoverDone(Clock::now());
  return reports.empty() ? Runner::TakeoverReport{} : reports.back();
}

// The write window runs from the takeover's first write to its last fast reset (its last
// file write) and leaves out the sleeps between them, not one before the first write; a
// takeover that wrote no fast reset has none, and the next takeover starts afresh.
TEST(TakeoverTest, TheWriteWindowRunsFromTheFirstWriteToTheLastFastResetLessTheSleep) {
  struct Case {
    char const* what;
    std::vector<Step> steps;
    bool known;
    double windowMs;
  } const cases[] = {
      {"the settle sleep between",
       {{Step::registerWrite, 1},
        {Step::registerWrite, 2},
        {Step::sleep, 3, 53},
        {Step::fileWrite, 54},
        {Step::fileWrite, 56},
        {Step::registerWrite, 60}},
       true,
       5.0},
      {"a sleep before the first write",
       {{Step::sleep, 0, 10}, {Step::registerWrite, 20}, {Step::fileWrite, 25}},
       true,
       5.0},
      {"a sleep after the last fast reset",
       {{Step::registerWrite, 1}, {Step::sleep, 2, 52}, {Step::fileWrite, 53},
        {Step::sleep, 54, 104}},
       true,
       2.0},
      {"no fast reset", {{Step::registerWrite, 1}, {Step::sleep, 2, 52}}, false, 0},
      {"only fast resets", {{Step::sleep, 0, 50}, {Step::fileWrite, 51}, {Step::fileWrite, 52}},
       true, 1.0},
  };
  // One watch for all: each case is the next takeover of the run.
  std::vector<Runner::TakeoverReport> reports;
  Runner::TakeoverWatch watch([&reports](Runner::TakeoverReport const& r) { reports.push_back(r); });
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Runner::TakeoverReport const r = takeoverOf(watch, reports, c.steps);
    ASSERT_TRUE(r.sw.empty()) << r.text;
    EXPECT_EQ(r.writeWindowKnown, c.known) << r.text;
    std::string const clause = " ms of it from the first write to the last fast reset";
    EXPECT_EQ(r.text.find(clause) != std::string::npos, c.known) << r.text;
    EXPECT_NEAR(r.writeWindowMs, c.windowMs, 1e-9) << r.text;
  }
}

}  // namespace
