/*
 * Runs the standby switch driver through initialisation, bridge presence changes, fast reset and
 * the takeover of a switch from the peer supervisor. The StandbyDriver fixture supplies a model,
 * device directories for both supervisors, a temporary sysfs root and a backend that logs register
 * accesses, and the tests judge the driver by that log, its traces and its printed text.
 * StandbyTakeover adds a ready driver whose chip still names the peer's port as upstream.
 * SIMULATION_VMID steers the path taken: while it is set, the driver leaves sysfs, the NT status
 * reads and the DMA-abort plug-in alone. Bus errors are raised in child processes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "StandbyTestSupport.h"
#include "TolvaneAgent.h"
#include "agent/StandbySwitchDriver.h"
#include "agent/StandbySwitchDriver8600.h"
#include "agent/StandbySwitchDriver8700.h"
#include "agent/Switchover.h"
#include "platform/cell/Cell.h"
#include "platform/plugin/SsoSwitchoverPluginContext.h"
#include "platform/zel/Trace.h"
#include "platform/zel/Type.h"
#include "sim/PlxChip.h"
#include "support/ModelBuilder.h"
#include "support/ScopedEnv.h"
#include "support/TempHostRoot.h"

namespace {

using StandbyTest::Access;
using StandbyTest::rd;
using StandbyTest::wr;
using TestSupport::ModelBuilder;
using TestSupport::SwitchModel;
using TolvaneAgent::StandbySwitchDriver;
using TolvaneAgent::StandbySwitchDriver8600;
using TolvaneAgent::StandbySwitchDriver8700;
namespace fs = std::filesystem;

// Both paths are relative to the temporary root. This one carries the address of the upstream
// bridge's access object, 0000:02:00.0.
constexpr char kConfigFile[] = "sys/bus/pci/devices/0000:02:00.0/config";
// The bus number here is that of "upDev.0" in the status directory, so it has to follow any change
// to that address in SetUp.
constexpr char kFastReset[] = "sys/bus/pci/devices/0000:05:00.0/0000:05:00.0:pcie24/fastreset";

Zel::Ptr<Hardware::PciDeviceStatus> deviceStatus(Zel::Name name, Hardware::PciDeviceAddr a) {
  auto s = Zel::makePtr<Hardware::PciDeviceStatus>(std::move(name));
  s->addressIs(a);
  return s;
}

// A standby switch seen through its NT bridge (the upstream bridge "up", ports 0 and 8;
// this supervisor is cell 1 on port 0), with downstream bridges, the PCI tree below
// "DomainRoot0", a sysfs root in a temporary directory and a recording access backend.
class StandbyDriver : public ::testing::Test {
 public:
  void SetUp() override {
    // With the variable absent the driver is outside simulation and works on the files below root.
    vmidIs(nullptr);
    // A case table calls SetUp once per case: each gets a tree of its own, the last one goes.
    host.reset();
    host.emplace();
    root = host->root();
    Cell::cellIdIs(1);
    savedLevels = TolvaneAgent::_defaultTraceHandle().facility().levels();
    // Turned on so that capture receives the driver's trace lines, which many tests compare word
    // for word.
    for (int l : {1, 3, 9}) TolvaneAgent::_defaultTraceHandle().facility().enabledIs(l, true);

    // Ports 2 and 3 sit on an enabled bridge and port 4 on a disabled one, because a takeover has
    // to mask the downstream ports of both. The NT device "dma0" is what makes the driver write
    // the lookup table and, in a takeover, load the DMA-abort plug-in.
    model = ModelBuilder("plx0")
                .upstreamBridge("up", {{0}, {8}})
                .upstreamPortOwner("upDev", {{0, 1}, {8, 2}})
                .bridge("slot1", {{2}, {3}})
                .bridge("slot2", {{4}}, /*enabled=*/false)
                .ntDevice("dma0")
                .build();
    // The bridge and its window 2 share one backend, so accesses through either end up in a single
    // log in the order they happen.
    ham = StandbyTest::presentHam(backend);
    model.bridge("up")->hamIs(Fru::Ham::hamIs("up", ham));
    window2 = Fru::HamImpl::hamImplIs("win2", backend);
    model.bridge("up")->nonTransparentHamIs(Fru::Ham::hamIs("2", window2));
    auto dma = Fru::Ham::hamIs("dma0");
    // The takeover looks up the peer's device status under this name, not under "dma0".
    dma->deviceNameIs("peerDma");
    model.ntDevice("dma0")->deviceHamIs(dma);

    // This supervisor reaches the switch through "upDev.0" on bus 5 (its requester sits
    // at bus 0, device 1, below the root port "rp1" whose range is 5..5).
    // The upstream bridge's device "upDev" is on bus 5; "upDev.0" is what sits on this
    // supervisor's upstream port, the device the fast reset names.
    statusDir->pciDeviceStatusIs(deviceStatus("upDev", {0, 5, 0, 0}));
    statusDir->pciDeviceStatusIs(deviceStatus("upDev.0", {0, 5, 0, 0}));
    // The last two numbers of an address are the first and last bus behind the device. The ranges
    // of rp1 and rp2 both hold bus 5, so a search for that bus also shows that the first match is
    // taken.
    rootDevice("rp0", {0, 0, 0, 0, 1, 4});
    rootDevice("rp1", {0, 0, 1, 0, 5, 5});
    rootDevice("rp2", {0, 0, 2, 0, 5, 9});

    auto peer = deviceStatus("peerDma", {0, 7, 0, 0});
    // BAR 2 is the one "dma0" refers to, so this is the address a takeover hands to the plug-in.
    peer->barIs(2, Hardware::PciBar{0xf0000000});
    remoteDir->pciDeviceStatusIs(peer);

    // The command half, the low 16 bits, starts at zero and the status half at 0x0010, so bits set
    // by the driver and status bits lost by it both show.
    writeConfigWord(0x00100000);
  }
  // The driver goes first, while the bridge it watches is still there. The plug-ins live in a
  // process-wide registry and can hold pointers to objects local to a test, so none may stay for
  // the next one. Some tests call this themselves before the framework does, so a second call has
  // to be harmless.
  void TearDown() override {
    driver = nullptr;
    Plugin::Registry::instance().pluginDelAll();
    TolvaneAgent::_defaultTraceHandle().facility().levelsIs(savedLevels);
    vmid.reset();
    host.reset();
  }

  // SIMULATION_VMID is value (absent for null) until the next call or the end of the test.
  void vmidIs(char const* value) {
    vmid.reset();
    vmid.emplace("SIMULATION_VMID", value);
  }

  // The device is entered twice on the local side: its place in the tree goes into cellDir below
  // "DomainRoot0", its address into statusDir under the same name. The driver's search needs both,
  // and a device without a set address is passed over. "DomainRoot0" is created when it is
  // missing, which also repairs the tree after a test has deleted it.
  void rootDevice(Zel::Name name, Hardware::PciDeviceAddr a) {
    auto domainRoot = cellDir->pciDeviceConfig("DomainRoot0");
    if (!domainRoot) {
      domainRoot = Zel::makePtr<Hardware::PciDeviceConfig>("DomainRoot0");
      cellDir->pciDeviceConfigIs(domainRoot);
    }
    auto d = Zel::makePtr<Hardware::PciDeviceConfig>(name);
    cellDir->pciDeviceConfigIs(d);
    domainRoot->childBusIs(d);
    statusDir->pciDeviceStatusIs(deviceStatus(name, a));
  }

  // The bridge's configuration space in sysfs: 64 bytes, the command word at offset 4.
  void writeConfigWord(U32 word) {
    fs::create_directories((root / kConfigFile).parent_path());
    std::string bytes(64, '\0');
    // Configuration space is little-endian: 0x00100406 is stored as 06 04 10 00 at offsets 4 to 7.
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>(word >> (8 * i));
    std::ofstream(root / kConfigFile, std::ios::binary) << bytes;
  }
  // The buffer starts as zeros, so a missing file, or one shorter than five bytes, reads as 0.
  U32 configWord() const {
    std::ifstream f(root / kConfigFile, std::ios::binary);
    unsigned char b[8] = {};
    f.read(reinterpret_cast<char*>(b), 8);
    // Each byte is widened to U32 before the shift, as shifting a promoted int left by 24 could
    // run into its sign bit.
    return U32{b[4]} | U32{b[5]} << 8 | U32{b[6]} << 16 | U32{b[7]} << 24;
  }

  // Assigning to driver drops the fixture's reference to an earlier driver. Pass false to look at
  // the driver before it has bound to the bridge.
  StandbySwitchDriver& build8600(bool initialize = true) {
    driver = StandbySwitchDriver8600::StandbySwitchDriver8600Is(model.config, model.status, nullptr,
                                                                cellDir, statusDir);
    return finish(initialize);
  }
  // The same model serves both families: the class built here decides the register offsets and the
  // field layout.
  StandbySwitchDriver& build8700(bool initialize = true) {
    driver = StandbySwitchDriver8700::StandbySwitchDriver8700Is(model.config, model.status, nullptr,
                                                                cellDir, statusDir);
    return finish(initialize);
  }
  // initializedIs(true) must come last. It binds the driver to the upstream bridge, and if the
  // bridge is present the handling runs inside that call and writes the lookup table at an offset
  // from the table filled here.
  StandbySwitchDriver& finish(bool initialize) {
    driver->setupRegOffsets();
    driver->pciDeviceStatusDirRemoteIs(remoteDir);
    if (initialize) driver->initializedIs(true);
    return *driver;
  }

  std::vector<std::string> traces() const {
    std::vector<std::string> out;
    for (auto const& r : capture.records()) out.push_back(r.text);
    return out;
  }
  bool traced(std::string const& text) const {
    for (auto const& t : traces()) {
      if (t == text) return true;
    }
    return false;
  }
  std::size_t tracedStarting(std::string const& prefix) const {
    std::size_t n = 0;
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // prefix test.
    for (auto const& t : traces()) n += t.rfind(prefix, 0) == 0;
    return n;
  }
  // The search resumes one character after each hit, so overlapping occurrences count separately.
  static std::size_t count(std::string const& text, std::string const& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The default is the 8600 offset; a test on the 8700 has to pass 0x3fdb4, or the list comes back
  // empty.
  std::vector<Access> lutWrites(U32 lut = 0x11db4) const {
    std::vector<Access> out;
    for (Access const& a : backend->writes()) {
      if (a.offset == lut) out.push_back(a);
    }
    return out;
  }

  // Held as optionals so that a repeated SetUp, or a change of the variable within a test, can end
  // the old one and start another.
  std::optional<TestSupport::TempHostRoot> host;
  std::optional<TestSupport::ScopedEnv> vmid;
  fs::path root;
  U32 savedLevels = 0;
  // Listens from the construction of the fixture, so it also holds the lines of the
  // initialisation. Tests that look at a later step clear it first.
  Zel::TraceCapture capture;
  Zel::Ptr<StandbyTest::RecordingBackend> backend =
      StandbyTest::RecordingBackend::recordingBackendIs();
  Zel::Ptr<Fru::PciHamImpl> ham;
  Zel::Ptr<Fru::HamImpl> window2;
  SwitchModel model;
  // The directories and the backend are made once per fixture, not by SetUp. A repeated SetUp
  // enters its devices again under the same names, while the register values in the backend stay.
  Zel::Ptr<Hardware::PciDeviceConfigDir> cellDir =
      Zel::makePtr<Hardware::PciDeviceConfigDir>("cell");
  Zel::Ptr<Hardware::PciDeviceStatusDir> statusDir =
      Zel::makePtr<Hardware::PciDeviceStatusDir>("local");
  Zel::Ptr<Hardware::PciDeviceStatusDir> remoteDir =
      Zel::makePtr<Hardware::PciDeviceStatusDir>("peer");
  Zel::Ptr<StandbySwitchDriver> driver;
};

