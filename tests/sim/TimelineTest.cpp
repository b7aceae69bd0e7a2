#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/drelem/DrelEmInfo.h"
#include "sim/Chassis.h"
#include "sim/Timeline.h"
#include "support/TaskEnvironment.h"

namespace {

using Sim::Event;
using Sim::Scenario;

std::string const kSwitch =
    R"({"name": "sw", "family": "plx8600", "smbusSegment": "seg", "upstreamBridge": "up",
        "pins": [{"id": 3, "name": "present", "direction": "input"}],
        "bridges": [{"name": "up", "ports": [{"port": 0}]},
                    {"name": "down", "ports": [{"port": 2}]}]})";

std::string withEvents(std::string const& events, std::string const& expect = "[]") {
  return R"({"switches": [)" + kSwitch + R"(], "events": )" + events + R"(, "expect": )" + expect +
         "}";
}

std::string errorOf(std::string const& text) {
  try {
    Scenario::fromText(text, "t.json");
  } catch (Sim::ScenarioError const& e) {
    return e.what();
  }
  return "";
}

TEST(TimelineTest, MalformedEventsAndExpectationsAreRefusedWithTheirPath) {
  struct Case {
    std::string events;
    std::string expect;
    std::string message;
  };
  std::vector<Case> const cases = {
      {R"([{"at": 1, "action": "explode"}])", "[]",
       "t.json: events[0].action: unknown action \"explode\" (one of "},
      {R"([{"at": -1, "action": "chipAnswers", "switch": "sw"}])", "[]",
       "t.json: events[0].at: expected a number of seconds >= 0"},
      {R"([{"at": "soon", "action": "chipAnswers", "switch": "sw"}])", "[]",
       "t.json: events[0].at: expected a number of seconds >= 0"},
      {R"([{"at": 1, "action": "chipAnswers", "switch": "nope"}])", "[]",
       "t.json: events[0].switch: no switch \"nope\" in the scenario"},
      {R"([{"at": 1, "action": "resetDownstreamPort", "switch": "sw", "bridge": "x"}])", "[]",
       "t.json: events[0].bridge: no bridge \"x\" on switch \"sw\""},
      {R"([{"at": 1, "action": "cardRemoved", "switch": "sw", "port": 16}])", "[]",
       "t.json: events[0].port: port 16 is above 15"},
      {R"([{"at": 1, "action": "smbusFailureShare", "segment": "other", "share": 0.1}])", "[]",
       "t.json: events[0].segment: no SMBus segment \"other\" in the scenario"},
      {R"([{"at": 1, "action": "smbusFailureShare", "segment": "seg", "share": 1.5}])", "[]",
       "t.json: events[0].share: expected a share 0..1, not 1.5"},
      {R"([{"at": 1, "action": "chipAnswers"}])", "[]",
       "t.json: events[0]: the action \"chipAnswers\" needs \"switch\""},
      {R"([{"at": 1, "action": "chipAnswers", "switch": "sw", "port": 2}])", "[]",
       "t.json: events[0]: the action \"chipAnswers\" takes no \"port\""},
      {R"([{"at": 1, "action": "gpioInput", "switch": "sw", "pin": "absent", "value": true}])",
       "[]", "t.json: events[0].pin: no pin \"absent\" on switch \"sw\""},
      {R"([{"at": 1, "action": "redundancyMode", "mode": "primary"}])", "[]",
       "t.json: events[0].mode: unknown redundancy mode \"primary\""},
      {R"([{"at": 1, "action": "inReset", "switch": "sw", "value": 1}])", "[]",
       "t.json: events[0].value: expected true or false"},
      {"[]", R"([{"switch": "ghost", "state": "running"}])",
       "t.json: expect[0].switch: no switch \"ghost\" in the scenario"},
      {"[]", R"([{"switch": "sw", "state": "flying"}])",
       "t.json: expect[0].state: unknown driver state \"flying\""},
      {"[]", R"([{"switch": "sw", "registerAccessErrors": [5, 1]}])",
       "t.json: expect[0].registerAccessErrors: the range's minimum is above its maximum"},
      {"[]", R"([{"switch": "sw", "bridges": {"gone": {"disabled": true}}}])",
       "t.json: expect[0].bridges.gone: no bridge \"gone\" on this switch"},
      {"[]", R"([{"state": "running"}])",
       "t.json: expect[0].state: an expectation on a switch names the \"switch\""},
      {"[]", R"([{"at": -2, "switch": "sw"}])", "t.json: expect[0].at: expected a number of"},
      {"[]", R"([{"switch": "sw", "gpio": {"nothere": 1}}])",
       "t.json: expect[0].gpio: unknown member \"nothere\""},
  };
  for (Case const& c : cases) {
    std::string const got = errorOf(withEvents(c.events, c.expect));
    EXPECT_EQ(got.rfind(c.message, 0), 0u) << "got: " << got;
  }
  EXPECT_EQ(errorOf(withEvents(R"([{"at": 1, "action": "chipAnswers", "switch": "sw"}])")), "");
}

