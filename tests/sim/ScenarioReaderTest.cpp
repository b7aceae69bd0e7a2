// The scenario reader: what it refuses before anything starts (each fault with the file,
// the member path or position, and the fault; an unknown word with the valid ones), and
// what it reads of the expectations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/ScenarioReader.h"

namespace {

// The operator call is the runner's action; the reader checks its events all the same.
bool const callAction = [] {
  // Runs during static initialization, before any test body, so scenarios below may use the action
  // "call". The flag in each parameter entry tells whether it is required: "operation" must be
  // given, while "switch" may be left out, as the last case of the malformed expectations does.
  Sim::ActionTable::instance().actionIs("call", {{{"operation", Sim::ParamKind::text, true},
                                                  {"switch", Sim::ParamKind::switchName, false}},
                                                 true,
                                                 {}});
  return true;
}();

using Sim::Expectation;
using Sim::Scenario;

// The one switch that the scenarios share. The tests depend on its details: ports 0 and 2 are in
// use while 5 and 7 are not, the only pin is "present", and the only card is "Fabric". Changing
// any of these alters which cases are faulty and which names the messages list.
std::string const kSwitch =
    R"({"name": "sw", "family": "plx8700", "upstreamBridge": "up", "cardName": "Fabric",
        "pins": [{"id": 3, "name": "present", "direction": "input"}],
        "bridges": [{"name": "up", "ports": [{"port": 0}]},
                    {"name": "down", "ports": [{"port": 2}]}]})";

// Pastes raw JSON fragments together without checking them. "events" and "expect" must each be a
// complete array, and "top" is placed straight after the opening brace, so when given it has to
// end with a comma, as in "stages": [""], followed by the switches.
std::string scenario(std::string const& events, std::string const& expect,
                     std::string const& top = "") {
  return "{" + top + R"("switches": [)" + kSwitch + R"(], "events": )" + events +
         R"(, "expect": )" + expect + "}";
}

// Gives an empty string when the text is accepted, so a comparison with "" means that reading
// succeeded. Another type of exception is not caught here and fails the test that called.
std::string errorOf(std::string const& text) {
  try {
    // The second argument is only the label that messages start with; the scenario itself comes
    // from the string.
    Scenario::fromText(text, "t.json");
  } catch (Sim::ScenarioError const& e) {
    // The message is copied into the returned string before the exception is destroyed.
    return e.what();
  }
  return "";
}

// The message may be cut short where the rest, such as a long list of valid words, is not worth
// fixing in a test.
struct Bad {
  std::string text;
  std::string message;  // what the error starts with
};

// Goes on after a mismatch, so one run reports every case that differs.
void expectRefused(std::vector<Bad> const& cases) {
  for (Bad const& c : cases) {
    // For an accepted text this is empty, and a non-empty expected message then cannot match.
    std::string const got = errorOf(c.text);
    // Searching backwards from position 0 can only match at the very start, so the result is 0 for
    // a matching prefix and npos otherwise.
    EXPECT_EQ(got.rfind(c.message, 0), 0u) << "got: " << got << "\nfor: " << c.text;
  }
}

// Wraps the members of a single expectation, with no events. That is why the paths in the messages
// start with expect[0], and why an expected call result is refused here: nothing in the scenario
// calls the operation.
std::string expecting(std::string const& expect) { return scenario("[]", "[" + expect + "]"); }

