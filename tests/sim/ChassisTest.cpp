/*
 * Builds simulated chassis from JSON scenarios and checks both what a chassis publishes and how
 * bad input is refused. Small string builders assemble the JSON, so a fault case differs from a
 * loading scenario by the member it splices in. The ChassisTest cases go the whole way: text to
 * Scenario, Scenario to Chassis, then entities, chips and DMA engines read back from the chassis.
 * The ScenarioTest cases stay with the parsing side, where a fault surfaces as a ScenarioError
 * whose text is compared. Simulated time stands still until a test advances the fixture's
 * environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/hardware/Ovik.h"
#include "sim/Chassis.h"
#include "support/TaskEnvironment.h"

namespace {

using Hardware::PcieSwitch::PcieSwitchConfig;
using Hardware::PcieSwitch::PcieSwitchConfigDir;
using Sim::Chassis;
using Sim::PlxChip;
using Sim::Scenario;
using Sim::ScenarioError;

// The environment variable wins over the compiled-in directory. The choice is made on null, so a
// variable that is set but empty still counts and gives "/sim/scenarios/default.json".
std::string defaultScenarioPath() {
  char const* src = std::getenv("TOLVANE_SOURCE_DIR");
  return std::string(src ? src : TOLVANE_SOURCE_DIR_DEFAULT) + "/sim/scenarios/default.json";
}

// A small valid scenario with one switch; tests splice faults into it.
std::string scenarioWith(std::string const& switchBody, std::string const& top = "") {
  // The switch body comes without its braces. The top text lands directly before "switches", so
  // unless it is empty it must end in a comma: "cell": 3, becomes {"cell": 3, "switches":
  // [{...}]}.
  return "{" + top + "\"switches\": [{" + switchBody + "}]}";
}
// Has neither outer braces nor a trailing comma, so a test extends it by appending text that
// starts with a comma. Its upstream bridge has a single port and can therefore leave out "cell",
// which a shared upstream bridge must give.
std::string const kGoodSwitch =
    R"("name": "sw", "family": "plx8700", "upstreamBridge": "up",
       "bridges": [{"name": "up", "ports": [{"port": 0}]},
                   {"name": "down", "ports": [{"port": 2, "linkWidth": 4}]}])";

// The message of the ScenarioError that text raises, or "" when it loads.
std::string errorOf(std::string const& text) {
  // Another kind of exception is not caught here and fails the calling test, so a refusal has to
  // be a ScenarioError to count.
  try {
    // The second argument is the name that the messages start with, which is why the expected
    // texts begin with "test.json".
    Scenario::fromText(text, "test.json");
  } catch (ScenarioError const& e) {
    return e.what();
  }
  // An empty result stands for success, so comparing with "" asserts that the text loads. A
  // non-empty expected prefix can't match it, so a faulty scenario that loads by mistake fails its
  // case.
  return "";
}

// The environment is a fixture member, so it is constructed before the test body runs and outlives
// each Chassis that is local to the body.
struct ChassisTest : ::testing::Test {
  Zel::TaskEnvironment env;
};

TEST_F(ChassisTest, DefaultScenarioPublishesEveryMountedPathWithItsType) {
  Scenario const s = Scenario::fromFile(defaultScenarioPath());
  // The paths and the owner check below are written for cell 1, and cell 2's status directory is
  // looked up too, so the test stops here if the default scenario changes in either respect.
  ASSERT_EQ(s.cell, 1);
  ASSERT_GE(s.cells.size(), 2u);
  Chassis chassis(s);
  Vantor::EntityManager const& em = *chassis.entityManager();

  // The type check is stored as a plain function pointer, so that rows for different entity
  // classes fit in one vector.
  struct Row {
    Zel::String8 path;
    bool (*isType)(Zel::Ptr<Zel::Entity> const&);
  };
  // The pointer argument only carries T into the template. Callers pass a null pointer cast to the
  // wanted type, and it is not dereferenced.
  auto is = []<typename T>(T*) {
    // The unary plus turns the lambda into a function pointer, which works only while it captures
    // nothing.
    return +[](Zel::Ptr<Zel::Entity> const& e) { return Zel::dynamicCast<T>(e) != nullptr; };
  };
  std::vector<Row> const rows = {
      {Chassis::cellSwitchConfigPath(1), is((PcieSwitchConfigDir*)nullptr)},
      {Chassis::cellSwitchStatusPath(1), is((Hardware::PcieSwitch::PcieSwitchStatusDir*)nullptr)},
      {Chassis::systemSwitchConfigPath, is((PcieSwitchConfigDir*)nullptr)},
      {Chassis::systemSwitchStatusPath, is((Hardware::PcieSwitch::PcieSwitchStatusDir*)nullptr)},
      {"cell/1/redundancy/status", is((Redundancy::RedundancyStatus*)nullptr)},
      {"cell/1/stage/switchover/config/inputDir/Tolvane-system", is((Stage::AgentConfig*)nullptr)},
      {"power/fuse*/plx", is((Power::SoftwareFuse*)nullptr)},
      {"power/fuse*/all", is((Power::SoftwareFuse*)nullptr)},
      {"hardware/pcieSwitch/plx/ssoStatus", is((Hardware::PcieSwitch::PcieSsoStatus*)nullptr)},
      {"hardware/cell/1/pciDeviceMap/config", is((Hardware::PciDeviceConfigDir*)nullptr)},
      {"hardware/pciDeviceMap/config", is((Hardware::PciDeviceConfigDir*)nullptr)},
      {"cell/1/hardware/pciDeviceStatusDir", is((Hardware::PciDeviceStatusDir*)nullptr)},
      {"cell/2/hardware/pciDeviceStatusDir", is((Hardware::PciDeviceStatusDir*)nullptr)},
  };
  // EXPECT lets the loop go on after a failure, so one run lists the full set of missing or
  // mistyped paths.
  for (Row const& r : rows) {
    EXPECT_TRUE(r.isType(em.getEntity(r.path))) << r.path;
  }
  EXPECT_EQ(chassis.redundancyStatus()->mode(), Redundancy::RedundancyMode::active);
  EXPECT_EQ(chassis.redundancyStatus()->protocol(), Redundancy::RedundancyProtocol::sso);
  EXPECT_TRUE(chassis.redundancyStatusMgr());

  // Both families, supervisor and system-wide switches, each ready and complete.
  bool families[2] = {false, false};
  auto const cellDir = em.getEntity<PcieSwitchConfigDir>(Chassis::cellSwitchConfigPath(1));
  auto const sysDir = em.getEntity<PcieSwitchConfigDir>(Chassis::systemSwitchConfigPath);
  for (Chassis::Switch const& sw : chassis.switches()) {
    PcieSwitchConfig const& c = *sw.config;
    // The family's enum value is used directly as the index, so the array needs a slot for each
    // value the enum can take.
    families[c.switchFamily()] = true;
    // A supervisor switch belongs to cell 1's directory and a system-wide one to the shared
    // directory; the lookup by name must then lead to the configuration the chassis lists.
    auto const& dir = c.supervisorSwitch() ? cellDir : sysDir;
    EXPECT_EQ(dir->pcieSwitchConfig(c.name()), sw.config) << c.name();
    EXPECT_TRUE(c.configReady());
    EXPECT_EQ(c.status(), sw.status);
    ASSERT_TRUE(c.ovikDesc() && c.ovikDesc()->ovik());
    auto const up = c.bridge(c.upstreamBridge());
    ASSERT_TRUE(up) << c.name();
    ASSERT_TRUE(up->ham() && up->ham()->hamImpl());
    EXPECT_TRUE(up->ham()->hamImpl()->hardwarePresent());
    // Configuration and status are separate objects joined by key: a bridge by its name, a pin by
    // its id. Each configured one needs its counterpart on the status side.
    for (auto const& [name, b] : c.bridgeIter()) EXPECT_TRUE(sw.status->bridge(name));
    for (auto const& [id, p] : c.pinIter()) EXPECT_TRUE(sw.status->pin(id));
    // This supervisor's upstream port is the chip's own.
    EXPECT_EQ(sw.chip->upstreamPort(), sw.spec->upstreamPortOf(1));
    // Two upstream ports mean that two supervisors share the switch, and only then is there an
    // owner to compare. The active supervisor is cell 1, so the owner's entry for the chip's
    // upstream port has to carry that cell.
    if (up->upstreamPortSize() == 2) {
      auto const owner = sw.status->bridge(c.upstreamBridge())->upstreamPortOwner();
      ASSERT_TRUE(owner) << c.name();
      EXPECT_EQ(owner->port(sw.chip->upstreamPort())->cellId(), 1);
    }
  }
  EXPECT_TRUE(families[0] && families[1]);
  // The loop above would pass with one of the directories empty, since it checks just the switches
  // it meets. This makes sure that both branches of the directory choice were taken.
  EXPECT_TRUE(cellDir->pcieSwitchConfigSize() > 0 && sysDir->pcieSwitchConfigSize() > 0);
}

