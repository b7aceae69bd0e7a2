/*
 * Checks a mounter that fetches the entity at a path and hands it over later, from the event loop.
 * Starting it queues a completion, and running the environment until idle delivers the entity, or
 * null, to the handler, which records it here. The tests cover repeated starts, mounters dropped
 * or silenced while a completion waits, and mounts that fail or find nothing.
 */
#include <gtest/gtest.h>

#include "platform/redundancy/RedundancyStatus.h"
#include "platform/vantor/DirMounter.h"
#include "support/TaskEnvironment.h"

namespace {

class RecordingDirMounter : public Vantor::DirMounter {
 public:
  using DirMounter::DirMounter;
  void handleComplete(Zel::Ptr<Zel::Entity> const& entity) override { delivered.push_back(entity); }
  std::vector<Zel::Ptr<Zel::Entity>> delivered;
};

class DirMounterTest : public ::testing::Test {
 protected:
  Zel::Ptr<RecordingDirMounter> make(char const* path, char const* type = "Test::Dir") {
    auto m =
        Zel::makePtr<RecordingDirMounter>("", path, type, "r", em, Zel::ActivityFacility::clock());
    // Needed for delivery: a mounter with notification off drops its completion.
    m->hasNotificationActiveIs(true);
    return m;
  }
  // Declared first, so it is built before the manager and the entity and destroyed after them.
  Zel::TaskEnvironment env;
  Zel::Ptr<Vantor::EntityManager> em = Zel::makePtr<Vantor::EntityManager>("sysdb");
  Zel::Ptr<Zel::Entity> dir = Zel::makePtr<Redundancy::RedundancyStatus>("peer");
};

TEST_F(DirMounterTest, CompletesLaterWithTheEntityOncePerStart) {
  // The published entity is a RedundancyStatus while the mounter asks for Test::Dir: what the path
  // already holds is delivered as it is.
  em->entityIs("cell/2/hardware/pciDeviceStatusDir", dir);
  auto m = make("cell/2/hardware/pciDeviceStatusDir");
  m->start();
  EXPECT_TRUE(m->delivered.empty()) << "never from inside start()";
  EXPECT_EQ(m->status(), Vantor::mountPending_);
  env.runUntilIdle();
  ASSERT_EQ(m->delivered.size(), 1u);
  EXPECT_EQ(m->delivered[0], dir);
  EXPECT_EQ(m->status(), Vantor::mountSuccess_);
  ASSERT_NE(em->mount("cell/2/hardware/pciDeviceStatusDir"), nullptr);
  EXPECT_EQ(em->mount("cell/2/hardware/pciDeviceStatusDir")->mode(), "r");

  // Two starts before the loop turns: the second replaces the first.
  m->start();
  m->start();
  // One delivery from before plus one for the replaced pair makes 2, while the start counter also
  // counts the replaced start and reaches 3.
  env.runUntilIdle();
  EXPECT_EQ(m->delivered.size(), 2u);
  EXPECT_EQ(m->starts(), 3u);
}

TEST_F(DirMounterTest, ReleasedSilencedOrRetiredMounterNeverDelivers) {
  em->entityIs("p", dir);
  {
    auto m = make("p");
    m->start();
  }                    // released with its completion queued
  env.runUntilIdle();  // a run on the freed mounter would be caught by the sanitizer build

  auto off = make("p");
  off->start();
  // The completion is already queued here, so the switch must be looked at when it is due, not
  // just at the start.
  off->hasNotificationActiveIs(false);
  auto retired = make("p");
  retired->start();
  retired->zelDoZombieReactors(true);
  env.runUntilIdle();
  EXPECT_TRUE(off->delivered.empty());
  EXPECT_TRUE(retired->delivered.empty());
  EXPECT_EQ(env.pendingCount(), 0u);
}

TEST_F(DirMounterTest, FailedOrEmptyMountCompletesWithNull) {
  em->entityIs("p", dir);
  // The path does hold an entity, but the failure set for it wins and the handler gets null.
  em->mountFailureIs("p", Vantor::mountFailure_);
  auto failed = make("p");
  auto empty = make("nothing/here");  // a type without a factory: the path stays empty
  auto built = make("cell/2/redundancy/status", "Redundancy::RedundancyStatus");
  failed->start();
  empty->start();
  built->start();
  env.runUntilIdle();
  ASSERT_EQ(failed->delivered.size(), 1u);
  EXPECT_FALSE(failed->delivered[0]);
  EXPECT_EQ(failed->status(), Vantor::mountFailure_);
  ASSERT_EQ(empty->delivered.size(), 1u);
  EXPECT_FALSE(empty->delivered[0]);
  // Finding nothing is not a failure: the status is success although the entity is null, so a
  // receiver has to test the entity as well.
  EXPECT_EQ(empty->status(), Vantor::mountSuccess_);
  // A buildable type gets an empty entity, which the path then holds.
  ASSERT_EQ(built->delivered.size(), 1u);
  EXPECT_TRUE(Zel::dynamicCast<Redundancy::RedundancyStatus>(built->delivered[0]));
  EXPECT_EQ(em->getEntity("cell/2/redundancy/status"), built->delivered[0]);
}

}  // namespace
