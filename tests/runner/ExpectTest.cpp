// The scenario's expectations end to end: the built tolvane-run on small scenarios, each
// expectation met where the run shows it and unmet where it does not, and what names
// something the agent library does not have refused before anything starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string envOr(char const* name, char const* dflt) {
  char const* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? v : dflt;
}

// A file that cannot be opened gives an empty string, so the caller's comparison fails, not the
// reading.
std::string slurp(std::string const& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ExpectTest : public ::testing::Test {
 protected:
  struct Result {
    // Stays -1 when the command did not end by a normal exit, which matches none of the statuses
    // the tests expect: 0, 2 and 5.
    int exitStatus = -1;
    std::string out;
    std::string err;
  };

  void SetUp() override {
    char tmpl[] = "/tmp/tolvane-expect-test-XXXXXX";
    // mkdtemp() writes the name it chose over the X's, so the template has to be a writable array.
    // Each test gets a directory of its own, and tests running side by side do not overwrite each
    // other's files.
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Runs the scenario text for seconds of virtual time.
  Result run(std::string const& text, double seconds, bool quiet = true) {
    // A new name for each run, s0.json, s1.json and so on. The program's messages begin with this
    // path, so a test with several runs can tell which scenario a message is about.
    std::string const path = dir_ + "/s" + std::to_string(runs_++) + ".json";
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the program is started.
    std::ofstream(path) << text;
    std::string const bin =
        envOr("TOLVANE_BINARY_DIR", TOLVANE_BINARY_DIR_DEFAULT) + "/bin/tolvane-run";
    // Both forms of the option end in the quote that opens the path. The outputs go to separate
    // files because the tests examine them separately. The next run overwrites these files, which
    // is why they are read into the result before returning.
    std::string const cmd = "'" + bin + "' --virtual " + std::to_string(seconds) +
                            (quiet ? " --quiet '" : " '") + path + "' >'" + dir_ + "/out' 2>'" +
                            dir_ + "/err'";
    int const status = std::system(cmd.c_str());
    Result r;
    r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(dir_ + "/out");
    r.err = slurp(dir_ + "/err");
    last_ = path;
    return r;
  }
  // Path of the latest run, for building the messages expected from it. Use it before the next
  // run() changes it.
  std::string const& lastPath() const { return last_; }

  std::string dir_;
  std::string last_;
  int runs_ = 0;
};

// One 8600 switch; a bridge disabled at 20 s, its link down from then on.
std::string withTimeline(std::string const& events, std::string const& expect) {
  // The caller's events are put straight after three fixed ones, so a text that is not empty must
  // begin with a comma, and its first event is events[3] in messages. The expectations fill a list
  // of their own: they need no leading comma and count from expect[0].
  return R"({"switches": [{"name": "sw", "family": "plx8600", "upstreamBridge": "up",
      "cardName": "SwCard",
      "pins": [{"id": 3, "name": "present", "direction": "input"},
               {"id": 4, "name": "unwatched", "direction": "unmonitored"}],
      "bridges": [{"name": "up", "ports": [{"port": 0}]},
                  {"name": "down", "ports": [{"port": 2}]}],
      "chip": {"registers": {"0x8": "0x00001234"}}}],
    "events": [
      {"at": 20, "action": "disableDownstreamPort", "switch": "sw", "bridge": "down",
       "value": true},
      {"at": 21, "action": "call", "switch": "sw", "operation": "ntLinkBar2Configured"},
      {"at": 25, "action": "egressCreditTimeout", "switch": "sw", "port": 2})" +
         events + R"(],
    "expect": [)" +
         expect + "]}";
}