TEST_F(ChassisTest, ChipFollowsTheScenarioBehindEachPort) {
  // The cells are listed as 2, 1 on purpose of the check below: the upstream port must follow
  // "cell": 1, which names port 1, and not the first entry of the list, which would lead to port
  // 9.
  Scenario const s =
      Scenario::fromText(scenarioWith(R"("name": "sw", "family": "plx8600", "upstreamBridge": "up",
        "bridges": [{"name": "up", "ports": [{"port": 1, "cell": 1}, {"port": 9, "cell": 2}]},
                    {"name": "a", "ports": [{"port": 2, "linkWidth": 8}]},
                    {"name": "b", "ports": [{"port": 4}]}],
        "chip": {"trainingTime": 0.25, "ports": [{"port": 4, "cardPresent": false},
                                                 {"port": 6, "cardPresent": true}],
                 "registers": {"0x1dc": "0x100", "0x200": 7}})",
                                      R"("cells": [2, 1], "cell": 1,)"),
                         "t.json");
  Chassis chassis(s);
  auto const& chip = *chassis.switches().at(0).chip;
  EXPECT_EQ(chip.upstreamPort(), 1u);
  // Presence comes from the bridges, and the "chip" section overrides it. Port 2 is on a bridge
  // and so has a card; port 4 is on one too, but its chip entry says false; port 6 is on no
  // bridge, but its entry says true; port 3 appears nowhere and is empty.
  EXPECT_TRUE(chip.cardPresent(2));
  EXPECT_EQ(chip.linkWidth(2), 8u);
  EXPECT_FALSE(chip.cardPresent(4));
  EXPECT_TRUE(chip.cardPresent(6));
  EXPECT_FALSE(chip.cardPresent(3));
  EXPECT_DOUBLE_EQ(chip.trainingDelay(), 0.25);
  // Register keys are hexadecimal strings, while a value may be such a string ("0x100") or a plain
  // JSON number (7). Both forms end up in the same register table.
  EXPECT_EQ(chip.reg(0x1dc), 0x100u);
  EXPECT_EQ(chip.reg(0x200), 7u);
  // A system-wide switch: every supervisor sees its bridges' devices.
  for (U32 cell : {1u, 2u}) {
    auto dir = chassis.entityManager()->getEntity<Hardware::PciDeviceStatusDir>(
        Chassis::pciDeviceStatusPath(cell));
    ASSERT_TRUE(dir);
    // A device's status is keyed by the switch name, a colon and the bridge name.
    EXPECT_TRUE(dir->pciDeviceStatus("sw:up")) << cell;
  }
}

