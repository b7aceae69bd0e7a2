// End to end: the built tolvane-run, started as a child process on scenario files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/zel/Types.h"

extern char** environ;

namespace {

std::string envOr(char const* name, char const* dflt) {
  char const* v = std::getenv(name);
  return v && *v ? v : dflt;
}
std::string binary() {
  return envOr("TOLVANE_BINARY_DIR", TOLVANE_BINARY_DIR_DEFAULT) + "/bin/tolvane-run";
}
std::string defaultScenario() {
  return envOr("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR_DEFAULT) + "/sim/scenarios/default.json";
}

std::string slurp(std::string const& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int exitStatus = -1;  // -1: ended by a signal
  std::string out;
  std::string err;
};

class TolvaneRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(stat(binary().c_str(), &st), 0) << binary() << " is not built";
    char tmpl[] = "/tmp/tolvane-run-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string file(std::string const& name, std::string const& text) {
    std::string const path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string path(std::string const& name) const { return dir_ + "/" + name; }

  // How a run is started, besides its arguments.
  struct How {
    std::vector<std::string> env;  // "NAME=value" besides the test's own
    int* out = nullptr;            // standard output into a pipe whose reading end goes here
    std::string shell;             // commands of sh run first ("ulimit -n 9"), then exec
    bool ownGroup = false;         // in a process group of its own
    bool sigchldIgnored = false;   // started with SIGCHLD ignored, as some supervisors do
  };
  // Starts tolvane-run with stdout and stderr into files; returns the child.
  pid_t start(std::vector<std::string> const& args, std::vector<std::string> env = {},
              int* out = nullptr) {
    return start(args, How{std::move(env), out, "", false, false});
  }
  pid_t start(std::vector<std::string> const& args, How how) {
    std::vector<std::string> argv{binary()};
    if (!how.shell.empty()) {
      argv = {"/bin/sh", "-c", how.shell + "; exec \"$0\" \"$@\"", binary()};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (how.out) {
      EXPECT_EQ(pipe(fds), 0);
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
      posix_spawn_file_actions_addclose(&fa, fds[0]);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    posix_spawn_file_actions_addopen(&fa, 2, path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (how.ownGroup) {
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    std::vector<std::string> env = how.env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = -1;
    // An ignored signal stays ignored across exec; this process ignores it only meanwhile.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    if (how.sigchldIgnored) sigaction(SIGCHLD, &ignore, &before);
    int const rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    if (how.sigchldIgnored) sigaction(SIGCHLD, &before, nullptr);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    if (how.out) {
      close(fds[1]);
      *how.out = fds[0];
    }
    return pid;
  }
  Result wait(pid_t pid) {
    Result r;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
    r.out = slurp(path("out"));
    r.err = slurp(path("err"));
    return r;
  }
  Result run(std::vector<std::string> const& args, std::vector<std::string> env = {}) {
    return wait(start(args, std::move(env)));
  }
  // A run under the open guard: guardLog() then lists every path under /sys or /etc it
  // tried to open.
  Result guardedRun(std::vector<std::string> const& args) {
    char const* asan = std::getenv("ASAN_OPTIONS");
    return run(args,
               {"LD_PRELOAD=" + envOr("TOLVANE_OPEN_GUARD", TOLVANE_OPEN_GUARD_DEFAULT),
                "TOLVANE_OPEN_GUARD_LOG=" + path("opened"),
                // The guard comes before the sanitizer's runtime.
                std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
  }
  std::string guardLog() const { return slurp(path("opened")); }

  // Reads the pipe into *seen until it holds the text (true) or ends.
  static bool readUntil(int fd, std::string* seen, std::string const& text) {
    char buf[256];
    while (seen->find(text) == std::string::npos) {
      ssize_t const n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen->append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  static void readToEnd(int fd, std::string* seen) {
    readUntil(fd, seen, std::string(1, '\0'));
    close(fd);
  }
  // The run process tolvane-run forked; 0 when there is none (yet).
  static pid_t runOf(pid_t runner) {
    std::istringstream children(slurp(Zel::format("/proc/%d/task/%d/children", runner, runner)));
    pid_t run = 0;
    children >> run;
    return run;
  }
  // Waits until the process catches the signal (it has run as far as its handler).
  static bool catches(pid_t pid, int signal) {
    for (int i = 0; i < 20000; ++i) {
      std::istringstream status(slurp(Zel::format("/proc/%d/status", pid)));
      for (std::string l; std::getline(status, l);) {
        if (l.rfind("SigCgt:", 0) != 0) continue;
        if (std::stoull(l.substr(7), nullptr, 16) & (1ull << (signal - 1))) return true;
      }
      usleep(100);
    }
    return false;
  }
  // A fresh directory for a run's TMPDIR, where its host tree goes.
  std::string tmpDir(std::string const& name) {
    std::string const tmp = path(name);
    EXPECT_EQ(mkdir(tmp.c_str(), 0700), 0);
    return tmp;
  }

  std::string dir_;
};

// Each line of a --json run's standard output, parsed; a line that is not JSON fails.
std::vector<nlohmann::json> jsonLines(std::string const& out) {
  std::vector<nlohmann::json> docs;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(nlohmann::json::accept(l)) << l;
    if (nlohmann::json::accept(l)) docs.push_back(nlohmann::json::parse(l));
  }
  return docs;
}
// Those of one type.
std::vector<nlohmann::json> ofType(std::vector<nlohmann::json> const& docs, std::string const& type) {
  std::vector<nlohmann::json> out;
  for (nlohmann::json const& d : docs) {
    if (d.value("type", "") == type) out.push_back(d);
  }
  return out;
}
// The JSON status the run printed last.
nlohmann::json lastStatus(std::string const& out) {
  std::vector<nlohmann::json> const status = ofType(jsonLines(out), "status");
  return status.empty() ? nlohmann::json::object() : status.back();
}

TEST_F(TolvaneRunTest, DefaultScenarioBringsEverySwitchToRunning) {
  Result const r = run({"--virtual", "60", "--json", "--check", "--smbus-log", path("smbus.log"),
                        defaultScenario()});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;

  nlohmann::json const status = lastStatus(r.out);
  EXPECT_DOUBLE_EQ(status["time"].get<double>(), 60.0);
  ASSERT_GE(status["switches"].size(), 3u);
  bool families[2] = {false, false};
  bool agents[2] = {false, false};
  for (auto const& sw : status["switches"]) {
    std::string const name = sw["switch"];
    EXPECT_EQ(sw["state"], "running") << name;
    EXPECT_EQ(sw["inService"], true) << name;
    families[sw["family"] == "plx8700"] = true;
    agents[sw["agent"] == "system"] = true;
    // Every change was printed, in order: the driver walked into running.
    std::vector<std::string> states;
    for (nlohmann::json const& d : ofType(jsonLines(r.out), "state")) {
      if (d["switch"] == name) states.push_back(d["state"]);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"initializing", "inReset", "running"})) << name;
    bool step = false;
    for (nlohmann::json const& d : ofType(jsonLines(r.out), "step")) step |= d["switch"] == name;
    EXPECT_TRUE(step) << name;
  }
  EXPECT_TRUE(families[0] && families[1]);
  EXPECT_TRUE(agents[0] && agents[1]);

  // One line per SMBus transaction or direct access, with both kinds present.
  std::istringstream log(slurp(path("smbus.log")));
  std::regex const line(
      R"(^\d+\.\d{6} \S+ (read|write|direct-read|direct-write) 0x[0-9a-f]{8} 0x[0-9a-f]{8}( failed)?$)");
  std::size_t lines = 0, direct = 0;
  for (std::string l; std::getline(log, l); ++lines) {
    ASSERT_TRUE(std::regex_match(l, line)) << l;
    if (l.find(" direct-") != std::string::npos) ++direct;
  }
  EXPECT_GT(lines, 100u);
  EXPECT_GT(direct, 0u);
}

TEST_F(TolvaneRunTest, AVirtualRunStartsAtZeroAndIsReproducible) {
  std::vector<Result> runs;
  for (char const* log : {"smbus1.log", "smbus2.log"}) {
    runs.push_back(run({"--virtual", "30", "--smbus-log", path(log), defaultScenario()}));
    ASSERT_EQ(runs.back().exitStatus, 0) << runs.back().err;
  }
  EXPECT_EQ(runs[0].out, runs[1].out);
  std::string const log = slurp(path("smbus1.log"));
  EXPECT_EQ(log, slurp(path("smbus2.log")));
  EXPECT_EQ(log.rfind("0.000000 ", 0), 0u) << log.substr(0, 80);
  EXPECT_NE(runs[0].out.find("    0.000000 supe1Switch state initializing"), std::string::npos)
      << runs[0].out;
}

TEST_F(TolvaneRunTest, StatusTableAtExitShowsEverySwitch) {
  Result const r = run({"--virtual", "30", "--quiet", defaultScenario()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  for (char const* col :
       {"switch", "family", "state", "in service", "NT configured", "register access errors"}) {
    EXPECT_NE(r.out.find(col), std::string::npos) << col << "\n" << r.out;
  }
  for (char const* sw : {"supe1Switch", "fabricSwitch", "linecardSwitch"}) {
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(std::string("\n") + sw + " +plx8[67]00 +\\w+ +running +yes")))
        << sw << "\n"
        << r.out;
  }
  // --quiet: no state changes.
  EXPECT_EQ(r.out.find(" state initializing"), std::string::npos);
}

TEST_F(TolvaneRunTest, MalformedScenarioIsRefusedBeforeAnythingStarts) {
  std::string const bad = file("bad.json", "{\n  \"cells\": [1, 2],\n  \"cell\": ,\n}\n");
  Result const r = run({"--virtual", "10", "--smbus-log", path("smbus.log"), bad});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find(bad + ":3:11: malformed JSON"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(path("smbus.log")), "");
}

TEST_F(TolvaneRunTest, BadScenariosGetAClearErrorAndExitStatus2) {
  std::string const up = R"("upstreamBridge": "up", )";
  struct Case {
    std::string text;
    std::string message;
  };
  std::vector<Case> const cases = {
      {R"({"switches": [{"name": "s", "family": "plx8800", )" + up +
           R"("bridges": [{"name": "up", "ports": [{"port": 0}]}]}]})",
       ": switches[0].family: unknown family \"plx8800\""},
      {R"({"switches": [{"name": "s", "family": "plx8700", )" + up +
           R"("bridges": [{"name": "up", "ports": [{"port": 0}]}, {"name": "d", "ports": [{"port": 30}]}]}]})",
       ": switches[0].bridges[1].ports[0].port: port 30 is above 21"},
      {R"({"switches": [{"name": "s", "family": "plx8700", )" + up +
           R"("bridges": [{"name": "up", "ports": [{"port": 0}]}, {"name": "d", "ports": []}]}]})",
       ": switches[0].bridges[1].ports: the bridge \"d\" names no port"},
      {R"({"switches": [{"name": "s", "family": "plx8700", )" + up +
           R"("bridges": [{"name": "up", "ports": [{"port": 0}]}]}],
            "events": [{"at": 1, "action": "agentRestarted", "agent": "both"}]})",
       ": events[0].agent: expected \"cell\" or \"system\", not \"both\""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string const f = file("case" + std::to_string(i) + ".json", cases[i].text);
    Result const r = run({"--virtual", "1", f});
    EXPECT_EQ(r.exitStatus, 2) << f;
    EXPECT_NE(r.err.find("tolvane-run: " + f + cases[i].message), std::string::npos) << r.err;
  }
  Result const missing = run({"--virtual", "1", path("none.json")});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_NE(missing.err.find(path("none.json") + ": cannot open the scenario"), std::string::npos);
}

// The default chassis on its standby supervisor: the standby drivers open the upstream
// bridges' configuration spaces, which must be the chassis' own files, never the host's.
TEST_F(TolvaneRunTest, StandbyRunTouchesNothingOfTheHostsSysOrEtc) {
  nlohmann::json scenario = nlohmann::json::parse(slurp(defaultScenario()));
  scenario["redundancy"]["mode"] = "standby";
  std::string const standby = file("standby.json", scenario.dump(2));
  Result const r = guardedRun({"--virtual", "5", "--quiet", standby});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(guardLog(), "");
  // The standby drivers did open their bridges' files (under the chassis' root).
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"((^|\n) *\d+\.\d{6} modifyCmdReg fabricSwitch writing)")))
      << r.out;
  EXPECT_EQ(r.out.find("unable to open switch config file"), std::string::npos) << r.out;

  // The guard sees what the program opens: a scenario named under /etc is recorded.
  Result const seen = guardedRun({"--virtual", "1", "/etc/tolvane-no-such-scenario.json"});
  EXPECT_EQ(seen.exitStatus, 2);
  EXPECT_NE(guardLog().find("/etc/tolvane-no-such-scenario.json"), std::string::npos);
}

// One 8600 switch with a disabled-bridge request and an operator call on its timeline.
std::string const kTimelineScenario = R"({
  "switches": [{"name": "sw", "family": "plx8600", "upstreamBridge": "up",
    "bridges": [{"name": "up", "ports": [{"port": 0}]},
                {"name": "down", "ports": [{"port": 2}]}],
    "chip": {"trainingTime": 0.1}}],
  "events": [
    {"at": 20, "action": "disableDownstreamPort", "switch": "sw", "bridge": "down", "value": true},
    {"at": 21, "action": "call", "switch": "sw", "operation": "ntLinkBar2Configured"},
    {"at": 22, "action": "bridgeRemoved", "switch": "sw", "bridge": "down"},
    {"at": 23, "action": "resetDownstreamPort", "switch": "sw", "bridge": "down"}],
  "expect": [
    {"at": 19, "switch": "sw", "state": "running", "inService": true,
     "bridges": {"down": {"disabled": false}}},
    {"at": 21, "switch": "sw", "bridges": {"down": {"disabled": true}}, "links": {"2": false}},
    EXPECTATION
  ]})";