// Register 0x8 holds 0x1234. Under mask 0xff the wanted value 0x1234 is met as well, so the mask
// applies to both sides: 0x34 against 0x34. The windows split at 24 s, around the credit timeout
// at 25 s: one log in [24, 40], none in [0, 24]. The check at 20 s must already see the link taken
// down at 20 s.
TEST_F(ExpectTest, WhatTheRunShowsMeetsEachNewKindOfExpectation) {
  // The run is started with --quiet, and the expected console lines must be found all the same.
  Result const r = run(withTimeline("", R"(
      {"at": 19, "switch": "sw", "inResetStep": "setupNtLinkBar2", "state": "running"},
      {"at": 20, "switch": "sw", "links": {"2": false}, "bridges": {"down": {"disabled": true}}},
      {"during": [21, 29], "switch": "sw", "links": {"2": false}, "state": "running",
       "writes": [0, 20], "reads": [1, 100000]},
      {"switch": "sw", "callResults": {"ntLinkBar2Configured": "false"},
       "gpio": {"unwatched": "0xFFFFFFFF"},
       "registers": [{"offset": "0x8", "mask": "0xff", "value": "0x1234"},
                     {"offset": "0x8", "mask": "0xff00", "value": "0x1200"}],
       "bridges": {"down": {"disabledAtInit": false}},
       "logs": {"HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT": {"count": 1,
                                                              "args": ["sw", "down.2"]}},
       "lines": [{"kind": "console", "text": "event disableDownstreamPort", "count": 1},
                 {"kind": "log", "regex": "egress credit timeout on port \\w+\\.[23]$"}]},
      {"lines": [{"kind": "console", "text": "call ntLinkBar2Configured returned false"},
                 {"kind": "console", "text": "sw state running"},
                 {"kind": "console", "text": "sw in-reset step setupNtLinkBar2"}]},
      {"during": [24, 40], "logs": {"HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT": 1}},
      {"during": [0, 24], "logs": {"HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT": 0}},
      {"powerCycleRequested": {"SwCard": false}, "peerPowerOns": 0,
       "stagesComplete": {"PCIEAcquired": false}})"),
                       40);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
}

// The same timeline as above, with expectations that contradict it. The timeout is logged with the
// arguments "sw" and "down.2"; null accepts any first argument, but "3" does not match the second,
// so the count is 0. The message prints the null as "*".
TEST_F(ExpectTest, EachNewKindOfExpectationIsUnmetWhereTheRunDoesNotShowIt) {
  Result const r = run(withTimeline("", R"(
      {"at": 19, "switch": "sw", "inResetStep": "waitForLinkUp"},
      {"during": [15, 29], "switch": "sw", "links": {"2": true}},
      {"during": [21, 29], "switch": "sw", "writes": [50, 60]},
      {"switch": "sw", "callResults": {"ntLinkBar2Configured": "true"},
       "gpio": {"unwatched": 0, "present": 1},
       "logs": {"HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT": {"count": 1, "args": [null, "3"]}},
       "lines": [{"kind": "log", "text": "egress credit timeout", "count": 2}]},
      {"during": [0, 24], "logs": {"HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT": 1}},
      {"peerPowerOns": 1, "powerCycleRequested": {"SwCard": true}})"),
                       40);
  // 5 tells a run with unmet expectations from a scenario that was refused, which ends with 2.
  EXPECT_EQ(r.exitStatus, 5) << r.err;
  std::string const p = "tolvane-run: " + lastPath() + ": ";
  // The number is the item's place in the list. One item can be unmet in several ways and then
  // gives a message for each, as expect[3] does here. The messages are searched for one by one, so
  // their order is not tested.
  for (std::string const what : {
           "expect[0]: unmet: sw in-reset step is setupNtLinkBar2, expected waitForLinkUp",
           // Met until the disable at 20 s, unmet from then on; told once.
           "expect[1]: unmet: sw link of port 2 is down, expected up (at 20.0",
           "expect[2]: unmet: sw writes from 21 to 29 s is 1, expected 50..60",
           "expect[3]: unmet: result of ntLinkBar2Configured of sw is \"false\", expected \"true\"",
           "expect[3]: unmet: sw gpio unwatched is 0xffffffff, expected 0x0",
           "expect[3]: unmet: sw gpio present is 0x0, expected 0x1",
           "expect[3]: unmet: log HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT(*, 3) of sw count "
           "is 0, expected 1",
           "expect[3]: unmet: log lines of sw with \"egress credit timeout\" is 1, expected 2",
           "expect[4]: unmet: log HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT count from 0 to "
           "24 s is 0, expected 1",
           "expect[5]: unmet: peer power-on requests is 0, expected 1",
           "expect[5]: unmet: power-cycle request of card SwCard is false, expected true",
       }) {
    EXPECT_NE(r.err.find(p + what), std::string::npos) << what << "\n" << r.err;
  }
  // The link stays down until the window ends at 29 s. A report for each later moment would bring
  // another message with a time such as 21 s.
  EXPECT_EQ(r.err.find("expect[1]: unmet: sw link of port 2 is down, expected up (at 21"),
            std::string::npos)
      << r.err;
}

