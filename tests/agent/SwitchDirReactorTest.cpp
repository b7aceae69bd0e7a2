#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TolvaneAgent.h"
#include "agent/Agent.h"
#include "agent/SwitchHolder.h"
#include "agent/Switchover.h"
#include "platform/cell/Cell.h"
#include "platform/zel/MountFacility.h"
#include "platform/zel/NboAttrLog.h"
#include "platform/zel/Trace.h"
#include "sim/PlxChip.h"
#include "sim/SmbusSegment.h"
#include "support/ModelBuilder.h"
#include "support/StandbyRig.h"
#include "support/TaskEnvironment.h"
#include "support/TempHostRoot.h"

namespace {

using Hardware::PcieSwitch::PcieSwitchFamily;
using Hardware::PcieSwitch::plx8600;
using Hardware::PcieSwitch::plx8700;
using Redundancy::RedundancyMode;
using TestSupport::ModelBuilder;
using TestSupport::SwitchModel;
using TolvaneAgent::StandbySwitchDriver;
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

// The standby driver a holder holds, whichever family.
StandbySwitchDriver* standbyDriver(SwitchDirReactor::ZelSwConfig const* h) {
  if (!h) return nullptr;
  if (h->standbySwitchDriver8600()) return h->standbySwitchDriver8600().ptr();
  return h->standbySwitchDriver8700().ptr();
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
  TestSupport::TempHostRoot hostRoot;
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
  bool standbyDriver;
  char const* trace;  // a line the decision writes, or null for none
};

Decision const decisions[] = {
    {"perCellUnknown", false, true, RedundancyMode::unknownMode, true, false,
     "Creating Active state machines, system 0"},
    {"perCellStandby", false, true, RedundancyMode::standby, true, false,
     "Creating Active state machines, system 0"},
    {"perCellNoStatus", false, false, RedundancyMode::unknownMode, true, false,
     "Creating Active state machines, system 0"},
    {"systemActive", true, true, RedundancyMode::active, true, false,
     "Creating Active state machines, system 1"},
    {"systemStandby", true, true, RedundancyMode::standby, false, true,
     "Creating standby state machines"},
    {"systemSwitchover", true, true, RedundancyMode::switchover, false, false, nullptr},
    {"systemInitializing", true, true, RedundancyMode::initializing, false, false, nullptr},
    {"systemDisabled", true, true, RedundancyMode::disabled, false, false, nullptr},
    {"systemUnknown", true, true, RedundancyMode::unknownMode, false, false, nullptr},
    {"systemNoStatus", true, false, RedundancyMode::active, false, false,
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
  EXPECT_EQ(standbyDriver(h) != nullptr, c.standbyDriver);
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
    // Made in the constructor's parameter order: on the 8600 family the NT virtual BAR
    // request is the 11th, after enableNtMode.
    auto const requests = coreRequests(*d);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      ASSERT_NE(requests[i], nullptr) << i;
      std::size_t const made = family == plx8600 && i >= 10 ? i + 2 : i + 1;
      EXPECT_EQ(requests[i]->name(), Zel::Name(Zel::format("%s/request%zu", name.c_str(), made)));
    }
    if (family == plx8600) {
      EXPECT_EQ(h->switchDriver8600()->enableNtVirtBar()->name(),
                Zel::Name(Zel::format("%s/request11", name.c_str())));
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
            Zel::Name(Zel::format("plxA/request%u", perDriver + (family == plx8600 ? 22 : 21))));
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
  // Straight to standby: the mode change re-evaluates the switch.
  Traces traces({3});
  status->modeIs(RedundancyMode::standby);
  EXPECT_EQ(activeDriver(h), nullptr);
  EXPECT_NE(standbyDriver(h), nullptr);
  EXPECT_EQ(old->references(), 1);
  EXPECT_FALSE(old->notificationActive());
  auto const t = traces.texts();
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 4),
            (std::vector<std::string>{"handleRedundancyMode standby", "handleConfigReady plx0",
                                      "Creating standby state machines",
                                      "plx0 releasing the active driver"}));
}

