#include "platform/zel/Notifier.h"

#include <algorithm>
#include <cassert>

namespace Zel {

NotifierBase::~NotifierBase() {
  // Notifiees hold a reference to their notifier, so none can be bound any more.
  assert(notifieeCount() == 0 && "notifier destroyed with notifiees bound");
}

std::size_t NotifierBase::notifieeCount() const {
  return static_cast<std::size_t>(
      std::count_if(list_.begin(), list_.end(), [](NotifieeBase* b) { return b != nullptr; }));
}

void NotifierBase::notifieeAdd(NotifieeBase* n) const { list_.push_back(n); }

void NotifierBase::notifieeDel(NotifieeBase* n) const {
  auto it = std::find(list_.begin(), list_.end(), n);
  if (it == list_.end()) return;
  if (depth_ > 0) {
    *it = nullptr;  // compacted when the outermost delivery ends
    holes_ = true;
  } else {
    list_.erase(it);
  }
}

NotifierBase::Delivery::~Delivery() {
  if (--n_.depth_ == 0 && n_.holes_) {
    std::erase(n_.list_, nullptr);
    n_.holes_ = false;
  }
}

NotifierBase::Keep::Keep(NotifieeBase* b) : b_(b->references() > 0 ? b : nullptr) {
  if (b_) b_->newRef();
}

NotifierBase::Keep::~Keep() {
  if (b_) b_->deleteRef();
}

bool NotifierBase::deliverable(NotifieeBase const* b) { return b->deliverable(); }

}  // namespace Zel
