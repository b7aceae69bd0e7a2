/*
 * Checks how an agent's configuration keeps event registrations and how an event reports
 * completion by key. Events come from the agent configuration or are built directly, and a watcher
 * records the completion callbacks.
 */
#include <gtest/gtest.h>

#include "platform/stage/Stage.h"

namespace {

class CompleteWatcher : public Stage::EventConfig::NotifieeConst {
 public:
  explicit CompleteWatcher(Zel::Ptr<Stage::EventConfig const> const& e) : NotifieeConst(e) {
    hasNotificationActiveIs(true);
  }
  void onComplete(Zel::String8 key) override { keys.push_back(key); }
  std::vector<std::string> keys;
};

TEST(StageTest, EventRegistrationIsKeptPerAgent) {
  auto cfg = Zel::makePtr<Stage::AgentConfig>("Tolvane-system");
  auto ev = cfg->eventIs("PCIEAcquired", "Tolvane-system");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name(), "PCIEAcquired");
  EXPECT_EQ(ev->agentName(), "Tolvane-system");
  EXPECT_EQ(cfg->eventIs("PCIEAcquired", "Tolvane-system"), ev);
  EXPECT_EQ(cfg->event("PCIEAcquired"), ev);
  // Registrations are keyed by event name, so another agent name under the same event replaces the
  // entry with a new object and the count stays 1.
  auto other = cfg->eventIs("PCIEAcquired", "Someone");
  EXPECT_NE(other, ev);
  EXPECT_EQ(cfg->eventIter().size(), 1u);
}

TEST(StageTest, CompletionNotifiesOnChangeAndCountsEveryReport) {
  auto ev = Zel::makePtr<Stage::EventConfig>("PCIEAcquired", "Tolvane-system");
  CompleteWatcher w(ev);
  EXPECT_FALSE(ev->complete("default"));
  ev->completeIs("default", true);
  // This repeat changes nothing, so the watcher stays at one key, yet the write counter goes to 2.
  ev->completeIs("default", true);
  EXPECT_TRUE(ev->complete("default"));
  EXPECT_EQ(w.keys, std::vector<std::string>{"default"});
  EXPECT_EQ(ev->completeWrites(), 2u);
}

}  // namespace
