/*
 * Checks the entity manager, which maps exact path texts to entities and mounts them in groups for
 * a mounter. A mounter gets its group, adds mounts and closes it; the close queues one completion,
 * which the event loop later delivers with the group's status and the manager. The tests run the
 * environment until idle between closing and checking. They also cover failure reports, typed
 * lookups, and a mounter or manager released while the completion waits.
 */
#include <gtest/gtest.h>

#include "platform/redundancy/RedundancyStatus.h"
#include "platform/stage/Stage.h"
#include "platform/vantor/EntityManager.h"
#include "support/TaskEnvironment.h"

namespace {

using Vantor::Mount;

// Keeps the last status and manager it was given and counts the calls, so a test can tell a
// missing completion from a repeated one.
class RecordingMounter : public Vantor::Mounter {
 public:
  RecordingMounter() : Mounter("agent") {}
  void doMountsComplete(Vantor::MountStatus status,
                        Zel::Ptr<Vantor::EntityManager> const& em) override {
    ++calls;
    this->status = status;
    manager = em;
  }
  int calls = 0;
  // Starts as pending, so a success or failure seen later must have come from the callback.
  Vantor::MountStatus status = Vantor::mountPending_;
  Zel::Ptr<Vantor::EntityManager> manager;
};

class EntityManagerTest : public ::testing::Test {
 protected:
  // Declared first, so the loop's environment is destroyed after the manager and the agent, which
  // are released before it.
  Zel::TaskEnvironment env;
  Zel::Ptr<Vantor::EntityManager> em = Zel::makePtr<Vantor::EntityManager>("sysdb");
  Zel::Ptr<RecordingMounter> agent = Zel::makePtr<RecordingMounter>();
};

TEST_F(EntityManagerTest, MountsCompleteLaterThroughTheActivityWithTheirStatus) {
  auto status = Zel::makePtr<Redundancy::RedundancyStatus>("status");
  em->entityIs("cell/1/redundancy/status", status);
  Zel::Ptr<Vantor::MountGroup> g = em->getMountGroup(agent);
  // Asking again for the same mounter gives the same open group, so mounts requested from several
  // places can join one batch.
  EXPECT_EQ(g, em->getMountGroup(agent));
  g->doMount(Mount("cell/1/redundancy/status", "Redundancy::RedundancyStatus", "r"));
  g->doMount(
      Mount("cell/1/stage/switchover/config/inputDir/Tolvane-system", "Stage::AgentConfig", "wcf"));
  g->doMount(Mount("no/such/type", "Nobody::Knows", "r"));
  // Closing ends the batch and queues its completion; the outcome is not known until the loop
  // turns.
  g->doClose(false, "", 0.0);

  EXPECT_EQ(agent->calls, 0) << "a completion must never run inside doClose";
  EXPECT_EQ(g->status(), Vantor::mountPending_);
  env.runUntilIdle();

  ASSERT_EQ(agent->calls, 1);
  EXPECT_EQ(agent->status, Vantor::mountSuccess_);
  EXPECT_EQ(agent->manager, em);
  // The group lists its mounts in the order they were added, so index 1 is the stage path.
  ASSERT_EQ(g->mount().size(), 3u);
  EXPECT_EQ(g->mount()[1].name(), "cell/1/stage/switchover/config/inputDir/Tolvane-system");
  EXPECT_EQ(g->mount()[1].typeName(), "Stage::AgentConfig");
  EXPECT_EQ(g->mount()[1].mode(), "wcf");
  EXPECT_EQ(g->mount()[1].filter(), "");
  // The unknown type counts as success too: its path stays empty, which is not reported as a
  // failure.
  for (auto const& m : g->mount()) EXPECT_EQ(m.status(), Vantor::mountSuccess_) << m.name();

  // The published entity stays the same object; an empty path of a buildable type gets a
  // new entity named after the last component; an unknown type leaves the path empty.
  EXPECT_EQ(em->getEntity("cell/1/redundancy/status"), status);
  auto stage =
      em->getEntity<Stage::AgentConfig>("cell/1/stage/switchover/config/inputDir/Tolvane-system");
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->name(), "Tolvane-system");
  EXPECT_FALSE(em->getEntity("no/such/type"));

  g->doClose(false, "", 0.0);
  env.runUntilIdle();
  EXPECT_EQ(agent->calls, 1) << "a second close must not complete again";
  // A closed group takes no more mounts and throws, so a late one cannot go unnoticed.
  EXPECT_THROW(g->doMount(Mount("late", "Stage::AgentConfig", "r")), Zel::RangeException);
}

