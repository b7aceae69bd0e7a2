// The system database client: the in-process entity manager that holds the database's
// entities by path, the mount records, and the mount groups through which an agent asks
// for the paths it needs. Completions are delivered later by the activity, never from
// inside the call that asked for them.
//
// TYPICAL USAGE
//   auto em = Zel::makePtr<Vantor::EntityManager>("sysdb");
//   em->entityIs("hardware/pcieSwitch/plx/config", configDir);   // the chassis publishes
//   Zel::Ptr<Vantor::MountGroup> g = em->getMountGroup(agent);
//   g->doMount(Vantor::Mount("hardware/pcieSwitch/plx/config",
//                            "Hardware::PcieSwitch::PcieSwitchConfigDir", "r"));
//   g->doClose(false, "", 0.0);     // agent->doMountsComplete(...) runs on a later turn
//   em->getEntity<Hardware::PcieSwitch::PcieSwitchConfigDir>("hardware/pcieSwitch/plx/config");
#pragma once

#include <vector>

#include "platform/zel/Activity.h"
#include "platform/zel/Attribute.h"
#include "platform/zel/Enum.h"

namespace Vantor {

// The outcome of a mount or of a whole mount group. The enumerators are reachable at
// namespace level (Vantor::mountSuccess_).
struct MountStatusEnum {
  enum MountStatus : U32 { mountPending_ = 0, mountSuccess_ = 1, mountFailure_ = 2 };
  ZEL_ENUM_TEXT(MountStatus, "Vantor::MountStatus", "mountPending_", "mountSuccess_",
                "mountFailure_")
};
using MountStatus = MountStatusEnum::MountStatus;
using enum MountStatusEnum::MountStatus;

class EntityManager;
class MountGroup;
class Mounter;

// One mount: the entity of a type at a path, with the mode flags as given ("r", "w",
// "wcf", ...) and a filter (empty by default). Its name is the path.
class Mount {
 public:
  Mount(Zel::String8 path, Zel::String8 typeName, Zel::String8 mode, Zel::String8 filter = {});

  Zel::String8 const& name() const { return name_; }
  Zel::String8 const& typeName() const { return typeName_; }
  Zel::String8 const& mode() const { return mode_; }
  Zel::String8 const& filter() const { return filter_; }
  MountStatus status() const { return status_; }
  void statusIs(MountStatus s) { status_ = s; }

  bool operator==(Mount const&) const = default;

 private:
  Zel::String8 name_;
  Zel::String8 typeName_;
  Zel::String8 mode_;
  Zel::String8 filter_;
  MountStatus status_ = mountPending_;
};

namespace Impl {
// Lets a mount group find out that its mounter is gone without keeping it alive.
class MounterLink : public Zel::PtrInterface {
 public:
  Mounter* mounter = nullptr;
};
}  // namespace Impl

// Whoever owns a mount group: told once when the group's mounts have completed.
class Mounter : public Zel::Entity {
 public:
  // Called by the mount group, on a later turn of the activity after doClose, with the
  // group's status (mountSuccess_ only when every mount succeeded) and the entity manager.
  virtual void doMountsComplete(MountStatus status, Zel::Ptr<EntityManager> const& entityManager);

 protected:
  explicit Mounter(Zel::Name name);
  ~Mounter() override;

 private:
  friend class EntityManager;
  Zel::Ptr<Impl::MounterLink> link_;
};

// The mounts of one mounter. doMount registers, doClose ends the list and starts the
// mounts; the completion reaches the mounter later, once, unless it is gone by then.
class MountGroup : public Zel::PtrInterface {
 public:
  // Registers one mount; raises Zel::RangeException once the group is closed.
  void doMount(Mount const& mount);
  // Closes the group. The arguments (a blocking request, a reason text, a time-out in
  // seconds) are accepted as given: the mounts always complete asynchronously and never
  // time out. A second close does nothing.
  void doClose(bool blocking, Zel::String8 const& reason, double timeout);

  bool closed() const { return closed_; }
  // mountPending_ until the completion has run.
  MountStatus status() const { return status_; }
  // The mounts in registration order, with their status once the group has completed.
  std::vector<Mount> const& mount() const { return mounts_; }
  Mounter* mounter() const { return link_->mounter; }

  ~MountGroup() override;

 private:
  friend class EntityManager;
  MountGroup(EntityManager* entityManager, Zel::Ptr<Impl::MounterLink> link);
  void complete();

  EntityManager* entityManager_;  // cleared when the entity manager goes
  Zel::Ptr<Impl::MounterLink> link_;
  std::vector<Mount> mounts_;
  bool closed_ = false;
  MountStatus status_ = mountPending_;
};

// The in-process database. The chassis (or a test) puts entities at paths; a mount of a
// path succeeds unless a failure was set for that path. A mount of a path that holds no
// entity creates one of the mount's type when that type is registered with a factory
// (Zel::TypeRegistry; the factory gets the path's last component as the name), and
// otherwise leaves the path empty. Mount records are kept by name (path), so a later
// mount of a path replaces the earlier record.
class EntityManager : public Zel::Entity {
 public:
  class NotifieeConst : public Zel::BaseNotifiee<EntityManager> {
   public:
    virtual void onSysname() {}
    virtual void onEntity(Zel::String8) {}
    virtual void onEntityzelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Zel::Ptr<EntityManager const> const& n) : BaseNotifiee(n) {}
  };

  explicit EntityManager(Zel::Name name = "entityManager");
  ~EntityManager() override;
  Zel::Type const* fwkType() const override;

  // The system's name, as the SMBus client directory is told it.
  ZEL_ATTR(Zel::String8, sysname, Sysname, {})

  // Entities by path. entityIs with null removes.
  void entityIs(Zel::String8 const& path, Zel::Ptr<Zel::Entity> const& entity);
  Zel::Ptr<Zel::Entity> entityDel(Zel::String8 const& path);
  Zel::Ptr<Zel::Entity> getEntity(Zel::String8 const& path) const { return entities_.get(path); }
  // The entity at path as a T: null when the path is empty or holds another type.
  template <typename T>
  Zel::Ptr<T> getEntity(Zel::String8 const& path) const {
    return Zel::dynamicCast<T>(getEntity(path));
  }
  Zel::HashMap<Zel::String8, Zel::Ptr<Zel::Entity>> const& entityIter() const { return entities_; }

  // Makes every later mount of path end with status (tests); mountSuccess_ clears it.
  void mountFailureIs(Zel::String8 const& path, MountStatus status);
  MountStatus mountFailure(Zel::String8 const& path) const;

  // The mount group of mounter, made on first use; the same group on every later call.
  Zel::Ptr<MountGroup> getMountGroup(Zel::Ptr<Mounter> const& mounter);

  // Every mount made through this manager, by name (ascending), with its last status.
  Zel::HashMap<Zel::String8, Mount> const& mountIter() const { return mountRecords_; }
  Mount const* mount(Zel::String8 const& name) const { return mountRecords_.find(name); }

  // Performs one mount now: sets its status, records it, creates the entity when the
  // path is empty and the type can be built. Returns the entity at the path afterwards
  // (null on failure). For the mount group and the directory mounter.
  Zel::Ptr<Zel::Entity> doMountNow(Mount& mount);

 private:
  Zel::HashMap<Zel::String8, Zel::Ptr<Zel::Entity>> entities_;
  Zel::HashMap<Zel::String8, MountStatus> failures_;
  Zel::HashMap<Zel::String8, Mount> mountRecords_;
  std::vector<Zel::Ptr<MountGroup>> groups_;
};

}  // namespace Vantor
