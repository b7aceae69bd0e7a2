#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TolvaneAgent.h"
#include "agent/SwitchDirReactor.h"
#include "platform/zel/Trace.h"
#include "sim/PlxChip.h"
#include "sim/SmbusSegment.h"
#include "support/ModelBuilder.h"
#include "support/TaskEnvironment.h"

namespace {

using Hardware::PcieSwitch::PcieSwitchFamily;
using Hardware::PcieSwitch::plx8600;
using Hardware::PcieSwitch::plx8700;
using Redundancy::RedundancyMode;
using TestSupport::ModelBuilder;
using TestSupport::SwitchModel;
using TolvaneAgent::SwitchDirReactor;
using TolvaneAgent::SwitchDriver;

// Enables trace levels of the program's handle and collects the lines while it lives.
class Traces {
 public:
  explicit Traces(std::vector<int> levels)
      : saved_(TolvaneAgent::_defaultTraceHandle().facility().levels()) {
    for (int l : levels) TolvaneAgent::_defaultTraceHandle().facility().enabledIs(l, true);
  }
  ~Traces() { TolvaneAgent::_defaultTraceHandle().facility().levelsIs(saved_); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto const& r : capture_.records()) out.push_back(r.text);
    return out;
  }
  bool has(std::string const& text) const {
    auto const t = texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  void clear() { capture_.clear(); }

 private:
  U32 saved_;
  Zel::TraceCapture capture_;
};

// The 21 core requests of a driver, in the constructor's order.
std::vector<SwitchDriver::RequestPtr> coreRequests(SwitchDriver const& d) {
  return {d.gpioOutRequest(),
          d.gpioInRequest(),
          d.gpioDirectionRequest(),
          d.stuckDownstreamPortRequest(),
          d.serDesDriveLevel(),
          d.txDeEmphasis(),
          d.rxEqualization(),
          d.enablePort(),
          d.hotplugAndSpeedOvik(),
          d.enableNtMode(),
          d.hotplugAndSpeedReadOvik(),
          d.thisPcieSwitchIsBuggyErratum12(),
          d.thisPcieSwitchIsBuggyErratum15(),
          d.upstreamPort(),
          d.portLinkStatus(),
          d.badDLLPCountOvik(),
          d.signalDetectLevel(),
          d.readDownstreamReset(),
          d.writeDownstreamReset(),
          d.egressControlAndStatusOvik(),
          d.egressControlAndStatusReadOvik()};
}

// The active driver a holder holds, whichever family.
SwitchDriver* activeDriver(SwitchDirReactor::ZelSwConfig const* h) {
  if (!h) return nullptr;
  if (h->switchDriver8600()) return h->switchDriver8600().ptr();
  return h->switchDriver8700().ptr();
}

class SwitchDirReactorTest : public ::testing::Test {
 protected:
  // A ready switch of the family on a simulated chip of its own.
  SwitchModel sw(Zel::Name const& name, PcieSwitchFamily family = plx8600, bool ready = true) {
    SwitchModel m =
        ModelBuilder(name).family(family).upstreamBridge("up", {{0}}).configReady(ready).build();
    auto chip = Sim::PlxChip::plxChipIs(
        name, family == plx8700 ? Sim::PlxChip::family8700 : Sim::PlxChip::family8600);
    m.config->ovikDescIs(segment->ovikDescIs(chip));
    return m;
  }

  Zel::Ptr<SwitchDirReactor> build(Zel::Ptr<Hardware::PcieSwitch::PcieSwitchConfigDir> const& d,
                                   bool systemAgent) {
    auto r = SwitchDirReactor::SwitchDirReactorIs(uio, d, status, systemAgent, cellDir, sysDir,
                                                  statusDir);
    r->hasNotificationActiveIs(true);
    return r;
  }

  Zel::TaskEnvironment env;
  Zel::Ptr<Sim::SmbusSegment> segment = Sim::SmbusSegment::smbusSegmentIs("smbus0");
  Zel::Ptr<DrelEm::DrelEmInfo> uio = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, false);
  Zel::Ptr<Redundancy::RedundancyStatus> status = Zel::makePtr<Redundancy::RedundancyStatus>();
  Zel::Ptr<Hardware::PciDeviceConfigDir> cellDir =
      Zel::makePtr<Hardware::PciDeviceConfigDir>("cellConfig");
  Zel::Ptr<Hardware::PciDeviceConfigDir> sysDir =
      Zel::makePtr<Hardware::PciDeviceConfigDir>("sysConfig");
  Zel::Ptr<Hardware::PciDeviceStatusDir> statusDir =
      Zel::makePtr<Hardware::PciDeviceStatusDir>("statusDir");
};