TEST_F(SwitchDirReactorTest, ActiveDecisionReleasesAStandbyDriver) {
  status->modeIs(RedundancyMode::standby);
  SwitchModel m = sw("plx0", plx8700);
  auto r = build(TestSupport::configDirOf({m}), true);
  auto* h = r->swConfig("plx0");
  Zel::Ptr<StandbySwitchDriver> old(standbyDriver(h));
  ASSERT_NE(old, nullptr);
  // Straight to active, as when the peer hands the switches back without a switchover.
  status->modeIs(RedundancyMode::active);
  EXPECT_EQ(standbyDriver(h), nullptr);
  ASSERT_NE(h->switchDriver8700(), nullptr);
  EXPECT_EQ(old->references(), 1);
  EXPECT_FALSE(old->notificationActive());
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

// ---- Standby drivers --------------------------------------------------------------------------

class StandbyFamilies : public SwitchDirReactorTest,
                        public ::testing::WithParamInterface<PcieSwitchFamily> {};

TEST_P(StandbyFamilies, StandbyDriverIsBuiltOnceWithItsInputsAndOffsets) {
  PcieSwitchFamily const family = GetParam();
  status->modeIs(RedundancyMode::standby);
  SwitchModel m = sw("plx0", family);
  auto peer = Zel::makePtr<Hardware::PciDeviceStatusDir>("peerStatus");
  auto dir = TestSupport::configDirOf(std::vector<SwitchModel>{});
  auto r = build(dir, true);
  r->pciDeviceStatusDirRemoteIs(peer);  // before any standby driver exists
  dir->pcieSwitchConfigIs(m.config);
  auto* h = r->swConfig("plx0");
  ASSERT_NE(h, nullptr);
  StandbySwitchDriver* d = standbyDriver(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(family == plx8600, h->standbySwitchDriver8600() != nullptr);
  EXPECT_EQ(h->switchDriverVersion(), family);
  EXPECT_EQ(activeDriver(h), nullptr);
  EXPECT_EQ(d->switchConfig(), m.config);
  EXPECT_EQ(d->switchStatus(), m.status);
  EXPECT_EQ(d->sysPciDeviceConfigDir(), sysDir);
  EXPECT_EQ(d->cellPciDeviceConfigDir(), cellDir);
  EXPECT_EQ(d->pciDeviceStatusDir(), statusDir);
  EXPECT_EQ(d->pciDeviceStatusDirRemote(), peer);
  EXPECT_TRUE(d->initialized());
  EXPECT_TRUE(d->notificationActive());
  EXPECT_EQ(d->regOffset().plxConfigUpstreamPort(), family == plx8600 ? 0x1DCu : 0x360u);

  // Every re-evaluation in standby keeps the driver built for this status.
  Zel::Ptr<StandbySwitchDriver> const kept(d);
  m.config->configReadyIs(false);
  m.config->configReadyIs(true);
  status->modeIs(RedundancyMode::initializing);
  status->modeIs(RedundancyMode::standby);
  EXPECT_EQ(standbyDriver(h), kept.ptr());
  EXPECT_TRUE(kept->initialized());

  // Removing the entry silences and releases it with the holder.
  dir->pcieSwitchConfigDel("plx0");
  EXPECT_EQ(r->swConfig("plx0"), nullptr);
  EXPECT_EQ(kept->references(), 1);
  EXPECT_FALSE(kept->notificationActive());
}

INSTANTIATE_TEST_SUITE_P(Families, StandbyFamilies, ::testing::Values(plx8600, plx8700),
                         [](auto const& info) { return std::string(stringValue(info.param)); });

TEST_F(SwitchDirReactorTest, StandbyFamilyChangeReplacesTheStandbyDriverOfTheOtherFamily) {
  status->modeIs(RedundancyMode::standby);
  SwitchModel m = sw("plx0", plx8600);
  auto r = build(TestSupport::configDirOf({m}), true);
  auto* h = r->swConfig("plx0");
  Zel::Ptr<StandbySwitchDriver> old(h->standbySwitchDriver8600());
  ASSERT_NE(old, nullptr);
  m.config->switchFamilyIs(plx8700);
  m.config->configReadyIs(false);
  m.config->configReadyIs(true);
  // Two standby drivers would both take the one chip over at switchover.
  EXPECT_EQ(h->standbySwitchDriver8600(), nullptr);
  ASSERT_NE(h->standbySwitchDriver8700(), nullptr);
  EXPECT_EQ(old->references(), 1);
  EXPECT_FALSE(old->notificationActive());
}

TEST_F(SwitchDirReactorTest, PeerDirectoryReachesEveryStandbyDriverOnEachChange) {
  status->modeIs(RedundancyMode::standby);
  SwitchModel a = sw("plxA", plx8600);
  SwitchModel b = sw("plxB", plx8700);
  auto r = build(TestSupport::configDirOf({a, b}), true);
  auto peer = Zel::makePtr<Hardware::PciDeviceStatusDir>("peerStatus");
  Traces traces({3});
  r->pciDeviceStatusDirRemoteIs(peer);
  r->pciDeviceStatusDirRemoteIs(peer);  // the same directory again: no hand-over
  auto const lines = traces.texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("handlePciDeviceStatusDirRemote")),
            1);
  EXPECT_EQ(r->pciDeviceStatusDirRemote(), peer);
  EXPECT_EQ(standbyDriver(r->swConfig("plxA"))->pciDeviceStatusDirRemote(), peer);
  EXPECT_EQ(standbyDriver(r->swConfig("plxB"))->pciDeviceStatusDirRemote(), peer);

  // The mount going away reaches them too.
  r->pciDeviceStatusDirRemoteIs(nullptr);
  EXPECT_EQ(standbyDriver(r->swConfig("plxA"))->pciDeviceStatusDirRemote(), nullptr);
  EXPECT_EQ(standbyDriver(r->swConfig("plxB"))->pciDeviceStatusDirRemote(), nullptr);
}

