/*
 * Tests how a request tells its handler and its watchers about changes of state and status.
 * ManualRequest records each state its handler finds, and Watcher records the state or status it
 * reads from its notifier on each notification. The tests set values by hand, repeats included,
 * and compare the recorded sequences, so a notification too many fails as surely as one missing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/zel/Request.h"

namespace {

// A request whose performer is the test itself.
class ManualRequest : public Zel::Request {
 public:
  // The constructor is private, so a test gets its request from here, already held by a Ptr.
  static Zel::Ptr<ManualRequest> manualRequestIs() {
    return Zel::Ptr<ManualRequest>(new ManualRequest);
  }
  using Zel::Request::statusIs;
  std::vector<State> handled;

 private:
  ManualRequest() : Request("manual") {}
  // Reads state() back, so the record also shows that the new state is in place when the handler
  // runs.
  void handleState() override { handled.push_back(state()); }
};

class Watcher : public Zel::Request::NotifieeConst {
 public:
  Watcher() { hasNotificationActiveIs(true); }
  // The base binds r before notification is turned on; the binding itself must record nothing.
  explicit Watcher(Zel::Ptr<Zel::Request const> const& r) : NotifieeConst(r) {
    hasNotificationActiveIs(true);
  }
  void onStatus() override { statuses.push_back(notifier()->status()); }
  void onState() override { states.push_back(notifier()->state()); }
  std::vector<Zel::Request::Status> statuses;
  std::vector<Zel::Request::State> states;
};

TEST(RequestTest, EnumerationsHaveTheirValuesAndTextForms) {
  EXPECT_EQ(Zel::Request::started, 1u);
  EXPECT_EQ(Zel::Request::stopped, 2u);
  EXPECT_EQ(Zel::Request::failure, 2u);
  EXPECT_EQ(Zel::Request::success, 3u);
  EXPECT_EQ(stringValue(Zel::Request::stopped), "stopped");
  EXPECT_EQ(stringValue(Zel::Request::success), "success");
  EXPECT_EQ(Zel::Request::StatusInstance("failure"), Zel::Request::failure);
  // 3 is success as a status but no state, so the conversion has to throw.
  EXPECT_THROW(Zel::Request::StateInstance(3), Zel::RangeException);
}

TEST(RequestTest, StateHandlerAndNotificationRunOnlyOnAChange) {
  auto r = ManualRequest::manualRequestIs();
  auto w = Zel::makePtr<Watcher>(r);
  r->stateIs(Zel::Request::started);
  r->stateIs(Zel::Request::started);
  r->stateIs(Zel::Request::stopped);
  std::vector<Zel::Request::State> const want{Zel::Request::started, Zel::Request::stopped};
  EXPECT_EQ(r->handled, want);
  EXPECT_EQ(w->states, want);
}

TEST(RequestTest, StatusNotifiesEachChange) {
  auto r = ManualRequest::manualRequestIs();
  auto w = Zel::makePtr<Watcher>(r);
  r->statusIs(Zel::Request::running);
  r->statusIs(Zel::Request::success);
  r->statusIs(Zel::Request::success);
  // Going back to running is a change too: five settings with one repeat give four notifications.
  r->statusIs(Zel::Request::running);
  r->statusIs(Zel::Request::success);
  EXPECT_EQ(w->statuses,
            (std::vector<Zel::Request::Status>{Zel::Request::running, Zel::Request::success,
                                               Zel::Request::running, Zel::Request::success}));
}

TEST(RequestTest, ConstructionBindsQuietlyAndARebindRunsOnStatusOnce) {
  auto a = ManualRequest::manualRequestIs();
  auto b = ManualRequest::manualRequestIs();
  // Set before w watches b, so w can learn of the failure only through the rebind.
  b->statusIs(Zel::Request::failure);
  auto w = Zel::makePtr<Watcher>(a);
  EXPECT_TRUE(w->statuses.empty());
  w->notifierIs(a);  // the same request: nothing
  EXPECT_TRUE(w->statuses.empty());
  w->notifierIs(b);
  EXPECT_EQ(w->statuses, std::vector<Zel::Request::Status>{Zel::Request::failure});
  a->statusIs(Zel::Request::success);  // no longer watched
  EXPECT_EQ(w->statuses.size(), 1u);
  w->notifierIs(nullptr);
  EXPECT_EQ(w->statuses.size(), 1u);
}

}  // namespace