TEST_F(TolvaneRunTest, TimelineEventsApplyAndExpectationsDecideTheExitStatus) {
  auto const scenario = [&](std::string const& name, std::string const& last) {
    std::string text = kTimelineScenario;
    text.replace(text.find("EXPECTATION"), 11, last);
    return file(name, text);
  };
  std::string const met = scenario("met.json", R"({"switch": "sw", "state": "running"})");
  Result const r = run({"--virtual", "30", met});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" event disableDownstreamPort switch=sw bridge=down value=true\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" call ntLinkBar2Configured returned false\n"), std::string::npos);
  // The reset comes after its bridge is gone: reported, and the run goes on.
  EXPECT_NE(r.err.find(met + ": events[3]: cannot apply at 23.0"), std::string::npos) << r.err;

  std::string const unmet = scenario(
      "unmet.json", R"({"switch": "sw", "state": "inReset", "registerAccessErrors": [3, 9]},
                       {"exitStatus": 4})");
  Result const u = run({"--virtual", "30", "--quiet", unmet});
  EXPECT_EQ(u.exitStatus, 5);
  for (char const* what : {": expect[2]: unmet: sw state is running, expected inReset",
                           ": expect[2]: unmet: sw registerAccessErrors is 0, expected 3..9",
                           ": expect: unmet: exit status 0, expected 4"}) {
    EXPECT_NE(u.err.find(unmet + what), std::string::npos) << what << "\n" << u.err;
  }
  // A time the run never reaches is unmet too.
  Result const early = run({"--virtual", "20.5", "--quiet", met});
  EXPECT_EQ(early.exitStatus, 5);
  EXPECT_NE(early.err.find(": expect[1]: unmet: not checked: the run ended at 20.5"),
            std::string::npos)
      << early.err;

  std::string const badCall = file("badcall.json", R"({"switches": [{"name": "sw",
      "family": "plx8600", "upstreamBridge": "up", "bridges": [{"name": "up", "ports": [{"port": 0}]}]}],
      "events": [{"at": 1, "action": "call", "operation": "selfDestruct"}]})");
  Result const b = run({"--virtual", "5", badCall});
  EXPECT_EQ(b.exitStatus, 2);
  EXPECT_NE(b.err.find(badCall + ": events[0].operation: no operation \"selfDestruct\""),
            std::string::npos)
      << b.err;
  EXPECT_EQ(b.out, "");
}