TEST_F(SwitchDirReactorTest, PeerDirectoryOnThePerCellAgentIsOnlyTraced) {
  auto r = build(TestSupport::configDirOf({sw("plx0")}), false);
  Traces traces({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  r->pciDeviceStatusDirRemoteIs(Zel::makePtr<Hardware::PciDeviceStatusDir>("peerStatus"));
  EXPECT_EQ(traces.texts(), std::vector<std::string>{"handlePciDeviceStatusDirRemote"});
  EXPECT_NE(activeDriver(r->swConfig("plx0")), nullptr);
}

// ---- Redundancy mode and switchover -------------------------------------------------------------

// A standby system agent with two ready switches and one that is not ready, the stage event,
// the fuses, and a recorder of the switchover wait.
class SwitchoverTest : public SwitchDirReactorTest {
 protected:
  void SetUp() override {
    uio = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, true);
    status->protocolIs(Redundancy::RedundancyProtocol::sso);
    status->modeIs(RedundancyMode::standby);
    r = build(TestSupport::configDirOf({a, b, notReady}), true);
    r->switchoverEventConfigIs(event);
    r->powerFuseAllIs(fuseAll);
    TolvaneAgent::switchoverWaitIs([this](auto) {
      ++waits;
      // What holds while the switches settle: the takeover's handler, the takeover of
      // every switch done, no fast reset yet (the standby drivers are still held).
      struct sigaction now {};
      sigaction(SIGBUS, nullptr, &now);
      handlerDuringWait = now.sa_handler;
      takeoversBeforeWait = logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCHOVER);
      standbyDriversDuringWait = standbyCount();
    });
  }
  void TearDown() override {
    TolvaneAgent::switchoverWaitIs({});
    Cell::cellIdIs(1);
  }

  int standbyCount() const {
    int n = 0;
    for (auto const& [name, h] : r->swConfigIter()) n += standbyDriver(h.ptr()) != nullptr;
    return n;
  }
  std::size_t takeovers() const {
    return logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCHOVER);
  }
  std::vector<Zel::String8> takeoverTexts() const {
    std::vector<Zel::String8> out;
    for (auto const& e : logs.entries()) {
      if (e.handle == &TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCHOVER) out.push_back(e.text);
    }
    return out;
  }

  SwitchModel a = sw("plxA", plx8600);
  SwitchModel b = sw("plxB", plx8700);
  SwitchModel notReady = sw("plxC", plx8600, false);
  Zel::Ptr<Stage::EventConfig> event =
      Zel::makePtr<Stage::EventConfig>("PCIEAcquired", "Tolvane-system");
  Zel::Ptr<Power::SoftwareFuse> fuseAll = Zel::makePtr<Power::SoftwareFuse>("all");
  Zel::LogCapture logs;
  Zel::Ptr<SwitchDirReactor> r;
  int waits = 0;
  void (*handlerDuringWait)(int) = nullptr;
  std::size_t takeoversBeforeWait = 0;
  int standbyDriversDuringWait = 0;
};

