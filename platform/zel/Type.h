// The type registry: every framework type is registered by name when its library loads,
// optionally with a factory that builds an object of the type from a list of texts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/zel/Types.h"

namespace Zel {

class PtrInterface;
template <typename T>
class Ptr;

class Type {
 public:
  // Builds an object of the type; the texts are the creator's arguments (an agent's name
  // and its extra arguments, say).
  using Factory = std::function<Ptr<PtrInterface>(std::vector<String8> const&)>;

  Type(String8 name, Factory factory) : name_(std::move(name)), factory_(std::move(factory)) {}
  String8 const& name() const { return name_; }
  Factory const& factory() const { return factory_; }
  void factoryIs(Factory f) { factory_ = std::move(f); }

 private:
  String8 name_;
  Factory factory_;
};

// Process-wide registry, kept in registration order.
class TypeRegistry {
 public:
  static TypeRegistry& instance();

  // Registers a type once; a second registration of a name returns the first, with the
  // factory filled in if the first had none.
  Type const* typeIs(std::string_view name, Type::Factory factory = {});
  Type const* type(std::string_view name) const;
  std::vector<Type const*> types() const;  // in registration order

 private:
  // Keyed by each type's own name, which lives as long as the type.
  std::map<std::string_view, std::unique_ptr<Type>> byName_;
  std::vector<Type const*> order_;
};

// Registers a type at static initialisation:
//   static Zel::TypeRegistration const reg("TolvaneAgent::Agent", &makeAgent);
class TypeRegistration {
 public:
  explicit TypeRegistration(char const* name, Type::Factory factory = {})
      : type_(TypeRegistry::instance().typeIs(name, std::move(factory))) {}
  Type const* type() const { return type_; }

 private:
  Type const* type_;
};

}  // namespace Zel
