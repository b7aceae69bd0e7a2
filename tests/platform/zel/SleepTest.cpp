#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/zel/Sleep.h"

namespace {

using std::chrono::microseconds;

// The watch sees each sleep as it was taken: what was asked, and the real time between its
// start and its end, whether the sleep was real or put in its place.
TEST(SleepTest, TheWatchSeesEachSleepRealOrReplaced) {
  std::vector<Zel::Sleep> seen;
  Zel::sleepWatchIs([&seen](Zel::Sleep const& s) { seen.push_back(s); });
  std::vector<microseconds> replaced;
  Zel::sleepIs([&replaced](microseconds l) { replaced.push_back(l); });
  Zel::sleepFor(microseconds(50000));
  Zel::sleepIs({});
  // The one real sleep a test takes, kept short.
  Zel::sleepFor(microseconds(2000));
  Zel::sleepWatchIs({});
  Zel::sleepFor(microseconds(1));

  EXPECT_EQ(replaced, std::vector<microseconds>{microseconds(50000)});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].length, microseconds(50000));
  EXPECT_LT(seen[0].ended - seen[0].began, std::chrono::milliseconds(50));
  EXPECT_EQ(seen[1].length, microseconds(2000));
  EXPECT_GE(seen[1].ended - seen[1].began, microseconds(2000));
}

}  // namespace