// ---- The decision table: role x redundancy mode --------------------------------------------

struct Decision {
  char const* label;
  bool systemAgent;
  bool withStatus;
  RedundancyMode mode;
  bool activeDriver;
  char const* trace;  // a line the decision writes, or null for none
};

Decision const decisions[] = {
    {"perCellUnknown", false, true, RedundancyMode::unknownMode, true,
     "Creating Active state machines, system 0"},
    {"perCellStandby", false, true, RedundancyMode::standby, true,
     "Creating Active state machines, system 0"},
    {"perCellNoStatus", false, false, RedundancyMode::unknownMode, true,
     "Creating Active state machines, system 0"},
    {"systemActive", true, true, RedundancyMode::active, true,
     "Creating Active state machines, system 1"},
    {"systemStandby", true, true, RedundancyMode::standby, false,
     "plx0 no standby driver is built, the switch stays without a driver"},
    {"systemSwitchover", true, true, RedundancyMode::switchover, false, nullptr},
    {"systemInitializing", true, true, RedundancyMode::initializing, false, nullptr},
    {"systemDisabled", true, true, RedundancyMode::disabled, false, nullptr},
    {"systemUnknown", true, true, RedundancyMode::unknownMode, false, nullptr},
    {"systemNoStatus", true, false, RedundancyMode::active, false,
     "plx0 handleConfigReady: no redundancy status, no driver is built"},
};

class HolderDecision : public SwitchDirReactorTest,
                       public ::testing::WithParamInterface<Decision> {};

TEST_P(HolderDecision, BuildsWhatRoleAndModeAsk) {
  Decision const& c = GetParam();
  status->modeIs(c.mode);
  if (!c.withStatus) status = nullptr;
  Traces traces({3});
  auto r = build(TestSupport::configDirOf({sw("plx0")}), c.systemAgent);
  auto* h = r->swConfig("plx0");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(traces.has("handleConfigReady plx0"));
  if (c.trace) {
    EXPECT_TRUE(traces.has(c.trace)) << c.trace;
  }
  SwitchDriver* d = activeDriver(h);
  ASSERT_EQ(d != nullptr, c.activeDriver);
  if (!d) {
    if (!c.trace) {
      EXPECT_EQ(traces.texts().size(), 1u);  // only the decision's own line
    }
    return;
  }
  EXPECT_NE(h->switchDriver8600(), nullptr);
  EXPECT_EQ(d->egressCreditTimeoutRequired(), c.systemAgent);
  EXPECT_NE(d->state(), SwitchDriver::unknown);  // started
  EXPECT_TRUE(d->notificationActive());
  EXPECT_EQ(d->switchConfig(), h->config());
  EXPECT_EQ(d->switchStatus(), h->config()->status());
}

INSTANTIATE_TEST_SUITE_P(RoleAndMode, HolderDecision, ::testing::ValuesIn(decisions),
                         [](auto const& info) { return std::string(info.param.label); });

// ---- Fresh requests ------------------------------------------------------------------------

class FreshRequests : public SwitchDirReactorTest,
                      public ::testing::WithParamInterface<PcieSwitchFamily> {};