// A shared switch with a DMA device behind NT window 2, seen by the supervisor of cell 1.
std::string const kSharedSwitch =
    R"("name": "sw", "family": "plx8700", "upstreamBridge": "up",
       "bridges": [{"name": "up", "pciAddress": "0000:05:00.0",
                    "ports": [{"port": 0, "cell": 1}, {"port": 16, "cell": 2}]},
                   {"name": "down", "ports": [{"port": 2}]}],
       "ntDevices": [{"name": "dma0", "window": 2, "bar": 2, "type": "ntdDma"}])";

// Whoever is active owns the shared switch: the chip's upstream-port register names that
// supervisor's port.
TEST_F(ChassisTest, SharedSwitchComesUpOwnedByTheActiveSupervisor) {
  // Port 0 is cell 1's and port 16 is cell 2's, and the scenario is seen from cell 1. Active
  // therefore expects 0. Standby expects 16, and so does switchover, because the peer still owns
  // the switch at that point.
  struct Case {
    char const* mode;
    U32 upstreamPort;
  } const cases[] = {{"active", 0}, {"standby", 16}, {"switchover", 16}};
  for (Case const& c : cases) {
    Scenario const s = Scenario::fromText(
        scenarioWith(kSharedSwitch, std::string(R"("redundancy": {"mode": ")") + c.mode + R"("},)"),
        "t.json");
    Chassis chassis(s);
    PlxChip const& chip = *chassis.switches().at(0).chip;
    EXPECT_EQ(chip.upstreamPort(), c.upstreamPort) << c.mode;
    // Reads the raw register and decodes it with the chip's own helper, so the register contents
    // and the value from upstreamPort() can't drift apart unnoticed.
    EXPECT_EQ(chip.upstreamPortInReg(chip.reg(chip.upstreamPortReg())), c.upstreamPort) << c.mode;
  }
}

// A bridge and an NT device of one name list one device status: the NT device's, made
// after the switch's bridges, as it replaces the bridge's.
TEST_F(ChassisTest, ADeviceNamedTwiceListsTheLaterStatus) {
  std::string const sw =
      R"("name": "sw", "family": "plx8700", "upstreamBridge": "up",
         "bridges": [{"name": "up", "pciAddress": "0000:05:00.0", "ports": [{"port": 0}]},
                     {"name": "dma0", "pciAddress": "0000:06:00.0", "ports": [{"port": 2}]}],
         "ntDevices": [{"name": "dma0", "window": 2, "bar": 2, "type": "ntdDma"}])";
  Scenario const s = Scenario::fromText(scenarioWith(sw, ""), "t.json");
  Chassis chassis(s);
  auto dir = chassis.entityManager()->getEntity<Hardware::PciDeviceStatusDir>(
      Chassis::pciDeviceStatusPath(1));
  ASSERT_TRUE(dir);
  auto const dma = dir->pciDeviceStatus("sw:dma0");
  ASSERT_TRUE(dma);
  // The bridge called dma0 sits on bus 6, so a 6 here would mean that its status had survived. The
  // NT device gives no address in the JSON and is expected on bus 0x80.
  EXPECT_EQ(dma->address().bus(), 0x80);
  EXPECT_EQ(dma->bar(2).address, chassis.dmaEngines().engine("sw:dma0")->barAddress);
  // The other bridge keeps its own status on bus 5, which shows that the replacement touches just
  // the repeated name.
  EXPECT_EQ(dir->pciDeviceStatus("sw:up")->address().bus(), 5);
}

