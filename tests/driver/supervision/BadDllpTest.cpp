#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/family/FamilyFixture8600.h"

namespace {

using TestSupport::Harness8600;
using TestSupport::ModelBuilder;
using TestSupport::ScopedTraceLevels;
using TolvaneAgent::SwitchDriver;

// The lines of one level that begin with the given text.
std::vector<std::string> linesOf(Zel::TraceCapture const& c, int level, std::string const& start) {
  std::vector<std::string> out;
  for (auto const& r : c.records()) {
    if (r.level == level && r.text.rfind(start, 0) == 0) out.push_back(r.text);
  }
  return out;
}

// A parked driver: its requests are bound, but no sequence runs.
struct BadDllpTest : ::testing::Test {
  BadDllpTest()
      : h([] {
          // Two bridges of 2 and 3 ports; the upstream bridge ("a.up") comes first by name.
          auto m = ModelBuilder("sw")
                       .upstreamBridge("a.up", {{0}, {8}})
                       .bridge("b.slots", {{2}, {4}, {6}})
                       .build();
          m.config->inResetIs(true);
          return m;
        }()) {
    h.start();
    h.env.fastForwardBy(1.0);
  }
  Harness8600 h;
};

TEST_F(BadDllpTest, TracesEveryPortsCountInBindingOrder) {
  U32 const counts[] = {7, 0, 12, 300, 1};
  U32 const ports[] = {0, 8, 2, 4, 6};
  for (int i = 0; i < 5; ++i) h.chip->badDllpCountIs(ports[i], counts[i]);
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  h.driver->doGetBadDLLPCount();
  h.env.fastForwardBy(0.5);
  EXPECT_EQ(linesOf(capture, 1, "handleBadDLLPCountOvik"),
            (std::vector<std::string>{"handleBadDLLPCountOvik sw Bad DLLP Count:7",
                                      "handleBadDLLPCountOvik sw Bad DLLP Count:0",
                                      "handleBadDLLPCountOvik sw Bad DLLP Count:12",
                                      "handleBadDLLPCountOvik sw Bad DLLP Count:300",
                                      "handleBadDLLPCountOvik sw Bad DLLP Count:1"}));
  EXPECT_EQ(h.driver->badDLLPCountReg(3), 300u);
}

TEST_F(BadDllpTest, SuccessInResetDoesNotMoveTheSequence) {
  h.driver->inResetStateIs(SwitchDriver::waitForLinkUp);
  h.driver->consecutiveSmbusErrorsIs(3);
  h.driver->doGetBadDLLPCount();
  h.env.fastForwardBy(0.5);
  EXPECT_EQ(h.driver->inResetState(), SwitchDriver::waitForLinkUp);
  EXPECT_EQ(h.driver->consecutiveSmbusErrors(), 0u);
}

TEST_F(BadDllpTest, FailureInResetCountsAndRestartsTheSequence) {
  h.driver->inResetStateIs(SwitchDriver::waitForLinkUp);
  h.segment->runFailureIs(h.driver->badDLLPCountOvik(), 1);
  ScopedTraceLevels levels;
  Zel::TraceCapture capture;
  h.driver->doGetBadDLLPCount();
  h.env.fastForwardBy(0.5);
  EXPECT_EQ(linesOf(capture, 6, "handleBadDLLPCountOvik"),
            (std::vector<std::string>{"handleBadDLLPCountOvik sw Failed"}));
  EXPECT_TRUE(linesOf(capture, 1, "handleBadDLLPCountOvik").empty());
  EXPECT_EQ(h.driver->consecutiveSmbusErrors(), 1u);
  EXPECT_EQ(h.driver->inResetState(), SwitchDriver::initFromReset);  // restarted (parked)
}

// A read left over from an earlier pass: neither its failure nor its success may move
// the pass that followed (no restart, no reset of that pass's error count).
TEST_F(BadDllpTest, ReadOfAnEarlierPassMovesNoLaterPass) {
  for (bool const fails : {true, false}) {
    SCOPED_TRACE(fails ? "failure" : "success");
    h.driver->inResetStateIs(SwitchDriver::waitForLinkUp);
    if (fails)
      h.segment->runFailureIs(h.driver->badDLLPCountOvik(),
                              h.driver->badDLLPCountOvik()->runCount() + 1);
    h.driver->doGetBadDLLPCount();
    h.driver->handleInReset();  // a new pass begins before the read is done
    h.driver->inResetStateIs(SwitchDriver::readHotplugAndSpeed);
    h.driver->consecutiveSmbusErrorsIs(3);
    h.env.fastForwardBy(0.5);
    EXPECT_EQ(h.driver->inResetState(), SwitchDriver::readHotplugAndSpeed);
    EXPECT_EQ(h.driver->consecutiveSmbusErrors(), 3u);
  }
}

}  // namespace