TEST(TimelineTest, EventsApplyInTimeOrderAndOneThatCannotApplyIsReported) {
  Zel::TaskEnvironment env;
  Scenario const s = Scenario::fromText(
      withEvents(R"([{"at": 3, "action": "bridgeRemoved", "switch": "sw", "bridge": "down"},
                     {"at": 4, "action": "disableDownstreamPort", "switch": "sw",
                      "bridge": "down", "value": true},
                     {"at": 1, "action": "chipStopsAnswering", "switch": "sw"},
                     {"at": 1, "action": "cardRemoved", "switch": "sw", "port": 2},
                     {"at": 2, "action": "gpioInput", "switch": "sw", "pin": "present",
                      "value": true}])"),
      "t.json");
  Sim::Chassis chassis(s);
  Sim::Chassis::Switch const& sw = chassis.switches().at(0);
  std::vector<std::string> applied;
  std::vector<std::string> faults;
  Sim::Timeline timeline(
      chassis, [&](Event const& e) { applied.push_back(e.text()); },
      [&](Event const& e, Zel::String8 const& why) { faults.push_back(e.where + ": " + why); });
  timeline.start(s.events);
  env.fastForwardBy(1.5);
  EXPECT_TRUE(sw.chip->absent());
  EXPECT_FALSE(sw.chip->cardPresent(2));
  EXPECT_EQ(applied, (std::vector<std::string>{"chipStopsAnswering switch=sw",
                                               "cardRemoved switch=sw port=2"}));
  env.fastForwardBy(1);
  // Pin 3 of an 8600: the first input word, bit 3.
  EXPECT_EQ(sw.chip->reg(sw.chip->gpioInputReg(0)), 0x8u);
  env.fastForwardBy(2);
  EXPECT_FALSE(sw.config->bridge("down"));
  ASSERT_EQ(faults.size(), 1u);
  // Named by its place in the file, not in time order.
  EXPECT_EQ(faults[0], "events[1]: the switch has no bridge \"down\" now");

  // An event built in code joins the same timeline.
  timeline.eventIs(Event::make(5, "chipAnswers", {{"switch", "sw"}}));
  env.fastForwardBy(1);
  EXPECT_FALSE(sw.chip->absent());
  EXPECT_EQ(timeline.pendingCount(), 0u);
}

TEST(TimelineTest, AStuckLinkTrainsOnlyAfterThePortIsDisabledAndEnabledAgain) {
  Zel::TaskEnvironment env;
  auto chip = Sim::PlxChip::plxChipIs("c", Sim::PlxChip::family8600);
  chip->trainingDelayIs(0.1);
  chip->cardPresentIs(2, true);
  env.fastForwardBy(0.2);
  ASSERT_TRUE(chip->linkUp(2));
  chip->trainingFaultIs(2, Sim::PlxChip::TrainingFault::untilReenabled);
  env.fastForwardBy(5);
  EXPECT_FALSE(chip->linkUp(2));
  U32 const reg = chip->portEnableRegOf(2);
  chip->write(reg, chip->portEnableBitOf(2));
  chip->write(reg, 0);
  env.fastForwardBy(0.05);
  EXPECT_FALSE(chip->linkUp(2));
  env.fastForwardBy(0.1);
  EXPECT_TRUE(chip->linkUp(2));

  chip->trainingFaultIs(2, Sim::PlxChip::TrainingFault::never);
  chip->write(reg, chip->portEnableBitOf(2));
  chip->write(reg, 0);
  env.fastForwardBy(5);
  EXPECT_FALSE(chip->linkUp(2));
}

// The system controller's interrupt reaches this supervisor's infos with the role it
// reports; without a listener the event cannot apply.
TEST(TimelineTest, KernelEventReachesTheInfosOfThisSupervisor) {
  Zel::TaskEnvironment env;
  Scenario const s = Scenario::fromText(
      withEvents(R"([{"at": 1, "action": "kernelEvent", "event": "switchover", "mode": "active"},
                     {"at": 2, "action": "kernelEvent", "event": "peerGone"}])"),
      "t.json");
  Sim::Chassis chassis(s);
  std::vector<std::string> faults;
  Sim::Timeline timeline(
      chassis, [](Event const&) {},
      [&](Event const& e, Zel::String8 const& why) { faults.push_back(e.where + ": " + why); });
  auto own = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, true);
  auto peer = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 2, true);
  timeline.start(s.events);
  env.fastForwardBy(1.5);
  EXPECT_EQ(own->localRedundancyMode(), "active");
  EXPECT_EQ(own->kernelEvent(), "switchover");
  EXPECT_EQ(peer->kernelEvents(), 0u);
  own = nullptr;
  env.fastForwardBy(1);
  EXPECT_EQ(faults, std::vector<std::string>{"events[1]: no agent listens for kernel events"});
}

}  // namespace