// What the standby supervisor's takeover reaches: both cells' devices on the upstream
// ports, this cell's below "DomainRoot0", the NT window and the device behind it with its
// BAR in both cells' status and a running DMA engine.
TEST_F(ChassisTest, SharedSwitchGivesTheStandbySideItsDevices) {
  Scenario const s = Scenario::fromText(
      scenarioWith(kSharedSwitch, R"("redundancy": {"mode": "standby"},)"), "t.json");
  Chassis chassis(s);
  Chassis::Switch const& sw = chassis.switches().at(0);
  auto const& em = *chassis.entityManager();
  for (U32 cell : {1u, 2u}) {
    auto dir = em.getEntity<Hardware::PciDeviceStatusDir>(Chassis::pciDeviceStatusPath(cell));
    ASSERT_TRUE(dir);
    // Devices on the ports of the shared upstream bridge carry the port number after a dot, which
    // keeps the two apart though they lead to the same bridge.
    for (char const* member : {"sw:up.0", "sw:up.16"}) {
      auto dev = dir->pciDeviceStatus(member);
      ASSERT_TRUE(dev) << cell << " " << member;
      // The upstream bridge has the address 0000:05:00.0, so the device above it must lead to bus
      // 5. Nothing further down is configured, so the secondary and the subordinate bus are the
      // same.
      EXPECT_EQ(dev->address().secondaryBus(), 5) << member;
      EXPECT_EQ(dev->address().subordinateBus(), 5) << member;
    }
    auto dma = dir->pciDeviceStatus("sw:dma0");
    ASSERT_TRUE(dma) << cell;
    ASSERT_NE(chassis.dmaEngines().engine("sw:dma0"), nullptr);
    // Both cells' status must show the same BAR address, the one the engine itself uses; otherwise
    // a supervisor would program a window that no engine answers.
    EXPECT_EQ(dma->bar(2).address, chassis.dmaEngines().engine("sw:dma0")->barAddress);
  }
  EXPECT_TRUE(chassis.dmaEngines().engine("sw:dma0")->running);
  ASSERT_EQ(chassis.upstreamDevices(sw).size(), 2u);
  // The devices come in the order of the bridge's ports, so index 1 is port 16, the peer's.
  EXPECT_EQ(chassis.upstreamDevices(sw)[1].port, 16);

  auto cellConfig = em.getEntity<Hardware::PciDeviceConfigDir>(Chassis::cellPciDeviceConfigPath(1));
  auto root = cellConfig->pciDeviceConfig("DomainRoot0");
  ASSERT_TRUE(root);
  // Collecting the names and comparing the whole list checks absence as well: sw:up.16 is on the
  // peer's port and must not appear below this cell's root.
  std::vector<std::string> children;
  for (auto const& [key, device] : root->childBusIter())
    children.push_back(device->name().string());
  EXPECT_EQ(children, std::vector<std::string>{"sw:up.0"});
  EXPECT_TRUE(cellConfig->pciDeviceConfig("sw:up.0"));

  auto const up = sw.config->bridge("up");
  // The window is the number 2 in the JSON but is looked up by the string "2".
  ASSERT_TRUE(up->nonTransparentHam("2"));
  EXPECT_TRUE(up->nonTransparentHam("2")->hamImpl());
  auto const nt = sw.config->nonTransparentDevice("dma0");
  ASSERT_TRUE(nt && nt->deviceHam());
  // This name is also the key of the engine and of the device status, and so ties the three
  // together.
  EXPECT_EQ(nt->deviceHam()->deviceName(), "sw:dma0");
  EXPECT_TRUE(nt->deviceHam()->hamImpl());
}

// More root ports than bus 0 holds: each upstream device keeps an address, and so a
// fast-reset file, of its own.
TEST_F(ChassisTest, EveryUpstreamDeviceHasAnAddressOfItsOwn) {
  // A PCI bus has room for 32 devices of 8 functions, 256 in all. The 130 switches with two
  // upstream ports each give 260 devices, just enough to run past that.
  std::string switches;
  for (int i = 0; i < 130; ++i) {
    std::string const n = std::to_string(i);
    // The comma goes before each switch but the first, as JSON allows none after the last. Name
    // and SMBus segment both take the index, so each switch has a segment to itself.
    switches += (i ? ", " : "") + std::string(R"({"name": "sw)") + n +
                R"(", "family": "plx8700", "upstreamBridge": "up", "smbusSegment": "bus)" + n +
                R"(", "bridges": [{"name": "up", "ports": [{"port": 0, "cell": 1}, {"port": 16, "cell": 2}]}]})";
  }
  Scenario const s = Scenario::fromText(R"({"switches": [)" + switches + "]}", "t.json");
  Chassis chassis(s);
  std::set<std::string> addresses;
  std::size_t devices = 0;
  for (Chassis::Switch const& sw : chassis.switches()) {
    for (Chassis::UpstreamDevice const& d : chassis.upstreamDevices(sw)) {
      // The set drops repeats while the counter does not, so the two sizes agree only if no
      // address occurs twice.
      addresses.insert(d.address.text());
      ++devices;
    }
  }
  EXPECT_EQ(devices, 260u);
  EXPECT_EQ(addresses.size(), devices);
  // One address from each of the first two domains: the numbering starts again at 00:01.0 in
  // domain 0001 once the first is used up.
  EXPECT_TRUE(addresses.count("0000:00:01.0"));
  EXPECT_TRUE(addresses.count("0001:00:01.0"));
}