// ---- Construction and initialisation ----------------------------------------------------------

TEST_F(StandbyDriver, BuiltDriverWaitsForInitialisation) {
  // Building fills the offsets and takes the peer directory but binds to nothing, so there must be
  // no register access and no change to the configuration file yet.
  auto& d = build8600(/*initialize=*/false);
  EXPECT_TRUE(d.notificationActive());
  EXPECT_FALSE(d.initialized());
  EXPECT_EQ(d.upstreamBrCfg(), nullptr);
  EXPECT_EQ(d.upstreamBrSts(), nullptr);
  EXPECT_EQ(d.hamImpl(), nullptr);
  EXPECT_EQ(d.upstreamPortReg(), 0u);
  EXPECT_EQ(d.pciDeviceStatusDirRemote(), remoteDir);
  EXPECT_TRUE(backend->log.empty());
  EXPECT_EQ(configWord(), 0x00100000u);
}

// A present bridge is handled during initialisation itself. The command word goes from 0x00100000
// to 0x00100406, and the lookup table gets 0x10009: 0x10001 combined with the requester id 0x8,
// which is device 1 shifted left by 3 on bus 0.
TEST_F(StandbyDriver, InitialisationBindsToTheUpstreamBridge) {
  testing::internal::CaptureStderr();
  auto& d = build8600();
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.upstreamBrCfg(), model.bridge("up"));
  EXPECT_EQ(d.upstreamBrSts(), model.bridgeStatus("up"));
  EXPECT_EQ(d.hamImpl(), ham);
  EXPECT_FALSE(ham->terminateOnHardwareRemoval());
  ASSERT_NE(d.hamImplReactor(), nullptr);
  EXPECT_EQ(d.hamImplReactor()->standbySwitchDriver(), &d);
  EXPECT_EQ(d.fwkType()->name(), "TolvaneAgent::StandbySwitchDriver8600");
  // NT devices and the bridge present: the command register is set twice, then the
  // lookup table names rp1 (bus 0, device 1).
  EXPECT_EQ(count(err, "modifyCmdReg plx0 writing 0x100406\n"), 2u) << err;
  EXPECT_EQ(count(err, "modifyCmdReg plx0 read back 0x100406\n"), 2u) << err;
  EXPECT_EQ(configWord(), 0x00100406u);
  EXPECT_EQ(lutWrites(), (std::vector<Access>{wr(0x11db4, 0x8 | 0x10001)}));
  EXPECT_TRUE(traced("handleHardwarePresent up hardwarePresent 1"));
  EXPECT_TRUE(traced("modifyCmdReg set command register to 0x100406"));
  // rp0 (range 1..4) is tested and passed over; rp2 is never reached.
  EXPECT_EQ(tracedStarting("Testing upstream device rp0 address "), 1u);
  EXPECT_EQ(tracedStarting("Found upstream device rp1 address "), 1u);
  EXPECT_EQ(tracedStarting("Testing upstream device rp2"), 0u);
  // A second true changes nothing.
  backend->log.clear();
  d.initializedIs(true);
  EXPECT_TRUE(backend->log.empty());
}

