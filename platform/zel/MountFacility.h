// The framework's mount facility: the process-wide directory of the framework's own
// entities (the attribute-log output manager "OutManagerSm" among them), found by name.
//
// TYPICAL USAGE
//   Zel::MountFacility::dir()->entityIs(wrapper);
//   auto w =
//   Zel::MountFacility::dir()->entityRef<Zel::NboAttrLog::OutManagerSmWrapper>("OutManagerSm");
#pragma once

#include "platform/zel/Attribute.h"

namespace Zel {

// A directory of named entities.
class Dir : public Entity {
 public:
  class NotifieeConst : public BaseNotifiee<Dir> {
   public:
    virtual void onEntity(Name) {}
    virtual void onEntityzelImmediate() {}

   protected:
    NotifieeConst() = default;
    explicit NotifieeConst(Ptr<Dir const> const& n) : BaseNotifiee(n) {}
  };

  explicit Dir(Name name);
  ~Dir() override;

  // entity(name), entityIter(), entityIs(member) keyed by the member's name, entityDel(name).
  ZEL_COLLECTION(Name, Entity, entity, Entity, name)

  // The entity of that name as a T: null when absent or of another type.
  template <typename T>
  Ptr<T> entityRef(Name const& name) const {
    return dynamicCast<T>(entity(name));
  }
};

class MountFacility {
 public:
  // The process-wide directory, made on first use.
  static Ptr<Dir> const& dir();
};

}  // namespace Zel