TEST_F(ChassisTest, SinkGetsEverySmbusTransactionAndDirectAccess) {
  Scenario const s = Scenario::fromText(scenarioWith(kGoodSwitch), "t.json");
  Chassis chassis(s);
  Chassis::Switch const& sw = chassis.switches().at(0);
  auto const ham = sw.config->bridge("up")->ham()->hamImpl();
  U32 back = 0;
  // Before the sink, twice (the chip then keeps its reads): not logged, and no later access
  // escapes it.
  ham->read32(0x2008, &back);
  ham->read32(0x2008, &back);
  // The sink writes to this vector by reference, so it has to be taken off the chassis again
  // before the vector goes out of scope.
  std::vector<Zel::String8> lines;
  chassis.lineSinkIs([&](Zel::String8 const& l) { lines.push_back(l); });

  // An 8700 read of dword 0x1e (0x78) at port 0: command 4, all byte enables.
  U32 value = 0;
  auto r = sw.config->ovikDesc()->ovik()->newRequest();
  // The command is 4 << 24 = 0x04000000, the byte enables are 0xf << 10 = 0x3c00 and the dword is
  // 0x1e; port 0 adds no bits. Together they make 0x04003c1e, the number expected in the first log
  // line.
  U32 const word = (4u << 24) | (0xfu << 10) | 0x1e;
  r->doMakeOp(Hardware::OvikOp::opRead, word, &value, 1, 4, 4, 4);
  r->stateIs(Zel::Request::started);
  // The request completes in simulated time, so the loop jumps from one timer to the next. It ends
  // when the request leaves the running state or when no timer is left; the status check after it
  // tells these apart.
  while (r->status() == Zel::Request::running && env.advanceToNextExpiry()) {
  }
  ASSERT_EQ(r->status(), Zel::Request::success);
  ham->write32(0x2008, 0x5a);
  ham->read32(0x2008, &back);
  EXPECT_EQ(back, 0x5au);

  // One SMBus read, one direct write and one direct read. The two reads made before the sink was
  // set must not turn up late.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" sw read 0x04003c1e "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" sw direct-write 0x00002008 0x0000005a"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" sw direct-read 0x00002008 0x0000005a"), std::string::npos) << lines[2];
  // Without a sink nothing is kept: a long run must not grow.
  chassis.lineSinkIs(nullptr);
  ham->read32(0x2008, &back);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_TRUE(chassis.segment("smbus0")->log().empty());
}

// A pin without a name, or with a null one, is named after its id.
TEST(ScenarioTest, APinWithoutANameIsNamedAfterItsId) {
  Scenario const s = Scenario::fromText(
      scenarioWith(kGoodSwitch + R"(, "pins": [{"id": 3}, {"id": 10, "name": null},
                                              {"id": 5, "name": "present"}])"),
      "t.json");
  std::vector<std::string> names;
  // The names are gathered in file order, 3, 10, 5, so the comparison also shows that pins are not
  // sorted by id.
  for (Sim::ScenarioPin const& p : s.switches.at(0).pins) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"pin3", "pin10", "present"}));
}

TEST(ScenarioTest, MalformedJsonNamesFileLineAndColumn) {
  struct Case {
    std::string text;
    std::string where;
  };
  // Columns count from 1 and point at the offending character. In the second case two blanks,
  // "cell", a colon and a blank fill columns 1 to 10, so the stray comma is at 11. The last text
  // breaks off after 14 characters, and the fault is placed just past its end, at 15.
  std::vector<Case> const cases = {
      {"", "test.json:1:1: malformed JSON"},
      {"{\n  \"cells\": [1, 2],\n  \"cell\": ,\n}", "test.json:3:11: malformed JSON"},
      {"{\"switches\": [}", "test.json:1:15: malformed JSON"},
      {"{\"a\": 1}\n\nx", "test.json:3:1: malformed JSON"},
      {"{\"switches\": [", "test.json:1:15: malformed JSON"},
  };
  for (Case const& c : cases) {
    // With a start position of 0, rfind can match at index 0 only, which makes this a test for a
    // prefix. The wording after the position is left open.
    EXPECT_EQ(errorOf(c.text).rfind(c.where, 0), 0u) << errorOf(c.text);
  }
}