// With the bridge absent, initialisation binds but leaves the files and the chip alone. The
// reactor then runs the same handling when presence turns true, so the two command-register writes
// and the lookup-table entry come late rather than not at all.
TEST_F(StandbyDriver, AbsentBridgeIsHandledWhenItArrives) {
  ham->hardwarePresentIs(false);
  testing::internal::CaptureStderr();
  build8600();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(traces(), (std::vector<std::string>{"Switch handle state: plx0 standby",
                                                "handleHardwarePresent up hardwarePresent 0"}));
  EXPECT_EQ(configWord(), 0x00100000u);
  EXPECT_TRUE(backend->log.empty());

  testing::internal::CaptureStderr();
  ham->hardwarePresentIs(true);
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, " writing 0x"), 2u);
  EXPECT_EQ(lutWrites().size(), 1u);

  // Going away again: only the presence line.
  capture.clear();
  backend->log.clear();
  ham->hardwarePresentIs(false);
  EXPECT_EQ(traces(), (std::vector<std::string>{"handleHardwarePresent up hardwarePresent 0"}));
  EXPECT_TRUE(backend->log.empty());
}

// The second pass over the command register and the search for a lookup-table entry depend on the
// switch having NT devices. Without them one write and one read back remain.
TEST_F(StandbyDriver, SwitchWithoutNtDevicesSetsTheCommandRegisterOnce) {
  model.config->nonTransparentDeviceDelAll();
  testing::internal::CaptureStderr();
  build8600();
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, " writing 0x"), 1u);
  EXPECT_EQ(count(err, " read back 0x"), 1u);
  EXPECT_TRUE(backend->log.empty());
  EXPECT_EQ(tracedStarting("Testing upstream device"), 0u);
}

// Simulation stops the configuration file from being touched, but register accesses still go
// through the backend. The entry has the same value as on the 8600 and differs in its offset.
TEST_F(StandbyDriver, SimulationSkipsSysfsButWritesTheLookupTable) {
  vmidIs("");
  testing::internal::CaptureStderr();
  build8700();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(configWord(), 0x00100000u);
  EXPECT_EQ(lutWrites(0x3fdb4), (std::vector<Access>{wr(0x3fdb4, 0x8 | 0x10001)}));
}

// Failing to open the file ends the handling before the device search, so no lookup-table entry is
// written either. The expected text runs its words together because the driver prints them without
// spaces.
TEST_F(StandbyDriver, ConfigFileThatCannotBeOpenedStopsTheHandling) {
  fs::remove(root / kConfigFile);
  testing::internal::CaptureStderr();
  build8600();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "handleHardwarePresentplx0cannot open config file\n");
  EXPECT_EQ(tracedStarting("handleHardwarePresent unable to open switch config file "), 1u);
  // The trace names the function that emits it.
  for (auto const& r : capture.records()) EXPECT_NE(r.function, "operator()") << r.text;
  EXPECT_TRUE(backend->log.empty());
  EXPECT_EQ(tracedStarting("Testing upstream device"), 0u);
}

// The driver ORs 0x406 into the word it read, so command bits already set survive as well:
// 0xffff0001 becomes 0xffff0407, and 0x00000406 stays as it is.
TEST_F(StandbyDriver, CommandWordKeepsTheStatusHalf) {
  for (U32 const before : {0x00100000u, 0x00000000u, 0xffff0001u, 0x00000406u}) {
    writeConfigWord(before);
    model.config->nonTransparentDeviceDelAll();
    testing::internal::CaptureStderr();
    // Released before the next build, so that two drivers never watch the same bridge at once.
    driver = nullptr;
    build8600();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(configWord(), before | 0x406u) << std::hex << before;
  }
}

// Two bytes are too few to reach the command word at offset 4. Unlike a file that cannot be
// opened, a failed read is reported on both passes and the lookup table is still written.
TEST_F(StandbyDriver, ShortConfigFileIsReportedAndTheHandlingGoesOn) {
  std::ofstream(root / kConfigFile, std::ios::binary | std::ios::trunc) << "ab";
  testing::internal::CaptureStderr();
  build8600();
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "modifyCmdReg plx0 read failed\n"), 2u) << err;
  EXPECT_EQ(tracedStarting("modifyCmdReg read failed"), 2u);
  EXPECT_EQ(lutWrites().size(), 1u);
}

// The driver takes the bus of "upDev" and looks for the first root device whose bus range holds
// it, then writes that device's requester id with 0x10001. Bus 9 lies in 5..9 alone, so rp2,
// device 2, gives 0x10. Bus 0x105 is cut to 5 and finds rp1. An unset bus is searched as 0, which
// no range holds, so nothing is written.
TEST_F(StandbyDriver, UpstreamDeviceSearch) {
  vmidIs("1");
  struct Case {
    char const* what;
    U16 upstreamBus;
    U32 expectedWord;  // 0: no lookup-table write
  } const cases[] = {
      {"lower bound inclusive", 1, 0x000 | 0x10001},
      {"upper bound inclusive", 4, 0x000 | 0x10001},
      {"first match wins", 5, 0x008 | 0x10001},
      {"only the later range", 9, 0x010 | 0x10001},
      {"unset bus searched as 0", Hardware::PciDeviceAddr::busUnset, 0},
      {"low 8 bits only", 0x105, 0x008 | 0x10001},
      {"no device holds the bus", 10, 0},
  };
  for (Case const& c : cases) {
    // Changes "upDev" alone; "upDev.0", which the fast reset uses, plays no part in this search.
    statusDir->pciDeviceStatus("upDev")->addressIs({0, c.upstreamBus, 0, 0});
    backend->log.clear();
    driver = nullptr;
    build8600();
    std::vector<Access> const expected =
        c.expectedWord ? std::vector<Access>{wr(0x11db4, c.expectedWord)} : std::vector<Access>{};
    EXPECT_EQ(lutWrites(), expected) << c.what;
  }
}

