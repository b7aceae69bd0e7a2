// The directory mounter: mounts one entity of a type at a path on its own (outside any
// mount group) and hands the mounted entity to its handleComplete, on a later turn of the
// activity. Derive from it and override handleComplete.
//
// TYPICAL USAGE
//   class PeerMounter : public Vantor::DirMounter {
//     using DirMounter::DirMounter;
//     void handleComplete(Zel::Ptr<Zel::Entity> const& e) override { ... }
//   };
//   auto m = Zel::makePtr<PeerMounter>("", "cell/2/hardware/pciDeviceStatusDir",
//                                      "Hardware::PciDeviceStatusDir", "r", em, clock);
//   m->hasNotificationActiveIs(true);
//   m->start();           // handleComplete runs later, once per start
#pragma once

#include "platform/vantor/EntityManager.h"

namespace Vantor {

// Delivery rules: a completion reaches handleComplete only while the mounter's
// notifications are on and it is not retired; a later start() replaces a completion still
// queued; a released mounter never delivers. A failed mount completes with a null entity.
class DirMounter : public Zel::PtrInterface {
 public:
  // label is a free text that tags the mount (not interpreted); clock is kept for the
  // owner's use.
  DirMounter(Zel::String8 label, Zel::String8 path, Zel::String8 typeName, Zel::String8 mode,
             Zel::Ptr<EntityManager> entityManager, Zel::Ptr<Zel::Clock const> clock);
  ~DirMounter() override;

  // Begins mounting; each start completes once, later.
  void start();
  // The mounted entity: null when the mount failed or the path holds nothing.
  virtual void handleComplete(Zel::Ptr<Zel::Entity> const& entity);

  Zel::String8 const& label() const { return label_; }
  Zel::String8 const& path() const { return path_; }
  Zel::String8 const& typeName() const { return typeName_; }
  Zel::String8 const& mode() const { return mode_; }
  Zel::Ptr<EntityManager> const& entityManager() const { return entityManager_; }
  Zel::Ptr<Zel::Clock const> const& clock() const { return clock_; }
  // mountPending_ from start() until the completion has run.
  MountStatus status() const { return status_; }
  U32 starts() const { return starts_; }
  // "DirMounter(path, type, mode)", for traces.
  Zel::String8 text() const;

 private:
  void complete();

  Zel::String8 label_;
  Zel::String8 path_;
  Zel::String8 typeName_;
  Zel::String8 mode_;
  Zel::Ptr<EntityManager> entityManager_;
  Zel::Ptr<Zel::Clock const> clock_;
  MountStatus status_ = mountPending_;
  U32 starts_ = 0;
  Zel::Activity::ItemId pending_;
};

}  // namespace Vantor