TEST(ScenarioTest, FaultsAreRefusedWithTheMemberThatHoldsThem) {
  struct Case {
    std::string text;
    std::string expected;
  };
  std::string const up = R"("upstreamBridge": "up", )";
  // Each case has one fault, and the path names the place where it shows. For a repeated port that
  // is the second use: ports 4, 2, 4 blame ports[2]. The port limit depends on the family, so 16
  // fails for plx8600 but not for plx8700. The "big" switch uses ports 0 to 18, each allowed by
  // itself, so that just their number, 19, breaks the limit of 18.
  std::vector<Case> const cases = {
      {scenarioWith(R"("name": "sw", "family": "plx9000", )" + up +
                    R"("bridges": [{"name": "up", "ports": [{"port": 0}]}])"),
       "test.json: switches[0].family: unknown family \"plx9000\" (one of plx8600, plx8700)"},
      {scenarioWith(R"("name": "sw", "family": "plx8700", )" + up +
                    R"("bridges": [{"name": "up", "ports": [{"port": 22}]}])"),
       "test.json: switches[0].bridges[0].ports[0].port: port 22 is above 21"},
      {scenarioWith(R"("name": "sw", "family": "plx8600", )" + up +
                    R"("bridges": [{"name": "up", "ports": [{"port": 16}]}])"),
       "test.json: switches[0].bridges[0].ports[0].port: port 16 is above 15, the last port of "
       "the plx8600 family"},
      {scenarioWith(R"("name": "sw", "family": "plx8700", )" + up +
                    R"("bridges": [{"name": "up", "ports": [{"port": 0}]},
                                   {"name": "empty", "ports": []}])"),
       "test.json: switches[0].bridges[1].ports: the bridge \"empty\" names no port"},
      {scenarioWith(R"("name": "sw", "family": "plx8700", )" + up +
                    R"("bridges": [{"name": "up", "ports": [{"port": 0}]}, {"name": "x"}])"),
       "test.json: switches[0].bridges[1]: the member \"ports\" is missing"},
      {scenarioWith(R"("name": "sw", "family": "plx8700", "upstreamBridge": "cpu",
                       "bridges": [{"name": "up", "ports": [{"port": 0}]}])"),
       "test.json: switches[0].upstreamBridge: no bridge \"cpu\" on this switch"},
      {scenarioWith(R"("name": "sw", "family": "plx8700", )" + up +
                    R"("bridges": [{"name": "up", "ports": [{"port": 0}]},
                                   {"name": "b", "ports": [{"port": 0}]}])"),
       "test.json: switches[0].bridges[1].ports[0]: port 0 is already a port of bridge \"up\""},
      {scenarioWith(R"("name": "sw", "family": "plx8700", )" + up +
                    R"("bridges": [{"name": "up", "ports": [{"port": 0}]},
                                   {"name": "b", "ports": [{"port": 4}, {"port": 2}, {"port": 4}]}])"),
       "test.json: switches[0].bridges[1].ports[2]: port 4 is already a port of bridge \"b\""},
      {scenarioWith(kGoodSwitch + R"(, "pins": [{"id": 3}, {"id": 0}, {"id": 3}])"),
       "test.json: switches[0].pins[2].id: a second pin 3"},
      {scenarioWith(R"("name": "sw", "family": "plx8700", )" + up +
                    R"("bridges": [{"name": "up", "ports": [{"port": 0}, {"port": 8}]}])"),
       "test.json: switches[0].upstreamBridge: port 0 of the shared upstream bridge names no "
       "\"cell\""},
      {scenarioWith(kGoodSwitch + R"(, "linkSpeed": 2)"),
       "test.json: switches[0]: unknown member \"linkSpeed\""},
      {scenarioWith(kGoodSwitch, R"("cells": [1, 2], "cell": 3, )"),
       "test.json: cell: cell 3 is not one of \"cells\""},
      {scenarioWith(kGoodSwitch, R"("redundancy": {"mode": "primary"}, )"),
       "test.json: redundancy.mode: unknown redundancy mode \"primary\""},
      {"{\"switches\": [{" + kGoodSwitch + "}, {" + kGoodSwitch + "}]}",
       "test.json: switches[1].name: a second switch \"sw\""},
      {R"({"cells": [1, 2]})", "test.json: top level: the member \"switches\" is missing"},
      {scenarioWith(kGoodSwitch, R"("etc": {"../passwd": ""}, )"),
       "test.json: etc: \"../passwd\" is not a plain file name"},
      {scenarioWith(kGoodSwitch, R"("etc": {"brunellMemSize": 7}, )"),
       "test.json: etc.brunellMemSize: expected the file's content as a string"},
      {scenarioWith(R"("name": "big", "family": "plx8700", )" + up +
                    R"("bridges": [{"name": "up", "ports": [{"port": 0}]},
                                   {"name": "dn", "ports": [{"port": 1}, {"port": 2},
                    {"port": 3}, {"port": 4}, {"port": 5}, {"port": 6}, {"port": 7},
                    {"port": 8}, {"port": 9}, {"port": 10}, {"port": 11}, {"port": 12},
                    {"port": 13}, {"port": 14}, {"port": 15}, {"port": 16}, {"port": 17},
                    {"port": 18}]}])"),
       "test.json: switches[0].bridges: switch \"big\" has 19 ports, more than the 18 the "
       "plx8700 family binds"},
      {"[1, 2]", "test.json: top level: expected an object"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(errorOf(c.text).rfind(c.expected, 0), 0u) << "got: " << errorOf(c.text);
  }
  // The unspliced base must load; otherwise the refusals above could come from the base and not
  // from the faults added to it.
  EXPECT_EQ(errorOf(scenarioWith(kGoodSwitch)), "");
}

// Hostile input, one group of faults per case table: each refused with the file, the
// position or member path, and the fault.
struct Hostile {
  std::string text;
  // Compared as a prefix, so a case may stop early and leave the rest open, as the one ending in
  // "30 s is outside" does.
  std::string message;
};
// A failure is reported at the line in this helper, whichever test called it, so the input text is
// printed to identify the case.
void expectRefused(std::vector<Hostile> const& cases) {
  for (Hostile const& c : cases) {
    std::string const got = errorOf(c.text);
    EXPECT_EQ(got.rfind(c.message, 0), 0u) << "got: " << got << "\nfor: " << c.text;
  }
}
// Everything a switch needs except its bridges. It ends in a comma, so the next member can follow
// directly.
std::string const kUp = R"("name": "sw", "family": "plx8700", "upstreamBridge": "up", )";
// For tests whose fault lies inside the upstream bridge. The members are placed after the bridge's
// name and its comma, so they must neither begin nor end with one.
std::string upWith(std::string const& bridgeMembers) {
  return scenarioWith(kUp + R"("bridges": [{"name": "up", )" + bridgeMembers + "}]");
}