// With --json, everything the run prints is one JSON object a line with its type and its
// time, in order: the agents' console lines too. A switch's status is named as the
// expectations name it.
TEST_F(TolvaneRunTest, JsonIsTheWholeRunOneObjectALine) {
  std::string const src = envOr("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR_DEFAULT);
  Result const r = run({"--virtual", "21", "--json", src + "/sim/scenarios/bridge-requests.json"});
  ASSERT_EQ(r.exitStatus, 5) << r.err;  // the later expectations are not reached
  std::vector<nlohmann::json> const docs = jsonLines(r.out);
  double last = 0;
  for (nlohmann::json const& d : docs) {
    ASSERT_TRUE(d.contains("type")) << d;
    if (!d.contains("time")) continue;
    EXPECT_GE(d["time"].get<double>(), last) << d;
    last = d["time"];
  }
  bool console = false;
  for (nlohmann::json const& d : ofType(docs, "console")) {
    console |= d["text"] == "received notification to disable upstream port fabric1";
  }
  EXPECT_TRUE(console) << r.out;
  EXPECT_FALSE(ofType(docs, "event").empty());
  EXPECT_EQ(r.err.find("received notification"), std::string::npos) << r.err;
  nlohmann::json const sw = lastStatus(r.out)["switches"][0];
  // The keys in their order.
  std::string const statusLine = r.out.substr(r.out.rfind("{\"type\":\"status\""));
  nlohmann::ordered_json const ordered =
      nlohmann::ordered_json::parse(statusLine.substr(0, statusLine.find('\n')))["switches"][0];
  std::vector<std::string> keys;
  for (auto const& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"switch", "family", "agent", "state", "inService",
                                            "ntConfigured", "registerAccessErrors", "writes",
                                            "bridges", "gpio"}));
  EXPECT_EQ(sw["bridges"]["fabric1"], nlohmann::json::parse(R"({"disabled": true, "resetBridge": 0})"))
      << sw;
  // The expectations' results, each by its place, then the count.
  std::vector<nlohmann::json> const results = ofType(docs, "expectation");
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0], nlohmann::json::parse(
                            R"({"type": "expectation", "where": "expect[0]", "checked": true,
                                "met": true, "unmet": []})"));
  ASSERT_FALSE(ofType(docs, "expectations").empty());
  nlohmann::json const count = ofType(docs, "expectations").at(0);
  EXPECT_EQ(count.size(), 4u) << count;
  EXPECT_EQ(count["expectations"], results.size());

  Result const g = run({"--virtual", "22", "--json", src + "/sim/scenarios/gpio.json"});
  nlohmann::json const pins = lastStatus(g.out)["switches"][0]["gpio"];
  EXPECT_EQ(pins,
            nlohmann::json::parse(R"({"statusLedGreen": 1, "peerPresent": 0, "fanAlarm": 1})"))
      << g.out;

  // A switch in reset names its step; one running names none (see above).
  Result const early = run({"--virtual", "5", "--json", "--quiet", defaultScenario()});
  EXPECT_EQ(lastStatus(early.out)["switches"][1]["inResetStep"], "readUpstreamPort") << early.out;
}