// Without an address rp0 has no range to test, so not even a trace line appears for it, and the
// search goes on to rp1.
TEST_F(StandbyDriver, DeviceWithUnsetAddressIsSkippedSilently) {
  vmidIs("1");
  statusDir->pciDeviceStatus("rp0")->addressIs({});
  build8600();
  EXPECT_EQ(tracedStarting("Testing upstream device rp0"), 0u);
  EXPECT_EQ(tracedStarting("Testing upstream device rp1"), 1u);
}

// The bus makes up the high byte of the requester id: bus 5, device 0, function 0 is 0x500, and
// the entry written is 0x10501.
TEST_F(StandbyDriver, FoundDeviceOnAnotherBusGivesItsRequesterId) {
  vmidIs("1");
  statusDir->pciDeviceStatus("rp1")->addressIs({0, 5, 0, 0, 5, 5});
  build8600();
  EXPECT_EQ(lutWrites(), (std::vector<Access>{wr(0x11db4, 0x500 | 0x10001)}));
}

// Each case takes away one link of the chain from the upstream bridge to the lookup-table entry.
// The driver must not fail on it and must write no entry. In the last two cases it cannot even
// bind, since there is no access object to be had.
TEST_F(StandbyDriver, MissingInputsAreSkipped) {
  vmidIs("1");
  struct Case {
    char const* what;
    std::function<void(StandbyDriver&)> breakIt;
    bool bound;
  } const cases[] = {
      {"no DomainRoot0", [](StandbyDriver& t) { t.cellDir->pciDeviceConfigDel("DomainRoot0"); },
       true},
      {"no upstream port owner",
       [](StandbyDriver& t) { t.model.bridgeStatus("up")->upstreamPortOwnerIs(nullptr); }, true},
      {"no owner device status", [](StandbyDriver& t) { t.statusDir->pciDeviceStatusDel("upDev"); },
       true},
      {"no bridge status", [](StandbyDriver& t) { t.model.status->bridgeDel("up"); }, true},
      {"no ham", [](StandbyDriver& t) { t.model.bridge("up")->hamIs(nullptr); }, false},
      {"no upstream bridge", [](StandbyDriver& t) { t.model.config->upstreamBridgeIs("gone"); },
       false},
  };
  for (Case const& c : cases) {
    // Each case damages the model or the directories, so the next one starts from a fresh set.
    SetUp();
    vmidIs("1");
    c.breakIt(*this);
    auto& d = build8600();
    EXPECT_EQ(d.hamImpl() != nullptr, c.bound) << c.what;
    EXPECT_TRUE(lutWrites().empty()) << c.what;
    TearDown();
  }
}

// ---- Presence reactor ---------------------------------------------------------------------

TEST_F(StandbyDriver, ReactorBindingAndRelease) {
  vmidIs("1");
  model.config->nonTransparentDeviceDelAll();
  auto& d = build8600();
  capture.clear();
  d.hamImplIs(ham);  // the same object: no handling
  EXPECT_TRUE(traces().empty());

  auto other = StandbyTest::presentHam(backend, {0, 3, 0, 0}, "other");
  d.hamImplIs(other);
  EXPECT_EQ(traces(), (std::vector<std::string>{"handleHardwarePresent up hardwarePresent 1"}));
  capture.clear();
  ham->hardwarePresentIs(false);  // the old object is no longer watched
  EXPECT_TRUE(traces().empty());

  EXPECT_EQ(d.hamImplDel(), other);
  EXPECT_EQ(d.hamImpl(), nullptr);
  other->hardwarePresentIs(false);
  EXPECT_TRUE(traces().empty());
  // Nothing is bound any more, so a second release returns null instead of failing.
  EXPECT_EQ(d.hamImplDel(), nullptr);
}

// A presence change that happens while notifications are off is not made up for when they come
// back: the one line counted here belongs to the change made after that.
TEST_F(StandbyDriver, NotificationsOffAndTeardownSilenceTheReactor) {
  vmidIs("1");
  model.config->nonTransparentDeviceDelAll();
  auto& d = build8600();
  capture.clear();
  d.hasNotificationActiveIs(false);
  ham->hardwarePresentIs(false);
  EXPECT_TRUE(traces().empty());
  d.hasNotificationActiveIs(true);
  ham->hardwarePresentIs(true);
  EXPECT_EQ(traces().size(), 1u);

  capture.clear();
  driver = nullptr;  // the last reference
  ham->hardwarePresentIs(false);
  EXPECT_TRUE(traces().empty());
  // The reactor must have left the bridge's list, or a later presence change would call into a
  // driver that is gone.
  EXPECT_EQ(ham->notifieeCount(), 0u);
}

// ---- Fast reset ---------------------------------------------------------------------------

TEST_F(StandbyDriver, FastResetWritesOneToTheUpstreamDevicesFile) {
  vmidIs("1");
  auto& d = build8600();
  vmidIs(nullptr);
  fs::create_directories((root / kFastReset).parent_path());
  // The empty file has to exist beforehand, as sysfs would provide it; the driver opens it but
  // does not create it.
  std::ofstream(root / kFastReset).flush();
  d.doFastReset();
  std::ifstream f(root / kFastReset, std::ios::binary);
  std::string const content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "1\n");
  EXPECT_EQ(tracedStarting("doFastResetplx0 fastreset " + (root / kFastReset).string()), 1u);
}

// The file is not created here, so opening it fails. The driver reports the device's PCI address
// and returns normally.
TEST_F(StandbyDriver, FastResetThatCannotOpenReportsTheDevice) {
  vmidIs("1");
  auto& d = build8600();
  vmidIs(nullptr);
  testing::internal::CaptureStderr();
  d.doFastReset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "void TolvaneAgent::StandbySwitchDriver::doFastReset(): 0000:05:00.0: fd < 0\n");
}

// Each of the two conditions is tried with the other one out of the way: first simulated with the
// bridge present, then absent outside simulation. The file exists and could be opened, so its size
// of 0 shows that nothing was written.
TEST_F(StandbyDriver, FastResetDoesNothingWhenAbsentOrSimulated) {
  vmidIs("1");
  auto& d = build8600();
  fs::create_directories((root / kFastReset).parent_path());
  std::ofstream(root / kFastReset).flush();
  d.doFastReset();  // simulated
  ham->hardwarePresentIs(false);
  vmidIs(nullptr);
  testing::internal::CaptureStderr();
  d.doFastReset();  // absent
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fs::file_size(root / kFastReset), 0u);
}

// The path is built from the address of the device on this supervisor's port. Without its status
// there is no path, and the skip shows in the trace but not on stderr.
TEST_F(StandbyDriver, FastResetWithoutOwnerDeviceIsSkipped) {
  vmidIs("1");
  auto& d = build8600();
  vmidIs(nullptr);
  statusDir->pciDeviceStatusDel("upDev.0");
  testing::internal::CaptureStderr();
  d.doFastReset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(tracedStarting("doFastReset plx0 no device known on upstream port 0"), 1u);
}

// ---- Takeover -----------------------------------------------------------------------------

