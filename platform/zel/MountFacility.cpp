/*
 * A function-local static makes concurrent first calls of dir() build just one directory.
 */
#include "platform/zel/MountFacility.h"

namespace Zel {

Dir::Dir(Name name) : Entity(std::move(name)) {}
Dir::~Dir() = default;

Ptr<Dir> const& MountFacility::dir() {
  static Ptr<Dir> const d = makePtr<Dir>("mountFacility");
  return d;
}

}  // namespace Zel
