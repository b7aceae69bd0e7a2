/*
 * Stores entities by path and carries out mounts against that store. A mounter gets its group from
 * the manager, adds mounts and closes it; a queued item then runs each through doMountNow and
 * reports one combined status. Groups reach their mounter through a shared link and the manager
 * through a raw pointer, and the destructors of those two clear the pointers. The directory
 * mounter bypasses groups and calls doMountNow directly.
 */
#include "platform/vantor/EntityManager.h"

#include "platform/zel/Type.h"

namespace Vantor {

namespace {

Zel::TypeRegistration const entityManagerType("Vantor::EntityManager");

// "hardware/pcieSwitch/plx/config" gives "config"; a path without a slash is returned whole, and
// one ending in a slash gives an empty name.
Zel::String8 lastComponent(Zel::String8 const& path) {
  auto slash = path.find_last_of('/');
  return slash == Zel::String8::npos ? path : Zel::String8(path.substr(slash + 1));
}

}  // namespace

Mount::Mount(Zel::String8 path, Zel::String8 typeName, Zel::String8 mode, Zel::String8 filter)
    : name_(std::move(path)),
      typeName_(std::move(typeName)),
      mode_(std::move(mode)),
      filter_(std::move(filter)) {}

Mounter::Mounter(Zel::Name name)
    : Entity(std::move(name)), link_(Zel::makePtr<Impl::MounterLink>()) {
  link_->mounter = this;
}

// Groups may still share the link, so the null tells them that there is nobody left to call.
Mounter::~Mounter() { link_->mounter = nullptr; }

void Mounter::doMountsComplete(MountStatus, Zel::Ptr<EntityManager> const&) {}

MountGroup::MountGroup(EntityManager* entityManager, Zel::Ptr<Impl::MounterLink> link)
    : entityManager_(entityManager), link_(std::move(link)) {}

MountGroup::~MountGroup() = default;

void MountGroup::doMount(Mount const& mount) {
  if (closed_) Zel::throwRangeException("MountGroup::doMount: the group is closed");
  mounts_.push_back(mount);
}

void MountGroup::doClose(bool, Zel::String8 const&, double) {
  if (closed_) return;
  closed_ = true;
  // The queued item keeps the group and its manager alive until it has run; it does not
  // keep the mounter, which is told only if it still exists.
  Zel::Ptr<MountGroup> self(this);
  Zel::Ptr<EntityManager> manager(entityManager_);
  Zel::Activity::instance().post([self, manager] { self->complete(); }, "mount group");
}

void MountGroup::complete() {
  if (!entityManager_) return;
  MountStatus result = mountSuccess_;
  // A failure does not stop the loop: later mounts are still performed, and the first status other
  // than success becomes the result. Success, failure, success thus gives mountFailure_ with all
  // three attempted.
  for (Mount& m : mounts_) {
    entityManager_->doMountNow(m);
    if (m.status() != mountSuccess_ && result == mountSuccess_) result = m.status();
  }
  // Stored before the callback so that the mounter sees the final status if it asks the group from
  // doMountsComplete.
  status_ = result;
  Mounter* m = link_->mounter;
  if (!m) return;
  // Keep the mounter for the length of its call when it lives in a Ptr.
  Zel::Ptr<Mounter> keep(m->references() > 0 ? m : nullptr);
  m->doMountsComplete(result, Zel::Ptr<EntityManager>(entityManager_));
}

EntityManager::EntityManager(Zel::Name name) : Entity(std::move(name)) {}

EntityManager::~EntityManager() {
  // A group can outlive the manager through a Ptr held elsewhere, and its back pointer does not
  // own the manager.
  for (auto const& g : groups_) g->entityManager_ = nullptr;
}

Zel::Type const* EntityManager::fwkType() const { return entityManagerType.type(); }

void EntityManager::entityIs(Zel::String8 const& path, Zel::Ptr<Zel::Entity> const& entity) {
  if (!entity) {
    entityDel(path);
    return;
  }
  if (entities_.is(path, entity)) notify(&NotifieeConst::onEntity, path);
}

Zel::Ptr<Zel::Entity> EntityManager::entityDel(Zel::String8 const& path) {
  Zel::Ptr<Zel::Entity> old = entities_.del(path);
  if (old) notify(&NotifieeConst::onEntity, path);
  return old;
}

void EntityManager::mountFailureIs(Zel::String8 const& path, MountStatus status) {
  if (status == mountSuccess_) {
    failures_.del(path);
  } else {
    failures_.is(path, status);
  }
}

MountStatus EntityManager::mountFailure(Zel::String8 const& path) const {
  MountStatus const* s = failures_.find(path);
  // Success doubles as "no failure set", which is why mountFailureIs erases the entry for it
  // instead of storing it.
  return s ? *s : mountSuccess_;
}

Zel::Ptr<MountGroup> EntityManager::getMountGroup(Zel::Ptr<Mounter> const& mounter) {
  if (!mounter) Zel::throwRangeException("EntityManager::getMountGroup: null mounter");
  for (auto const& g : groups_) {
    // The link is created once per mounter and so identifies it. The group stays in the list after
    // closing, so a mounter asking again gets the closed group, on which doMount raises.
    if (g->link_ == mounter->link_) return g;
  }
  Zel::Ptr<MountGroup> g(new MountGroup(this, mounter->link_));
  groups_.push_back(g);
  return g;
}

Zel::Ptr<Zel::Entity> EntityManager::doMountNow(Mount& mount) {
  MountStatus failure = mountFailure(mount.name());
  mount.statusIs(failure);
  // Recorded after the status is set, so the record carries the outcome, and before the early
  // returns, so failed mounts are listed too.
  mountRecords_.is(mount.name(), mount);
  if (failure != mountSuccess_) return nullptr;
  Zel::Ptr<Zel::Entity> entity = getEntity(mount.name());
  if (entity) return entity;
  // A path nobody has written yet: the database builds an empty entity of the type.
  Zel::Type const* type = Zel::TypeRegistry::instance().type(mount.typeName());
  // The status remains mountSuccess_ here: a successful mount may still return null, and callers
  // must check the entity as well as the status.
  if (!type || !type->factory()) return nullptr;
  entity = Zel::dynamicCast<Zel::Entity>(type->factory()({lastComponent(mount.name())}));
  // Storing the new entity makes later mounts of the path return this same object, and notifies
  // onEntity as for a published one.
  if (entity) entityIs(mount.name(), entity);
  return entity;
}

}  // namespace Vantor
