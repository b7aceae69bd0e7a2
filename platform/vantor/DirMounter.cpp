/*
 * Turns start() into one queued activity item, which performs the mount through the entity manager
 * and passes the result to handleComplete. The id in pending_ ties these together: start() and the
 * destructor use it to withdraw an item that has not run.
 */
#include "platform/vantor/DirMounter.h"

namespace Vantor {

DirMounter::DirMounter(Zel::String8 label, Zel::String8 path, Zel::String8 typeName,
                       Zel::String8 mode, Zel::Ptr<EntityManager> entityManager,
                       Zel::Ptr<Zel::Clock const> clock)
    : label_(std::move(label)),
      path_(std::move(path)),
      typeName_(std::move(typeName)),
      mode_(std::move(mode)),
      entityManager_(std::move(entityManager)),
      clock_(std::move(clock)) {}

DirMounter::~DirMounter() {
  // The queued completion points at this object; it must never run after it is gone.
  Zel::Activity::instance().cancel(pending_);
}

void DirMounter::start() {
  ++starts_;
  status_ = mountPending_;
  // Two starts before the activity runs therefore give one completion, although starts_ reads 2.
  Zel::Activity::instance().cancel(pending_);
  pending_ = Zel::Activity::instance().post([this] { complete(); }, "directory mounter");
}

void DirMounter::handleComplete(Zel::Ptr<Zel::Entity> const&) {}

Zel::String8 DirMounter::text() const {
  return "DirMounter(" + path_ + ", " + typeName_ + ", " + mode_ + ")";
}

void DirMounter::complete() {
  // Cleared before the callback, so a start() made inside handleComplete stores a new id that is
  // not wiped afterwards.
  pending_ = {};
  Zel::Ptr<Zel::Entity> entity;
  if (entityManager_) {
    Mount m(path_, typeName_, mode_);
    entity = entityManager_->doMountNow(m);
    status_ = m.status();
  } else {
    status_ = mountFailure_;
  }
  // The mount has already happened and status_ holds its outcome, even when delivery is suppressed
  // here.
  if (!notificationActive() || zelZombie()) return;
  Zel::Ptr<DirMounter> keep(references() > 0 ? this : nullptr);
  handleComplete(entity);
}

}  // namespace Vantor
