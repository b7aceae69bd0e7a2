/*
 * Follows a message from log() to the sink: arguments become text, fill the placeholders of the
 * handle's format and reach whichever sink is installed, unless the handle's rate limit holds them
 * back. The limit works per key, built from the leading arguments, within a time window. Sink and
 * clock are global, so a test that replaces one must put it back. LogCapture does this for the
 * sink by scope, the fixture for the clock.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/zel/Log.h"

namespace Zel {
namespace {

double fakeNow = 0;
double fakeClock() { return fakeNow; }

// Rate-limit tests run on a clock they move themselves.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts well above zero so that a test can also move the clock backwards.
    fakeNow = 1000.0;
    logClockIs(&fakeClock);
  }
  void TearDown() override { logClockIs(nullptr); }
};

// The last three numbers are the window in seconds, the messages allowed per window and how many
// leading arguments form the key. A window of 0.0 turns limiting off, so tests can share this
// handle.
LogHandle const TWO_ARGS("TWO_ARGS", LogSeverity::error, "Switch %s port %s failed ", "explanation",
                         "action", 0.0, 1.0, 0);

TEST_F(LogTest, ArgumentsOfEveryKindBecomeTextInPlaceholderOrder) {
  LogCapture capture;
  log(TWO_ARGS, Name("sw0"), String8("up0"));
  log(TWO_ARGS, "sw1", std::string("p7"));
  // U8 prints as a number, not as a character, while the plain char 'x' below stays a character.
  log(TWO_ARGS, U8(200), U32(4000000000u));
  log(TWO_ARGS, -3, U10(0x3ff));
  log(TWO_ARGS, true, 'x');
  EXPECT_EQ(capture.texts(), (std::vector<String8>{
                                 "Switch sw0 port up0 failed ",
                                 "Switch sw1 port p7 failed ",
                                 "Switch 200 port 4000000000 failed ",
                                 "Switch -3 port 1023 failed ",
                                 "Switch true port x failed ",
                             }));
  ASSERT_EQ(capture.entries().size(), 5u);
  EXPECT_EQ(capture.entries()[0].handle, &TWO_ARGS);
  EXPECT_EQ(capture.entries()[0].name, "TWO_ARGS");
  EXPECT_EQ(capture.entries()[0].severity, LogSeverity::error);
  EXPECT_EQ(capture.count(TWO_ARGS), 5u);
}

TEST_F(LogTest, ArgumentTextIsNeverReadAsAFormat) {
  LogCapture capture;
  // Filled-in text is not scanned again. If it were, the %s inside the first argument would take
  // "100%" and the second placeholder would be left over.
  log(TWO_ARGS, Name("%s%n%x"), "100%");
  log(TWO_ARGS, "%%", "%");
  EXPECT_EQ(capture.texts(),
            (std::vector<String8>{"Switch %s%n%x port 100% failed ", "Switch %% port % failed "}));
}

TEST(LogFormat, Placeholders) {
  struct Case {
    char const* format;
    std::vector<String8> args;
    char const* expected;
  };
  Case const cases[] = {
      {"The Pcie link to the CPU has failed ", {}, "The Pcie link to the CPU has failed "},
      {"%s is up", {"sw0"}, "sw0 is up"},
      {"%s and %s", {"a", "b"}, "a and b"},
      {"%s and %s", {"a"}, "a and %s"},   // missing argument stays visible
      {"%s only", {"a", "b"}, "a only"},  // surplus argument dropped
      {"100%% of %s", {"x"}, "100% of x"},
      {"odd %d and %", {"x"}, "odd %d and %"},  // not a placeholder: copied
      {"", {"x"}, ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(logFormat(c.format, c.args), c.expected) << "format \"" << c.format << '"';
  }
}

TEST(LogLine, SeverityNameHandleAndText) {
  EXPECT_EQ(logLine(TWO_ARGS, "Switch a port b failed "),
            "error TWO_ARGS: Switch a port b failed ");
  char const* const names[] = {"emergency", "alert",  "critical",      "error",
                               "warning",   "notice", "informational", "debug"};
  // Severities number from 0, emergency, to 7, debug, in the order of this table.
  for (U8 s = 0; s < 8; ++s) EXPECT_STREQ(logSeverityName(LogSeverity(s)), names[s]);
  // One past the table must give a fixed text instead of reading beyond it.
  EXPECT_STREQ(logSeverityName(LogSeverity(8)), "unknown");
}

TEST_F(LogTest, ZeroWindowNeverSuppresses) {
  LogCapture capture;
  for (int i = 0; i < 50; ++i) log(TWO_ARGS, "sw0", "p1");
  EXPECT_EQ(capture.count(TWO_ARGS), 50u);
  EXPECT_EQ(TWO_ARGS.suppressedCount(), 0u);
}

TEST_F(LogTest, WindowAllowsOneMessagePerKey) {
  // Declared before the capture, so it outlives the entries that point to it.
  LogHandle const h("LIMITED", LogSeverity::warning, "%s %s", "", "", 10.0, 1.0, 1);
  LogCapture capture;
  log(h, "sw0", "a");
  log(h, "sw0", "b");  // same key (first argument only): suppressed
  log(h, "sw1", "c");  // other key
  // The window opened at 1000, so this is 1009.999, just short of its end; the next step reaches
  // 1010.
  fakeNow += 9.999;
  log(h, "sw0", "d");  // still inside the window
  fakeNow += 0.001;
  log(h, "sw0", "e");  // window over
  EXPECT_EQ(capture.texts(), (std::vector<String8>{"sw0 a", "sw1 c", "sw0 e"}));
  // Counts "b" and "d". Being suppressed does not extend the window, or "e" would have been held
  // back too.
  EXPECT_EQ(h.suppressedCount(), 2u);
}

TEST_F(LogTest, WindowAllowsABurstOfValue2Messages) {
  LogHandle const h("BURST", LogSeverity::notice, "%s", "", "", 5.0, 3.0, 0);
  int emitted = 0;
  // okToLog is no plain query: each call that returns true uses up one of the three messages.
  for (int i = 0; i < 10; ++i) emitted += h.okToLog("") ? 1 : 0;
  EXPECT_EQ(emitted, 3);
  // A full window length is enough to open the next one; it need not be exceeded.
  fakeNow += 5.0;
  EXPECT_TRUE(h.okToLog(""));
}

TEST_F(LogTest, ClockGoingBackwardsRestartsTheWindow) {
  LogHandle const h("BACK", LogSeverity::notice, "%s", "", "", 5.0, 1.0, 0);
  EXPECT_TRUE(h.okToLog(""));
  EXPECT_FALSE(h.okToLog(""));
  // Elapsed time is now -1000. Without a restart the handle would stay silent until the clock got
  // back to 1005.
  fakeNow = 0.0;  // a clock swapped for one with an earlier epoch
  EXPECT_TRUE(h.okToLog(""));
}

TEST(LogRateLimitKey, FirstArgumentsOnly) {
  LogHandle const none("K0", LogSeverity::debug, "", "", "", 0.0, 1.0, 0);
  LogHandle const two("K2", LogSeverity::debug, "", "", "", 0.0, 1.0, 2);
  // With no key arguments, all messages of the handle share one empty key and thus one window.
  EXPECT_EQ(none.rateLimitKey({"a", "b"}), "");
  // Fewer arguments than the key asks for is allowed; those present form the key.
  EXPECT_EQ(two.rateLimitKey({"a"}), "a");
  // Keys of ("ab","c") and ("a","bc") must differ.
  EXPECT_NE(two.rateLimitKey({"ab", "c", "x"}), two.rateLimitKey({"a", "bc", "x"}));
  // The third argument lies outside the key, so both messages would count against the same window.
  EXPECT_EQ(two.rateLimitKey({"a", "b", "x"}), two.rateLimitKey({"a", "b", "y"}));
}

TEST(LogSink, CaptureRestoresThePreviousSink) {
  std::vector<String8> outer;
  // This sink refers to the local vector, so the earlier sink must be back before the test
  // returns.
  LogSink const before = logSinkIs([&](LogHandle const&, String8 const& t) { outer.push_back(t); });
  {
    LogCapture inner;
    log(TWO_ARGS, "a", "b");
    EXPECT_EQ(inner.texts().size(), 1u);
  }
  // The capture's end reinstated the outer sink. The message logged inside went to the capture
  // alone, so outer holds just this one.
  log(TWO_ARGS, "c", "d");
  EXPECT_EQ(outer, (std::vector<String8>{"Switch c port d failed "}));
  logSinkIs(before);
}

TEST(LogSink, DefaultSinkWritesOneLineToStandardError) {
  // A null sink selects the default one, which adds the newline to the text of logLine.
  LogSink const before = logSinkIs(nullptr);
  ::testing::internal::CaptureStderr();
  log(TWO_ARGS, "sw9", "p2");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error TWO_ARGS: Switch sw9 port p2 failed \n");
  logSinkIs(before);
}

}  // namespace
}  // namespace Zel