// Registers a DMA-abort plug-in that leaves `result` and remembers what it was given.
struct DmaAbortPlugin {
  explicit DmaAbortPlugin(U32 result) {
    Plugin::Registry::instance().pluginIs(
        "PlxPlugin", "dmaAbort", [this, result](Plugin::Impl::LoaderImpl& l) {
          auto* ctx = dynamic_cast<TolvaneAgent::SsoSwitchoverPluginContext*>(l.context());
          // A fatal assertion leaves the function it stands in, here the plug-in alone. The test
          // goes on and sees a run count of 0.
          ASSERT_NE(ctx, nullptr);
          ++runs;
          lower = ctx->ntbTranslationRegLowerOffset();
          upper = ctx->ntbTranslationRegUpperOffset();
          bar0 = ctx->bar0HamImpl();
          bar2 = ctx->bar2HamImpl();
          devices = ctx->deviceAddress();
          ctx->resultIs(result);
        });
  }
  int runs = 0;
  U32 lower = 0, upper = 0;
  Zel::Ptr<Fru::HamImpl> bar0, bar2;
  std::vector<TolvaneAgent::DeviceAddress> devices;
};

class StandbyTakeover : public StandbyDriver {
 public:
  // Initialised quietly (simulated), then the chip's upstream-port register names the
  // peer's port 8 and the switch is taken over outside simulation.
  StandbySwitchDriver& ready8600() {
    vmidIs("1");
    auto& d = build8600();
    vmidIs(nullptr);
    // Bits 8 to 15 hold 8, the peer's port, so the takeover finds something to change.
    backend->regs[0x1dc] = 0x00000800;
    backend->regs[0x2080] = 0x00401038;  // port 2 slot control: every takeover bit set
    // Cleared after initialisation, so that a log comparison begins with the takeover's first
    // access.
    backend->log.clear();
    capture.clear();
    return d;
  }
  // Runs one takeover, returning what went to stdout and leaving the stderr text in err until the
  // next call.
  std::string run(StandbySwitchDriver& d) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    d.doChangeUpstreamPort();
    err = testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
  }
  std::string err;
  Zel::LogCapture logs;
};

// The order is the point of this test. The upstream port is read first, then the NT status and the
// lookup table. The peer's port is switched off, the downstream ports are masked one by one, and
// the register that moves the upstream port is written last. Port 8 is bit 4 of the even word.
// Port 2's slot word drops from 0x401038 to 0x400000, losing the bits 0x1038.
TEST_F(StandbyTakeover, FullTakeoverOf8600) {
  DmaAbortPlugin plugin(1);
  auto& d = ready8600();
  std::string const out = run(d);
  // Clearing both fields turns 0x800 into 0, and the NT port 8 in bits 24 to 27 makes it
  // 0x08000000.
  U32 const newReg = (0x800u & 0xf0fef0ff) | 0u << 8 | 8u << 24;
  EXPECT_EQ(backend->log, (std::vector<Access>{
                              rd(0x1dc, 0x800), rd(0x10004, 0), rd(0x11004, 0),
                              rd(0x11db4, 0x10009), wr(0x230, 1u << 4), wr(0x234, 0),  // port 8 off
                              rd(0x2080, 0x401038), wr(0x2080, 0x400000), wr(0x2524, 0),
                              rd(0x3080, 0), wr(0x3080, 0), wr(0x3524, 0), rd(0x4080, 0),
                              wr(0x4080, 0), wr(0x4524, 0),  // disabled slot2
                              wr(0x0524, 0),                 // own port's ACS
                              wr(0x1dc, newReg)}));
  EXPECT_EQ(out, "doChangeUpstreamPort plx0 upstream port  0 nt port 8 raw reg 0x8000000\n");
  EXPECT_EQ(err,
            "plx0 NT virt cmdStatus = 0x0 NT link cmdStatus = 0x0 lookup table entry = "
            "0x10009\n");
  EXPECT_TRUE(traced("doChangeUpstreamPort plx0"));
  EXPECT_TRUE(traced("doChangeUpstreamPort plx0 upstream port  0 nt port 8 raw reg 0x8000000"));
  EXPECT_TRUE(
      traced("doChangeUpstreamPortAdding to plugin ctx, name peerDma barAddr 0xf0000000 dma0"));
  EXPECT_EQ(plugin.runs, 1);
  EXPECT_EQ(plugin.lower, 0x11c3cu);
  EXPECT_EQ(plugin.upper, 0x11c40u);
  EXPECT_EQ(plugin.bar0, ham);
  EXPECT_EQ(plugin.bar2, window2);
  EXPECT_EQ(plugin.devices,
            (std::vector<TolvaneAgent::DeviceAddress>{{"peerDma", 0xf0000000, Inventory::ntdDma}}));
  // The context lives for one takeover, so the loader must not keep a pointer to it afterwards.
  EXPECT_EQ(TolvaneAgent::DefaultPluginLoader().context(), nullptr);
  EXPECT_EQ(logs.entries().size(), 0u);
}

// The port-enable write follows directly on the upstream-port read, which shows that the three
// status reads between them were left out.
TEST_F(StandbyTakeover, SimulationKeepsTheRegisterStepsOnly) {
  auto& d = ready8600();
  vmidIs("1");
  std::string const out = run(d);
  EXPECT_EQ(err, "");
  // No NT status reads and no plug-in (none is registered, which would fail the step).
  EXPECT_EQ(backend->log.front(), rd(0x1dc, 0x800));
  EXPECT_EQ(backend->log[1], wr(0x230, 1u << 4));
  EXPECT_EQ(backend->log.back(), wr(0x1dc, 8u << 24));
  EXPECT_EQ(out, "doChangeUpstreamPort plx0 upstream port  0 nt port 8 raw reg 0x8000000\n");
}

// The upstream field already holds 0, this supervisor's port. The masking and the DMA abort still
// take place; just the last write is dropped, so the own port's ACS register becomes the last one
// written.
TEST_F(StandbyTakeover, UpstreamPortAlreadySetIsNotWritten) {
  DmaAbortPlugin plugin(1);
  auto& d = ready8600();
  backend->regs[0x1dc] = 0x08000000;  // port 0 already upstream
  std::string const out = run(d);
  EXPECT_EQ(out, "plx0 upstream Port already set raw reg 0x8000000\n");
  EXPECT_EQ(backend->writes().back(), wr(0x0524, 0));
  EXPECT_EQ(plugin.runs, 1);
}

// A register of all ones means the chip does not answer. The takeover prints the bridge's
// configuration space instead, from 0x0 to 0x7c: 32 words of four bytes, which with the heading
// makes 33 lines. Bytes 06 04 at offset 4 print as 0x406. Nothing is written, so the switch stays
// as it was.
TEST_F(StandbyTakeover, ChipNotAnsweringDumpsTheBridgeConfigSpace) {
  auto& d = ready8600();
  backend->regs[0x1dc] = 0xffffffff;
  backend->config.assign(256, '\0');
  backend->config[4] = 0x06;
  backend->config[5] = 0x04;
  backend->config[0x7c] = 0x01;
  std::string const out = run(d);
  std::vector<std::string> lines;
  // Takes complete lines only; text after the last newline would not be counted.
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(out.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0], "plx0 read all Fs from debug control");
  EXPECT_EQ(lines[1], "reg 0x0 = 0x0");
  EXPECT_EQ(lines[2], "reg 0x4 = 0x406");
  EXPECT_EQ(lines[32], "reg 0x7c = 0x1");
  EXPECT_TRUE(backend->writes().empty());
  EXPECT_EQ(logs.entries().size(), 0u);
}