// The path leads to the innermost member at fault, with array positions counted from 0. Where a
// member is missing or unknown, it stops at the object that should hold it or does hold it. An
// empty name leaves nothing after the last dot, hence "moduleSsoReady." with its trailing dot.
TEST(ScenarioReaderTest, MalformedExpectationsAreRefusedWithTheirPath) {
  // Several values sit just past a rule: 0x1ffffffff needs 33 bits, 1e7 and 2e6 exceed the limit
  // of 1e6 seconds, and [3, 2] runs backwards. In the last case the event calls the operation
  // without a switch, which does not satisfy an expectation that names "sw".
  expectRefused({
      {expecting(R"({"at": 5, "during": [1, 2], "switch": "sw"})"),
       "t.json: expect[0].during: an expectation is checked \"at\" a time or \"during\" a "
       "window"},
      {expecting(R"({"during": [3, 2], "switch": "sw"})"),
       "t.json: expect[0].during: the window ends before it starts"},
      {expecting(R"({"during": [1], "switch": "sw"})"),
       "t.json: expect[0].during: expected [from, to] in seconds"},
      {expecting(R"({"during": [1, 1e7], "switch": "sw"})"),
       "t.json: expect[0].during: expected a time up to 1e+06 s"},
      {expecting(R"({"at": 2e6})"), "t.json: expect[0].at: expected a time up to 1e+06 s"},
      {expecting(R"({"during": [-1, 2]})"),
       "t.json: expect[0].during: expected a number of seconds >= 0"},
      {expecting(R"({"inResetStep": "done"})"),
       "t.json: expect[0].inResetStep: an expectation on a switch names the \"switch\""},
      {expecting(R"({"switch": "sw", "inResetStep": ""})"),
       "t.json: expect[0].inResetStep: must not be empty"},
      {expecting(R"({"switch": "sw", "reads": -1})"),
       "t.json: expect[0].reads: expected a count, or [min, max]"},
      {expecting(R"({"switch": "sw", "gpio": {"present": "0x1ffffffff"}})"),
       "t.json: expect[0].gpio.present: expected a 32-bit value"},
      {expecting(R"({"switch": "sw", "bridges": {"down": {"disabledAtInit": 1}}})"),
       "t.json: expect[0].bridges.down.disabledAtInit: expected true or false"},
      {expecting(R"({"switch": "sw", "links": {"5": true}})"),
       "t.json: expect[0].links.5: no bridge of switch \"sw\" uses port 5"},
      {expecting(R"({"logs": {"HARDWARE_PCIE_COMM_ERROR": {"args": ["sw"]}}})"),
       "t.json: expect[0].logs.HARDWARE_PCIE_COMM_ERROR: the member \"count\" is missing"},
      {expecting(R"({"logs": {"HARDWARE_PCIE_COMM_ERROR": {"count": 1, "args": [2]}}})"),
       "t.json: expect[0].logs.HARDWARE_PCIE_COMM_ERROR.args[0]: expected an argument's text, "
       "or null for any"},
      {expecting(R"({"logs": {"HARDWARE_PCIE_COMM_ERROR": {"count": 1, "arg": "sw"}}})"),
       "t.json: expect[0].logs.HARDWARE_PCIE_COMM_ERROR: unknown member \"arg\""},
      // An expectation asks for many names: a misspelt one is refused there too.
      {expecting(R"({"switch": "sw", "state": "running", "inservice": true})"),
       "t.json: expect[0]: unknown member \"inservice\""},
      {expecting(R"({"lines": [{"kind": "stdout", "text": "x"}]})"),
       "t.json: expect[0].lines[0].kind: unknown line kind \"stdout\" (one of trace, console, "
       "log)"},
      {expecting(R"({"lines": [{"kind": "log"}]})"),
       "t.json: expect[0].lines[0]: a line expectation names one of \"text\" and \"regex\""},
      {expecting(R"({"lines": [{"kind": "log", "text": "a", "regex": "b"}]})"),
       "t.json: expect[0].lines[0]: a line expectation names one of \"text\" and \"regex\""},
      {expecting(R"({"lines": [{"kind": "log", "regex": "port ([23"}]})"),
       "t.json: expect[0].lines[0].regex: not a regular expression: \"port ([23\""},
      {expecting(R"({"lines": [{"kind": "log", "text": ""}]})"),
       "t.json: expect[0].lines[0].text: must not be empty"},
      {expecting(R"({"lines": [{"kind": "console", "text": "x", "count": [3, 1]}]})"),
       "t.json: expect[0].lines[0].count: the range's minimum is above its maximum"},
      {expecting(R"({"powerCycleRequested": {"Nowhere": true}})"),
       "t.json: expect[0].powerCycleRequested.Nowhere: no switch is on card \"Nowhere\" (one "
       "of Fabric)"},
      {expecting(R"({"powerCycleRequested": {"Fabric": "yes"}})"),
       "t.json: expect[0].powerCycleRequested.Fabric: expected true or false"},
      {expecting(R"({"peerPowerOns": [2, 1]})"),
       "t.json: expect[0].peerPowerOns: the range's minimum is above its maximum"},
      {expecting(R"({"stagesComplete": ["PCIEAcquired"]})"),
       "t.json: expect[0].stagesComplete: expected an object of name: true or false"},
      {expecting(R"({"ssoReady": 1})"), "t.json: expect[0].ssoReady: expected true or false"},
      {expecting(R"({"moduleSsoReady": {"": true}})"),
       "t.json: expect[0].moduleSsoReady.: a name must not be empty"},
      {expecting(R"({"callResults": {"doGetUpstreamPort": "2"}})"),
       "t.json: expect[0].callResults.doGetUpstreamPort: no event calls \"doGetUpstreamPort\""},
      {scenario(R"([{"at": 1, "action": "call", "operation": "doGetUpstreamPort",
                     "switch": "sw"}])",
                R"([{"callResults": {"doGetUpstreamPort": 2}}])"),
       "t.json: expect[0].callResults.doGetUpstreamPort: expected the result as a string"},
      {scenario(R"([{"at": 1, "action": "call", "operation": "doGetUpstreamPort"}])",
                R"([{"switch": "sw", "callResults": {"doGetUpstreamPort": "2"}}])"),
       "t.json: expect[0].callResults.doGetUpstreamPort: no event calls \"doGetUpstreamPort\" "
       "on switch \"sw\""},
  });
}