// A switchover that ends early, as JSON Lines from its first line to its last: the
// takeover's report, the fast resets, the early end and the expectations' count.
TEST_F(TolvaneRunTest, JsonOfASwitchoverThatEndsEarly) {
  std::string const scenario = envOr("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR_DEFAULT) +
                               "/sim/scenarios/switchover-chip-removed.json";
  Result const r = run({"--virtual", "--json", scenario});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::vector<nlohmann::json> const docs = jsonLines(r.out);
  for (char const* type : {"state", "step", "event", "takeover", "fastReset", "console", "log"}) {
    EXPECT_FALSE(ofType(docs, type).empty()) << type;
  }
  ASSERT_FALSE(ofType(docs, "takeover").empty());
  nlohmann::json const whole = ofType(docs, "takeover").back();
  for (char const* key :
       {"switches", "takenOver", "ms", "settleSleepMs", "beyondSettleMs", "writeWindowMs"}) {
    EXPECT_TRUE(whole.contains(key)) << whole;
  }
  ASSERT_GE(docs.size(), 2u);
  nlohmann::json const end = docs[docs.size() - 2];
  EXPECT_EQ(end["type"], "earlyEnd");
  EXPECT_EQ(end["cause"], "the process exited with status 3 before the end of the run");
  EXPECT_EQ(end["expected"], true);
  EXPECT_EQ(docs.back(), nlohmann::json::parse(
                             R"({"type": "expectations", "expectations": 5, "checked": 5, "met": 5})"));
}

// Without --json, every line of the timeline carries its simulated time, the product's
// console and log lines among them, on standard output in order; a detection and a
// recovery show the driver's reaction.
TEST_F(TolvaneRunTest, OneTimelineWithTheTimeOnEveryLine) {
  std::string const src = envOr("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR_DEFAULT);
  Result const r = run({"--virtual", "21", src + "/sim/scenarios/bridge-requests.json"});
  std::istringstream lines(r.out);
  std::regex const timed(R"( *\d+\.\d{6} .*)");
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("status at ", 0) == 0) break;  // the table at the end
    EXPECT_TRUE(std::regex_match(l, timed)) << l;
  }
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(\d+\.\d{6} received notification to disable upstream port fabric1\n)")));
  EXPECT_EQ(r.err.find("received notification"), std::string::npos) << r.err;

  Result const stuck = run({"--virtual", src + "/sim/scenarios/stuck-port.json"});
  EXPECT_TRUE(std::regex_search(stuck.out, std::regex(R"( fabricSwitch port 2 disabled, link down\n)"
                                                      R"((.*\n)*.* fabricSwitch port 2 enabled, link up\n)")))
      << stuck.out;
  Result const retry = run({"--virtual", src + "/sim/scenarios/link-retry.json"});
  EXPECT_NE(retry.out.find(" Init: fabricSwitch upstream port 0 failed to link, retrying 0... \n"),
            std::string::npos)
      << retry.out;
}

