#include "platform/zel/Operation.h"

#include "platform/zel/Type.h"

namespace Zel {

OperationRegistry& OperationRegistry::instance() {
  static OperationRegistry registry;
  return registry;
}

String8 OperationRegistry::typeOf(PtrInterface const& target) {
  Type const* t = target.fwkType();
  return t ? t->name() : String8();
}

void OperationRegistry::operationIs(String8 const& type, String8 const& name, Operation op) {
  operations_[{type, name}] = std::move(op);
}

void OperationRegistry::componentIs(String8 const& type, String8 const& kind, Component c) {
  components_[{type, kind}] = std::move(c);
}

void OperationRegistry::argCountIs(std::vector<String8> const& args, std::size_t count,
                                   char const* name) {
  if (args.size() != count) {
    throwRangeException(format("%s takes %zu argument%s, not %zu", name, count,
                               count == 1 ? "" : "s", args.size()));
  }
}

bool OperationRegistry::operationKnown(String8 const& name) const {
  for (auto const& [key, op] : operations_) {
    if (key.second == name) return true;
  }
  return false;
}

std::vector<String8> OperationRegistry::operationNames(String8 const& type) const {
  std::vector<String8> out;
  for (auto const& [key, op] : operations_) {
    if (key.first == type) out.push_back(key.second);
  }
  return out;
}

String8 OperationRegistry::call(PtrInterface& target, String8 const& name,
                                std::vector<String8> const& args) const {
  String8 const type = typeOf(target);
  auto it = operations_.find({type, name});
  if (it == operations_.end()) {
    throwRangeException("no operation \"" + name + "\" on " +
                        (type.empty() ? String8("an unregistered type") : type));
  }
  return it->second(target, args);
}

Ptr<PtrInterface> OperationRegistry::component(PtrInterface& parent, String8 const& kind,
                                               String8 const& key) const {
  String8 const type = typeOf(parent);
  auto it = components_.find({type, kind});
  if (it == components_.end()) {
    throwRangeException("no component \"" + kind + "\" on " +
                        (type.empty() ? String8("an unregistered type") : type));
  }
  return it->second(parent, key);
}

}  // namespace Zel