// Ports are checked against the bridges known at that point of the event list. After the refused
// cases, an event adds port "0x5", written as a hexadecimal string; a later event and an
// expectation then refer to it as 5 and are accepted, although the switch itself was declared
// without that port.
TEST(ScenarioReaderTest, EventsNamingWhatTheSwitchDoesNotHaveAreRefused) {
  // Messages that end in "(one of " match any list of valid words, so adding a protocol or a
  // direction does not break these cases.
  expectRefused({
      // A port no bridge of the switch uses.
      {scenario(R"([{"at": 1, "action": "cardRemoved", "switch": "sw", "port": 5}])", "[]"),
       "t.json: events[0].port: no bridge of switch \"sw\" uses port 5"},
      {scenario(R"([{"at": 1, "action": "linkNeverTrains", "switch": "sw", "port": 7}])", "[]"),
       "t.json: events[0].port: no bridge of switch \"sw\" uses port 7"},
      {scenario(R"([{"at": 1, "action": "redundancyMode", "mode": "primary"}])", "[]"),
       "t.json: events[0].mode: unknown redundancy mode \"primary\" (one of unknownMode, "
       "disabled, initializing, standby, switchover, active)"},
      {scenario(R"([{"at": 1, "action": "redundancyProtocol", "protocol": "hsrp"}])", "[]"),
       "t.json: events[0].protocol: unknown redundancy protocol \"hsrp\" (one of "},
      {scenario(R"([{"at": 1, "action": "gpioDirection", "switch": "sw", "pin": "present",
                     "direction": "sideways"}])",
                "[]"),
       "t.json: events[0].direction: unknown pin direction \"sideways\" (one of "},
      {scenario(R"([{"at": 2e6, "action": "chipAnswers", "switch": "sw"}])", "[]"),
       "t.json: events[0].at: 2e+06 s is beyond 1e+06 s"},
      {scenario("[]", "[]", R"("stages": [""], )"), "t.json: stages[0]: expected a stage name"},
  });
  // A port added by an earlier event is one the switch uses from then on.
  EXPECT_EQ(errorOf(scenario(R"([{"at": 1, "action": "bridgeAdded", "switch": "sw",
                                  "bridge": "extra", "port": "0x5"},
                                 {"at": 2, "action": "cardRemoved", "switch": "sw", "port": 5}])",
                             R"([{"switch": "sw", "links": {"5": false}}])")),
            "");
}