TEST_F(SwitchoverTest, StageReachedTakesOverOnceAndReportsTheStageEveryTime) {
  ASSERT_EQ(standbyCount(), 2);
  status->modeIs(RedundancyMode::switchover);
  status->switchoverStageIs("other", true);
  status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, false);
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(event->completeWrites(), 0u);
  EXPECT_EQ(standbyCount(), 2);
  EXPECT_FALSE(r->switchoverDone());

  void (*const before)(int) = std::signal(SIGBUS, SIG_DFL);
  status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(handlerDuringWait, &TolvaneAgent::switchover_sigbus_handler);
  EXPECT_EQ(takeoversBeforeWait, 2u);
  EXPECT_EQ(standbyDriversDuringWait, 2);
  struct sigaction after {};
  sigaction(SIGBUS, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);  // the handler in force before is back
  std::signal(SIGBUS, before);

  // Only the ready switches hold a standby driver.
  EXPECT_EQ(takeoverTexts(),
            (std::vector<Zel::String8>{"plxA is being switched over to the standby supervisor",
                                       "plxB is being switched over to the standby supervisor"}));
  EXPECT_EQ(standbyCount(), 0);
  EXPECT_EQ(r->swConfigSize(), 3u);  // the holders stay
  EXPECT_TRUE(event->complete("default"));
  EXPECT_EQ(event->completeWrites(), 1u);
  EXPECT_TRUE(r->switchoverDone());
  EXPECT_EQ(uio->peerStateConfig(), "Power on");
  EXPECT_EQ(uio->peerStateConfigWrites(), 1u);

  // Another stage changes: no second takeover, the stage is reported again.
  status->switchoverStageIs("later", true);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(takeovers(), 2u);
  EXPECT_EQ(event->completeWrites(), 2u);
  EXPECT_TRUE(r->switchoverDone());
}

TEST_F(SwitchoverTest, ChangeToActiveAfterTheTakeoverPowersThePeerAgainAndBuildsActiveDrivers) {
  status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);  // noted, not acted on
  EXPECT_EQ(waits, 0);
  status->modeIs(RedundancyMode::switchover);
  EXPECT_EQ(waits, 1);
  status->modeIs(RedundancyMode::active);
  EXPECT_EQ(uio->peerStateConfigWrites(), 2u);
  EXPECT_NE(r->swConfig("plxA")->switchDriver8600(), nullptr);
  EXPECT_NE(r->swConfig("plxB")->switchDriver8700(), nullptr);
  EXPECT_EQ(activeDriver(r->swConfig("plxC")), nullptr);
  EXPECT_EQ(standbyCount(), 0);

  // Back to standby after a switchover: the drivers go, no standby driver comes back.
  status->modeIs(RedundancyMode::standby);
  EXPECT_EQ(activeDriver(r->swConfig("plxA")), nullptr);
  EXPECT_EQ(standbyCount(), 0);
}

TEST_F(SwitchoverTest, UnexpectedModesArePrintedAndChangeNothing) {
  for (RedundancyMode const mode :
       {RedundancyMode::unknownMode, RedundancyMode::disabled, RedundancyMode::initializing}) {
    Traces traces({3});
    testing::internal::CaptureStdout();
    status->modeIs(mode);
    std::string const out = testing::internal::GetCapturedStdout();
    std::string const text = stringValue(mode);
    EXPECT_EQ(out, "Unexpected redundancy state change to " + text + "\n");
    EXPECT_EQ(traces.texts(), std::vector<std::string>{"handleRedundancyMode " + text});
    EXPECT_EQ(standbyCount(), 2);
  }
  EXPECT_EQ(uio->peerStateConfigWrites(), 0u);
}

