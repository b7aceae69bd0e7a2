#include <gtest/gtest.h>

#include <sstream>

#include "platform/zel/Trace.h"

namespace Zel {
namespace {

TEST(TraceSetting, Syntax) {
  struct Case {
    char const* setting;
    bool valid;
    U32 agent;  // levels of handle "TolvaneAgent", default 0
    U32 other;  // levels of handle "Other", default 0
  };
  Case const cases[] = {
      {"", true, 0, 0},
      {"   ", true, 0, 0},
      {"TolvaneAgent/0-3", true, 0x00f, 0},
      {"TolvaneAgent/0-3,Other/*", true, 0x00f, 0x3ff},
      {"TolvaneAgent/0-3+7", true, 0x08f, 0},
      {"TolvaneAgent/9", true, 0x200, 0},
      {"TolvaneAgent/5-5", true, 0x020, 0},
      {"TolvaneAgent", true, 0x3ff, 0},
      {" TolvaneAgent / 1 + 2 , Other/0 ", true, 0x006, 0x001},
      {"*/0-1", true, 0x003, 0x003},
      {"*/0-1,TolvaneAgent/5", true, 0x020, 0x003},
      {"TolvaneAgent/1,TolvaneAgent/2", true, 0x006, 0},
      {"tolvaneagent/1", true, 0, 0},  // names are case-sensitive
      {"Another/1", true, 0, 0},
      // Malformed: the whole setting is ignored.
      {"TolvaneAgent/", false, 0, 0},
      {"TolvaneAgent/10", false, 0, 0},
      {"TolvaneAgent/a", false, 0, 0},
      {"TolvaneAgent/3-1", false, 0, 0},
      {"TolvaneAgent/1-", false, 0, 0},
      {"TolvaneAgent/1++2", false, 0, 0},
      {"TolvaneAgent/1/2", false, 0, 0},
      {"Other/*,TolvaneAgent/-1", false, 0, 0},
      {"TolvaneAgent/1,", false, 0, 0},
      {",TolvaneAgent/1", false, 0, 0},
      {"/3", false, 0, 0},
      {"Tolvane Agent/3", false, 0, 0},
  };
  for (auto const& c : cases) {
    TraceSetting const s = TraceSetting::parse(c.setting);
    EXPECT_EQ(s.valid(), c.valid) << '"' << c.setting << "\": " << s.error();
    EXPECT_EQ(s.levelsFor("TolvaneAgent", 0), c.agent) << '"' << c.setting << '"';
    EXPECT_EQ(s.levelsFor("Other", 0), c.other) << '"' << c.setting << '"';
    if (!c.valid) {
      EXPECT_FALSE(s.error().empty());
    }
  }
}

TEST(TraceSetting, UnnamedHandleKeepsItsDefault) {
  TraceSetting const s = TraceSetting::parse("Other/1");
  EXPECT_EQ(s.levelsFor("TolvaneAgent", TraceFacility::allLevels), TraceFacility::allLevels);
  EXPECT_EQ(TraceSetting::parse("bad/").levelsFor("bad", 0x3), 0x3u);
}

TEST(TraceHandle, LevelsFromTheSettingText) {
  EXPECT_EQ(TraceHandle("TolvaneAgent", false, nullptr).facility().levels(), 0u);
  EXPECT_EQ(TraceHandle("TolvaneAgent", true, nullptr).facility().levels(), 0x3ffu);
  EXPECT_EQ(TraceHandle("TolvaneAgent", false, "TolvaneAgent/2+4").facility().levels(), 0x14u);
  EXPECT_EQ(TraceHandle("TolvaneAgent", true, "Other/2").facility().levels(), 0x3ffu);
  EXPECT_EQ(TraceHandle("x", false, "").name(), "x");
}

TEST(TraceHandle, MalformedSettingIsReportedOnceAndIgnored) {
  ::testing::internal::CaptureStderr();
  TraceHandle const a("A", false, "A/12,unique-to-this-test");
  TraceHandle const b("B", false, "A/12,unique-to-this-test");
  std::string const err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.facility().levels(), 0u);
  EXPECT_EQ(b.facility().levels(), 0u);
  EXPECT_NE(err.find("A/12,unique-to-this-test"), std::string::npos) << err;
  EXPECT_EQ(err.find("ZEL_TRACE"), err.rfind("ZEL_TRACE")) << "reported twice: " << err;
}

TEST(TraceFacility, Levels) {
  TraceFacility f("f");
  EXPECT_EQ(f.levels(), 0u);
  f.enabledIs(3, true);
  f.enabledIs(9, true);
  f.enabledIs(10, true);  // out of range: ignored
  f.enabledIs(-1, true);
  EXPECT_EQ(f.levels(), 0x208u);
  EXPECT_TRUE(f.enabled(3));
  EXPECT_FALSE(f.enabled(4));
  EXPECT_FALSE(f.enabled(10));
  EXPECT_FALSE(f.enabled(-1));
  f.enabledIs(3, false);
  EXPECT_EQ(f.levels(), 0x200u);
  f.levelsIs(0xffffffffu);
  EXPECT_EQ(f.levels(), TraceFacility::allLevels);
}

// Each test starts with every level off and no coverage stream.
class TraceMacro : public ::testing::Test {
 protected:
  void TearDown() override { coverageStreamIs(nullptr); }
  int touch() { return ++evaluated; }

