// A request: an entity that something else performs on the caller's behalf. The caller
// starts and stops it through its state; the performer reports progress through its status.
//
// TYPICAL USAGE
//   class ZelRead : public Zel::Request::NotifieeConst {
//     void onStatus() override {
//       if (notifier()->status() == Zel::Request::success) owner_->handleRead();
//     }
//   };
//   request->stateIs(Zel::Request::stopped);   // restart: cancel what runs ...
//   request->stateIs(Zel::Request::started);   // ... and run it again
#pragma once

#include "platform/zel/Enum.h"
#include "platform/zel/Notifier.h"

namespace Zel {

class Request : public Entity {
 public:
  // What the caller wants. Only a change counts: started while started does nothing.
  enum State : U32 { idle = 0, started = 1, stopped = 2 };
  ZEL_ENUM_TEXT(State, "Zel::Request::State", "idle", "started", "stopped")

  // What the performer reports. unknown until the first run, running while a run is in
  // progress, then failure or success. Every run passes through running, so two
  // successes in a row are two changes.
  enum Status : U32 { unknown = 0, running = 1, failure = 2, success = 3 };
  ZEL_ENUM_TEXT(Status, "Zel::Request::Status", "unknown", "running", "failure", "success")

  class NotifieeConst : public BaseNotifiee<Request> {
   public:
    virtual void onState() {}
    virtual void onStatus() {}
    // A reactor moved to another request looks at that request's status once.
    void onNotifierIs() override { onStatus(); }

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Ptr<Request const> const& r) : BaseNotifiee(r) {}
  };

  State state() const { return state_; }
  // Runs handleState, then notifies onState, when the state changes.
  void stateIs(State s);

  Status status() const { return status_; }

 protected:
  explicit Request(Name name) : Entity(std::move(name)) {}
  ~Request() override;

  // Called by the performer; notifies onStatus on a change.
  void statusIs(Status s);
  // What the performer does when the caller changes the state.
  virtual void handleState() {}

 private:
  State state_ = idle;
  Status status_ = unknown;
};

}  // namespace Zel