TEST_F(SwitchDirReactorTest, PerCellAgentOnlyTracesTheMode) {
  status->modeIs(RedundancyMode::active);
  auto perCell = build(TestSupport::configDirOf({sw("plxD")}), false);
  perCell->powerFuseAllIs(Zel::makePtr<Power::SoftwareFuse>("all"));
  Zel::Ptr<SwitchDriver> d(activeDriver(perCell->swConfig("plxD")));
  Traces traces({3});
  perCell->handleRedundancyMode();
  EXPECT_EQ(traces.texts(), std::vector<std::string>{"handleRedundancyMode active"});
  EXPECT_EQ(activeDriver(perCell->swConfig("plxD")), d.ptr());
  EXPECT_EQ(uio->peerStateConfigWrites(), 0u);
}

TEST_F(SwitchoverTest, KernelEventReportingActiveTakesOverWithoutReportingTheStage) {
  uio->localRedundancyModeIs("standby");
  uio->kernelEventIs("switchover");
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(standbyCount(), 2);

  uio->localRedundancyModeIs("active");
  uio->kernelEventIs("switchover");
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(standbyCount(), 0);
  EXPECT_TRUE(r->switchoverDone());
  EXPECT_EQ(event->completeWrites(), 0u);
  EXPECT_EQ(uio->peerStateConfigWrites(), 1u);

  testing::internal::CaptureStdout();
  uio->kernelEventIs("switchover");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "handleKernelEvent already switched over, return\n");
  EXPECT_EQ(waits, 1);

  // The stage evaluation later only reports the stage.
  status->modeIs(RedundancyMode::switchover);
  status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(takeovers(), 2u);
  EXPECT_EQ(event->completeWrites(), 1u);
}

TEST_F(SwitchoverTest, RebindingToAnotherInfoEvaluatesItsReport) {
  auto other = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, true);
  other->localRedundancyModeIs("active");
  r->uioIs(other);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(other->peerStateConfigWrites(), 1u);
  EXPECT_EQ(uio->peerStateConfigWrites(), 0u);
}

TEST_F(SwitchoverTest, ManualModeActsWithoutReadingTheStatusOrSettingTheFlag) {
  r->redundancyMode(RedundancyMode::switchover);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(standbyCount(), 0);
  EXPECT_FALSE(r->switchoverDone());
  EXPECT_EQ(event->completeWrites(), 0u);
  // standby re-evaluates: the status still says standby, so the drivers come back.
  r->redundancyMode(RedundancyMode::standby);
  EXPECT_EQ(standbyCount(), 2);
  testing::internal::CaptureStdout();
  r->redundancyMode(RedundancyMode::disabled);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unexpected redundancy state change to disabled\n");
}

struct PowerOnCase {
  char const* label;
  U8 cell;
  char const* card;    // fuse entry's card, or null for none
  char const* reason;  // its reason
  bool poweredOn;
};

PowerOnCase const powerOnCases[] = {
    {"noEntry", 1, nullptr, "", true},
    {"emptyReason", 1, "Supervisor2", "", true},
    {"reasonForPeer", 1, "Supervisor2", "operator", false},
    {"reasonForOtherCard", 1, "Supervisor1", "operator", true},
    {"cell2ReasonForPeer", 2, "Supervisor1", "operator", false},
    {"cell2ReasonForSelf", 2, "Supervisor2", "operator", true},
};

class PowerOnPeer : public SwitchoverTest, public ::testing::WithParamInterface<PowerOnCase> {};