  TraceHandle handle{"Test", false, nullptr};
  int evaluated = 0;
};

TEST_F(TraceMacro, DisabledLevelEvaluatesNothing) {
  TraceCapture capture;
  handle.facility().levelsIs(TraceFacility::allLevels & ~(1u << 4));
  ZEL_TRACE(handle, "Src", 4, "value " << touch());
  ZEL_TRACE(handle, "Src", 10, "value " << touch());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(TraceMacro, EnabledLevelWritesOneLine) {
  TraceCapture capture;
  handle.facility().enabledIs(3, true);
  int const line = __LINE__ + 1;
  ZEL_TRACE(handle, "Tolvane8600", 3,
            "switch "
                << "sw0"
                << " port " << 7 << " up");
  EXPECT_EQ(evaluated, 0);
  ASSERT_EQ(capture.records().size(), 1u);
  TraceRecord const& r = capture.records()[0];
  EXPECT_EQ(r.facility, "Test");
  EXPECT_EQ(r.context, "<unknown>");
  EXPECT_EQ(r.level, 3);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.source, "Tolvane8600");
  EXPECT_EQ(r.line, line);
  EXPECT_EQ(r.function, "TestBody");
  EXPECT_EQ(capture.lines()[0],
            "[3] Tolvane8600:" + std::to_string(line) + " TestBody: switch sw0 port 7 up");
}

TEST_F(TraceMacro, CoverageStreamBuildsEveryLineButTheSinkGetsOnlyEnabledOnes) {
  std::ostringstream cov;
  coverageStreamIs(&cov);
  TraceCapture capture;
  handle.facility().enabledIs(1, true);
  ZEL_TRACE(handle, "Src", 2, "off " << touch());
  ZEL_TRACE(handle, "Src", 1, "on " << touch());
  EXPECT_EQ(evaluated, 2);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].text, "on 2");
  std::string const text = cov.str();
  EXPECT_NE(text.find("[2] Src:"), std::string::npos) << text;
  EXPECT_NE(text.find(" TestBody: off 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" TestBody: on 2\n"), std::string::npos) << text;
}

// Setting or clearing the stream reaches the handles that exist, with nothing else
// changed on them, and a handle built while it is set.
TEST_F(TraceMacro, CoverageStreamReachesHandlesBuiltBeforeAndWhileItIsSet) {
  std::ostringstream cov;
  coverageStreamIs(&cov);
  TraceHandle later{"Later", false, nullptr};
  ZEL_TRACE(handle, "Src", 5, "before " << touch());
  ZEL_TRACE(later, "Src", 5, "while " << touch());
  EXPECT_EQ(evaluated, 2);
  EXPECT_NE(cov.str().find(" TestBody: before 1\n"), std::string::npos) << cov.str();
  EXPECT_NE(cov.str().find(" TestBody: while 2\n"), std::string::npos) << cov.str();
  coverageStreamIs(nullptr);
  ZEL_TRACE(handle, "Src", 5, "after " << touch());
  ZEL_TRACE(later, "Src", 5, "after " << touch());
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(cov.str().find("after"), std::string::npos) << cov.str();
}

TEST_F(TraceMacro, LevelExpressionIsEvaluatedOnce) {
  TraceCapture capture;
  handle.facility().levelsIs(TraceFacility::allLevels);
  int level = 0;
  ZEL_TRACE(handle, "Src", ++level, "x");
  EXPECT_EQ(level, 1);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, 1);
}

TEST_F(TraceMacro, DefaultSinkWritesToStandardError) {
  TraceSink const before = traceSinkIs(nullptr);
  handle.facility().enabledIs(0, true);
  ::testing::internal::CaptureStderr();
  int const line = __LINE__ + 1;
  ZEL_TRACE(handle, "Src", 0, "hello");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[0] Src:" + std::to_string(line) + " TestBody: hello\n");
  traceSinkIs(before);
}

void followedStep(TraceHandle& h, int& evaluated) {
  ZEL_TRACE(h, "Src", 1, "step " << ++evaluated);
}
void otherStep(TraceHandle& h, int& evaluated) { ZEL_TRACE(h, "Src", 1, "other " << ++evaluated); }

