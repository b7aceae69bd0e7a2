/*
 * Checks which writes to a DrelEmInfo reach a watcher and which are merely counted, and how live
 * infos are found by cell. Kernel events are counted on each write but delivered according to the
 * constructor's standby flag, whereas the peer state notifies on a change of text.
 */
#include <gtest/gtest.h>

#include "platform/drelem/DrelEmInfo.h"

namespace {

class InfoWatcher : public DrelEm::DrelEmInfo::Notifiee {
 public:
  explicit InfoWatcher(Zel::Ptr<DrelEm::DrelEmInfo const> const& i) : Notifiee(i) {
    hasNotificationActiveIs(true);
  }
  void onKernelEvent() override { log.push_back("event " + notifier()->localRedundancyMode()); }
  void onPeerStateConfig() override { log.push_back("peer " + notifier()->peerStateConfig()); }
  std::vector<std::string> log;
};

TEST(DrelEmInfoTest, KernelEventsReachOnlyAnInfoMadeForAStandby) {
  for (bool ssoStandby : {true, false}) {
    auto uio = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, ssoStandby);
    InfoWatcher w(uio);
    EXPECT_EQ(uio->localRedundancyMode(), ssoStandby ? "standby" : "unknown");
    // Leaving standby first shows that delivery follows the constructor flag, not the current
    // mode: the standby info still logs both events.
    uio->localRedundancyModeIs("active");
    uio->kernelEventIs("switchover");
    uio->kernelEventIs("switchover");  // an event each time, the same text or not
    EXPECT_EQ(uio->kernelEvents(), 2u);
    EXPECT_EQ(w.log.size(), ssoStandby ? 2u : 0u) << "ssoStandby " << ssoStandby;
  }
}

TEST(DrelEmInfoTest, PeerPowerRequestsCountEveryWrite) {
  auto uio = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 2, false);
  InfoWatcher w(uio);
  uio->peerStateConfigIs("Power on");
  uio->peerStateConfigIs("Power on");
  // Two equal writes give one notification but a write count of 2.
  EXPECT_EQ(w.log, std::vector<std::string>{"peer Power on"});
  EXPECT_EQ(uio->peerStateConfigWrites(), 2u);
  EXPECT_EQ(uio->cellId(), 2u);
  EXPECT_EQ(uio->name(), "uio");
}

TEST(DrelEmInfoTest, InfosOfACellAreTheLiveOnesOldestFirst) {
  auto a = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, true);
  // Same name, other cell: the lookup must go by cell.
  auto other = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 2, true);
  auto b = Zel::makePtr<DrelEm::DrelEmInfo>("uio", 1, false);
  EXPECT_EQ(DrelEm::DrelEmInfo::infosOf(1), (std::vector<DrelEm::DrelEmInfo*>{a.ptr(), b.ptr()}));
  // Drops the only reference, so the info is destroyed and leaves the list.
  a = nullptr;
  EXPECT_EQ(DrelEm::DrelEmInfo::infosOf(1), std::vector<DrelEm::DrelEmInfo*>{b.ptr()});
  EXPECT_TRUE(DrelEm::DrelEmInfo::infosOf(3).empty());
}

}  // namespace