TEST_P(PowerOnPeer, UnlessThePeerIsHeldOff) {
  PowerOnCase const& c = GetParam();
  Cell::cellIdIs(c.cell);
  if (c.card) fuseAll->powerOffReasonIs(c.card, c.reason);
  testing::internal::CaptureStdout();
  Traces traces({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  r->doPowerOnPeer();
  EXPECT_EQ(uio->peerStateConfigWrites(), c.poweredOn ? 1u : 0u);
  EXPECT_EQ(uio->peerStateConfig(), c.poweredOn ? "Power on" : "");
  EXPECT_TRUE(traces.texts().empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

INSTANTIATE_TEST_SUITE_P(Fuses, PowerOnPeer, ::testing::ValuesIn(powerOnCases),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(SwitchoverTest, NoFuseMeansNoPowerOn) {
  r->powerFuseAllIs(nullptr);
  Traces traces({3});
  r->doPowerOnPeer();
  EXPECT_EQ(uio->peerStateConfigWrites(), 0u);
  EXPECT_TRUE(traces.has("doPowerOnPeer: no power fuse, Supervisor2 is not powered on"));
}

// ---- Exit after a bus error during switchover ----------------------------------------------

// Runs body in a forked child with its standard output (and, when asked, its standard error)
// on a pipe; returns the child's exit status (-1 when it did not exit) and what it printed.
std::pair<int, std::string> inChild(std::function<void()> const& body, bool withStderr = false) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  std::fflush(stdout);
  pid_t const pid = fork();
  if (pid < 0) return {-1, ""};
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    if (withStderr) dup2(fds[1], STDERR_FILENO);
    // The child never returns into the test runner, whatever leaves body.
    try {
      body();
    } catch (...) {
      _exit(98);
    }
    _exit(99);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  close(fds[0]);
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return {-1, out};
  return {WEXITSTATUS(wstatus), out};
}

// The attribute log's output manager in the mount facility, with one socket output on a
// pipe and one plain output.
class AttributeLog {
 public:
  AttributeLog() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    auto w = Zel::makePtr<Zel::NboAttrLog::OutManagerSmWrapper>();
    socket_ = Zel::makePtr<Zel::NboAttrLog::SocketOutSm>("peer", fds_[1]);
    w->outManagerSm()->outSmIs(socket_);
    w->outManagerSm()->outSmIs(Zel::makePtr<Zel::NboAttrLog::OutSm>("plain"));
    Zel::MountFacility::dir()->entityIs(w);
  }
  ~AttributeLog() {
    Zel::MountFacility::dir()->entityDel("OutManagerSm");
    close(fds_[0]);
    close(fds_[1]);
  }
  Zel::Ptr<Zel::NboAttrLog::SocketOutSm> const& socket() const { return socket_; }
  // What reached the socket's far end so far.
  std::string received() {
    close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    return out;
  }

 private:
  int fds_[2];
  Zel::Ptr<Zel::NboAttrLog::SocketOutSm> socket_;
};

// Writes each completion of the stage to the attribute log, as the database would.
class StageToLog : public Stage::EventConfig::NotifieeConst {
 public:
  StageToLog(Zel::Ptr<Stage::EventConfig const> const& e, Zel::NboAttrLog::SocketOutSm* out)
      : NotifieeConst(e), out_(out) {}
  void onComplete(Zel::String8 key) override { out_->doWrite("complete " + key + "\n"); }

 private:
  Zel::NboAttrLog::SocketOutSm* out_;
};

TEST_F(SwitchoverTest, WithoutABusErrorTheExitCheckReturnsQuietly) {
  ASSERT_EQ(TolvaneAgent::gotSigBusAtSwitchover, 0);
  AttributeLog log;
  log.socket()->doWrite("held\n");
  testing::internal::CaptureStdout();
  r->maybeExitAfterSwitchover();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log.socket()->flushes(), 0u);
  EXPECT_EQ(log.socket()->pending(), "held\n");
}

TEST_F(SwitchoverTest, BusErrorEndsTheProcessAfterTheStageReportLeft) {
  AttributeLog log;
  auto const [code, out] = inChild([&] {
    auto watcher = Zel::makePtr<StageToLog>(event, log.socket().ptr());
    watcher->hasNotificationActiveIs(true);
    TolvaneAgent::gotSigBusAtSwitchover = 1;  // as the takeover's handler leaves it
    status->modeIs(RedundancyMode::switchover);
    status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);
  });
  EXPECT_EQ(code, 3);
  EXPECT_NE(out.find("Possible hardware removal during switchover. Exiting\n"), std::string::npos)
      << out;
  EXPECT_EQ(log.received(), "complete default\n");
  EXPECT_EQ(TolvaneAgent::gotSigBusAtSwitchover, 0);  // the child's flag, not ours
}

TEST_F(SwitchoverTest, BusErrorWithoutAnAttributeLogStillExits) {
  auto const [code, out] = inChild([&] {
    TolvaneAgent::gotSigBusAtSwitchover = 1;
    r->maybeExitAfterSwitchover();
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(out, "Possible hardware removal during switchover. Exiting\n");
}

// ---- The switchover on standby chips, outside simulation ---------------------------------------

// Three shared switches of both families, still the peer's; the wait is recorded, not slept.
class SwitchoverOnChips : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = std::make_unique<TestSupport::StandbyRig>(
        hostRoot.root(), std::vector<TestSupport::StandbyRig::SwitchSpec>{
                             {"plxA", plx8600}, {"plxB", plx8700}, {"plxC", plx8600}});
    TolvaneAgent::switchoverWaitIs([this](std::chrono::microseconds length) {
      waits.push_back(length);
      for (std::size_t i = 0; i < rig->switches.size(); ++i) {
        atWait.push_back(Zel::format("%s upstream port %u fast reset '%s'",
                                     rig->switches[i].chip->name().c_str(),
                                     unsigned(rig->upstreamPortOf(i)),
                                     rig->fastResetWritten(i).c_str())
                             .str());
      }
      for (auto const& s : atWait) std::printf("%s\n", s.c_str());
      std::fflush(stdout);
    });
  }
  void TearDown() override {
    TolvaneAgent::switchoverWaitIs({});
    rig = nullptr;
  }
  void switchOver() {
    rig->status->modeIs(RedundancyMode::switchover);
    rig->status->switchoverStageIs(TolvaneAgent::pcieAcquiredStage, true);
  }
  std::size_t busErrors() const {
    return logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR);
  }
  static bool has(std::string const& text, std::string const& what) {
    return text.find(what) != std::string::npos;
  }

  Zel::TaskEnvironment env;
  TestSupport::TempHostRoot hostRoot;
  Zel::LogCapture logs;
  std::unique_ptr<TestSupport::StandbyRig> rig;
  std::vector<std::chrono::microseconds> waits;
  std::vector<std::string> atWait;
};

