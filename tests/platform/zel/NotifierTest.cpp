/*
 * Tests change notification between an entity and the notifiees bound to it. Lamp calls notify
 * with a handler of NotifieeConst, and each Watcher writes its id to a shared log, so the log
 * shows who was called and in what order. Notifiees hold a counted reference to their notifier,
 * but are not themselves kept alive by being bound. Many cases bind, unbind or destroy watchers
 * from inside a handler.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/zel/Notifier.h"
#include "support/InstanceCounter.h"

namespace {

// A watched entity with one attribute and a keyed per-member hook.
class Lamp : public Zel::Entity, public InstanceCounter<Lamp> {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<Lamp> {
   public:
    virtual void onOn() {}
    virtual void onBulb(Zel::Name) {}
    // Rebinding runs the attribute's handler, so a notifiee catches up with the new lamp's state.
    void onNotifierIs() override { onOn(); }

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<Lamp const> const& l) : BaseNotifiee(l) {}
  };
  static Zel::Ptr<Lamp> lampIs(Zel::Name n) { return Zel::Ptr<Lamp>(new Lamp(std::move(n))); }
  bool on() const { return on_; }
  void onIs(bool v) {
    // changeIs stores the value and tells whether it differed; setting the same value again stays
    // silent.
    if (Zel::changeIs(on_, v)) notify(&NotifieeConst::onOn);
  }
  void bulbChanged(Zel::Name key) const { notify(&NotifieeConst::onBulb, key); }

 private:
  explicit Lamp(Zel::Name n) : Entity(std::move(n)) {}
  bool on_ = false;
};

class Watcher : public Lamp::NotifieeConst, public InstanceCounter<Watcher> {
 public:
  explicit Watcher(Zel::Ptr<Lamp const> const& l, std::vector<std::string>* log, std::string id)
      : NotifieeConst(l), log_(log), id_(std::move(id)) {
    // Switched on last, once log_ and id_, which the handlers use, are set.
    hasNotificationActiveIs(true);
  }
  void onOn() override {
    // Logged before the hook runs, since the hook may unbind or drop this very watcher.
    log_->push_back(id_);
    if (onCall) onCall();
  }
  void onBulb(Zel::Name key) override { log_->push_back(id_ + ":" + key.string()); }
  // Optional hook that lets a test act in the middle of a delivery.
  std::function<void()> onCall;

 private:
  std::vector<std::string>* log_;
  std::string id_;
};

// Watchers keep a pointer to log, so they must not outlive the fixture; the tests hold them in
// locals.
struct NotifierTest : ::testing::Test {
  Zel::Ptr<Lamp> lamp = Lamp::lampIs("lamp");
  std::vector<std::string> log;
  Zel::Ptr<Watcher> watcher(std::string id, Zel::Ptr<Lamp> const& l = {}) {
    return Zel::makePtr<Watcher>(l ? l : lamp, &log, std::move(id));
  }
};

TEST_F(NotifierTest, ChangeReachesEachNotifieeOnceAndOnlyOnAChange) {
  auto a = watcher("a");
  auto b = watcher("b");
  lamp->onIs(true);
  lamp->onIs(true);  // no change, no notification
  lamp->bulbChanged("bulb1");
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "a:bulb1", "b:bulb1"}));
}

TEST_F(NotifierTest, SwitchedOffOrRetiredNotifieeIsNotCalled) {
  auto off = watcher("off");
  auto retired = watcher("retired");
  auto live = watcher("live");
  // Both stay bound to the lamp; being inactive or retired is what keeps them from being called.
  off->hasNotificationActiveIs(false);
  retired->zelDoZombieReactors(true);
  lamp->onIs(true);
  EXPECT_EQ(log, std::vector<std::string>{"live"});
}

TEST_F(NotifierTest, ConstructionBindsQuietlyAndRebindingRunsTheHandlerOnce) {
  auto a = watcher("a");
  // The constructor's binding runs no handler, unlike a later notifierIs.
  EXPECT_TRUE(log.empty());
  auto other = Lamp::lampIs("other");
  a->notifierIs(other);
  a->notifierIs(other);  // same notifier: nothing
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  lamp->onIs(true);  // no longer bound to the first lamp
  EXPECT_EQ(log.size(), 1u);
  a->zelDoZombieReactors(true);
  a->notifierIs(lamp);  // retired: binds without running
  EXPECT_EQ(log.size(), 1u);
  a->notifierIs(nullptr);
  EXPECT_EQ(lamp->notifieeCount(), 0u);
}

TEST_F(NotifierTest, UnbindingAndDestroyingDuringDeliveryIsSafe) {
  auto a = watcher("a");
  auto b = watcher("b");
  auto c = watcher("c");
  a->onCall = [&] {
    b = nullptr;                       // destroys b mid-delivery: b is not called
    a->notifierIs(nullptr);            // unbinds itself while running
    c->onCall = [&] { c = nullptr; };  // c drops itself: kept alive until it returns
  };
  lamp->onIs(true);
  // b was destroyed before its turn, while c was still reached although a, ahead of it, had
  // unbound.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(lamp->notifieeCount(), 0u);
  a = nullptr;
  // Shows that c was freed after its handler returned, not leaked by being kept alive.
  EXPECT_EQ(InstanceCounter<Watcher>::live(), 0);
}

TEST_F(NotifierTest, NotifierDroppedByItsLastNotifieeLivesUntilTheDeliveryEnds) {
  auto a = watcher("a");
  auto b = watcher("b");
  // Holds no reference; it stays valid because a and b do.
  Lamp* const raw = lamp.ptr();
  lamp = nullptr;  // the notifiees hold the only references now
  int liveDuring = -1;
  a->onCall = [&] { a->notifierIs(nullptr); };
  b->onCall = [&] {
    b->notifierIs(nullptr);  // the last reference goes
    liveDuring = InstanceCounter<Lamp>::live();
  };
  raw->onIs(true);
  // No reference from a notifiee is left here, so the running delivery itself must keep the lamp
  // alive.
  EXPECT_EQ(liveDuring, 1);
  EXPECT_EQ(InstanceCounter<Lamp>::live(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
}

TEST_F(NotifierTest, UnbindingLeavesTheOthersInBindingOrder) {
  // Enough unbinding, inside and outside a delivery, that the notifier closes its holes.
  std::vector<Zel::Ptr<Watcher>> w;
  for (int i = 0; i < 8; ++i) w.push_back(watcher(std::to_string(i)));
  w[7] = nullptr;
  w[1] = nullptr;
  w[2]->notifierIs(nullptr);
  // At this point 0, 3, 4, 5 and 6 are bound; 4 removes 6 before its turn.
  w[4]->onCall = [&] { w[6] = nullptr; };
  lamp->onIs(true);
  EXPECT_EQ(log, (std::vector<std::string>{"0", "3", "4", "5"}));
  w[4] = nullptr;
  w[2]->notifierIs(lamp);  // rebinding goes to the back
  w[0]->notifierIs(nullptr);
  auto late = watcher("late");
  // Rebinding 2 ran its handler and logged "2", so the log is emptied before the order is checked.
  log.clear();
  lamp->onIs(false);
  // 0 is unbound and 4 destroyed, 3 and 5 keep their places, and 2 comes behind them because it
  // was bound again.
  EXPECT_EQ(log, (std::vector<std::string>{"3", "5", "2", "late"}));
  EXPECT_EQ(lamp->notifieeCount(), 4u);
  w[3] = nullptr;
  late = nullptr;
  w[5]->notifierIs(nullptr);
  log.clear();
  lamp->onIs(true);
  EXPECT_EQ(log, std::vector<std::string>{"2"});
  EXPECT_EQ(lamp->notifieeCount(), 1u);
}

TEST_F(NotifierTest, NotifieeBoundDuringDeliveryDoesNotSeeThatChange) {
  Zel::Ptr<Watcher> late;
  auto a = watcher("a");
  a->onCall = [&] {
    // Creates it on the first call only; the second change then reaches it after a.
    if (!late) late = watcher("late");
  };
  lamp->onIs(true);
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  lamp->onIs(false);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "a", "late"}));
}

}  // namespace
