/*
 * Holds the atomic side of reference counting and the final deletion, which the inline counting in
 * the header calls only when needed.
 */
#include "platform/zel/Ptr.h"

#include <cstdio>
#include <cstdlib>

namespace Zel {

bool VFPtrInterface::enableThreadSafePointers = false;

PtrInterface::~PtrInterface() = default;

void PtrInterface::newRefAtomic() const noexcept {
  // Relaxed order is enough to add a reference, since nothing is read or freed on the strength of
  // it.
  std::atomic_ref<long>(refs_).fetch_add(1, std::memory_order_relaxed);
}

void PtrInterface::deleteRefAtomic() const noexcept {
  // Acquire-release makes the other holders' earlier writes visible before the last one deletes.
  long const left = std::atomic_ref<long>(refs_).fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left <= 0) lastRefDeleted(left);
}

bool PtrInterface::holdAtomic() const noexcept {
  if (references() <= 0) return false;
  newRefAtomic();
  return true;
}

void PtrInterface::lastRefDeleted(long left) const noexcept {
  if (left < 0) {
    // A release without a matching reference: the object is corrupt or already freed.
    std::fputs("Zel::PtrInterface: reference released at zero\n", stderr);
    std::abort();
  }
  delete this;
}

}  // namespace Zel