TEST_F(SwitchoverOnChips, FastResetsFollowTheFiftyMillisecondWait) {
  testing::internal::CaptureStdout();
  switchOver();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(waits, std::vector<std::chrono::microseconds>{std::chrono::milliseconds(50)});
  // Every switch is taken over before the wait, none is reset until it has passed.
  EXPECT_EQ(atWait, (std::vector<std::string>{"plxA upstream port 0 fast reset ''",
                                              "plxB upstream port 0 fast reset ''",
                                              "plxC upstream port 0 fast reset ''"}));
  for (std::size_t i = 0; i < rig->switches.size(); ++i) {
    EXPECT_EQ(rig->fastResetWritten(i), "1\n") << i;
  }
  EXPECT_EQ(busErrors(), 0u);
  EXPECT_TRUE(rig->event->complete("default"));
}

// Each standby driver's state line tells how its takeover ended.
TEST_F(SwitchoverOnChips, TakeoverOutcomeIsTracedAsTheDriversState) {
  rig->dmaAbort = [](Zel::Name const& device) { return device != "plxB.dma"; };
  Traces traces({1});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  switchOver();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  std::vector<std::string> states;
  for (std::string const& t : traces.texts()) {
    if (t.rfind("Switch handle state: ", 0) == 0) states.push_back(t);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"Switch handle state: plxA takenOver",
                                              "Switch handle state: plxB takeoverFailed",
                                              "Switch handle state: plxC takenOver"}));
}

