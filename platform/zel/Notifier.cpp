#include "platform/zel/Notifier.h"

#include <cxxabi.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <typeinfo>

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

NotifierBase::Delivery::Delivery(NotifierBase const& n)
    : n_(n), kept_(n.self_ && n.self_->references() > 0 ? n.self_ : nullptr) {
  if (kept_) kept_->newRef();
  ++n_.depth_;
}

NotifierBase::Delivery::~Delivery() {
  if (--n_.depth_ == 0 && n_.holes_) {
    std::erase(n_.list_, nullptr);
    n_.holes_ = false;
  }
  // Last: this may delete the notifier.
  if (kept_) kept_->deleteRef();
}

String8 ReactorCall::escaped_;

void ReactorCall::escapedIs() const {
  if (!escaped_.empty()) return;
  bool const alive = kept_ || (list_ && slot_ < list_->size() && (*list_)[slot_] == b_);
  escaped_ = alive ? b_->zelReactorName() : String8("a reactor not held through a Ptr");
}

String8 ReactorCall::escapedReactor() { return escaped_; }

String8 NotifieeBase::zelReactorName() const {
  char const* const mangled = typeid(*this).name();
  int status = 0;
  char* const text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  String8 name(status == 0 && text ? text : mangled);
  std::free(text);
  return name;
}

bool NotifierBase::deliverable(NotifieeBase const* b) { return b->deliverable(); }

}  // namespace Zel