TEST_F(StandbyTakeover, ChipNotAnsweringWithUnreadableConfig) {
  auto& d = ready8600();
  backend->regs[0x1dc] = 0xffffffff;
  // Makes reading the configuration space fail, so the heading is followed by an error line. In
  // simulation that line is left out as well.
  backend->parameterError = EIO;
  EXPECT_EQ(run(d), "plx0 read all Fs from debug control\ncannot read config file\n");
  vmidIs("1");
  EXPECT_EQ(run(d), "plx0 read all Fs from debug control\n");
  EXPECT_TRUE(backend->writes().empty());
}

// Presence is checked before the first register access, since accesses to a missing device can
// raise a bus error. The refusal goes to stderr and to the system log.
TEST_F(StandbyTakeover, AbsentNtBridgeTouchesNoRegister) {
  auto& d = ready8600();
  ham->hardwarePresentIs(false);
  // Discards whatever the presence change itself caused, so the empty log speaks for the takeover
  // alone.
  backend->log.clear();
  run(d);
  EXPECT_EQ(err,
            "doChangeUpstreamPort plx0 unable to switch hardware over because "
            "non-transparent bridge  pci device was not detected\n");
  EXPECT_TRUE(backend->log.empty());
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR), 1u);
}

// Without owner data neither port can be worked out, and 255 stands for a port that is not known.
TEST_F(StandbyTakeover, UnknownPortIsRefused) {
  auto& d = ready8600();
  model.bridgeStatus("up")->upstreamPortOwnerIs(nullptr);  // neither port is known as ours
  run(d);
  EXPECT_NE(err.find("doChangeUpstreamPort plx0 unable to switch hardware over because the "
                     "upstream port (255) or the NT port (255) is not known"),
            std::string::npos)
      << err;
  EXPECT_TRUE(backend->log.empty());
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR), 1u);
}

// An upstream bridge with one port has no NT port (255): both families refuse the takeover
// before any access instead of shifting and addressing with 255.
TEST_F(StandbyTakeover, UpstreamBridgeWithOnePortIsRefused) {
  for (bool const is8700 : {false, true}) {
    SetUp();
    // The port is removed from the bridge and from the owner's list, so neither source can supply
    // an NT port.
    model.bridge("up")->upstreamPortDel(8);
    model.bridgeStatus("up")->upstreamPortOwner()->portDel(8);
    vmidIs("1");
    auto& d = is8700 ? build8700() : build8600();
    vmidIs(nullptr);
    ASSERT_EQ(d.upstreamPortNum(), 0u);
    ASSERT_EQ(d.ntPortNum(), 255u);
    backend->log.clear();
    capture.clear();
    std::string const out = run(d);
    EXPECT_EQ(err,
              "doChangeUpstreamPort plx0 unable to switch hardware over because the upstream port "
              "(0) or the NT port (255) is not known\n")
        << is8700;
    EXPECT_EQ(out, "") << is8700;
    EXPECT_TRUE(backend->log.empty()) << is8700;
    EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR), 1u) << is8700;
    EXPECT_TRUE(traced("Switch handle state: plx0 takeoverFailed")) << is8700;
    // The log capture belongs to the fixture and outlasts the TearDown and SetUp of the loop.
    // Without this the second family would count two entries.
    logs.clear();
    TearDown();
  }
}

// The DMA abort comes after the masking and before the upstream-port write. When it fails, the
// last register written is the own port's ACS, and the chip still names the peer's port as
// upstream.
TEST_F(StandbyTakeover, DmaAbortFailuresEndTheTakeoverBeforeTheUpstreamPort) {
  struct Case {
    char const* what;
    std::function<void(StandbyTakeover&)> setUp;
    char const* errText;
  } const cases[] = {
      {"plug-in result 0", [](StandbyTakeover&) {},
       "Plx plugin failed to abort dma during switchover.\n"},
      {"no peer directory",
       [](StandbyTakeover& t) { t.driver->pciDeviceStatusDirRemoteIs(nullptr); },
       "missing peer cell's pciDeviceStatusDir\n"},
      {"no peer status", [](StandbyTakeover& t) { t.remoteDir->pciDeviceStatusDel("peerDma"); },
       "missing peer cell's pciDeviceStatus for peerDma\n"},
      {"window 3", [](StandbyTakeover& t) { t.model.ntDevice("dma0")->windowIs(3); },
       "doChangeUpstreamPort plx0 NT device dma0 uses a window other than 2, dma not aborted\n"},
      {"no window ham", [](StandbyTakeover& t) { t.model.bridge("up")->nonTransparentHamDel("2"); },
       "doChangeUpstreamPort plx0 NT device dma0 has no window 2 on the upstream bridge, dma not "
       "aborted\n"},
      {"type none",
       [](StandbyTakeover& t) { t.model.ntDevice("dma0")->typeIs(Inventory::ntdNone_); },
       "doChangeUpstreamPort plx0 NT device dma0 has no device type, dma not aborted\n"},
  };
  for (Case const& c : cases) {
    SetUp();
    // Result 0 serves the first case. In the others it would add the plug-in's failure message to
    // stderr if the plug-in ran, so the exact comparison also shows that the takeover ended before
    // that.
    DmaAbortPlugin plugin(0);
    auto& d = ready8600();
    c.setUp(*this);
    std::string const out = run(d);
    // The first stderr line is the NT status report printed before the masking; it is cut off to
    // leave the reason for the failure.
    EXPECT_EQ(err.substr(err.find('\n') + 1), c.errText) << c.what;
    EXPECT_EQ(out, "") << c.what;
    EXPECT_EQ(backend->writes().back(), wr(0x0524, 0)) << c.what;  // no upstream-port write
    EXPECT_EQ(TolvaneAgent::DefaultPluginLoader().context(), nullptr) << c.what;
    TearDown();
  }
}

// The registered plug-in would fail the takeover, so the final upstream-port write, like the run
// count of 0, shows that it was not asked.
TEST_F(StandbyTakeover, SwitchWithoutNtDevicesLoadsNoPlugin) {
  DmaAbortPlugin plugin(0);
  auto& d = ready8600();
  model.config->nonTransparentDeviceDelAll();
  std::string const out = run(d);
  EXPECT_EQ(plugin.runs, 0);
  EXPECT_EQ(backend->writes().back(), wr(0x1dc, 8u << 24));
}