TEST_F(TolvaneRunTest, CommandLine) {
  Result const help = run({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  for (char const* opt : {"--virtual", "--duration", "--json", "--smbus-log", "--library",
                          "--check", "--quiet", "--help", "SIGINT", "SIGTERM", "SIGUSR1"}) {
    EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> const cases = {
      {{}, "no scenario file given"},
      {{"--frobnicate", "x.json"}, "unknown option --frobnicate"},
      {{"--virtual=soon", "x.json"}, "--virtual needs a number of seconds above 0, not \"soon\""},
      {{"--virtual", "0", "x.json"}, "--virtual needs a number of seconds above 0, not \"0\""},
      {{"--virtual", "-1", "x.json"}, "--virtual needs a number of seconds above 0, not \"-1\""},
      {{"--duration", "0", "x.json"}, "--duration needs a number of seconds above 0, not \"0\""},
      {{"--duration", "x.json"}, "--duration needs a number of seconds above 0, not \"x.json\""},
      {{"--virtual", "--duration", "1", "x.json"}, "--virtual and --duration exclude each other"},
      {{"--virtual", "1", "--duration", "1", "x.json"}, "--virtual and --duration exclude each other"},
      {{"x.json", "y.json"}, "one scenario only: \"y.json\""},
      {{"--smbus-log"}, "--smbus-log needs a value"},
  };
  for (Case const& c : cases) {
    Result const r = run(c.args);
    EXPECT_EQ(r.exitStatus, 2) << c.message;
    EXPECT_EQ(r.err, "tolvane-run: " + c.message + "\nTry 'tolvane-run --help'.\n");
  }
  Result const noLib = run({"--virtual", "1", "--library", path("nolib.so"), defaultScenario()});
  EXPECT_EQ(noLib.exitStatus, 1);
  EXPECT_NE(noLib.err.find("cannot load the agent library"), std::string::npos) << noLib.err;
}

TEST_F(TolvaneRunTest, SigusrPrintsTheStatusAndSigtermStopsARealTimeRunCleanly) {
  // Real time, no end: only the signal stops it. Wait for the first state change on
  // standard output (a pipe), ask for the status, then stop it.
  int out = -1;
  pid_t const pid = start({defaultScenario()}, {}, &out);
  std::string seen;
  char buf[256];
  while (seen.find(" state ") == std::string::npos) {
    ssize_t const n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(seen.find(" state "), std::string::npos) << seen;
  kill(pid, SIGUSR1);
  while (seen.find("register access errors") == std::string::npos) {
    ssize_t const n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(seen.find("status at "), std::string::npos) << seen;
  std::size_t const tables = seen.size();
  kill(pid, SIGTERM);
  while (true) {
    ssize_t const n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  close(out);
  Result const r = wait(pid);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // The table at exit comes after the one asked for.
  EXPECT_NE(seen.find("register access errors", tables), std::string::npos) << seen;
}

// The run goes on in a child of tolvane-run; an end it did not come to by itself is
// reported by the watching parent with the simulated time and the cause, and --check
// counts it as unmet.
TEST_F(TolvaneRunTest, EarlyEndIsReportedWithItsTimeAndCause) {
  struct Case {
    int signal;
    bool check;
    int exitStatus;
    char const* cause;
  } const cases[] = {
      {SIGABRT, true, 4, "the process was killed by signal 6 (Aborted); unmet"},
      {SIGABRT, false, 1, "the process was killed by signal 6 (Aborted)\n"},
      // The agents' own fatal bus-error handler ends the process with status 0.
      {SIGBUS, true, 4,
       "a bus error, after which the fatal bus-error handler ended the process with status 0; "
       "unmet"},
      {SIGBUS, false, 0,
       "a bus error, after which the fatal bus-error handler ended the process with status 0\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << strsignal(c.signal) << (c.check ? " --check" : ""));
    std::vector<std::string> args{"--duration", "60", defaultScenario()};
    if (c.check) args.insert(args.begin(), "--check");
    // The run's host tree goes under a temporary directory of the test's own.
    std::string const tmp = path("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    int out = -1;
    pid_t const pid = start(args, {"TMPDIR=" + tmp}, &out);
    // Every switch past its first step: both agents are warm, their handlers in place.
    std::string const step = " in-reset step readUpstreamPort";
    auto const stepsSeen = [&](std::string const& text) {
      std::size_t n = 0;
      for (auto at = text.find(step); at != std::string::npos; at = text.find(step, at + 1)) ++n;
      return n;
    };
    std::string seen;
    char buf[256];
    while (stepsSeen(seen) < 3) {
      ssize_t const n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(stepsSeen(seen), 3u) << seen;
    std::istringstream children(slurp(Zel::format("/proc/%d/task/%d/children", pid, pid)));
    pid_t run = 0;
    children >> run;
    ASSERT_GT(run, 0);
    kill(run, c.signal);
    while (read(out, buf, sizeof buf) > 0) {
    }
    close(out);
    Result const r = wait(pid);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.err, m, std::regex(R"(tolvane-run: the run ended early at (\d+\.\d{6}) s: )")))
        << r.err;
    EXPECT_GT(std::stod(m[1]), 0.0);
    EXPECT_NE(r.err.find(c.cause, static_cast<std::size_t>(m.position(0))), std::string::npos)
        << r.err;
    // No destructor ran in the run's process: the watching parent removed its host tree.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    std::filesystem::remove_all(tmp);
  }
}

// An agent that ends the run itself (the exit after a bus error at switchover) passes
// with the exit status the scenario expects, and only with it; an end the scenario does
// not expect is unmet.
TEST_F(TolvaneRunTest, AnAgentsOwnEndPassesOnlyWithTheExpectedExitStatus) {
  std::string const bundled = envOr("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR_DEFAULT) +
                              "/sim/scenarios/switchover-chip-removed.json";
  nlohmann::json const scenario = nlohmann::json::parse(slurp(bundled));
  ASSERT_EQ(scenario["expect"].back(), nlohmann::json::parse(R"({"exitStatus": 3})"));
  std::string const ended =
      "tolvane-run: the run ended early at 6.500000 s: the process exited with status 3 before "
      "the end of the run";
  struct Case {
    char const* name;
    nlohmann::json last;  // the last expectation instead of the bundled one; null: none
    bool expectations;    // false: none at all
    bool check;
    int exitStatus;
    std::string end;    // after the end line's cause
    char const* unmet;  // the unmet line, after the file's name; "" for none
    char const* count;  // the count line, after the file's name; "" for none
  } const cases[] = {
      {"the expected status", {{"exitStatus", 3}}, true, false, 0, ", as the scenario expects", "",
       ": 5 expectations, 5 checked, 5 met"},
      {"another status expected", {{"exitStatus", 4}}, true, false, 5, "; unmet",
       ": expect: unmet: exit status 3, expected 4", ": 5 expectations, 5 checked, 4 met"},
      {"no status expected", nullptr, true, false, 5, "; unmet", "",
       ": 4 expectations, 4 checked, 4 met"},
      {"no expectations, --check", nullptr, false, true, 4, "; unmet", "", ""},
      // Nothing judges the end: the runner exits with the agent's status.
      {"no expectations", nullptr, false, false, 3, "", "", ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json s = scenario;
    s["expect"].erase(s["expect"].size() - 1);
    if (!c.last.is_null()) s["expect"].push_back(c.last);
    if (!c.expectations) s.erase("expect");
    std::string const f = file("case.json", s.dump(2));
    std::vector<std::string> args{"--virtual", "--quiet", f};
    if (c.check) args.insert(args.begin(), "--check");
    Result const r = run(args);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_NE(r.err.find(ended + c.end + "\n"), std::string::npos) << r.err;
    std::string const unmet = "tolvane-run: " + f + ": expect: unmet: ";
    if (*c.unmet) {
      EXPECT_NE(r.err.find("tolvane-run: " + f + c.unmet + "\n"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find(unmet), std::string::npos) << r.err;
    }
    if (*c.count) {
      EXPECT_NE(r.out.find("tolvane-run: " + f + c.count + "\n"), std::string::npos) << r.out;
    }
  }
}

TEST_F(TolvaneRunTest, RunThatReachesItsEndReportsNoEarlyEnd) {
  Result const r = run({"--virtual", "30", "--check", "--quiet", defaultScenario()});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err.find("ended early"), std::string::npos) << r.err;
}

// A standby supervisor's takeover as the runner shows it: per switch, the whole takeover
// against the settle wait, the fast resets and the peer's power-on.
TEST_F(TolvaneRunTest, SwitchoverShowsEachTakeoverAndTheWholeOne) {
  std::string const scenario =
      envOr("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR_DEFAULT) + "/sim/scenarios/switchover.json";
  Result const r = run({"--virtual", "40", scenario});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  // In this order, each line at the stage's time.
  std::regex const lines[] = {
      std::regex(R"( 5\.5\d+ fabricSwitch takeover done in [0-9.]+ ms\n)"),
      std::regex(R"( 5\.5\d+ linecardSwitch takeover done in [0-9.]+ ms\n)"),
      std::regex(R"( 5\.5\d+ fabricSwitch fast reset of port 0\n)"),
      std::regex(R"( 5\.5\d+ linecardSwitch fast reset of port 0\n)"),
      std::regex(R"( 5\.5\d+ takeover of 2 switches \(2 taken over\) in [0-9.]+ ms, [0-9.]+ ms )"
                 R"(beyond the [0-9.]+ ms settle sleep, [0-9.]+ ms of it from the first write )"
                 R"(to the last fast reset\n)"),
      std::regex(R"( 5\.5\d+ peer supervisor power-on requested\n)"),
  };
  std::string rest = r.out;
  for (std::regex const& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, line)) << rest;
    rest = m.suffix();
  }
  EXPECT_NE(r.out.find("fabricSwitch state standby"), std::string::npos) << r.out;
  // The takeover slept the real 50 ms, and no less, before the fast resets, and took that
  // sleep and what it shows beyond it, of which its writes span a share.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex(R"(in ([0-9.]+) ms, ([0-9.]+) ms beyond the ([0-9.]+) ms settle sleep, )"
                 R"(([0-9.]+) ms of it)")));
  double const whole = std::stod(m[1]);
  double const beyond = std::stod(m[2]);
  double const sleep = std::stod(m[3]);
  EXPECT_GE(sleep, 50.0) << m[0];
  EXPECT_GE(whole, sleep) << m[0];
  EXPECT_NEAR(whole - beyond, sleep, 0.002) << m[0];
  EXPECT_GT(std::stod(m[4]), 0.0) << m[0];
  EXPECT_LE(std::stod(m[4]), beyond + 0.001) << m[0];
}

// The SMBus log of a run that ends early, by the fatal bus-error handler's exit or the
// exit after a bus error at switchover, holds every transaction before its end: all that
// a run stopped just before shows, and more.
TEST_F(TolvaneRunTest, SmbusLogOfARunThatEndsEarlyHoldsEveryTransactionBeforeItsEnd) {
  std::string const src = envOr("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR_DEFAULT);
  struct Case {
    char const* scenario;
    char const* before;  // the run stopped just before the end
    char const* cause;
  } const cases[] = {
      {"chip-removed.json", "19.999", "the fatal bus-error handler ended the process"},
      {"switchover-chip-removed.json", "5.1", "the process exited with status 3"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::string const scenario = src + "/sim/scenarios/" + c.scenario;
    Result const before =
        run({"--virtual", c.before, "--quiet", "--smbus-log", path("before.log"), scenario});
    std::string const shortLog = slurp(path("before.log"));
    ASSERT_GT(shortLog.size(), 0u) << before.err;
    Result const early = run({"--virtual", "60", "--quiet", "--smbus-log", path("early.log"), scenario});
    EXPECT_EQ(early.exitStatus, 0) << early.err;
    EXPECT_NE(early.err.find(c.cause), std::string::npos) << early.err;
    std::string const log = slurp(path("early.log"));
    EXPECT_EQ(log.compare(0, shortLog.size(), shortLog), 0)
        << log.size() << " bytes against " << shortLog.size();
    EXPECT_GT(log.size(), shortLog.size());
    EXPECT_EQ(log.back(), '\n');
  }
}

// A log that cannot be written ends the run with the cause and exit status 1.
TEST_F(TolvaneRunTest, SmbusLogThatCannotBeWrittenIsAnErrorWithItsCause) {
  Result const full = run({"--virtual", "30", "--check", "--smbus-log", "/dev/full", defaultScenario()});
  EXPECT_EQ(full.exitStatus, 1);
  EXPECT_NE(full.err.find("tolvane-run: cannot write the SMBus log /dev/full: No space left on device"),
            std::string::npos)
      << full.err;
  // Over the file size limit (the log, or the simulated chips' files): the write fails
  // and the runner names the cause, instead of ending by the limit's signal.
  Result const big = wait(start({"--virtual", "30", "--quiet", "--smbus-log", path("big.log"),
                                 defaultScenario()},
                                How{{}, nullptr, "ulimit -f 2", false, false}));
  EXPECT_EQ(big.exitStatus, 1);
  EXPECT_NE(big.err.find(": File too large\n"), std::string::npos) << big.err;
  EXPECT_EQ(big.err.find("signal"), std::string::npos) << big.err;
  Result const dir = run({"--virtual", "30", "--smbus-log", dir_, defaultScenario()});
  EXPECT_EQ(dir.exitStatus, 2);
  EXPECT_NE(dir.err.find("tolvane-run: cannot write the SMBus log " + dir_ + ": Is a directory"),
            std::string::npos)
      << dir.err;
}

// Started with SIGCHLD ignored, as some supervisors start their children, the runner still
// reads its run's end: a killed run is a crash, not a success.
TEST_F(TolvaneRunTest, KilledRunIsACrashAlsoWhenStartedWithSigchldIgnored) {
  int out = -1;
  pid_t const pid = start({"--duration", "60", defaultScenario()}, How{{}, &out, "", false, true});
  std::string seen;
  ASSERT_TRUE(readUntil(out, &seen, " state ")) << seen;
  pid_t const child = runOf(pid);
  ASSERT_GT(child, 0);
  kill(child, SIGKILL);
  readToEnd(out, &seen);
  Result const r = wait(pid);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.err.find("the process was killed by signal 9 (Killed)"), std::string::npos) << r.err;
}

// With few file descriptors a run either passes or names the real cause, and leaves no
// host tree behind either way.
TEST_F(TolvaneRunTest, FewFileDescriptorsLeaveNoTreeAndNameTheCause) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own: short of them, its checks
  // misreport before the run's own failure shows.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  bool failed = false, passed = false;
  for (int limit = 6; limit <= 16; ++limit) {
    SCOPED_TRACE(testing::Message() << "ulimit -n " << limit);
    std::string const tmp = tmpDir("tmp" + std::to_string(limit));
    Result const r = wait(start({"--virtual", "60", "--quiet", "--check", defaultScenario()},
                                How{{"TMPDIR=" + tmp}, nullptr, "ulimit -n " + std::to_string(limit), false, false}));
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << r.err;
    if (r.exitStatus == 0) {
      passed = true;
      EXPECT_EQ(r.err.find("tolvane-run:"), std::string::npos) << r.err;
      continue;
    }
    failed = true;
    EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Input/output error"), std::string::npos) << r.err;
  }
  // The range holds both.
  EXPECT_TRUE(failed);
  EXPECT_TRUE(passed);
}

// Every signal the runner acts on, whenever it comes: the run stops cleanly (the status
// table printed), its host tree goes, and no run process is left. SIGKILL to the runner
// itself leaves the run to stop on its parent-death signal; this test then adopts it.
TEST_F(TolvaneRunTest, SignalsStopTheRunCleanlyFromItsStartToItsEnd) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    char const* name;
    int signal;
    bool group;    // to the runner's process group, as a closing terminal sends SIGHUP
    bool running;  // once the run shows its first state; else as soon as the runner catches it
    int exitStatus;  // the runner's; -1 when the signal ends it
  } const cases[] = {
      {"SIGINT at the start", SIGINT, false, false, 0},
      {"SIGTERM at the start", SIGTERM, false, false, 0},
      {"SIGHUP to the group at the start", SIGHUP, true, false, 0},
      {"SIGINT while running", SIGINT, false, true, 0},
      {"SIGHUP to the group while running", SIGHUP, true, true, 0},
      {"SIGKILL to the runner while running", SIGKILL, false, true, -1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const tmp = tmpDir(std::string("tmp") + std::to_string(&c - cases));
    int out = -1;
    pid_t const pid = start({"--duration", "60", defaultScenario()}, How{{"TMPDIR=" + tmp}, &out, "", true, false});
    std::string seen;
    pid_t child = 0;
    if (c.running) {
      ASSERT_TRUE(readUntil(out, &seen, " state ")) << seen;
      child = runOf(pid);
      ASSERT_GT(child, 0);
    } else {
      ASSERT_TRUE(catches(pid, c.signal));
    }
    kill(c.group ? -pid : pid, c.signal);
    readToEnd(out, &seen);
    Result const r = wait(pid);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    if (c.signal == SIGKILL) {
      // Adopted by this test once its parent was gone; it stopped as a run does.
      int ws = 0;
      ASSERT_EQ(waitpid(child, &ws, 0), child);
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    } else {
      EXPECT_EQ(r.err.find("ended early"), std::string::npos) << r.err;
      if (child > 0) {
        EXPECT_NE(kill(child, 0), 0);
      }
    }
    // The signal stopped it, long before its 60 s were up.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(seen, m, std::regex(R"(status at ([0-9.]+) s\n)"))) << seen << r.err;
    EXPECT_LT(std::stod(m[1]), 30.0);
    EXPECT_NE(seen.find("register access errors"), std::string::npos) << seen << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A status request before the run has started is answered once it starts; the runner
// goes on.
TEST_F(TolvaneRunTest, EarlySigusrPrintsTheStatusOnceTheRunStarts) {
  int out = -1;
  pid_t const pid = start({"--duration", "60", defaultScenario()}, {}, &out);
  ASSERT_TRUE(catches(pid, SIGUSR1));
  kill(pid, SIGUSR1);
  std::string seen;
  ASSERT_TRUE(readUntil(out, &seen, "register access errors")) << seen;
  kill(pid, SIGTERM);
  readToEnd(out, &seen);
  Result const r = wait(pid);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(seen.find("register access errors", seen.find("register access errors") + 1),
            std::string::npos);
}

// The last line of a run with expectations says how many were checked and met, whether
// the run got to its end or not.
TEST_F(TolvaneRunTest, ARunWithExpectationsEndsWithHowManyWereCheckedAndMet) {
  auto const scenario = [&](std::string const& name, std::string const& last) {
    std::string text = kTimelineScenario;
    text.replace(text.find("EXPECTATION"), 11, last);
    return file(name, text);
  };
  auto const lastLine = [](std::string const& out) {
    auto const end = out.find_last_not_of('\n');
    auto const begin = out.rfind('\n', end);
    return out.substr(begin == std::string::npos ? 0 : begin + 1, end - begin);
  };
  std::string const met = scenario("met.json", R"({"switch": "sw", "state": "running"})");
  Result const all = run({"--virtual", "30", "--quiet", met});
  EXPECT_EQ(all.exitStatus, 0) << all.err;
  EXPECT_EQ(lastLine(all.out), "tolvane-run: " + met + ": 3 expectations, 3 checked, 3 met");
  Result const early = run({"--virtual", "20.5", "--quiet", met});
  EXPECT_EQ(early.exitStatus, 5);
  EXPECT_EQ(lastLine(early.out), "tolvane-run: " + met + ": 3 expectations, 2 checked, 2 met");
  std::string const unmet = scenario("unmet.json", R"({"switch": "sw", "state": "inReset"},
                                                      {"exitStatus": 4})");
  Result const some = run({"--virtual", "30", "--quiet", unmet});
  EXPECT_EQ(some.exitStatus, 5);
  EXPECT_EQ(lastLine(some.out), "tolvane-run: " + unmet + ": 4 expectations, 4 checked, 2 met");

  // An early end the parent reports: it counts what the run got to.
  std::string const removed =
      envOr("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR_DEFAULT) + "/sim/scenarios/chip-removed.json";
  Result const chip = run({"--virtual", "--quiet", removed});
  EXPECT_EQ(chip.exitStatus, 0) << chip.err;
  EXPECT_EQ(lastLine(chip.out), "tolvane-run: " + removed + ": 3 expectations, 3 checked, 3 met");
}

// --check names each switch that is not running and in service, and what it is instead;
// a standby supervisor's holding drivers are healthy.
TEST_F(TolvaneRunTest, CheckNamesEachUnhealthySwitch) {
  Result const early = run({"--virtual", "5", "--quiet", "--check", defaultScenario()});
  EXPECT_EQ(early.exitStatus, 4);
  EXPECT_EQ(early.err,
            "tolvane-run: --check: supe1Switch state is inReset (waitForLinkUp), expected running\n"
            "tolvane-run: --check: fabricSwitch state is inReset (readUpstreamPort), expected "
            "running\n"
            "tolvane-run: --check: linecardSwitch state is inReset (waitForLinkUp), expected "
            "running\n");
  std::string const holds =
      envOr("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR_DEFAULT) + "/sim/scenarios/standby-holds.json";
  Result const standby = run({"--virtual", "30", "--quiet", "--check", holds});
  EXPECT_EQ(standby.exitStatus, 0) << standby.err;
  EXPECT_NE(standby.out.find("fabricSwitch    plx8600  system  standby"), std::string::npos)
      << standby.out;
  EXPECT_EQ(standby.err.find("--check"), std::string::npos) << standby.err;
}

// --virtual without a number runs for the scenario's runFor, 60 s when it names none.
TEST_F(TolvaneRunTest, VirtualWithoutANumberRunsTheScenariosRunFor) {
  std::string const sw = R"("switches": [{"name": "sw", "family": "plx8600", "upstreamBridge": "up",
      "bridges": [{"name": "up", "ports": [{"port": 0}]}]}])";
  Result const given = run({"--virtual", "--quiet", file("given.json", "{\"runFor\": 7.5, " + sw + "}")});
  EXPECT_EQ(given.exitStatus, 0) << given.err;
  EXPECT_NE(given.out.find("status at 7.500000 s\n"), std::string::npos) << given.out;
  Result const none = run({"--quiet", "--virtual", file("none.json", "{" + sw + "}")});
  EXPECT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_NE(none.out.find("status at 60.000000 s\n"), std::string::npos) << none.out;
}

// The runner's exit statuses, each from the case that gives it.
TEST_F(TolvaneRunTest, ExitStatuses) {
  std::string const unmet = file("unmet.json", R"({"switches": [{"name": "sw", "family": "plx8600",
      "upstreamBridge": "up", "bridges": [{"name": "up", "ports": [{"port": 0}]}]}],
      "expect": [{"switch": "sw", "state": "inReset"}]})");
  struct Case {
    char const* name;
    std::vector<std::string> args;
    int status;
  } const cases[] = {
      {"a clean run", {"--virtual", "30", "--quiet", defaultScenario()}, 0},
      {"--check, a switch not running", {"--virtual", "5", "--quiet", "--check", defaultScenario()}, 4},
      {"a bad command line", {"--virtual", "0", defaultScenario()}, 2},
      {"a scenario that cannot be read", {"--virtual", path("none.json")}, 2},
      {"an unmet expectation", {"--virtual", "30", "--quiet", unmet}, 5},
      {"no agent library", {"--virtual", "1", "--library", path("nolib.so"), defaultScenario()}, 1},
  };
  for (Case const& c : cases) EXPECT_EQ(run(c.args).exitStatus, c.status) << c.name;
}

}  // namespace
