/*
 * Checks the redundancy state object, its enum values and text forms, and the manager that
 * remembers stages apart from it. A watcher bound to the state logs the callbacks, and the test
 * compares that log with a series of writes in which some change nothing. Callbacks arrive during
 * the writes themselves: no event loop runs here.
 */
#include <gtest/gtest.h>

#include "platform/redundancy/RedundancyStatus.h"

namespace {

using Redundancy::RedundancyMode;
using Redundancy::RedundancyProtocol;

class Watcher : public Redundancy::RedundancyStatus::NotifieeConst {
 public:
  explicit Watcher(Zel::Ptr<Redundancy::RedundancyStatus const> const& s) : NotifieeConst(s) {
    hasNotificationActiveIs(true);
  }
  void onProtocol() override { log.push_back("protocol"); }
  // The callback carries no value, so the current mode is read back from the notifier.
  void onMode() override { log.push_back("mode " + stringValue(notifier()->mode())); }
  // The callback passes the stage name alone: creation, a changed value and deletion all log the
  // same text.
  void onSwitchoverStage(Zel::String8 stage) override { log.push_back("stage " + stage); }
  std::vector<std::string> log;
};

TEST(RedundancyStatusTest, ValuesAndTextForms) {
  EXPECT_EQ(static_cast<U32>(RedundancyProtocol::sso), 3u);
  EXPECT_EQ(static_cast<U32>(RedundancyMode::standby), 3u);
  EXPECT_EQ(static_cast<U32>(RedundancyMode::switchover), 4u);
  EXPECT_EQ(static_cast<U32>(RedundancyMode::active), 5u);
  EXPECT_EQ(stringValue(RedundancyMode::switchover), "switchover");
  EXPECT_EQ(stringValue(RedundancyProtocol::sso), "sso");
  // 9 has no enumerator, so the text falls back to the qualified type name with the number instead
  // of failing.
  EXPECT_EQ(stringValue(static_cast<RedundancyMode>(9)), "Redundancy::RedundancyMode(9)");
}

TEST(RedundancyStatusTest, EachChangeNotifiesOnce) {
  auto s = Zel::makePtr<Redundancy::RedundancyStatus>();
  Watcher w(s);
  s->modeIs(RedundancyMode::standby);
  s->modeIs(RedundancyMode::standby);
  s->protocolIs(RedundancyProtocol::sso);
  // A new stage notifies even with false, the value a missing stage reads as. The repeat is
  // silent, the change to true notifies, deleting the absent Other is silent and deleting the
  // stage notifies: three stage entries.
  s->switchoverStageIs("PCIEAcquired", false);
  s->switchoverStageIs("PCIEAcquired", false);
  s->switchoverStageIs("PCIEAcquired", true);
  s->switchoverStageDel("Other");
  s->switchoverStageDel("PCIEAcquired");
  std::vector<std::string> const want = {"mode standby", "protocol", "stage PCIEAcquired",
                                         "stage PCIEAcquired", "stage PCIEAcquired"};
  EXPECT_EQ(w.log, want);
  EXPECT_FALSE(s->switchoverStage("PCIEAcquired"));
  // A deleted stage reads as false, so the existence check is what tells it from one stored as
  // false.
  EXPECT_FALSE(s->switchoverStageExists("PCIEAcquired"));
}

TEST(RedundancyStatusTest, ManagerRemembersStagesIndependentOfTheDatabase) {
  auto m = Zel::makePtr<Redundancy::Agent::RedundancyStatusManager>();
  // A stage that was never set reads as false.
  EXPECT_FALSE(m->vantorIndependent("PCIEAcquired"));
  m->vantorIndependentIs("PCIEAcquired", true);
  EXPECT_TRUE(m->vantorIndependent("PCIEAcquired"));
  EXPECT_EQ(m->vantorIndependentIter().size(), 1u);
}

}  // namespace