TEST_F(EntityManagerTest, FailedMountReportsEachMountsStatus) {
  em->mountFailureIs("b/path", Vantor::mountFailure_);
  Zel::Ptr<Vantor::MountGroup> g = em->getMountGroup(agent);
  // Added in descending order, so the ascending records checked below cannot just follow the order
  // of the calls.
  for (char const* p : {"c/path", "b/path", "a/path"}) g->doMount(Mount(p, "T", "r"));
  g->doClose(false, "", 0.0);
  env.runUntilIdle();

  ASSERT_EQ(agent->calls, 1);
  // One failed mount out of three is enough to make the status of the whole group a failure; the
  // per-mount records show which one it was.
  EXPECT_EQ(agent->status, Vantor::mountFailure_);
  EXPECT_EQ(g->status(), Vantor::mountFailure_);
  // The manager's records are by name, ascending: what a failure report walks.
  std::vector<std::pair<std::string, std::string>> seen;
  for (auto const& [name, m] : em->mountIter()) seen.emplace_back(name, stringValue(m.status()));
  std::vector<std::pair<std::string, std::string>> const want = {
      {"a/path", "mountSuccess_"}, {"b/path", "mountFailure_"}, {"c/path", "mountSuccess_"}};
  EXPECT_EQ(seen, want);
  ASSERT_NE(em->mount("b/path"), nullptr);
  EXPECT_EQ(em->mount("b/path")->status(), Vantor::mountFailure_);

  // Clearing the failure lets the next mount of the path succeed.
  em->mountFailureIs("b/path", Vantor::mountSuccess_);
  Mount again("b/path", "T", "r");
  // This mounts without a group or a turn of the loop: the result can be read from the passed
  // Mount right away.
  em->doMountNow(again);
  EXPECT_EQ(again.status(), Vantor::mountSuccess_);
}

TEST_F(EntityManagerTest, GetEntityByPathWithTheWrongTypeGivesNull) {
  auto status = Zel::makePtr<Redundancy::RedundancyStatus>("status");
  em->entityIs("cell/1/redundancy/status", status);
  EXPECT_EQ(em->getEntity<Redundancy::RedundancyStatus>("cell/1/redundancy/status"), status);
  EXPECT_EQ(em->getEntity<Redundancy::RedundancyStatus const>("cell/1/redundancy/status"), status);
  // The path holds an entity, but of another type. The next line asks for a path that holds none.
  // Both give null, so a caller cannot tell the two cases apart by the typed lookup.
  EXPECT_FALSE(em->getEntity<Stage::AgentConfig>("cell/1/redundancy/status"));
  EXPECT_FALSE(em->getEntity<Redundancy::RedundancyStatus>("cell/2/redundancy/status"));
  // Paths are exact texts, wildcards included.
  em->entityIs("power/fuse*/plx", status);
  // The asterisk is an ordinary character of the key: fuse* does not match fuse1.
  EXPECT_FALSE(em->getEntity("power/fuse1/plx"));
  EXPECT_EQ(em->getEntity("power/fuse*/plx"), status);
  // Publishing null empties the path again.
  em->entityIs("power/fuse*/plx", nullptr);
  EXPECT_FALSE(em->getEntity("power/fuse*/plx"));
}

TEST_F(EntityManagerTest, MounterReleasedBeforeCompletionIsNotCalled) {
  Zel::Ptr<Vantor::MountGroup> g = em->getMountGroup(agent);
  g->doMount(Mount("a", "T", "r"));
  g->doClose(false, "", 0.0);
  agent = nullptr;  // the last reference: the mounter is gone
  // The group does not keep its mounter alive, and reads as having none once the mounter is gone.
  EXPECT_EQ(g->mounter(), nullptr);
  env.runUntilIdle();  // must not touch the freed mounter (the sanitizer build checks)
  // The group still settles its own status, even with nobody left to call.
  EXPECT_EQ(g->status(), Vantor::mountSuccess_);
}

TEST_F(EntityManagerTest, ManagerReleasedWhileCompletionIsQueuedStaysUntilItRuns) {
  Zel::Ptr<Vantor::MountGroup> g = em->getMountGroup(agent);
  g->doMount(Mount("a", "T", "r"));
  g->doClose(false, "", 0.0);
  // Gives up the fixture's reference while the completion waits, so the manager has to be kept
  // alive from elsewhere until the call is made.
  em = nullptr;
  env.runUntilIdle();
  EXPECT_EQ(agent->calls, 1);
  EXPECT_EQ(agent->status, Vantor::mountSuccess_);
  // Drops the reference the recorder took in its callback, which would otherwise hold the manager
  // for as long as the agent lives.
  agent->manager = nullptr;
}

}  // namespace