TEST_P(FreshRequests, EveryActiveBranchBuildsADriverOnNewRequestsOfItsOwnOvik) {
  PcieSwitchFamily const family = GetParam();
  // 21 core requests, and on the 8600 family the NT virtual BAR request; the 8700
  // family takes two more of its own in its set-up.
  unsigned const perDriver = family == plx8600 ? 22 : 23;
  SwitchModel a = sw("plxA", family);
  SwitchModel b = sw("plxB", family);
  auto r = build(TestSupport::configDirOf({a, b}), false);

  for (auto const& [name, h] : r->swConfigIter()) {
    SwitchDriver* d = activeDriver(h.ptr());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(family == plx8600, h->switchDriver8600() != nullptr);
    EXPECT_EQ(h->switchDriverVersion(), family);
    auto const requests = coreRequests(*d);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      ASSERT_NE(requests[i], nullptr) << i;
      EXPECT_EQ(requests[i]->name(), Zel::Name(Zel::format("%s/request%zu", name.c_str(), i + 1)));
    }
    if (family == plx8600) {
      EXPECT_EQ(h->switchDriver8600()->enableNtVirtBar()->name(),
                Zel::Name(Zel::format("%s/request22", name.c_str())));
    }
  }

  // configReady again: a new driver on requests never used before; the old one is
  // silenced and released.
  auto* h = r->swConfig("plxA");
  Zel::Ptr<SwitchDriver> old(activeDriver(h));
  a.config->configReadyIs(false);
  EXPECT_EQ(activeDriver(h), old.ptr());  // not ready any more: the driver stays
  a.config->configReadyIs(true);
  SwitchDriver* d = activeDriver(h);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, old.ptr());
  EXPECT_EQ(old->references(), 1);  // only this test holds it
  EXPECT_FALSE(old->notificationActive());
  EXPECT_EQ(coreRequests(*d).front()->name(),
            Zel::Name(Zel::format("plxA/request%u", perDriver + 1)));
  EXPECT_EQ(coreRequests(*d).back()->name(),
            Zel::Name(Zel::format("plxA/request%u", perDriver + 21)));
  // The other switch is untouched.
  EXPECT_EQ(coreRequests(*activeDriver(r->swConfig("plxB"))).front()->name(),
            Zel::Name("plxB/request1"));
}

INSTANTIATE_TEST_SUITE_P(Families, FreshRequests, ::testing::Values(plx8600, plx8700),
                         [](auto const& info) { return std::string(stringValue(info.param)); });

// ---- Driver inputs ----------------------------------------------------------------------------

TEST_F(SwitchDirReactorTest, DriversGetTheDirectoriesAndTheFuseOfTheirTime) {
  SwitchModel m = sw("plx0");
  auto r = build(TestSupport::configDirOf({m}), false);
  auto* h = r->swConfig("plx0");
  SwitchDriver* d = activeDriver(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sysPciDeviceConfigDir(), sysDir);
  EXPECT_EQ(d->cellPciDeviceConfigDir(), cellDir);
  EXPECT_EQ(d->pciDeviceStatusDir(), statusDir);
  // Built during construction, before any fuse was handed over.
  EXPECT_EQ(d->powerFuse(), nullptr);

  auto fuse = Zel::makePtr<Power::SoftwareFuse>("plx");
  r->powerFuseIs(fuse);
  EXPECT_EQ(activeDriver(h)->powerFuse(), nullptr);  // kept until the driver is rebuilt
  m.config->configReadyIs(false);
  m.config->configReadyIs(true);
  EXPECT_EQ(activeDriver(h)->powerFuse(), fuse);
}

TEST_F(SwitchDirReactorTest, NoAccessDescriptorBuildsNoDriver) {
  SwitchModel m = ModelBuilder("plx0").upstreamBridge("up", {{0}}).configReady().build();
  Traces traces({0});
  auto r = build(TestSupport::configDirOf({m}), false);
  EXPECT_EQ(activeDriver(r->swConfig("plx0")), nullptr);
  EXPECT_TRUE(traces.has("plx0 initSwitchDriver: no hardware-access manager, no driver is built"));
}

TEST_F(SwitchDirReactorTest, FamilyChangeReplacesTheDriverOfTheOtherFamily) {
  SwitchModel m = sw("plx0", plx8600);
  auto r = build(TestSupport::configDirOf({m}), false);
  auto* h = r->swConfig("plx0");
  Zel::Ptr<SwitchDriver> old(h->switchDriver8600());
  m.config->switchFamilyIs(plx8700);
  EXPECT_EQ(h->switchDriver8600(), old);  // the family alone does not reach the holder
  m.config->configReadyIs(false);
  m.config->configReadyIs(true);
  EXPECT_EQ(h->switchDriver8600(), nullptr);
  ASSERT_NE(h->switchDriver8700(), nullptr);
  EXPECT_EQ(h->switchDriverVersion(), plx8700);
  EXPECT_EQ(old->references(), 1);
  EXPECT_FALSE(old->notificationActive());
}

