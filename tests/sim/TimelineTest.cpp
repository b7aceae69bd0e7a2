/*
 * Exercises a scenario's event list from JSON text to its effect on the simulated chassis.
 * Scenario::fromText parses the text and refuses bad input with a message that gives the path of
 * the faulty member; a Timeline then applies the events to a Sim::Chassis as the virtual clock of
 * a Zel::TaskEnvironment moves. Events sit at whole seconds and the tests stop at half seconds, so
 * each check falls clearly between two batches of events. An event that parses but cannot be
 * applied when its time comes goes to the timeline's fault handler, and the tests compare those
 * messages exactly. The last test checks the action table against the README instead of running a
 * scenario.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/drelem/DrelEmInfo.h"
#include "sim/Chassis.h"
#include "sim/Timeline.h"
#include "support/ScopedEnv.h"
#include "support/TaskEnvironment.h"

namespace {

using Sim::Event;
using Sim::Scenario;

// The switch that withEvents puts into its scenarios. The tests rely on its values: pin 3 is
// called "present", bridge "up" has port 0, bridge "down" has port 2, and the SMBus segment is
// "seg". Changing one of them changes expected messages and register bits below.
std::string const kSwitch =
    R"({"name": "sw", "family": "plx8600", "smbusSegment": "seg", "upstreamBridge": "up",
        "pins": [{"id": 3, "name": "present", "direction": "input"}],
        "bridges": [{"name": "up", "ports": [{"port": 0}]},
                    {"name": "down", "ports": [{"port": 2}]}]})";

// Joins the pieces as plain text, so both arguments must already be JSON arrays. Nothing is
// escaped or checked here, which lets a test pass malformed entries through to the parser.
std::string withEvents(std::string const& events, std::string const& expect = "[]") {
  return R"({"switches": [)" + kSwitch + R"(], "events": )" + events + R"(, "expect": )" + expect +
         "}";
}

// Gives the parser's message, or an empty string when the text is accepted. Only ScenarioError is
// caught; another kind of exception leaves the function and fails the calling test.
std::string errorOf(std::string const& text) {
  try {
    // The parsed scenario is dropped, as only the refusal matters here. The second argument is the
    // name that messages start with, hence the "t.json: " in the expected texts.
    Scenario::fromText(text, "t.json");
  } catch (Sim::ScenarioError const& e) {
    return e.what();
  }
  return "";
}

// Each row goes through the parser alone: no chassis is built and no clock runs, so what is tested
// here is refused before a scenario can start.
TEST(TimelineTest, MalformedEventsAndExpectationsAreRefusedWithTheirPath) {
  struct Case {
    std::string events;
    std::string expect;
    // The start of the expected message, not all of it. A row may stop before a part that would
    // change with the code, such as the list of known actions after "(one of ".
    std::string message;
  };
  // Each row has a fault in one list and leaves the other empty, so the index in the path is 0
  // throughout. Several rows sit just past a limit: port 16 where 15 is the highest, value 256
  // where 255 is, pin 32 where the number must be below 32, and run 0 where counting starts at 1.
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
      {R"([{"at": 1, "action": "txDeEmphasis", "switch": "sw", "bridge": "down", "port": 2,
             "value": 256}])",
       "[]", "t.json: events[0].value: expected a value 0..255, not 256"},
      {R"([{"at": 1, "action": "bridgeEnabled", "switch": "sw", "bridge": "down", "value": "no"}])",
       "[]", "t.json: events[0].value: expected true or false"},
      {R"([{"at": 1, "action": "pciDevicePresent", "switch": "sw", "bridge": "down",
             "value": false, "cell": 7}])",
       "[]", "t.json: events[0].cell: no cell 7 in the scenario (one of 1, 2)"},
      {R"([{"at": 1, "action": "pciDevicePresent", "switch": "sw", "bridge": "side",
             "value": false}])",
       "[]", "t.json: events[0].bridge: no bridge \"side\" on switch \"sw\""},
      {R"([{"at": 1, "action": "requestFails", "switch": "sw", "request": 3, "run": 0}])", "[]",
       "t.json: events[0].run: expected an integer from 1, not 0"},
      {R"([{"at": 1, "action": "requestFails", "switch": "sw", "request": "upstreamPort",
             "run": 1}])",
       "[]", "t.json: events[0].request: expected an integer from 1, not upstreamPort"},
      {R"([{"at": 1, "action": "gpioPinAdded", "switch": "sw", "pin": 32}])", "[]",
       "t.json: events[0].pin: expected a pin number below 32, not \"32\""},
      {R"([{"at": 1, "action": "gpioPinAdded", "switch": "sw", "pin": 4, "direction": "up"}])",
       "[]", "t.json: events[0].direction: unknown pin direction \"up\""},
      {R"([{"at": 1, "action": "gpioPinRemoved", "switch": "sw", "pin": "ghost"}])", "[]",
       "t.json: events[0].pin: no pin \"ghost\" on switch \"sw\""},
      {R"([{"at": 1, "action": "gpioSetToInputIfActive", "switch": "sw", "pin": "present",
             "value": "yes"}])",
       "[]", "t.json: events[0].value: expected true or false"},
      {R"([{"at": 1, "action": "gpioSetToInputIfInactive", "switch": "sw", "pin": "present"}])",
       "[]", "t.json: events[0]: the action \"gpioSetToInputIfInactive\" needs \"value\""},
      {R"([{"at": 1, "action": "bridgeReplaced", "switch": "sw", "bridge": "ghost"}])", "[]",
       "t.json: events[0].bridge: no bridge \"ghost\" on switch \"sw\""},
      {R"([{"at": 1, "action": "portReplaced", "switch": "sw", "bridge": "down", "port": 16}])",
       "[]", "t.json: events[0].port: port 16 is above 15"},
      {R"([{"at": 1, "action": "pinReplaced", "switch": "sw", "pin": "missing"}])", "[]",
       "t.json: events[0].pin: no pin \"missing\" on switch \"sw\""},
      {R"([{"at": 1, "action": "switchReplaced", "switch": "ghost"}])", "[]",
       "t.json: events[0].switch: no switch \"ghost\" in the scenario"},
      {R"([{"at": 1, "action": "powerOffReason", "card": "Supervisor2", "reason": "x",
             "fuse": "main"}])",
       "[]", "t.json: events[0].fuse: unknown fuse \"main\" (one of all, plx)"},
      {R"([{"at": 1, "action": "powerOffReason", "reason": "operator"}])", "[]",
       "t.json: events[0]: the action \"powerOffReason\" needs \"card\""},
      {R"([{"at": 1, "action": "powerOffReasonCleared", "card": "Supervisor3"}])", "[]",
       "t.json: events[0].card: no card \"Supervisor3\" in the scenario (one of Supervisor1, "
       "Supervisor2, swCard)"},
      {R"([{"at": 1, "action": "upstreamPortOwnerPresent", "switch": "sw"}])", "[]",
       "t.json: events[0]: the action \"upstreamPortOwnerPresent\" needs \"value\""},
      {R"([{"at": 1, "action": "kernelEvent", "event": "switchover", "agent": "both"}])", "[]",
       "t.json: events[0].agent: unknown agent \"both\" (one of cell, system)"},
      {R"([{"at": 1, "action": "simulationVmidSet", "set": true}])", "[]",
       "t.json: events[0]: the action \"simulationVmidSet\" takes no \"set\""},
      {R"([{"at": 1, "action": "simulationVmidCleared", "value": "1"}])", "[]",
       "t.json: events[0]: the action \"simulationVmidCleared\" takes no \"value\""},
  };
  for (Case const& c : cases) {
    std::string const got = errorOf(withEvents(c.events, c.expect));
    // Searching backwards from position 0 can match only at position 0, so this is a prefix test.
    // An accepted scenario gives an empty string, which no row's message matches, so wrongly
    // accepted input fails as well.
    EXPECT_EQ(got.rfind(c.message, 0), 0u) << "got: " << got;
  }
  // The counterpart to the table: a correct event on the same switch parses, so the refusals above
  // come from the rows and not from the surrounding text.
  EXPECT_EQ(errorOf(withEvents(R"([{"at": 1, "action": "chipAnswers", "switch": "sw"}])")), "");
}

// The events are listed at 3, 4, 1, 1 and 2 seconds, so the order in the file differs from the
// order in which they must run.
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
  // The first handler is told of events that were applied, the second of those that could not be,
  // with the reason. Both write into the vectors above, which are declared before the timeline and
  // so outlive it.
  Sim::Timeline timeline(
      chassis, [&](Event const& e) { applied.push_back(e.text()); },
      [&](Event const& e, Zel::String8 const& why) { faults.push_back(e.where + ": " + why); });
  timeline.start(s.events);
  // At 1.5 s the two events for second 1 have run and nothing else has.
  env.fastForwardBy(1.5);
  EXPECT_TRUE(sw.chip->absent());
  EXPECT_FALSE(sw.chip->cardPresent(2));
  // Events with equal times keep their order in the file. The text form is the action followed by
  // its parameters as name=value.
  EXPECT_EQ(applied, (std::vector<std::string>{"chipStopsAnswering switch=sw",
                                               "cardRemoved switch=sw port=2"}));
  // Now 2.5 s, past the gpioInput event at 2.
  env.fastForwardBy(1);
  // Pin 3 of an 8600: the first input word, bit 3.
  EXPECT_EQ(sw.chip->reg(sw.chip->gpioInputReg(0)), 0x8u);
  // Now 4.5 s. The bridge went at 3, so the event at 4 finds no "down" to disable. The parser
  // accepted it because the bridge exists in the scenario as written; only the state at that
  // moment makes it fail.
  env.fastForwardBy(2);
  EXPECT_FALSE(sw.config->bridge("down"));
  ASSERT_EQ(faults.size(), 1u);
  // Named by its place in the file, not in time order.
  EXPECT_EQ(faults[0], "events[1]: the switch has no bridge \"down\" now");

  // An event built in code joins the same timeline.
  timeline.eventIs(Event::make(5, "chipAnswers", {{"switch", "sw"}}));
  // From 4.5 to 5.5 s. The 5 given to Event::make is a point on the clock and not a delay from the
  // call; as a delay it would be due at 9.5 and the chip would still be silent here.
  env.fastForwardBy(1);
  EXPECT_FALSE(sw.chip->absent());
  // Events that failed count as done too: the one reported above does not stay pending.
  EXPECT_EQ(timeline.pendingCount(), 0u);
}

// Works on a bare chip without a chassis or timeline, setting the training fault directly and
// driving the port through its enable register.
TEST(TimelineTest, AStuckLinkTrainsOnlyAfterThePortIsDisabledAndEnabledAgain) {
  Zel::TaskEnvironment env;
  auto chip = Sim::PlxChip::plxChipIs("c", Sim::PlxChip::family8600);
  chip->trainingDelayIs(0.1);
  chip->cardPresentIs(2, true);
  // Twice the training delay of 0.1 s, so the link is up before the fault is set. Without this
  // start the later checks could not tell a dropped link from one that never trained.
  env.fastForwardBy(0.2);
  ASSERT_TRUE(chip->linkUp(2));
  chip->trainingFaultIs(2, Sim::PlxChip::TrainingFault::untilReenabled);
  // Fifty training delays: waiting alone does not bring the link back.
  env.fastForwardBy(5);
  EXPECT_FALSE(chip->linkUp(2));
  U32 const reg = chip->portEnableRegOf(2);
  // Setting the port's bit disables the port, and the write of 0 that follows enables it again.
  // The 0 clears the whole register, which is fine here because no other port is in use.
  chip->write(reg, chip->portEnableBitOf(2));
  chip->write(reg, 0);
  // Half the training delay. Enabling the port again starts a full new training, so the link must
  // still be down; the next step brings the total to 0.15 s, past the 0.1 s needed.
  env.fastForwardBy(0.05);
  EXPECT_FALSE(chip->linkUp(2));
  env.fastForwardBy(0.1);
  EXPECT_TRUE(chip->linkUp(2));

  // With this fault the same disable and enable has no effect, even after 5 s.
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
  // The two infos differ only in their second argument. They must exist before second 1, since the
  // event goes to whoever listens when it runs.
  auto own = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, true);
  auto peer = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 2, true);
  timeline.start(s.events);
  env.fastForwardBy(1.5);
  EXPECT_EQ(own->localRedundancyMode(), "active");
  EXPECT_EQ(own->kernelEvent(), "switchover");
  // The peer's count stays at zero, so the event was not simply sent to every info in the process.
  EXPECT_EQ(peer->kernelEvents(), 0u);
  // Drops the test's reference to the info of this supervisor before the second event is due. The
  // peer is still alive, yet the event at 2 is reported as having no listener, so the peer does
  // not count as one.
  own = nullptr;
  env.fastForwardBy(1);
  EXPECT_EQ(faults, std::vector<std::string>{"events[1]: no agent listens for kernel events"});
}

// Runs a scenario's events on its chassis and keeps what could not apply.
struct Played {
  // Members are built in the order they are declared below, whatever the order in this list. The
  // chassis needs the parsed scenario, and the timeline needs the chassis.
  explicit Played(std::string const& text)
      : scenario(Scenario::fromText(text, "t.json")),
        chassis(scenario),
        timeline(
            chassis, [](Event const&) {},
            [this](Event const& e, Zel::String8 const& why) {
              // The handler keeps a pointer to this object, so a Played must stay where it was
              // built.
              faults.push_back(e.where + ": " + why);
            }) {
    // Starting does not move the clock, so a test can still look up objects or register listeners
    // in their initial state before its first fastForwardBy.
    timeline.start(scenario.events);
  }
  // Switches are numbered as they stand in the scenario. An index past the end throws instead of
  // giving a bad reference.
  Sim::Chassis::Switch const& sw(std::size_t i = 0) const { return chassis.switches().at(i); }
  // Declared first so that the virtual clock exists before the chassis and the timeline, and goes
  // away after them.
  Zel::TaskEnvironment env;
  Scenario scenario;
  Sim::Chassis chassis;
  std::vector<std::string> faults;
  // Declared last so that it is destroyed first, while the chassis and the fault list it refers to
  // still exist.
  Sim::Timeline timeline;
};

// The upstream bridge of a system-wide switch that both supervisors reach, one port each.
std::string const kSharedSwitch =
    R"({"name": "shared", "family": "plx8700", "smbusSegment": "seg2", "upstreamBridge": "sups",
        "bridges": [{"name": "sups", "ports": [{"port": 0, "cell": 1}, {"port": 16, "cell": 2}]},
                    {"name": "slot", "ports": [{"port": 2}]}]})";

TEST(TimelineTest, BridgeEnabledAndPciPresenceChangeApartFromTheChip) {
  Played p(R"({"switches": [)" + kSwitch + "," + kSharedSwitch + R"(], "events": [
      {"at": 1, "action": "bridgeEnabled", "switch": "sw", "bridge": "down", "value": false},
      {"at": 1, "action": "pciDevicePresent", "switch": "shared", "bridge": "slot",
       "value": false, "cell": 2},
      {"at": 2, "action": "pciDevicePresent", "switch": "sw", "bridge": "up", "value": false},
      {"at": 3, "action": "pciDevicePresent", "switch": "shared", "bridge": "slot",
       "value": true}]})");
  // Looks the directory up anew on each call. There is one per supervisor cell, and its entries
  // are keyed "switch:bridge", as in "shared:slot".
  auto const dir = [&](U16 cell) {
    return p.chassis.entityManager()->getEntity<Hardware::PciDeviceStatusDir>(
        Sim::Chassis::pciDeviceStatusPath(cell));
  };
  // Taken before the events run, so the device can still be asked for its presence after its
  // directory entry is gone.
  auto const upImpl = p.sw().config->bridge("up")->ham()->hamImpl();
  p.env.fastForwardBy(1.5);
  EXPECT_FALSE(p.sw().config->bridge("down")->enabled());
  // The event names cell 2, so only that supervisor loses sight of the device; cell 1 keeps its
  // entry.
  EXPECT_TRUE(dir(1)->pciDeviceStatus("shared:slot"));
  EXPECT_FALSE(dir(2)->pciDeviceStatus("shared:slot"));
  // Now 2.5 s. The event for "up" names no cell, and both the directory entry and the device
  // itself report it absent.
  p.env.fastForwardBy(1);
  EXPECT_FALSE(dir(1)->pciDeviceStatus("sw:up"));
  EXPECT_FALSE(upImpl->hardwarePresent());
  EXPECT_FALSE(p.sw().chip->absent());  // the chip still answers on its SMBus
  p.env.fastForwardBy(1);
  // The event at 3 gives no cell, yet it restores the entry removed for cell 2 alone. The entry
  // comes back with the bridge's own PCI address.
  EXPECT_EQ(dir(2)->pciDeviceStatus("shared:slot")->address(),
            p.sw(1).config->bridge("slot")->pciAddress());
  EXPECT_TRUE(p.faults.empty());
}

// Follows a pin that is added while the scenario runs, and the removal of one that was there from
// the start.
TEST(TimelineTest, PinsComeAndGoAndTheirSetToInputFlagsChange) {
  // An event may name a pin by its name or by its number as text: "fanLed" and "7" are the same
  // pin here. The last two events are meant to fail, one removing a pin that is already gone and
  // one adding a number already in use.
  Played p(withEvents(R"([
      {"at": 1, "action": "gpioPinAdded", "switch": "sw", "pin": 7, "name": "fanLed",
       "direction": "output", "value": 1, "setToInputIfActive": true},
      {"at": 2, "action": "gpioSetToInputIfInactive", "switch": "sw", "pin": "fanLed",
       "value": true},
      {"at": 2, "action": "gpioSetToInputIfActive", "switch": "sw", "pin": "7", "value": false},
      {"at": 3, "action": "gpioPinRemoved", "switch": "sw", "pin": "present"},
      {"at": 4, "action": "gpioPinRemoved", "switch": "sw", "pin": "present"},
      {"at": 5, "action": "gpioPinAdded", "switch": "sw", "pin": 7}])"));
  p.env.fastForwardBy(1.5);
  // Held across the next steps, so the flag checks at 2.5 s show that the events changed this same
  // object and did not replace it.
  auto const pin = p.sw().config->pin(7);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->pinName(), "fanLed");
  EXPECT_EQ(pin->direction(), Hardware::Gpio::PinConfig::output);
  EXPECT_EQ(pin->value(), 1u);
  EXPECT_TRUE(pin->setToInputIfActive());
  // Adding a pin creates its status entry along with its configuration, and removing one takes
  // both away, as the checks on pin 3 show.
  EXPECT_TRUE(p.sw().status->pin(7));
  p.env.fastForwardBy(1);
  EXPECT_TRUE(pin->setToInputIfInactive());
  EXPECT_FALSE(pin->setToInputIfActive());
  p.env.fastForwardBy(1);
  EXPECT_FALSE(p.sw().config->pin(3));
  EXPECT_FALSE(p.sw().status->pin(3));
  p.env.fastForwardBy(2);
  EXPECT_EQ(p.faults, (std::vector<std::string>{"events[4]: the switch has no pin \"present\" "
                                                "configured now",
                                                "events[5]: the switch has a pin 7 configured "
                                                "already"}));
}

// Each replacement is a new object under the old name, with the old one's settings; later
// events change the new one.
TEST(TimelineTest, ReplacedObjectsKeepTheirNameAndSettings) {
  // The events at 1 set values that the scenario text does not have, so a replacement that was
  // merely rebuilt from the scenario would be noticed.
  Played p(withEvents(R"([
      {"at": 1, "action": "disableDownstreamPort", "switch": "sw", "bridge": "down",
       "value": true},
      {"at": 1, "action": "serDesDriveLevel", "switch": "sw", "bridge": "down", "port": 2,
       "value": 9},
      {"at": 1, "action": "gpioDirection", "switch": "sw", "pin": "present",
       "direction": "output"},
      {"at": 2, "action": "bridgeReplaced", "switch": "sw", "bridge": "down"},
      {"at": 3, "action": "portReplaced", "switch": "sw", "bridge": "down", "port": 2},
      {"at": 3, "action": "pinReplaced", "switch": "sw", "pin": "present"},
      {"at": 3, "action": "inReset", "switch": "sw", "value": true},
      {"at": 4, "action": "switchReplaced", "switch": "sw"},
      {"at": 5, "action": "diagsMode", "switch": "sw", "value": true}])"));
  // The pointers copied next keep the old objects alive and comparable after the chassis has put
  // others in their place.
  p.env.fastForwardBy(1.5);
  auto const bridge = p.sw().config->bridge("down");
  auto const port = bridge->upstreamPort(2);
  auto const pin = p.sw().config->pin(3);
  auto const config = p.sw().config;
  // Now 2.5 s: only the bridge has been replaced. Its port is a new object too, but still has the
  // drive level 9 set at second 1.
  p.env.fastForwardBy(1);
  auto const newBridge = p.sw().config->bridge("down");
  EXPECT_NE(newBridge, bridge);
  EXPECT_TRUE(newBridge->disableDownstreamPort());
  EXPECT_EQ(newBridge->pciAddress(), bridge->pciAddress());
  EXPECT_EQ(newBridge->upstreamPort(2)->serDesDriveLevel(), 9);
  EXPECT_NE(newBridge->upstreamPort(2), port);
  // Now 3.5 s: the port and the pin have been replaced on their own, and the switch has been put
  // into reset so that its replacement has a setting to carry over.
  p.env.fastForwardBy(1);
  EXPECT_NE(newBridge->upstreamPort(2), port);
  EXPECT_EQ(newBridge->upstreamPort(2)->name(), port->name());
  EXPECT_NE(p.sw().config->pin(3), pin);
  EXPECT_EQ(p.sw().config->pin(3)->direction(), Hardware::Gpio::PinConfig::output);
  EXPECT_EQ(p.sw().config->pin(3)->pinName(), "present");
  p.env.fastForwardBy(1);
  auto const newConfig = p.sw().config;
  EXPECT_NE(newConfig, config);
  EXPECT_EQ(newConfig->name(), config->name());
  EXPECT_TRUE(newConfig->inReset());
  EXPECT_TRUE(newConfig->configReady());
  // Only the configuration is replaced. The status object stays the same, and so does the bridge,
  // which moves to the new configuration without being copied.
  EXPECT_EQ(newConfig->status(), config->status());
  EXPECT_EQ(newConfig->bridge("down"), newBridge);
  auto const dir = p.chassis.entityManager()->getEntity<Hardware::PcieSwitch::PcieSwitchConfigDir>(
      Sim::Chassis::systemSwitchConfigPath);
  // Looking the switch up by name in the directory must give the new object, or readers of the
  // directory would go on using the old one.
  EXPECT_EQ(dir->pcieSwitchConfig("sw"), newConfig);
  p.env.fastForwardBy(1);
  EXPECT_TRUE(newConfig->diagsMode());
  // The old configuration is still held here but no longer gets events.
  EXPECT_FALSE(config->diagsMode());
  EXPECT_TRUE(p.faults.empty());
}

TEST(TimelineTest, RequestFailuresPowerOffReasonsAndTheUpstreamPortOwner) {
  Played p(R"({"switches": [)" + kSwitch + "," + kSharedSwitch + R"(], "events": [
      {"at": 1, "action": "requestFails", "switch": "shared", "request": 2, "run": 3},
      {"at": 1, "action": "powerOffReason", "card": "Supervisor2", "reason": "operator"},
      {"at": 1, "action": "powerOffReason", "card": "sharedCard", "reason": "", "fuse": "plx"},
      {"at": 1, "action": "upstreamPortOwnerPresent", "switch": "shared", "value": false},
      {"at": 2, "action": "powerOffReasonCleared", "card": "Supervisor2"},
      {"at": 2, "action": "upstreamPortOwnerPresent", "switch": "shared", "value": true},
      {"at": 3, "action": "upstreamPortOwnerPresent", "switch": "sw", "value": false}]})");
  auto const status = p.sw(1).status->bridge("sups");
  // Kept from before the events, so that the later comparison shows the same owner returning and
  // not a new one.
  auto const owner = status->upstreamPortOwner();
  ASSERT_TRUE(owner);
  p.env.fastForwardBy(1.5);
  // Request names are the switch's name followed by the request's number, which is how a
  // requestFails event finds its target.
  EXPECT_EQ(Sim::Chassis::requestNameOf(p.sw(1), 2), Zel::Name("shared/request2"));
  EXPECT_EQ(p.chassis.powerFuse(true)->powerOffReason("Supervisor2"), "operator");
  // Each fuse has exactly one reason. The event without a "fuse" landed in powerFuse(true), the
  // one with "plx" in powerFuse(false).
  EXPECT_EQ(p.chassis.powerFuse(false)->powerOffReasonSize(), 1u);
  EXPECT_EQ(p.chassis.powerFuse(true)->powerOffReasonSize(), 1u);
  EXPECT_FALSE(status->upstreamPortOwner());
  p.env.fastForwardBy(1);
  EXPECT_EQ(p.chassis.powerFuse(true)->powerOffReasonSize(), 0u);
  EXPECT_EQ(status->upstreamPortOwner(), owner);
  p.env.fastForwardBy(1);
  // This switch's upstream bridge has no owner to take away, so the event is reported. Index 6 is
  // its place in the list, the seventh entry.
  EXPECT_EQ(p.faults, std::vector<std::string>{"events[6]: the switch's upstream bridge has no "
                                               "upstream-port owner now"});
}

// The n-th run of the named request fails on the switch's segment, that run only.
TEST(TimelineTest, TheNamedRunOfARequestFails) {
  Played p(withEvents(R"([{"at": 1, "action": "requestFails", "switch": "sw", "request": 1,
                           "run": 2}])"));
  // The failure must be in place before the request first runs, so the event at 1 is passed first.
  p.env.fastForwardBy(1.5);
  auto const request = p.sw().config->ovikDesc()->ovik()->newRequest();
  // The rest of the test depends on this being request 1 of the switch; under another name the
  // event would not apply to it and all three runs would succeed.
  ASSERT_EQ(request->name(), Sim::Chassis::requestNameOf(p.sw(), 1));
  // Receives the data that is read and must outlive the runs. The command word built below is
  // 0x04003c77: 4 in the top byte, 0xf at bit 10, and the register as a count of 32-bit words,
  // 0x1dc / 4 = 0x77.
  U32 value = 0;
  // A read of port 0's register 0x1dc (command 4) on the 8600 family.
  request->doMakeOp(Hardware::OvikOp::opRead, (4u << 24) | (0xfu << 10) | (0x1dc >> 2), &value, 1,
                    4, 4, 4);
  std::vector<Zel::Request::Status> ends;
  for (int run = 0; run < 3; ++run) {
    // Going through stopped before started makes each pass a run of its own, so the second pass is
    // the run 2 that the event names.
    request->stateIs(Zel::Request::stopped);
    request->stateIs(Zel::Request::started);
    // Time for the run to finish on the virtual clock; the status is read only after that.
    p.env.fastForwardBy(0.1);
    ends.push_back(request->status());
  }
  EXPECT_EQ(ends, (std::vector<Zel::Request::Status>{Zel::Request::success, Zel::Request::failure,
                                                     Zel::Request::success}));
}

// The caller's SIMULATION_VMID does not reach the run; the scenario's does, and the
// caller's comes back when the chassis goes.
TEST(TimelineTest, SimulationVmidIsTheRunsOwn) {
  // Stands for a value inherited from the environment. It is declared outside the block below so
  // that it is still in force when the chassis has been destroyed.
  TestSupport::ScopedEnv caller("SIMULATION_VMID", "caller");
  {
    Played p(withEvents(R"([{"at": 1, "action": "simulationVmidSet"},
                            {"at": 2, "action": "simulationVmidSet", "value": "7"},
                            {"at": 3, "action": "simulationVmidCleared"}])"));
    // Building the chassis already hides the caller's value, before any event has run.
    EXPECT_EQ(std::getenv("SIMULATION_VMID"), nullptr);
    p.env.fastForwardBy(1.5);
    ASSERT_NE(std::getenv("SIMULATION_VMID"), nullptr);
    EXPECT_STREQ(std::getenv("SIMULATION_VMID"), "");
    p.env.fastForwardBy(1);
    EXPECT_STREQ(std::getenv("SIMULATION_VMID"), "7");
    p.env.fastForwardBy(1);
    // Clearing leaves the variable unset; the caller's value does not show through while the
    // chassis lives.
    EXPECT_EQ(std::getenv("SIMULATION_VMID"), nullptr);
  }
  EXPECT_STREQ(std::getenv("SIMULATION_VMID"), "caller");
}

// A kernel event to one named agent reaches that agent's info alone, as whoever runs the
// agents finds it.
TEST(TimelineTest, KernelEventToOneAgentReachesItsInfoAlone) {
  Played p(withEvents(R"([
      {"at": 1, "action": "kernelEvent", "agent": "system", "event": "switchover",
       "mode": "active"},
      {"at": 2, "action": "kernelEvent", "agent": "cell", "event": "peerGone"}])"));
  // One info for each agent of the same supervisor; the last argument tells the system agent's
  // from the per-cell one's.
  auto cellInfo = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, false);
  auto systemInfo = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, true);
  // The chassis asks this function for the infos of the agent an event names. It reads the two
  // variables at each call, so setting cellInfo to null later makes the cell agent's list empty.
  p.chassis.agentInfosIs([&](bool system) {
    DrelEm::DrelEmInfo* const info = (system ? systemInfo : cellInfo).get();
    return info ? std::vector<DrelEm::DrelEmInfo*>{info} : std::vector<DrelEm::DrelEmInfo*>{};
  });
  p.env.fastForwardBy(1.5);
  EXPECT_EQ(systemInfo->kernelEvent(), "switchover");
  EXPECT_EQ(systemInfo->localRedundancyMode(), "active");
  EXPECT_EQ(cellInfo->kernelEvents(), 0u);
  cellInfo = nullptr;
  p.env.fastForwardBy(1);
  // Still one event: with no cell listener the second event is reported and does not go to the
  // system agent instead.
  EXPECT_EQ(systemInfo->kernelEvents(), 1u);
  EXPECT_EQ(p.faults,
            std::vector<std::string>{"events[1]: the cell agent listens for no kernel events"});
}

// Every action of the table has its row in the README's action table, with its parameters.
TEST(TimelineTest, EveryActionHasItsRowInTheReadme) {
  // The environment variable overrides the source directory fixed at build time, so the test can
  // run where the sources have been moved.
  char const* src = std::getenv("TOLVANE_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : TOLVANE_SOURCE_DIR_DEFAULT) + "/README.md");
  ASSERT_TRUE(in) << "no README.md";
  std::map<std::string, std::string> rows;  // action -> its row's parameters
  std::string line;
  while (std::getline(in, line)) {
    // A row counts only if its first cell opens with a backquoted name; headings, separators and
    // prose are skipped.
    if (line.rfind("| `", 0) != 0) continue;
    // The line's opening bar has no space before it, so the first match is the end of the first
    // cell. In "| `a`, `b` | x | y |" that is position 10, and the names are "| `a`, `b`".
    std::size_t const cells = line.find(" | ");
    std::string const names = line.substr(0, cells);
    // The second cell, searched for from just past the separator. If no further separator follows,
    // the length becomes huge and substr stops at the end of the line.
    std::string const params =
        cells == std::string::npos ? "" : line.substr(cells, line.find(" | ", cells + 3) - cells);
    // Goes through the backquoted names in pairs of quotes, so actions that share a row each get
    // that row's parameters. A quote without a partner ends the walk.
    for (std::size_t at = names.find('`'); at != std::string::npos;) {
      std::size_t const end = names.find('`', at + 1);
      if (end == std::string::npos) break;
      rows[names.substr(at + 1, end - at - 1)] = params;
      at = names.find('`', end + 1);
    }
  }
  for (Zel::String8 const& name : Sim::ActionTable::instance().names()) {
    auto it = rows.find(name.str());
    if (it == rows.end()) {
      ADD_FAILURE() << "the README has no row for " << name.str();
      // The failure is recorded and the loop goes on, so one run lists all missing rows. Skipping
      // the rest also avoids using an iterator that points at nothing.
      continue;
    }
    for (Sim::ParamSpec const& p : Sim::ActionTable::instance().action(name)->params) {
      // A required parameter is written "switch:" and an optional one "port?:". The two forms do
      // not contain each other, so a row that has the parameter but marks it the wrong way fails
      // too.
      std::string const want = p.name.str() + (p.required ? ":" : "?:");
      EXPECT_NE(it->second.find(want), std::string::npos)
          << name.str() << "'s row lacks \"" << want << "\"";
    }
  }
}

}  // namespace