// A plug-in that throws ends only its switch's takeover; the handler in force before the
// switchover is back and disarmed, so a later bus error is fatal, not a jump.
TEST_F(SwitchoverOnChips, ExceptionFromTheDmaAbortPlugInSparesTheOthersAndRestoresTheHandler) {
  auto const [code, out] = inChild(
      [&] {
        TolvaneAgent::sigbusHandlerIs(TolvaneAgent::sigbus_handler);  // as the agent starts
        rig->dmaAbort = [](Zel::Name const& device) {
          if (device == "plxB.dma") throw std::runtime_error("plug-in broke");
          return true;
        };
        switchOver();
        struct sigaction now {};
        sigaction(SIGBUS, nullptr, &now);
        std::printf(
            "after: upstream ports %u %u %u, fatal handler %d, armed %d, done %d, "
            "bus errors %zu, fast resets '%s' '%s' '%s'\n",
            unsigned(rig->upstreamPortOf(0)), unsigned(rig->upstreamPortOf(1)),
            unsigned(rig->upstreamPortOf(2)), now.sa_handler == &TolvaneAgent::sigbus_handler,
            int(TolvaneAgent::switchoverJmpBufArmed), int(rig->reactor->switchoverDone()),
            busErrors(), rig->fastResetWritten(0).c_str(), rig->fastResetWritten(1).c_str(),
            rig->fastResetWritten(2).c_str());
        std::fflush(stdout);
        rig->switches[0].chip->hardwareRemovedIs(true);
        U32 v = 0;
        rig->switches[0].model.bridge("up")->ham()->hamImpl()->read32(0, &v);
      },
      /*withStderr=*/true);
  EXPECT_EQ(code, 0) << out;  // the fatal handler's exit
  EXPECT_TRUE(has(out, "doChangeUpstreamPort plxB takeover ended by an exception: plug-in broke\n"))
      << out;
  EXPECT_TRUE(has(out,
                  "after: upstream ports 0 8 0, fatal handler 1, armed 0, done 1, "
                  "bus errors 1, fast resets '1\n' '1\n' '1\n'\n"))
      << out;
  EXPECT_TRUE(has(out, "SIGBUS likely due to hardware hot removal.\nAgent restarting.\n")) << out;
  EXPECT_FALSE(has(out, "SIGBUS caught during switchover")) << out;
  EXPECT_FALSE(has(out, "Possible hardware removal")) << out;
}

// The second bus error is delivered only if the first jump gave the step's signal mask
// back: a fault while SIGBUS is blocked kills the process instead.
TEST_F(SwitchoverOnChips, TwoRemovedChipsAreBothReportedAndTheProcessExitsThree) {
  auto const [code, out] = inChild([&] {
    rig->switches[0].chip->hardwareRemovedIs(true);
    rig->switches[2].chip->hardwareRemovedIs(true);
    switchOver();
  });
  EXPECT_EQ(code, 3) << out;
  EXPECT_TRUE(has(out, "plxA: got SIGBUS\n")) << out;
  EXPECT_TRUE(has(out, "plxC: got SIGBUS\n")) << out;
  EXPECT_TRUE(has(out, "plxB upstream port 0 fast reset ''\n")) << out;
  std::string const last = "Possible hardware removal during switchover. Exiting\n";
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

// The same chassis with SIMULATION_VMID set: no sysfs, no NT status reads, no plug-in.
class SimulatedSwitchoverOnChips : public SwitchoverOnChips {
 protected:
  void SetUp() override {
    SwitchoverOnChips::SetUp();
    ::setenv("SIMULATION_VMID", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("SIMULATION_VMID");
    SwitchoverOnChips::TearDown();
  }
};

TEST_F(SimulatedSwitchoverOnChips, EverySwitchMovesToThisSupervisor) {
  rig->dmaAbort = [](Zel::Name const&) -> bool { throw std::logic_error("no plug-in here"); };
  testing::internal::CaptureStdout();
  switchOver();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(atWait, (std::vector<std::string>{"plxA upstream port 0 fast reset ''",
                                              "plxB upstream port 0 fast reset ''",
                                              "plxC upstream port 0 fast reset ''"}));
  for (std::size_t i = 0; i < rig->switches.size(); ++i) {
    EXPECT_EQ(rig->fastResetWritten(i), "") << i;
  }
  EXPECT_EQ(logs.count(TolvaneAgent::HARDWARE_SUPERVISOR_PCIE_SWITCHOVER), 3u);
  EXPECT_EQ(busErrors(), 0u);
  EXPECT_TRUE(rig->event->complete("default"));
  EXPECT_TRUE(rig->reactor->switchoverDone());
}

TEST_F(SimulatedSwitchoverOnChips, BusErrorOnOneSwitchSparesTheOthersAndThenEndsTheProcess) {
  auto const [code, out] = inChild([&] {
    rig->switches[0].chip->hardwareRemovedIs(true);  // plxA goes away under the takeover
    switchOver();
  });
  EXPECT_EQ(code, 3) << out;
  EXPECT_TRUE(has(out, "plxA: got SIGBUS\n")) << out;
  EXPECT_TRUE(has(out, "plxB upstream port 0 fast reset ''\nplxC upstream port 0")) << out;
  std::string const last = "Possible hardware removal during switchover. Exiting\n";
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

}  // namespace