TEST_F(SwitchDirReactorTest, UnknownFamilyBuildsNothing) {
  SwitchModel m = sw("plx0");
  m.config->switchFamilyIs(static_cast<PcieSwitchFamily>(7));
  Traces traces({0});
  auto r = build(TestSupport::configDirOf({m}), false);
  EXPECT_EQ(activeDriver(r->swConfig("plx0")), nullptr);
  EXPECT_TRUE(traces.has(
      "plx0 initSwitchDriver: unknown switch family Hardware::PcieSwitch::PcieSwitchFamily(7), "
      "no driver is built"));
}

TEST_F(SwitchDirReactorTest, StandbyDecisionReleasesAnActiveDriver) {
  status->modeIs(RedundancyMode::active);
  SwitchModel m = sw("plx0");
  auto r = build(TestSupport::configDirOf({m}), true);
  auto* h = r->swConfig("plx0");
  Zel::Ptr<SwitchDriver> old(activeDriver(h));
  ASSERT_NE(old, nullptr);
  status->modeIs(RedundancyMode::standby);
  m.config->configReadyIs(false);
  Traces traces({3});
  m.config->configReadyIs(true);
  EXPECT_EQ(activeDriver(h), nullptr);
  EXPECT_EQ(old->references(), 1);
  EXPECT_FALSE(old->notificationActive());
  EXPECT_EQ(traces.texts(),
            (std::vector<std::string>{
                "handleConfigReady plx0", "Creating standby state machines",
                "plx0 releasing the active driver",
                "plx0 no standby driver is built, the switch stays without a driver"}));
}

// ---- Directory entries ----------------------------------------------------------------------

TEST_F(SwitchDirReactorTest, NotReadyEntryGetsAHolderAndLaterItsDriver) {
  SwitchModel m = sw("plx0", plx8600, false);
  Traces traces({3});
  auto r = build(TestSupport::configDirOf({m}), false);
  auto* h = r->swConfig("plx0");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(activeDriver(h), nullptr);
  EXPECT_TRUE(traces.texts().empty());
  m.config->configReadyIs(true);
  EXPECT_NE(activeDriver(h), nullptr);
}

TEST_F(SwitchDirReactorTest, EntryAddedRemovedAndReplaced) {
  auto dir = TestSupport::configDirOf({sw("plx0")});
  auto r = build(dir, false);
  ASSERT_EQ(r->swConfigSize(), 1u);

  // Added.
  SwitchModel added = sw("plx1", plx8700);
  dir->pcieSwitchConfigIs(added.config);
  auto* h1 = r->swConfig("plx1");
  ASSERT_NE(h1, nullptr);
  ASSERT_NE(h1->switchDriver8700(), nullptr);

  // Replaced by another object under the same name: the same holder moves to it.
  Zel::Ptr<SwitchDriver> oldDriver(h1->switchDriver8700());
  SwitchModel replacement = sw("plx1", plx8700);
  dir->pcieSwitchConfigIs(replacement.config);
  EXPECT_EQ(r->swConfig("plx1"), h1);
  EXPECT_EQ(h1->config(), replacement.config);
  ASSERT_NE(h1->switchDriver8700(), nullptr);
  EXPECT_EQ(h1->switchDriver8700()->switchConfig(), replacement.config);
  EXPECT_EQ(oldDriver->references(), 1);

  // Removed: out of the map, clean-up traced twice, driver silenced and released.
  Zel::Ptr<SwitchDirReactor::ZelSwConfig> holder(h1);
  Zel::Ptr<SwitchDriver> driver(h1->switchDriver8700());
  Traces traces({9});
  dir->pcieSwitchConfigDel("plx1");
  EXPECT_EQ(r->swConfig("plx1"), nullptr);
  EXPECT_EQ(r->swConfigSize(), 1u);
  EXPECT_EQ(traces.texts(),
            (std::vector<std::string>{
                "plx1 void TolvaneAgent::SwitchDirReactor::ZelSwConfig::doCleanup()",
                "plx1 has gone away"}));
  EXPECT_TRUE(holder->zelZombie());
  EXPECT_EQ(holder->switchDirReactor(), nullptr);
  EXPECT_FALSE(holder->notificationActive());
  holder = nullptr;  // the last reference: the holder's teardown releases the driver
  EXPECT_EQ(driver->references(), 1);
  EXPECT_FALSE(driver->notificationActive());
}