TEST_F(ExpectTest, WhatTheLibraryDoesNotHaveIsRefusedBeforeAnythingStarts) {
  struct Case {
    std::string events;
    std::string expect;
    // The beginning of the message after the path. Lists of valid names are cut off after "(one of
    // " or the first name, so a new name in the library need not break the row.
    std::string message;
  };
  // The added event is events[3], after the three of withTimeline(). The first row wants a count
  // of 0 to 0, which a misspelled log name would meet in every run; refusing the name is what
  // brings the mistake to light. Names are compared with their case: "PCIeAcquired" is not
  // PCIEAcquired. Too few arguments are refused just like too many.
  std::vector<Case> const cases = {
      {"", R"({"logs": {"NO_SUCH_LOG": [0, 0]}})",
       "expect[0].logs.NO_SUCH_LOG: no log message \"NO_SUCH_LOG\" (one of "},
      {R"(, {"at": 5, "action": "switchoverStage", "stage": "PCIeAcquired", "value": true})", "",
       "events[3].stage: unknown stage \"PCIeAcquired\" (one of PCIEAcquired; the scenario's "
       "\"stages\" names the platform's others)"},
      {R"(, {"at": 10, "action": "call", "agent": "system", "operation": "redundancyMode",
             "args": ["RedundancyMode"]})",
       "", "events[3].args[0]: unknown redundancy mode \"RedundancyMode\" (one of unknownMode, "},
      {R"(, {"at": 10, "action": "call", "agent": "system", "operation": "redundancyMode"})", "",
       "events[3].args: redundancyMode takes 1 argument (redundancy mode), not 0"},
      {R"(, {"at": 10, "action": "call", "switch": "sw", "operation": "ntLinkBar2Configured",
             "args": ["x"]})",
       "", "events[3].args: ntLinkBar2Configured takes 0 arguments, not 1"},
      {R"(, {"at": 10, "action": "call", "operation": "selfDestruct"})", "",
       "events[3].operation: no operation \"selfDestruct\" is callable by name (one of "},
      {"", R"({"switch": "sw", "inResetStep": "warmingUp"})",
       "expect[0].inResetStep: unknown in-reset step \"warmingUp\" (one of initFromReset, "},
      {"", R"({"stagesComplete": {"SupervisorReady": true}})",
       "expect[0].stagesComplete.SupervisorReady: the agents take part in no stage "
       "\"SupervisorReady\" (one of PCIEAcquired)"},
  };
  for (Case const& c : cases) {
    Result const r = run(withTimeline(c.events, c.expect), 30);
    // Refusal has its own status, so a case that was run and found unmet, which would give 5, does
    // not pass here.
    EXPECT_EQ(r.exitStatus, 2) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find("tolvane-run: " + lastPath() + ": " + c.message), std::string::npos)
        << c.message << "\n" << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A stage the scenario declares as its platform's is one an event may name.
  Result const declared = run(
      "{\"stages\": [\"SupervisorReady\"], " +
          withTimeline(R"(, {"at": 5, "action": "switchoverStage", "stage": "SupervisorReady",
                             "value": true})",
                       R"({"switch": "sw", "state": "running"})")
              .substr(1),
      30);
  // To declare the stage, the opening brace of withTimeline()'s text was dropped with substr(1)
  // and a new one with "stages" put in front. Status 0 shows that the event naming the stage was
  // accepted and that the switch still reached running.
  EXPECT_EQ(declared.exitStatus, 0) << declared.err;
}