TEST(ScenarioReaderTest, WhatTheParserWouldNotSeeIsRefusedAtItsPlace) {
  // Serves as the base for the NUL case below.
  std::string const good = scenario("[]", "[]");
  // A NUL byte ends the text for the parser: whatever follows would be ignored.
  std::string withNul = good;
  // Inserts before the closing brace. The explicit length of 17 is needed because a string built
  // from a plain literal would stop at the NUL, the ninth byte, and lose the second member.
  withNul.insert(withNul.size() - 1, std::string(", \"x\": 1\0, \"y\": 2", 17));
  // The exact position depends on the text of the shared switch, so only the file label and the
  // fault are compared.
  EXPECT_EQ(errorOf(withNul).rfind("t.json:", 0), 0u);
  EXPECT_NE(errorOf(withNul).find(": a NUL byte in the scenario"), std::string::npos)
      << errorOf(withNul);
  EXPECT_EQ(errorOf(std::string("{\"switches\": []}\n\0garbage", 26)),
            "t.json:2:1: a NUL byte in the scenario");
  // Here the NUL is byte 20, inside a string and right after a backslash. A scan that skips the
  // character after a backslash without looking at it would miss this one.
  EXPECT_EQ(errorOf(std::string("{\"description\": \"a\\\0b\"}", 24)),
            "t.json:1:20: a NUL byte in the scenario");

  // Deep nesting is refused where it goes too deep, without building it.
  std::string const deep(std::size_t{1} << 20, '[');
  // Each bracket opens one level, so the 65th, at column 65, is the first beyond 64. The text
  // holds over a million brackets, enough to exhaust the stack of a parser that recursed through
  // them all.
  EXPECT_EQ(errorOf(deep), "t.json:1:65: malformed JSON: nested more than 64 deep");
  // Also behind an earlier fault of the text: the nesting is reported first.
  EXPECT_EQ(errorOf("{\"a\": 1,, \"b\": " + deep),
            "t.json:1:79: malformed JSON: nested more than 64 deep");
  // A repeated member name is the earlier fault here. The prefix is 14 characters long and its
  // brace already counts as one level, so the 64th bracket is the one too deep: 14 + 64 = 78.
  EXPECT_EQ(errorOf("{\"a\": 1, \"a\": " + deep),
            "t.json:1:78: malformed JSON: nested more than 64 deep");
  // The brace and maxDepth - 1 brackets reach the limit exactly without passing it. The four
  // brackets inside the string must not count, or this text would be over the limit.
  std::string const brackets = "{\"description\": \"[[[[\", \"x\": " +
                               std::string(Scenario::maxDepth - 1, '[') +
                               std::string(Scenario::maxDepth - 1, ']') + "}";
  // Only a complaint about nesting is ruled out, since the text may still be refused for other
  // reasons, such as its unknown member "x".
  EXPECT_EQ(errorOf(brackets).find("nested"), std::string::npos) << errorOf(brackets);
}

TEST(ScenarioReaderTest, EtcNamesTheHostTreeCannotMakeAreRefused) {
  // Well over the limit of 255 bytes; the message quotes only the beginning of such a name,
  // followed by dots.
  std::string const longName(300, 'n');
  expectRefused({
      {scenario("[]", "[]", R"("etc": {")" + longName + R"(": ""}, )"),
       "t.json: etc: the file name \"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn...\" is 300 bytes, "
       "more than the 255 a file system takes"},
      {scenario("[]", "[]", R"("etc": {"..": ""}, )"), "t.json: etc: \"..\" is not a plain file name"},
      {scenario("[]", "[]", R"("etc": {".": ""}, )"), "t.json: etc: \".\" is not a plain file name"},
  });
  // The longest name allowed, exactly 255 bytes, is accepted.
  EXPECT_EQ(errorOf(scenario("[]", "[]", R"("etc": {")" + std::string(255, 'n') + R"(": ""}, )")),
            "");
}

