/*
 * Checks that a switch directory reactor keeps a holder for each directory entry and that each
 * holder builds, keeps, replaces or releases the right driver. The tests build a reactor over
 * hand-made switch models, then change a model, the redundancy status or the directory, and look
 * at the holder's drivers and the captured trace lines. What is built depends on the agent's role,
 * the redundancy mode, the switch family and whether the configuration is ready. Release is
 * checked by holding an extra reference to the old driver and expecting its count to fall to one
 * with notifications off.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TolvaneAgent.h"
#include "agent/SwitchHolder.h"
#include "support/ModelBuilder.h"
#include "support/SwitchDirFixture.h"

namespace {

using Hardware::PcieSwitch::PcieSwitchFamily;
using Hardware::PcieSwitch::plx8600;
using Hardware::PcieSwitch::plx8700;
using Redundancy::RedundancyMode;
using TestSupport::activeDriver;
using TestSupport::ModelBuilder;
using TestSupport::standbyDriver;
using TestSupport::SwitchModel;
using TestSupport::Traces;
using TolvaneAgent::StandbySwitchDriver;
using TolvaneAgent::SwitchDirReactor;
using TolvaneAgent::SwitchDriver;

// The 21 core requests of a driver, in the constructor's order.
std::vector<SwitchDriver::RequestPtr> coreRequests(SwitchDriver const& d) {
  // The order matters because callers turn an index in this list into an expected request number.
  // The NT virtual BAR request is left out, since it is reached through the 8600 driver alone;
  // that gap is why the numbers shift by one from index 10 on that family.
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

// Empty on purpose: the status, the directories and the build helpers come from the fixture. It
// gives the plain tests and the parameterized suites below one common base.
class SwitchDirReactorTest : public TestSupport::SwitchDirFixture {};

// ---- The decision table: role x redundancy mode --------------------------------------------

struct Decision {
  // Becomes the suffix of the generated test name, so it must be unique in the table and made of
  // characters that GoogleTest accepts in a name.
  char const* label;
  // Passed to build as the agent's role. It is also the expected value of the driver's
  // egressCreditTimeoutRequired.
  bool systemAgent;
  // When false the test drops the status pointer before building, so the reactor starts without
  // any redundancy status and the mode of the row cannot reach it.
  bool withStatus;
  // Set on the shared status before the reactor is built, so the very first decision already sees
  // it.
  RedundancyMode mode;
  // When both driver flags are false the row expects a holder without a driver.
  bool activeDriver;
  bool standbyDriver;
  char const* trace;  // a line the decision writes, or null for none
};

// The perCell rows show that this role builds an active driver in unknown and standby mode alike,
// and even without a status. The system rows follow the mode: active and standby each build their
// own kind, and the other modes listed build nothing. systemNoStatus carries mode active and still
// expects no driver, because the missing status decides before the mode can.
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

// Runs the fixture once per row of the decision table.
class HolderDecision : public SwitchDirReactorTest,
                       public ::testing::WithParamInterface<Decision> {};

// Builds a reactor over one ready switch and compares the holder with the row. Rows without an
// active driver return early, since the remaining checks read that driver.
TEST_P(HolderDecision, BuildsWhatRoleAndModeAsk) {
  Decision const& c = GetParam();
  status->modeIs(c.mode);
  // Must come after the mode is set, because that call goes through the same pointer.
  if (!c.withStatus) status = nullptr;
  // Capturing starts before build because the decision is taken while the reactor is being
  // constructed.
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
  // An assertion rather than an expectation: a mismatch ends the test here, so the code below
  // never works on an unexpected driver.
  ASSERT_EQ(d != nullptr, c.activeDriver);
  if (!d) {
    if (!c.trace) {
      // For systemSwitchover, for example, the single line is "handleConfigReady plx0"; a second
      // one would mean that the decision went on to do something.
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

// Names each case after its label, which makes a failure read as the row and not as an index.
INSTANTIATE_TEST_SUITE_P(RoleAndMode, HolderDecision, ::testing::ValuesIn(decisions),
                         [](auto const& info) { return std::string(info.param.label); });

// ---- Fresh requests ------------------------------------------------------------------------

class FreshRequests : public SwitchDirReactorTest,
                      public ::testing::WithParamInterface<PcieSwitchFamily> {};

// Relies on request names being numbered per switch, as in "plxA/request1". A driver that reused
// an old request, or took one belonging to the other switch, would show a wrong name or number.
TEST_P(FreshRequests, EveryActiveBranchBuildsADriverOnNewRequestsOfItsOwnOvik) {
  PcieSwitchFamily const family = GetParam();
  // 21 core requests, and on the 8600 family the NT virtual BAR request; the 8700
  // family takes two more of its own in its set-up.
  unsigned const perDriver = family == plx8600 ? 22 : 23;
  SwitchModel a = sw("plxA", family);
  // The second switch shows that the counters are separate: its numbers also start at 1, although
  // plxA has taken requests of its own.
  SwitchModel b = sw("plxB", family);
  auto r = build(TestSupport::configDirOf({a, b}), false);

  // Visits both holders and checks that the driver kind, the reported version and the request
  // names agree with the family.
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
      // Index 9, enableNtMode, is request 10 on both families. Index 10, hotplugAndSpeedReadOvik,
      // is request 12 on the 8600 family, where number 11 went to the NT virtual BAR, and request
      // 11 on the 8700 family.
      std::size_t const made = family == plx8600 && i >= 10 ? i + 2 : i + 1;
      EXPECT_EQ(requests[i]->name(), Zel::Name(Zel::format("%s/request%zu", name.c_str(), made)));
    }
    if (family == plx8600) {
      // Fills the gap that the loop above steps over.
      EXPECT_EQ(h->switchDriver8600()->enableNtVirtBar()->name(),
                Zel::Name(Zel::format("%s/request11", name.c_str())));
    }
  }

  // configReady again: a new driver on requests never used before; the old one is
  // silenced and released.
  auto* h = r->swConfig("plxA");
  // Holding the old driver keeps its address in use, so the later pointer comparison cannot be
  // fooled by a new driver allocated in the same place. It also keeps the object alive for the
  // checks after its release.
  Zel::Ptr<SwitchDriver> old(activeDriver(h));
  a.config->configReadyIs(false);
  EXPECT_EQ(activeDriver(h), old.ptr());  // not ready any more: the driver stays
  a.config->configReadyIs(true);
  SwitchDriver* d = activeDriver(h);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, old.ptr());
  EXPECT_EQ(old->references(), 1);  // only this test holds it
  EXPECT_FALSE(old->notificationActive());
  // The numbering continues after the first driver: request 23 on the 8600 family, which used 22,
  // and request 24 on the 8700 family, which used 23.
  EXPECT_EQ(coreRequests(*d).front()->name(),
            Zel::Name(Zel::format("plxA/request%u", perDriver + 1)));
  // Ends at request 44 on both families: 22 + 22 on the 8600, where the NT virtual BAR request
  // lies in between, and 23 + 21 on the 8700, whose two set-up requests come after the core ones.
  EXPECT_EQ(coreRequests(*d).back()->name(),
            Zel::Name(Zel::format("plxA/request%u", perDriver + (family == plx8600 ? 22 : 21))));
  // The other switch is untouched.
  EXPECT_EQ(coreRequests(*activeDriver(r->swConfig("plxB"))).front()->name(),
            Zel::Name("plxB/request1"));
}

// Names the two cases after the family's own string value.
INSTANTIATE_TEST_SUITE_P(Families, FreshRequests, ::testing::Values(plx8600, plx8700),
                         [](auto const& info) { return std::string(stringValue(info.param)); });

// ---- Driver inputs ----------------------------------------------------------------------------

TEST_F(SwitchDirReactorTest, DriversGetTheDirectoriesAndTheFuseOfTheirTime) {
  SwitchModel m = sw("plx0");
  auto r = build(TestSupport::configDirOf({m}), false);
  auto* h = r->swConfig("plx0");
  SwitchDriver* d = activeDriver(h);
  ASSERT_NE(d, nullptr);
  // Compares pointers, so the driver must hold the very directory objects of the fixture and not
  // equal ones.
  EXPECT_EQ(d->sysPciDeviceConfigDir(), sysDir);
  EXPECT_EQ(d->cellPciDeviceConfigDir(), cellDir);
  EXPECT_EQ(d->pciDeviceStatusDir(), statusDir);
  // Built during construction, before any fuse was handed over.
  EXPECT_EQ(d->powerFuse(), nullptr);

  auto fuse = Zel::makePtr<Power::SoftwareFuse>("plx");
  r->powerFuseIs(fuse);
  EXPECT_EQ(activeDriver(h)->powerFuse(), fuse);  // the drivers already built get it too
  // Forces a rebuild without handing the fuse over again. The new driver can have it only if the
  // reactor kept the fuse for drivers built later.
  m.config->configReadyIs(false);
  m.config->configReadyIs(true);
  EXPECT_EQ(activeDriver(h)->powerFuse(), fuse);
}

TEST_F(SwitchDirReactorTest, NoAccessDescriptorBuildsNoDriver) {
  // Built without the fixture's sw helper so that the model has a bridge and is ready but has no
  // hardware-access descriptor. Readiness therefore does not stop the build; the missing access
  // manager does.
  SwitchModel m = ModelBuilder("plx0").upstreamBridge("up", {{0}}).configReady().build();
  Traces traces({0});
  auto r = build(TestSupport::configDirOf({m}), false);
  EXPECT_EQ(activeDriver(r->swConfig("plx0")), nullptr);
  EXPECT_TRUE(traces.has("plx0 initSwitchDriver: no hardware-access manager, no driver is built"));
}

// A family change takes effect at the next ready change. The holder must then drop the driver of
// the old family, so that it never ends up with one of each.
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
  // Set before the reactor exists, so that the first build attempt meets a value that is neither
  // supported family. The cast is needed because no enumerator names it, and the trace is expected
  // to print the number.
  m.config->switchFamilyIs(static_cast<PcieSwitchFamily>(7));
  Traces traces({0});
  auto r = build(TestSupport::configDirOf({m}), false);
  EXPECT_EQ(activeDriver(r->swConfig("plx0")), nullptr);
  EXPECT_TRUE(traces.has(
      "plx0 initSwitchDriver: unknown switch family Hardware::PcieSwitch::PcieSwitchFamily(7), "
      "no driver is built"));
}

// Covers a direct change from active to standby on the system agent, without a switchover mode
// between them. The mode change alone must trigger the decision; the configuration stays ready
// throughout.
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
  // Guards the range below, which would run past the end of a shorter list.
  ASSERT_GE(t.size(), 4u);
  // Fixes the order: the mode handler runs first, then the switch is evaluated again, and the
  // active driver is released after the standby decision is traced. Further lines may follow, as
  // just the first four are compared.
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 4),
            (std::vector<std::string>{"handleRedundancyMode standby", "handleConfigReady plx0",
                                      "Creating standby state machines",
                                      "plx0 releasing the active driver"}));
}

// The reverse of the previous test, on the other family: the mode change alone must remove the
// standby driver and build an active one.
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
  // The last argument makes the model start as not ready.
  SwitchModel m = sw("plx0", plx8600, false);
  Traces traces({3});
  auto r = build(TestSupport::configDirOf({m}), false);
  auto* h = r->swConfig("plx0");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(activeDriver(h), nullptr);
  // The same capture setting shows "handleConfigReady plx0" in the decision tests, so an empty
  // list means the holder never got as far as evaluating the switch.
  EXPECT_TRUE(traces.texts().empty());
  m.config->configReadyIs(true);
  EXPECT_NE(activeDriver(h), nullptr);
}

// Takes one reactor through the life of an entry: add, replace under the same name, remove. plx0
// stays in the directory throughout, which is why the size returns to one at the end.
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
  // Same name but a new configuration object. A holder that compared names alone would stay bound
  // to the old one.
  SwitchModel replacement = sw("plx1", plx8700);
  dir->pcieSwitchConfigIs(replacement.config);
  // The holder keeps its identity, so pointers to it stay valid across a replacement, while its
  // driver is rebuilt for the new configuration.
  EXPECT_EQ(r->swConfig("plx1"), h1);
  EXPECT_EQ(h1->config(), replacement.config);
  ASSERT_NE(h1->switchDriver8700(), nullptr);
  EXPECT_EQ(h1->switchDriver8700()->switchConfig(), replacement.config);
  EXPECT_EQ(oldDriver->references(), 1);

  // Removed: out of the map, clean-up traced twice, driver silenced and released.
  Zel::Ptr<SwitchDirReactor::ZelSwConfig> holder(h1);
  // Taken again because the replacement gave the holder another driver. The raw pointer h1 is not
  // used after the removal; the two counted references stand in for it.
  Zel::Ptr<SwitchDriver> driver(h1->switchDriver8700());
  Traces traces({9});
  dir->pcieSwitchConfigDel("plx1");
  EXPECT_EQ(r->swConfig("plx1"), nullptr);
  EXPECT_EQ(r->swConfigSize(), 1u);
  EXPECT_EQ(traces.texts(),
            (std::vector<std::string>{
                "plx1 void TolvaneAgent::SwitchDirReactor::ZelSwConfig::doCleanup()",
                "plx1 has gone away"}));
  // The retired holder is still alive through this test's reference, which lets its state be read:
  // marked as a zombie, cut off from the reactor and no longer notified.
  EXPECT_TRUE(holder->zelZombie());
  EXPECT_EQ(holder->switchDirReactor(), nullptr);
  EXPECT_FALSE(holder->notificationActive());
  holder = nullptr;  // the last reference: the holder's teardown releases the driver
  EXPECT_EQ(driver->references(), 1);
  EXPECT_FALSE(driver->notificationActive());
}

TEST_F(SwitchDirReactorTest, RemovingAnUnknownNameChangesNothing) {
  auto r = build(TestSupport::configDirOf({sw("plx0")}), false);
  // Capture starts after the build, so the build's own lines do not count. The wide list of levels
  // leaves little room for an unnoticed trace.
  Traces traces({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(r->swConfigDel("nope"), nullptr);
  EXPECT_TRUE(traces.texts().empty());
  EXPECT_EQ(r->swConfigSize(), 1u);
}

// A null configuration throws, and the unchanged size shows that no entry was left behind by the
// failed call.
TEST_F(SwitchDirReactorTest, NullConfigurationIsRefused) {
  auto r = build(TestSupport::configDirOf({sw("plx0")}), false);
  EXPECT_THROW(r->swConfigIs(nullptr), Zel::RangeException);
  EXPECT_EQ(r->swConfigSize(), 1u);
}

// The old directory has plx0 and plx1, the new one plx1 and plx2. The reactor must drop the first,
// move the shared name to its new object and create the last.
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
  // The two left are plx1 and plx2, from the directory bound before.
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

// Destroying the reactor differs from removing entries: each holder traces its clean-up, but no
// "has gone away" line is expected.
TEST_F(SwitchDirReactorTest, TeardownTracesOnlyTheCleanUpWhileEntriesExist) {
  SwitchModel m0 = sw("plx0");
  SwitchModel m1 = sw("plx1", plx8700);
  auto r = build(TestSupport::configDirOf({m0, m1}), false);
  Zel::Ptr<SwitchDriver> d0(activeDriver(r->swConfig("plx0")));
  Zel::Ptr<SwitchDriver> d1(activeDriver(r->swConfig("plx1")));
  // The baseline is taken while the holder is still bound. Checking a difference of one, not a
  // total, keeps the test independent of who else watches the configuration.
  std::size_t const watching = m0.config->notifieeCount();
  Traces traces({9});
  // Drops the test's reference to the reactor, which tears it down along with its holders. The
  // drivers survive through d0 and d1, so they can still be examined.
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

// While retired, the holder must let the ready change pass without building. Once revived it
// reacts again; the configuration is already ready by then, so the test sets it to false and back
// to true to produce a new change.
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

// Checks the standby driver's inputs, then that repeated decisions keep the same object, unlike
// the active driver, which is rebuilt on each ready change.
TEST_P(StandbyFamilies, StandbyDriverIsBuiltOnceWithItsInputsAndOffsets) {
  PcieSwitchFamily const family = GetParam();
  status->modeIs(RedundancyMode::standby);
  SwitchModel m = sw("plx0", family);
  auto peer = Zel::makePtr<Hardware::PciDeviceStatusDir>("peerStatus");
  // Starts without switches so that the peer directory can be handed over first. The driver is
  // built when the entry is added, and must pick the peer up from the reactor.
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
  // The register offset depends on the family: 0x1DC on the 8600 and 0x360 on the 8700. A driver
  // built with the wrong table would fail here.
  EXPECT_EQ(d->regOffset().plxConfigUpstreamPort(), family == plx8600 ? 0x1DCu : 0x360u);

  // Every re-evaluation in standby keeps the driver built for this status.
  Zel::Ptr<StandbySwitchDriver> const kept(d);
  m.config->configReadyIs(false);
  m.config->configReadyIs(true);
  // With no driver yet, initializing mode builds none, as the decision table shows. Passing
  // through it and returning to standby must also leave an existing standby driver in place.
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

// Standby drivers are normally kept across ready changes, so the family change is the case in
// which the kept one has to go.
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
  // Counts whole lines that match exactly. Two calls with the same directory give one, because the
  // second brings no change.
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

// The per-cell agent has active drivers and no standby driver to receive the peer directory. The
// exact comparison over all the listed levels shows that nothing more than the one line is traced.
TEST_F(SwitchDirReactorTest, PeerDirectoryOnThePerCellAgentIsOnlyTraced) {
  auto r = build(TestSupport::configDirOf({sw("plx0")}), false);
  Traces traces({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  r->pciDeviceStatusDirRemoteIs(Zel::makePtr<Hardware::PciDeviceStatusDir>("peerStatus"));
  EXPECT_EQ(traces.texts(), std::vector<std::string>{"handlePciDeviceStatusDirRemote"});
  EXPECT_NE(activeDriver(r->swConfig("plx0")), nullptr);
}

// Calls the handler directly on a per-cell agent. The mode is traced, the active driver stays the
// same object and no peer state is written through uio.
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

}  // namespace