// An early end reports every expectation it got to check as it found it, however many
// there are and however long their lines.
TEST_F(ExpectTest, AnEarlyEndReportsEveryExpectationChecked) {
  std::string expect;
  std::size_t const count = 600;
  for (std::size_t i = 0; i < count; ++i) {
    // The switch has 0 access errors at 1 s, so each item is unmet and adds a line to the error
    // output. The comma goes in front of every item but the first, to keep the list valid JSON.
    expect += std::string(i ? ", " : "") +
              R"({"at": 1, "switch": "linecardSwitch", "registerAccessErrors": 1000})";
  }
  // The checks are due at 1 s and the chip is removed at 2 s, long before the 30 s are over. The
  // run thus ends early with every check already made.
  Result const r = run(R"({"switches": [
      {"name": "linecardSwitch", "family": "plx8700", "cardName": "Linecard3",
       "upstreamBridge": "supervisors",
       "bridges": [
         {"name": "supervisors", "pciAddress": "0000:04:00.0",
          "ports": [{"port": 0, "linkWidth": 8, "cell": 1}, {"port": 16, "linkWidth": 8, "cell": 2}]},
         {"name": "slot3", "ports": [{"port": 2, "linkWidth": 4, "linkSpeed": 2}]}]}],
    "events": [{"at": 2, "action": "chipRemoved", "switch": "linecardSwitch"}],
    "expect": [)" + expect + "]}",
                       30);
  // The early end does not change the status: unmet expectations still give 5. Failure texts are
  // cut to 2000 characters because the full output has hundreds of lines.
  EXPECT_EQ(r.exitStatus, 5) << r.err.substr(0, 2000);
  // An assertion, as the checks below prove nothing about an early end if the run went its full
  // length.
  ASSERT_NE(r.err.find("the run ended early at"), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err.find("not checked"), std::string::npos) << r.err.substr(0, 2000);
  // A sample in place of all 600: the first, the last and the neighbours 511 and 512.
  for (std::size_t i : {std::size_t{0}, std::size_t{511}, std::size_t{512}, count - 1}) {
    // The line feed at the end is part of what is searched for, so a line cut short does not
    // match.
    std::string const line = "tolvane-run: " + lastPath() + ": expect[" + std::to_string(i) +
                             "]: unmet: linecardSwitch registerAccessErrors is 0, expected 1000\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
  }
}


// A check at a time sees what the items due then have done: the fresh driver of an agent
// restarted at that time, not the one it replaced.
TEST_F(ExpectTest, ACheckAtATimeSeesWhatTheItemsDueThenDid) {
  // At 19 s the switch is running; the restart at 20 s puts a fresh driver in its first step,
  // initFromReset. A check made before the restart, or on the old driver, would still find running
  // at 20 s and the run would end with 5.
  Result const r = run(R"({"switches": [{"name": "sw", "family": "plx8600", "upstreamBridge": "up",
      "bridges": [{"name": "up", "ports": [{"port": 0}]}, {"name": "down", "ports": [{"port": 2}]}]}],
    "events": [{"at": 20, "action": "agentRestarted", "agent": "system"}],
    "expect": [{"at": 19, "switch": "sw", "state": "running"},
               {"at": 20, "switch": "sw", "state": "inReset", "inResetStep": "initFromReset"}]})",
                       30);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
}

}  // namespace
