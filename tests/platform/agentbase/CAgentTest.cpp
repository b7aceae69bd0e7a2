/*
 * Drives a CAgent subclass through start, mount completion and stop in a simulated task
 * environment. doStart runs doPreInit and doInit before it returns, while the mount result reaches
 * doMountsComplete only once the environment runs. That callback either marks the agent warm or
 * stops it with status 2, and the log records the order of the hooks for the tests to compare.
 */
#include <gtest/gtest.h>

#include "platform/agentbase/CAgent.h"
#include "support/TaskEnvironment.h"

namespace {

// An agent that mounts one path in doInit, as real agents do.
class TestAgent : public AgentBase::CAgent {
 public:
  explicit TestAgent(Zel::Name name) : CAgent(std::move(name)) {}
  void doPreInit() override {
    log.push_back("doPreInit");
    // The presence of the key picks the name; its value plays no part.
    agentVantorNameIs(extraArg().contains("system") ? "Test-system" : "Test");
  }
  void doInit() override {
    log.push_back("doInit");
    auto g = entityManager()->getMountGroup(Zel::Ptr<Vantor::Mounter>(this));
    g->doMount(Vantor::Mount("a/path", "T", "r"));
    g->doClose(false, "", 0.0);
  }
  void doMountsComplete(Vantor::MountStatus s, Zel::Ptr<Vantor::EntityManager> const& em) override {
    log.push_back("doMountsComplete " + stringValue(s));
    EXPECT_EQ(em, entityManager());
    if (s == Vantor::mountSuccess_) {
      warmIs(true);
    } else {
      doStop(2);
    }
  }
  std::vector<std::string> log;
};

class StopWatcher : public AgentBase::CAgent::NotifieeConst {
 public:
  explicit StopWatcher(Zel::Ptr<AgentBase::CAgent const> const& a) : NotifieeConst(a) {
    // Notifications go on in the body, after stops has been initialised, so a callback cannot have
    // its count overwritten.
    hasNotificationActiveIs(true);
  }
  void onStopped() override { ++stops; }
  int stops = 0;
};

class CAgentTest : public ::testing::Test {
 protected:
  // The member initialisers have run by now, so em, status and agent exist; the environment must
  // be set before a test calls doStart.
  CAgentTest() {
    AgentBase::AgentEnvironment e;
    e.cellId = 2;
    e.extraArg.is("system", "");
    e.entityManager = em;
    e.redundancyStatus = status;
    agent->environmentIs(e);
  }
  Zel::TaskEnvironment env;
  Zel::Ptr<Vantor::EntityManager> em = Zel::makePtr<Vantor::EntityManager>("sysdb");
  Zel::Ptr<Redundancy::RedundancyStatus> status = Zel::makePtr<Redundancy::RedundancyStatus>();
  Zel::Ptr<TestAgent> agent = Zel::makePtr<TestAgent>("Test");
};

TEST_F(CAgentTest, HooksRunInOrderAndMountsCompleteLater) {
  EXPECT_EQ(agent->cellId(), 2u);
  EXPECT_TRUE(agent->extraArg().contains("system"));
  EXPECT_EQ(agent->extraArg("system"), "");
  EXPECT_EQ(agent->redundancyStatus(), status);
  EXPECT_FALSE(agent->redundancyStatusMgr());

  agent->doStart();
  EXPECT_EQ(agent->log, (std::vector<std::string>{"doPreInit", "doInit"}));
  EXPECT_EQ(agent->agentVantorName(), "Test-system");
  EXPECT_FALSE(agent->warm());
  // Delivers the queued mount result; until then warm stays false.
  env.runUntilIdle();
  EXPECT_EQ(agent->log.back(), "doMountsComplete mountSuccess_");
  EXPECT_TRUE(agent->warm());
  EXPECT_FALSE(agent->stopped());
  EXPECT_EQ(agent->attributeText("warm"), "true");
  EXPECT_EQ(agent->attributeText("cellId"), "2");
  EXPECT_EQ(agent->attributeText("agentVantorName"), "Test-system");
}

TEST_F(CAgentTest, FailedMountStopsTheAgentOnceWithItsStatus) {
  // Watching begins before doStart so that the stop made inside doMountsComplete is counted.
  StopWatcher w(agent);
  em->mountFailureIs("a/path", Vantor::mountFailure_);
  agent->doStart();
  env.runUntilIdle();
  EXPECT_EQ(agent->log.back(), "doMountsComplete mountFailure_");
  EXPECT_TRUE(agent->stopped());
  EXPECT_EQ(agent->exitStatus(), 2);
  agent->doStop(5);  // the first request counts
  EXPECT_EQ(agent->exitStatus(), 2);
  // doStop(2) from the mount callback and doStop(5) above give one notification between them.
  EXPECT_EQ(w.stops, 1);
  EXPECT_FALSE(agent->warm());
}

}  // namespace
