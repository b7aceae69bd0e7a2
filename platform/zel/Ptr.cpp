#include "platform/zel/Ptr.h"

#include <cstdio>
#include <cstdlib>

namespace Zel {

bool VFPtrInterface::enableThreadSafePointers = false;

PtrInterface::~PtrInterface() = default;

void PtrInterface::lastRefDeleted(long left) const noexcept {
  if (left < 0) {
    // A release without a matching reference: the object is corrupt or already freed.
    std::fputs("Zel::PtrInterface: reference released at zero\n", stderr);
    std::abort();
  }
  delete this;
}

}  // namespace Zel