TEST_F(SwitchDirReactorTest, RemovingAnUnknownNameChangesNothing) {
  auto r = build(TestSupport::configDirOf({sw("plx0")}), false);
  Traces traces({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(r->swConfigDel("nope"), nullptr);
  EXPECT_TRUE(traces.texts().empty());
  EXPECT_EQ(r->swConfigSize(), 1u);
}

TEST_F(SwitchDirReactorTest, NullConfigurationIsRefused) {
  auto r = build(TestSupport::configDirOf({sw("plx0")}), false);
  EXPECT_THROW(r->swConfigIs(nullptr), Zel::RangeException);
  EXPECT_EQ(r->swConfigSize(), 1u);
}

TEST_F(SwitchDirReactorTest, RebindingToAnotherDirectoryResynchronises) {
  auto r = build(TestSupport::configDirOf({sw("plx0"), sw("plx1")}), false);
  SwitchModel kept = sw("plx1");
  auto other = TestSupport::configDirOf({kept, sw("plx2")});
  auto* h1 = r->swConfig("plx1");
  r->switchDirIs(other);
  EXPECT_EQ(r->switchDir(), other);
  EXPECT_EQ(r->swConfig("plx0"), nullptr);
  EXPECT_EQ(r->swConfig("plx1"), h1);  // rebound, not rebuilt
  EXPECT_EQ(h1->config(), kept.config);
  EXPECT_NE(activeDriver(r->swConfig("plx2")), nullptr);

  // An empty directory leaves the holders as they are.
  r->switchDirIs(nullptr);
  EXPECT_EQ(r->switchDir(), nullptr);
  EXPECT_EQ(r->swConfigSize(), 2u);
}

// ---- Notification switch, retirement and teardown -------------------------------------------

TEST_F(SwitchDirReactorTest, NotificationSwitchReachesWatchersHoldersAndDrivers) {
  status->modeIs(RedundancyMode::active);
  auto r = build(TestSupport::configDirOf({sw("plx0")}), true);
  auto* h = r->swConfig("plx0");
  r->hasNotificationActiveIs(false);
  EXPECT_FALSE(r->switchDirWatcher()->notificationActive());
  EXPECT_FALSE(r->redundancyStatusWatcher()->notificationActive());
  EXPECT_FALSE(h->notificationActive());
  EXPECT_FALSE(activeDriver(h)->notificationActive());
  r->hasNotificationActiveIs(true);
  EXPECT_TRUE(h->notificationActive());
  EXPECT_TRUE(activeDriver(h)->notificationActive());
}

TEST_F(SwitchDirReactorTest, TeardownTracesOnlyTheCleanUpWhileEntriesExist) {
  SwitchModel m0 = sw("plx0");
  SwitchModel m1 = sw("plx1", plx8700);
  auto r = build(TestSupport::configDirOf({m0, m1}), false);
  Zel::Ptr<SwitchDriver> d0(activeDriver(r->swConfig("plx0")));
  Zel::Ptr<SwitchDriver> d1(activeDriver(r->swConfig("plx1")));
  std::size_t const watching = m0.config->notifieeCount();
  Traces traces({9});
  r = nullptr;
  EXPECT_EQ(traces.texts(),
            (std::vector<std::string>{
                "plx0 void TolvaneAgent::SwitchDirReactor::ZelSwConfig::doCleanup()",
                "plx1 void TolvaneAgent::SwitchDirReactor::ZelSwConfig::doCleanup()"}));
  for (SwitchDriver* d : {d0.ptr(), d1.ptr()}) {
    EXPECT_EQ(d->references(), 1);
    EXPECT_FALSE(d->notificationActive());
  }
  EXPECT_EQ(m0.config->notifieeCount(), watching - 1);  // the holder is unbound
}

TEST_F(SwitchDirReactorTest, RetiredHolderIgnoresItsConfiguration) {
  SwitchModel m = sw("plx0", plx8600, false);
  auto r = build(TestSupport::configDirOf({m}), false);
  auto* h = r->swConfig("plx0");
  r->zelDoZombieReactors(true);
  EXPECT_TRUE(h->zelZombie());
  m.config->configReadyIs(true);
  EXPECT_EQ(activeDriver(h), nullptr);
  r->zelDoZombieReactors(false);
  m.config->configReadyIs(false);
  m.config->configReadyIs(true);
  EXPECT_NE(activeDriver(h), nullptr);
}

}  // namespace
