#include "platform/zel/Ptr.h"

#include <cstdio>
#include <cstdlib>

namespace Zel {

bool VFPtrInterface::enableThreadSafePointers = false;

PtrInterface::~PtrInterface() = default;

void PtrInterface::newRef() const noexcept {
  if (VFPtrInterface::enableThreadSafePointers) {
    refs_.fetch_add(1, std::memory_order_relaxed);
  } else {
    refs_.store(refs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

void PtrInterface::deleteRef() const noexcept {
  long left;
  if (VFPtrInterface::enableThreadSafePointers) {
    left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  } else {
    left = refs_.load(std::memory_order_relaxed) - 1;
    refs_.store(left, std::memory_order_relaxed);
  }
  if (left < 0) {
    // A release without a matching reference: the object is corrupt or already freed.
    std::fputs("Zel::PtrInterface: reference released at zero\n", stderr);
    std::abort();
  }
  if (left == 0) delete this;
}

}  // namespace Zel