TEST(ScenarioReaderTest, ExpectationsAreReadAsWritten) {
  // The call event has to be there: without it the expected result of "doGetUpstreamPort" would be
  // refused and nothing would be read.
  Scenario const s = Scenario::fromText(
      scenario(R"([{"at": 1, "action": "call", "operation": "doGetUpstreamPort", "switch": "sw"}])",
               R"([{"during": [10, 20], "switch": "sw", "reads": [1, 5], "inResetStep": "done",
                    "gpio": {"present": "0xFFFFFFFF"},
                    "bridges": {"down": {"disabledAtInit": true}},
                    "logs": {"HARDWARE_PCIE_COMM_ERROR": {"count": 2, "args": [null, "4"]}},
                    "lines": [{"kind": "log", "regex": "port [23]$", "count": [0, 1]}],
                    "callResults": {"doGetUpstreamPort": "2"}},
                   {"powerCycleRequested": {"Fabric": true}, "peerPowerOns": 1,
                    "stagesComplete": {"PCIEAcquired": true}, "ssoReady": false,
                    "moduleSsoReady": {"slot1": false}}])",
               R"("stages": ["SupervisorReady"], )"),
      "t.json");
  // Stops the test on a wrong count, because the elements are indexed below.
  ASSERT_EQ(s.expectations.size(), 2u);
  Expectation const& w = s.expectations[0];
  // Must hold before the window is dereferenced.
  ASSERT_TRUE(w.during);
  EXPECT_EQ(w.during->first, 10);
  EXPECT_EQ(w.during->second, 20);
  EXPECT_FALSE(w.at);
  // A two-element array gives the bounds in the order written, [1, 5] as 1 and 5. A plain number
  // is also accepted, as the log count of 2 shows further down.
  EXPECT_EQ(w.reads->min, 1u);
  EXPECT_EQ(w.reads->max, 5u);
  EXPECT_EQ(*w.inResetStep, "done");
  // The largest value that fits in 32 bits, read from a hexadecimal string without loss.
  EXPECT_EQ(w.gpio.at("present"), 0xFFFFFFFFu);
  EXPECT_EQ(w.bridges.at(Zel::Name("down")).disabledAtInit, true);
  ASSERT_EQ(w.logs.size(), 1u);
  EXPECT_EQ(w.logs[0].count.min, 2u);
  ASSERT_EQ(w.logs[0].args.size(), 2u);
  // A null argument is kept as an empty entry, so it stands for any text while the second argument
  // keeps its position.
  EXPECT_FALSE(w.logs[0].args[0]);
  EXPECT_EQ(*w.logs[0].args[1], "4");
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_TRUE(w.lines[0].regex);
  EXPECT_EQ(w.lines[0].kind, Expectation::Line::Kind::log);
  EXPECT_EQ(w.callResults.at("doGetUpstreamPort"), "2");
  Expectation const& o = s.expectations[1];
  // True as soon as there is a state to compare, even though this expectation names no switch and
  // gives no time.
  EXPECT_TRUE(o.checks());
  EXPECT_EQ(o.powerCycleRequested.at("Fabric"), true);
  EXPECT_EQ(o.peerPowerOns->min, 1u);
  EXPECT_EQ(o.stagesComplete.at("PCIEAcquired"), true);
  EXPECT_EQ(o.ssoReady, false);
  EXPECT_EQ(o.moduleSsoReady.at("slot1"), false);
  EXPECT_EQ(s.stages, std::vector<Zel::String8>{"SupervisorReady"});
  // A line expectation without a count asks for at least one.
  Scenario const one =
      Scenario::fromText(expecting(R"({"lines": [{"kind": "console", "text": "x"}]})"), "t.json");
  EXPECT_EQ(one.expectations[0].lines[0].count.min, 1u);
  // The largest 64-bit value stands for no upper bound.
  EXPECT_EQ(one.expectations[0].lines[0].count.max, ~U64{0});
  // An exit status alone does not count as something to check in this sense, so the result differs
  // from that of the expectation above.
  EXPECT_FALSE(Scenario::fromText(expecting(R"({"exitStatus": 0})"), "t.json")
                   .expectations[0]
                   .checks());
}

}  // namespace
