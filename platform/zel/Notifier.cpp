/*
 * Keeps a notifier's list usable while handlers bind and unbind, and remembers which reactor an
 * exception escaped from. A removal leaves a null hole, and holes are closed only when no delivery
 * runs, because a delivery walks the list by index. Each notifiee stores its slot, which must be
 * updated whenever compaction moves it.
 */
#include "platform/zel/Notifier.h"

#include <cxxabi.h>

#include <cassert>
#include <cstdlib>
#include <typeinfo>

namespace Zel {

U64 NotifierBase::notifications_ = 0;

NotifierBase::~NotifierBase() {
  // Notifiees hold a reference to their notifier, so none can be bound any more.
  assert(notifieeCount() == 0 && "notifier destroyed with notifiees bound");
}

std::size_t NotifierBase::notifieeCount() const { return list_.size() - holes_; }

void NotifierBase::notifieeAdd(NotifieeBase* n) const {
  n->notifierSlot_ = list_.size();
  list_.push_back(n);
}

void NotifierBase::notifieeDel(NotifieeBase* n) const {
  std::size_t const slot = n->notifierSlot_;
  // A notifiee no longer at its slot was already removed, so holes_ stays right.
  if (slot >= list_.size() || list_[slot] != n) return;
  list_[slot] = nullptr;
  ++holes_;
  if (depth_ == 0) holesMend();
}

void NotifierBase::holesMend() const {
  while (!list_.empty() && !list_.back()) {
    list_.pop_back();
    --holes_;
  }
  // With 8 slots, 4 holes are left alone and a fifth triggers compaction.
  if (holes_ * 2 <= list_.size()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0, n = list_.size(); i < n; ++i) {
    NotifieeBase* const b = list_[i];
    if (!b) continue;
    b->notifierSlot_ = kept;
    list_[kept++] = b;
  }
  list_.resize(kept);
  holes_ = 0;
}

// At a count of zero no hold is taken, since releasing it would bring the count back to zero and
// could delete the notifier.
NotifierBase::Delivery::Delivery(NotifierBase const& n)
    : n_(n), kept_(n.self_ && n.self_->references() > 0 ? n.self_ : nullptr) {
  if (kept_) kept_->newRef();
  ++n_.depth_;
}

NotifierBase::Delivery::~Delivery() {
  if (--n_.depth_ == 0 && n_.holes_ > 0) n_.holesMend();
  // Last: this may delete the notifier.
  if (kept_) kept_->deleteRef();
}

String8 ReactorCall::escaped_;
std::exception_ptr ReactorCall::escapedException_;

void ReactorCall::escapedIs(NotifieeBase* b, bool kept, NotifieeList const* list,
                            std::size_t slot) {
  std::exception_ptr const e = std::current_exception();
  if (e == escapedException_) return;  // a call inside this one named it
  escapedException_ = e;
  // Without a hold b may be destroyed, so its pointer is only compared, not followed, until the
  // list shows it still bound.
  bool const alive = kept || (list && slot < list->size() && (*list)[slot] == b);
  escaped_ = alive ? b->zelReactorName() : String8("a reactor not held through a Ptr");
}

String8 ReactorCall::escapedReactor() {
  String8 name;
  if (escapedException_ && escapedException_ == std::current_exception()) name = std::move(escaped_);
  escapedException_ = nullptr;
  escaped_.clear();
  return name;
}

String8 NotifieeBase::zelReactorName() const {
  char const* const mangled = typeid(*this).name();
  int status = 0;
  char* const text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // If demangling fails the mangled name serves, and free accepts a null text.
  String8 name(status == 0 && text ? text : mangled);
  std::free(text);
  return name;
}

bool NotifierBase::deliverable(NotifieeBase const* b) { return b->deliverable(); }

}  // namespace Zel