TEST(ScenarioTest, NumbersOutOfEveryRangeAreNamedWithTheirPlaceAndValue) {
  // The first two numbers exceed what a double can hold and are refused during parsing, so they
  // get a line and column. The others are valid JSON and get a member path. 4294967296 is 2^32:
  // cut down to 32 bits it would become 0, which is an allowed link width, so the range has to be
  // checked before any narrowing.
  expectRefused({
      {R"({"switches": [], "smbusTransactionTime": 1e309})",
       "test.json:1:42: malformed JSON: the number 1e309 is out of range"},
      {"{\n  \"switches\": [{\"port\": -1e400}]}",
       "test.json:2:25: malformed JSON: the number -1e400 is out of range"},
      {upWith(R"("ports": [{"port": 0, "linkWidth": 18446744073709551615}])"),
       "test.json: switches[0].bridges[0].ports[0].linkWidth: 18446744073709551615 is out of "
       "range 0..32"},
      {upWith(R"("ports": [{"port": 0, "linkWidth": 4294967296}])"),
       "test.json: switches[0].bridges[0].ports[0].linkWidth: 4294967296 is out of range"},
  });
}

TEST(ScenarioTest, TransactionAndTrainingTimesHaveSaneBounds) {
  // A transaction time of 0 is refused, while the training time has 0 as its lower bound. 1e-12 is
  // positive but still below the minimum, so a test for zero alone would let it through.
  expectRefused({
      {scenarioWith(kGoodSwitch, R"("smbusTransactionTime": 0, )"),
       "test.json: smbusTransactionTime: 0 s is outside 1e-05..1 s"},
      {scenarioWith(kGoodSwitch, R"("smbusTransactionTime": 1e-12, )"),
       "test.json: smbusTransactionTime: 1e-12 s is outside 1e-05..1 s"},
      {scenarioWith(kGoodSwitch, R"("smbusTransactionTime": 30, )"),
       "test.json: smbusTransactionTime: 30 s is outside"},
      {scenarioWith(kGoodSwitch + R"(, "chip": {"trainingTime": 3600})"),
       "test.json: switches[0].chip.trainingTime: 3600 s is outside 0..10 s"},
  });
  EXPECT_EQ(errorOf(scenarioWith(kGoodSwitch, R"("smbusTransactionTime": 0.0001, )")), "");
}

TEST(ScenarioTest, PciAddressesAreHexDigitsAndSeparatorsOnly) {
  // Signs, a leading blank and a 0x prefix are what the usual number-parsing functions accept, so
  // the digits must be checked separately. The rest are a trailing blank, a five-digit domain,
  // device 0x20 above the limit of 0x1f, function 8 above 7, and a missing function.
  for (char const* bad : {"-1:01:00.0", " 0:1:0.0", "0x1:01:00.0", "+1:1:0.0", "0000:01:00.0 ",
                          "00000:01:00.0", "0000:01:20.0", "0000:01:00.8", "0000:01:00"}) {
    expectRefused(
        {{upWith(std::string(R"("pciAddress": ")") + bad + R"(", "ports": [{"port": 0}])"),
          std::string("test.json: switches[0].bridges[0].pciAddress: expected "
                      "\"dddd:bb:dd.f\", not \"") +
              bad + "\""}});
  }
  // All parts are read as hexadecimal; device 1f and function 7 are the highest that PCI allows.
  auto const a = Sim::pciAddressOf("0001:0a:1f.7");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->domain(), 1);
  EXPECT_EQ(a->bus(), 0xa);
  EXPECT_EQ(a->device(), 0x1f);
  EXPECT_EQ(a->function(), 7);
  // Shorter groups are accepted, so the leading zeros are optional.
  EXPECT_TRUE(Sim::pciAddressOf("0:1:0.0"));
}

TEST(ScenarioTest, WhatTheChassisCannotHaveIsRefused) {
  // The two switches differ in name and family and may both use port 0, which leaves the shared
  // PCI address as the only fault. The second switch is blamed and the first is named in the
  // message.
  std::string const twoUp =
      R"({"switches": [{"name": "a", "family": "plx8700", "upstreamBridge": "up",
          "bridges": [{"name": "up", "pciAddress": "0000:05:00.0", "ports": [{"port": 0}]}]},
         {"name": "b", "family": "plx8600", "upstreamBridge": "up",
          "bridges": [{"name": "up", "pciAddress": "0000:05:00.0", "ports": [{"port": 0}]}]}]})";
  expectRefused({
      {upWith(R"("ports": [{"port": 0, "cell": 1}, {"port": 8, "cell": 3}])"),
       "test.json: switches[0].bridges[0].ports[1].cell: cell 3 is not one of \"cells\""},
      {twoUp,
       "test.json: switches[1].bridges: the upstream bridge's PCI address is switch "
       "\"a\"'s too"},
      {scenarioWith(kGoodSwitch + R"(, "pins": [{"id": 12}])"),
       "test.json: switches[0].pins[0].id: 12 is out of range 0..11"},
      {scenarioWith(kGoodSwitch + R"(, "pins": [{"id": 200}])"),
       "test.json: switches[0].pins[0].id: 200 is out of range 0..11"},
      {R"({"switches": []})", "test.json: switches: the chassis has no switch"},
  });
  // Pin 31 is the 8600 family's last.
  EXPECT_EQ(errorOf(scenarioWith(R"("name": "sw", "family": "plx8600", "upstreamBridge": "up",
      "bridges": [{"name": "up", "ports": [{"port": 0}]}], "pins": [{"id": 31}])")),
            "");
}