// A follower gets the lines of the followed functions at the followed level while the level
// is off; nothing else of that level is built, and the default sink writes none of them.
TEST_F(TraceMacro, FollowedFunctionsReachTheSinkWhileTheirLevelIsOff) {
  traceFollowIs("FollowTest", 1, {"followedStep"});
  TraceHandle followed{"FollowTest", false, nullptr};
  EXPECT_FALSE(handle.facility().follows(1, "followedStep"));  // built before, another name
  {
    TraceCapture capture;
    followedStep(followed, evaluated);
    otherStep(followed, evaluated);
    ZEL_TRACE(followed, "Src", 2, "level two " << ++evaluated);
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].text, "step 1");
    EXPECT_FALSE(capture.records()[0].enabled);
  }
  TraceSink const before = traceSinkIs(nullptr);
  ::testing::internal::CaptureStderr();
  followedStep(followed, evaluated);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  traceSinkIs(before);
  traceFollowIs("FollowTest", -1, {});
}

// A follow set while a handle of the facility lives reaches it at once, and so does its end.
TEST_F(TraceMacro, AFollowReachesAHandleThatExists) {
  TraceHandle live{"FollowLive", false, nullptr};
  TraceCapture capture;
  traceFollowIs("FollowLive", 1, {"followedStep"});
  followedStep(live, evaluated);
  otherStep(live, evaluated);
  traceFollowIs("FollowLive", -1, {});
  followedStep(live, evaluated);
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].facility, "FollowLive");
  EXPECT_EQ(capture.records()[0].text, "step 1");
}

void leveledStep(TraceHandle& h, int level, int& evaluated) {
  ZEL_TRACE(h, "Src", level, "leveled " << ++evaluated);
}

// What a call site keeps after its first call never builds a line at a level that is off:
// a site not followed stays silent on every later call, and a followed function's site
// builds only at the followed level.
TEST_F(TraceMacro, ACallSiteBuildsNothingAtAnOffLevelAfterItsFirstCall) {
  TraceHandle f{"FollowC", false, nullptr};
  f.facility().followIs(1, {"followedStep", "leveledStep"});
  TraceCapture capture;
  for (int i = 0; i < 3; ++i) otherStep(f, evaluated);
  EXPECT_EQ(evaluated, 0);
  for (int i = 0; i < 3; ++i) followedStep(f, evaluated);
  EXPECT_EQ(evaluated, 3);
  for (int const level : {1, 2, 2, 1, 3}) leveledStep(f, level, evaluated);
  EXPECT_EQ(evaluated, 5);
  ASSERT_EQ(capture.records().size(), 5u);
  EXPECT_EQ(capture.records()[3].text, "leveled 4");
  EXPECT_EQ(capture.records()[4].text, "leveled 5");
  EXPECT_EQ(capture.records()[4].level, 1);
}

// A site whose line went nowhere at a level the facility attends for another function
// asks again after every change of the levels or the coverage stream.
TEST_F(TraceMacro, ACallSiteAsksAgainWhenTheLevelsOrTheCoverageStreamChange) {
  TraceHandle f{"FollowD", false, nullptr};
  f.facility().followIs(1, {"followedStep"});
  std::ostringstream cov;
  TraceCapture capture;
  otherStep(f, evaluated);
  f.facility().enabledIs(1, true);
  otherStep(f, evaluated);  // "other 1"
  f.facility().levelsIs(0);
  otherStep(f, evaluated);
  coverageStreamIs(&cov);
  otherStep(f, evaluated);  // "other 2", to the stream only
  coverageStreamIs(nullptr);
  otherStep(f, evaluated);
  f.facility().levelsIs(1u << 1);
  otherStep(f, evaluated);  // "other 3"
  EXPECT_EQ(evaluated, 3);
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[0].text, "other 1");
  EXPECT_EQ(capture.records()[1].text, "other 3");
  EXPECT_NE(cov.str().find(" otherStep: other 2\n"), std::string::npos) << cov.str();
}

// A call site keeps what it found out, per facility and follow setting: another facility
// through the same site, or a new setting of the same facility, is asked again.
TEST_F(TraceMacro, ACallSiteFollowsEachFacilityAsItIsSetNow) {
  TraceHandle a{"FollowA", false, nullptr};
  TraceHandle b{"FollowB", false, nullptr};
  a.facility().followIs(1, {"followedStep"});
  b.facility().followIs(1, {"otherStep"});
  TraceCapture capture;
  followedStep(a, evaluated);
  followedStep(b, evaluated);
  b.facility().followIs(1, {"otherStep", "followedStep"});
  followedStep(b, evaluated);
  a.facility().followIs(1, {});
  followedStep(a, evaluated);
  EXPECT_EQ(evaluated, 2);
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[0].facility, "FollowA");
  EXPECT_EQ(capture.records()[1].facility, "FollowB");
}

}  // namespace
}  // namespace Zel