TEST_F(StandbyTakeover, BarIndexOutOfRangeIsCaught) {
  DmaAbortPlugin plugin(1);
  auto& d = ready8600();
  // A PCI device has six BARs, 0 to 5, so 6 is the first index out of range. The lookup raises
  // while the plug-in's context is being filled, before the plug-in is loaded.
  model.ntDevice("dma0")->barIs(6);
  // The takeover must start with no bus error on record, so that the log count below reflects the
  // range error alone.
  ASSERT_EQ(TolvaneAgent::gotSigBusAtSwitchover, 0);
  EXPECT_EQ(run(d), " caught a Range exception\n");
  EXPECT_EQ(plugin.runs, 0);
  EXPECT_EQ(backend->writes().back(), wr(0x0524, 0));
  // No bus error has happened in this process.
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR), 0u);
}

// A plug-in that throws ends the takeover like a failed abort, with the jump point
// disarmed and the loader holding no context.
TEST_F(StandbyTakeover, ExceptionFromThePlugInEndsTheTakeoverDisarmed) {
  struct Case {
    char const* what;
    std::function<void()> raise;
    char const* errText;
  } const cases[] = {
      {"runtime error", [] { throw std::runtime_error("engine stuck"); },
       "doChangeUpstreamPort plx0 takeover ended by an exception: engine stuck\n"},
      {"not a std::exception", [] { throw 42; },
       "doChangeUpstreamPort plx0 takeover ended by an exception: of unknown type\n"},
  };
  for (Case const& c : cases) {
    // Takes the place of the plug-in from the round before. It refers to the case by reference,
    // which holds because the table lives until the end of the test.
    Plugin::Registry::instance().pluginIs("PlxPlugin", "dmaAbort",
                                          [&c](Plugin::Impl::LoaderImpl&) { c.raise(); });
    auto& d = ready8600();
    std::string const out = run(d);
    EXPECT_EQ(err.substr(err.find('\n') + 1), c.errText) << c.what;
    EXPECT_EQ(TolvaneAgent::switchoverJmpBufArmed, 0) << c.what;
    EXPECT_EQ(TolvaneAgent::DefaultPluginLoader().context(), nullptr) << c.what;
    EXPECT_EQ(backend->writes().back(), wr(0x0524, 0)) << c.what;  // no upstream-port write
    EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR), 1u) << c.what;
    logs.clear();
  }
}

// The 8700 keeps the upstream port in bits 0 to 4 and the NT port in bits 8 to 12. 0xffffe009
// names port 9 as upstream; clearing both fields gives 0xffffe000, and upstream port 0 with NT
// port 9 gives 0xffffe900.
TEST_F(StandbyTakeover, Family8700UsesItsFields) {
  vmidIs("1");
  // Port 9 replaces port 8 so that the station bit differs from zero. Bridge and owner list have
  // to change together, as the driver uses both to tell its own port from the peer's.
  model.bridge("up")->upstreamPortDel(8);
  model.bridge("up")->upstreamPortIs(Zel::makePtr<Hardware::PcieSwitch::BridgePort>("up.9", 9));
  model.bridgeStatus("up")->upstreamPortOwner()->portDel(8);
  model.bridgeStatus("up")->upstreamPortOwner()->portIs(
      Zel::makePtr<Hardware::PcieSwitch::UpstreamPortOwnerPort>("upDev.9", 9));
  auto& d = build8700();
  backend->regs[0x360] = 0xffffe009;  // peer port 9 upstream, NT field 0
  backend->log.clear();
  std::string const out = run(d);
  EXPECT_EQ(backend->log[0], rd(0x360, 0xffffe009));
  EXPECT_EQ(backend->log[1].offset, 0xa30u);
  EXPECT_EQ(backend->log[2].offset, 0x350u);
  EXPECT_EQ(backend->log[4], wr(0x208 + 0x8000, 1u << 1));  // port 9: station 1, bit 1
  EXPECT_EQ(backend->writes().back(), wr(0x360, (0xffffe009u & ~0x1f1fu) | 0 | 9u << 8));
  EXPECT_EQ(out, "doChangeUpstreamPort plx0 upstream port  0 nt port 9 raw reg 0xffffe900\n");
}

// A bus error in the middle of the downstream port masking: the ports handled before it
// stay masked, the takeover reports and ends, and the next switch is taken over normally.
TEST_F(StandbyTakeover, BusErrorEndsOnlyThisSwitchsTakeover) {
  auto& d = ready8600();
  // The body runs in a child process, so the signal handler, the bus-error flag and the changed
  // registers do not reach other tests. Exit code 7 means that every check in the child held; its
  // stderr is matched against the last argument.
  EXPECT_EXIT(
      {
        struct sigaction sa {};
        sa.sa_handler = TolvaneAgent::switchover_sigbus_handler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, nullptr);
        vmidIs("1");
        backend->sigbusAt = 0x3080;  // port 3's slot status
        testing::internal::CaptureStdout();
        d.doChangeUpstreamPort();
        std::string const out = testing::internal::GetCapturedStdout();
        bool ok = TolvaneAgent::gotSigBusAtSwitchover == 1 &&
                  out ==
                      "void TolvaneAgent::StandbySwitchDriver::doChangeUpstreamPort(): plx0: "
                      "got SIGBUS\n" &&
                  backend->regs[0x2080] == 0x400000 && backend->regs.count(0x3524) == 0 &&
                  backend->regs[0x1dc] == 0x800 &&
                  logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR) == 1;
        // The next takeover arms the guard for itself and runs to the end.
        backend->log.clear();
        d.doChangeUpstreamPort();
        ok = ok && backend->regs[0x1dc] == 8u << 24 && backend->regs[0x3524] == 0;
        _exit(ok ? 7 : 1);
      },
      testing::ExitedWithCode(7),
      "SIGBUS caught during switchover,                  likely due to hardware hot removal\\.");
}

// A bus error at each access of the takeover, both families: the step reports, and no
// access follows the one that faulted. The plug-in reaches the chip too.
struct BusErrorCase {
  char const* label;
  bool is8700;
  U32 offset;
  bool write;  // the write at offset faults, not an earlier read of it
};

// Offsets of a port's own registers are port * 0x1000 plus the register: 0x3f28 is the ACS
// register of port 3 on the 8700. Entries marked true belong to registers that the takeover reads
// before it writes them. The two plug-in entries name an offset that the driver itself does not
// access, just the plug-in registered by the test.
BusErrorCase const busErrorCases[] = {
    {"8600UpstreamPortRead", false, 0x1dc, false},
    {"8600NtVirtStatus", false, 0x10004, false},
    {"8600NtLinkStatus", false, 0x11004, false},
    {"8600LookupTable", false, 0x11db4, false},
    {"8600PortEnableLow", false, 0x230, false},
    {"8600PortEnableHigh", false, 0x234, false},
    {"8600SlotStatusRead", false, 0x2080, false},
    {"8600SlotStatusWrite", false, 0x3080, true},
    {"8600DownstreamAcs", false, 0x4524, false},
    {"8600OwnAcs", false, 0x0524, false},
    {"8600InThePlugIn", false, 0x11c3c, false},
    {"8600UpstreamPortWrite", false, 0x1dc, true},
    {"8700UpstreamPortRead", true, 0x360, false},
    {"8700DebugControl", true, 0xa30, false},
    {"8700SoftwareConfigEnable", true, 0x350, false},
    {"8700NtVirtStatus", true, 0x3e004, false},
    {"8700PortEnableStation1", true, 0x8208, false},
    {"8700PortEnableStation2", true, 0x10208, false},
    {"8700SlotStatusWrite", true, 0x2080, true},
    {"8700DownstreamAcs", true, 0x3f28, false},
    {"8700OwnAcs", true, 0x0f28, false},
    {"8700InThePlugIn", true, 0x3fc3c, false},
    {"8700UpstreamPortWrite", true, 0x360, true},
};