TEST(ScenarioTest, AMemberGivenTwiceOrANulInANameIsRefused) {
  expectRefused({
      {"{\"cell\": 1, \"switches\": [{" + kGoodSwitch + "}], \"cell\": 2}",
       "test.json: top level: a second member \"cell\""},
      {scenarioWith(kUp + R"("bridges": [{"name": "up", "enabled": true, "enabled": false,
                                          "ports": [{"port": 0}]}])"),
       "test.json: switches[0].bridges[0]: a second member \"enabled\""},
      {scenarioWith(kUp + R"("bridges": [{"name": "up", "ports": [{"port": 0}]}],
                             "chip": {"registers": {"0x10": 1, "0x10": 2}})"),
       "test.json: switches[0].chip.registers: a second member \"0x10\""},
      {scenarioWith(R"("name": "s\u0000w", "family": "plx8700", "upstreamBridge": "up",
                       "bridges": [{"name": "up", "ports": [{"port": 0}]}])"),
       "test.json: switches[0].name: a NUL character in \"s\\x00w\""},
  });
}

// Objects with many members (register tables) are checked as they are read too, the
// repeat found whether it comes as the object grows past a few members or long after.
TEST(ScenarioTest, AMemberGivenTwiceInALargeObjectIsRefused) {
  // Writes count registers with the keys 0, 4, 8 and so on, then one more with the given key. With
  // 17 the last regular key is 16 * 4 = 64, so "64" repeats the entry right before it, while "8"
  // with 40 repeats one from far back.
  auto const registers = [](int count, char const* repeat) {
    std::string r;
    for (int i = 0; i < count; ++i) r += "\"" + std::to_string(i * 4) + "\": 0, ";
    return scenarioWith(kUp + R"("bridges": [{"name": "up", "ports": [{"port": 0}]}],
                                 "chip": {"registers": {)" + r + "\"" + repeat + "\": 7}}");
  };
  expectRefused({
      {registers(16, "0"), "test.json: switches[0].chip.registers: a second member \"0\""},
      {registers(17, "64"), "test.json: switches[0].chip.registers: a second member \"64\""},
      {registers(40, "8"), "test.json: switches[0].chip.registers: a second member \"8\""},
  });
  // Forty registers end at 156, so 160 is a new key: a large table without a repeat loads.
  EXPECT_EQ(errorOf(registers(40, "160")), "");
}

// Of several members nobody knows, the first by name is named, wherever it stands.
TEST(ScenarioTest, TheFirstUnknownMemberByNameIsNamed) {
  // The file order is zulu, alpha, mike, yet alpha is reported, which keeps the message the same
  // however the members are arranged.
  expectRefused({
      {scenarioWith(kGoodSwitch + R"(, "zulu": 1, "alpha": 2, "mike": 3)"),
       "test.json: switches[0]: unknown member \"alpha\""},
      {scenarioWith(kGoodSwitch, R"("yankee": 1, "bravo": 2, )"),
       "test.json: top level: unknown member \"bravo\""},
  });
}

// Only a regular file is read, and only up to a size no real chassis reaches.
TEST(ScenarioTest, OnlyARegularFileOfSaneSizeIsRead) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/scenarioTest.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string const d = dir;
  std::string const fifo = d + "/fifo";
  // A plain open of a FIFO for reading waits for a writer, and none comes here. A reader that
  // opened it that way would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string const big = d + "/big.json";
  {
    // The inner block closes the stream, so the whole file is on disk before it is read. It is one
    // byte over the limit, the smallest size that must be refused.
    std::ofstream out(big);
    out << std::string(Scenario::maxFileSize + 1, ' ');
  }
  struct Case {
    std::string path;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"/dev/zero", "/dev/zero: the scenario is not a regular file (a device, FIFO or socket)"},
      {fifo, fifo + ": the scenario is not a regular file (a device, FIFO or socket)"},
      {d, d + ": the scenario is not a regular file (a directory)"},
      {big, big + ": the scenario is larger than 16777216 bytes"},
  };
  // The messages are compared in full, and a path that is read by mistake is recorded without
  // leaving the loop, so the directory is still removed afterwards.
  for (Case const& c : cases) {
    try {
      Scenario::fromFile(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (ScenarioError const& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  std::filesystem::remove_all(d);
}

TEST(ScenarioTest, MissingFileIsReportedWithItsName) {
  try {
    Scenario::fromFile("/nonexistent/tolvane/scenario.json");
    FAIL() << "no error";
  } catch (ScenarioError const& e) {
    // Just the path and "cannot open" are fixed; what follows them may vary.
    EXPECT_EQ(std::string(e.what()).rfind("/nonexistent/tolvane/scenario.json: cannot open", 0), 0u)
        << e.what();
  }
}

TEST(ScenarioTest, LineColumnOfCountsFromOne) {
  std::string const text = "ab\ncd\n";
  EXPECT_EQ(Sim::lineColumnOf(text, 0), "1:1");
  EXPECT_EQ(Sim::lineColumnOf(text, 2), "1:3");
  EXPECT_EQ(Sim::lineColumnOf(text, 3), "2:1");
  EXPECT_EQ(Sim::lineColumnOf(text, 99), "3:1");
}

}  // namespace
