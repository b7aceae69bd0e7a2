/*
 * Keeps one entry per type name, with a map for lookup and a vector for registration order.
 */
#include "platform/zel/Type.h"

#include <memory>

namespace Zel {

TypeRegistry& TypeRegistry::instance() {
  // Built on the first call, so registrations made during static initialisation find it ready.
  static TypeRegistry registry;
  return registry;
}

Type const* TypeRegistry::typeIs(std::string_view name, Type::Factory factory) {
  auto it = byName_.find(name);
  if (it != byName_.end()) {
    if (!it->second->factory() && factory) it->second->factoryIs(std::move(factory));
    return it->second.get();
  }
  auto t = std::make_unique<Type>(String8(name), std::move(factory));
  // Taken before the move empties t.
  Type const* raw = t.get();
  byName_.emplace(raw->name(), std::move(t));
  order_.push_back(raw);
  return raw;
}

Type const* TypeRegistry::type(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.get();
}

std::vector<Type const*> TypeRegistry::types() const { return order_; }

}  // namespace Zel