// GoogleTest finds this through the type's namespace and prints the label in its messages instead
// of the raw bytes of the struct.
void PrintTo(BusErrorCase const& c, std::ostream* os) { *os << c.label; }

class TakeoverBusError : public StandbyTakeover,
                         public ::testing::WithParamInterface<BusErrorCase> {};

// The takeover runs twice. A first run without a fault records the whole sequence of accesses, and
// a second one in a child process starts from the same registers with the fault armed. The second
// log must equal the first up to, but not including, the faulting access.
TEST_P(TakeoverBusError, EndsTheStepAtTheFaultingAccess) {
  BusErrorCase const& c = GetParam();
  // Reads a register through the bridge's access object, so that a fault can also strike while the
  // plug-in is running.
  Plugin::Registry::instance().pluginIs("PlxPlugin", "dmaAbort", [](Plugin::Impl::LoaderImpl& l) {
    auto* ctx = dynamic_cast<TolvaneAgent::SsoSwitchoverPluginContext*>(l.context());
    U32 v = 0;
    ctx->bar0HamImpl()->read32(ctx->ntbTranslationRegLowerOffset(), &v);
    ctx->resultIs(TolvaneAgent::SsoSwitchoverPluginContext::dmaAborted);
  });
  U32 const upstreamReg = c.is8700 ? 0x360 : 0x1dc;
  StandbySwitchDriver* d = nullptr;
  if (c.is8700) {
    // Simulation covers the initialisation alone. The takeover itself has to run outside it, or
    // the NT status reads and the plug-in, which have cases of their own, would be skipped.
    vmidIs("1");
    d = &build8700();
    vmidIs(nullptr);
    backend->regs[upstreamReg] = 8;  // the peer's port 8 upstream
  } else {
    d = &ready8600();
  }
  // Taken after initialisation, so it holds the lookup-table entry and the seeded upstream port.
  // The first run changes the registers, and the child puts these back before the second.
  std::map<U32, U32> const before = backend->regs;
  // The whole takeover, for the order of its accesses.
  backend->log.clear();
  run(*d);
  std::vector<Access> const whole = backend->log;
  std::size_t faulting = 0;
  // Finds the access that is meant to fault. With write set, earlier reads of the offset are
  // passed over: for 0x1dc that skips the opening read and stops at the closing write. Otherwise
  // the first access counts, whether read or write, since the port-enable registers are only
  // written.
  while (faulting < whole.size() &&
         !(whole[faulting].offset == c.offset && (whole[faulting].write || !c.write))) {
    ++faulting;
  }
  ASSERT_LT(faulting, whole.size()) << "no access at the offset";
  // The first run must get as far as the upstream-port write, or a shortened second log would say
  // nothing about the fault.
  ASSERT_EQ(whole.back(), wr(upstreamReg, backend->regs[upstreamReg]));

  // The child checks three things: the error was reported once, no register was touched from the
  // faulting access on, and the jump buffer is disarmed with no context left in the loader. Exit
  // code 7 stands for all three, and the line printed before it tells which one failed.
  EXPECT_EXIT(
      {
        TolvaneAgent::sigbusHandlerIs(TolvaneAgent::switchover_sigbus_handler);
        backend->regs = before;
        backend->log.clear();
        backend->sigbusAt = c.offset;
        backend->sigbusOnWrite = c.write;
        logs.clear();
        capture.clear();
        testing::internal::CaptureStdout();
        d->doChangeUpstreamPort();
        std::string const out = testing::internal::GetCapturedStdout();
        bool const reported = out ==
                                  "void TolvaneAgent::StandbySwitchDriver::doChangeUpstreamPort(): "
                                  "plx0: got SIGBUS\n" &&
                              TolvaneAgent::gotSigBusAtSwitchover == 1 &&
                              logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR) == 1 &&
                              traced("Switch handle state: plx0 takeoverFailed");
        bool const stopped = backend->log == std::vector<Access>(whole.begin(), whole.begin() + long(faulting)) &&
                             backend->regs[upstreamReg] == before.at(upstreamReg);
        bool const released = TolvaneAgent::switchoverJmpBufArmed == 0 &&
                              TolvaneAgent::DefaultPluginLoader().context() == nullptr;
        std::fprintf(stderr, "reported %d stopped %d (%zu of %zu accesses) released %d\n",
                     reported, stopped, backend->log.size(), whole.size(), released);
        _exit(reported && stopped && released ? 7 : 1);
      },
      testing::ExitedWithCode(7),
      "SIGBUS caught during switchover,                  likely due to hardware hot removal\\.");
}

// The label becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryAccess, TakeoverBusError, ::testing::ValuesIn(busErrorCases),
                         [](auto const& info) { return std::string(info.param.label); });

// The simulated chip removed under the takeover: the first register access faults for real.
TEST(StandbyTakeoverOnChip, RemovedChipFaultsAndTheTakeoverReports) {
  // The model, the chip and the driver are all built inside the child, without the fixture. The
  // chip is removed after initialisation and after the signal handler is in place, so the fault
  // falls within the takeover. Exit code 9 means that one bus error was noted and logged once.
  EXPECT_EXIT(
      {
        TestSupport::ScopedEnv const vmid("SIMULATION_VMID", "1");
        Cell::cellIdIs(1);
        SwitchModel m = ModelBuilder("plx0")
                            .upstreamBridge("up", {{0}, {8}})
                            .upstreamPortOwner("upDev", {{0, 1}, {8, 2}})
                            .bridge("slot1", {{2}})
                            .build();
        auto chip = Sim::PlxChip::plxChipIs("plx0", Sim::PlxChip::family8600, 8);
        m.bridge("up")->hamIs(Fru::Ham::hamIs("up", chip->pciHamImplIs("up", {0, 2, 0, 0})));
        auto d = StandbySwitchDriver8600::StandbySwitchDriver8600Is(m.config, m.status, nullptr,
                                                                    nullptr, nullptr);
        d->setupRegOffsets();
        d->initializedIs(true);
        struct sigaction sa {};
        sa.sa_handler = TolvaneAgent::switchover_sigbus_handler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, nullptr);
        chip->hardwareRemovedIs(true);
        Zel::LogCapture logs;
        d->doChangeUpstreamPort();
        bool const ok = TolvaneAgent::gotSigBusAtSwitchover == 1 &&
                        logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR) == 1;
        _exit(ok ? 9 : 1);
      },
      testing::ExitedWithCode(9), "SIGBUS caught during switchover,");
}

}  // namespace
