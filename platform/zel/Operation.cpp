/*
 * Keeps two tables of callbacks, operations and components, each keyed by a type name and a second
 * name, and dispatches on the type name the target object reports at run time. Types fill the
 * tables through operationIs and componentIs; call and component then look up the exact pair and
 * run what they find. Arguments stay text throughout, and call hands them on unchecked, so a
 * caller that wants a readable reason beforehand asks argumentFault first.
 */
#include "platform/zel/Operation.h"

#include <algorithm>

#include "platform/zel/Type.h"

namespace Zel {

OperationRegistry& OperationRegistry::instance() {
  // A function-local static is built on first use, so registrations made by other files' static
  // objects find the registry ready whatever the initialisation order.
  static OperationRegistry registry;
  return registry;
}

String8 OperationRegistry::typeOf(PtrInterface const& target) {
  Type const* t = target.fwkType();
  return t ? t->name() : String8();
}

void OperationRegistry::operationIs(String8 type, String8 name, Operation op,
                                    std::vector<Param> params) {
  // Registering the same type and name again replaces the earlier operation and its parameters.
  operations_[{std::move(type), std::move(name)}] = {std::move(op), std::move(params)};
}

void OperationRegistry::componentIs(String8 type, String8 kind, Component c) {
  components_[{std::move(type), std::move(kind)}] = std::move(c);
}

void OperationRegistry::argCountIs(std::vector<String8> const& args, std::size_t count,
                                   char const* name) {
  if (args.size() != count) {
    throwRangeException(format("%s takes %zu argument%s, not %zu", name, count,
                               count == 1 ? "" : "s", args.size()));
  }
}

bool OperationRegistry::operationKnown(String8 const& name) const {
  // The map is sorted by type first, so a search by name alone has to walk all of it.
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

std::vector<String8> OperationRegistry::operationNames() const {
  std::vector<String8> out;
  for (auto const& [key, op] : operations_) {
    // The same name under two types is not adjacent in the map, so duplicates are looked for in
    // the whole list, and the names are sorted afterwards.
    if (std::find(out.begin(), out.end(), key.second) == out.end()) out.push_back(key.second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

String8 OperationRegistry::argumentFault(String8 const& name, std::vector<String8> const& args,
                                         std::size_t* index) const {
  // This value stands for a wrong count. It is also what remains for an unknown name, which yields
  // an empty text just as good arguments do; operationKnown tells the two apart.
  if (index) *index = args.size();
  // Types that share an operation name take the same arguments; the first one speaks.
  for (auto const& [key, entry] : operations_) {
    if (key.second != name) continue;
    std::vector<Param> const& params = entry.params;
    if (args.size() != params.size()) {
      String8 names;
      for (Param const& p : params) names += (names.empty() ? "" : ", ") + p.name;
      // The bracketed list is a temporary that lives until format has returned, so its c_str()
      // stays valid for the call.
      return format("%s takes %zu argument%s%s, not %zu", name.c_str(), params.size(),
                    params.size() == 1 ? "" : "s",
                    names.empty() ? "" : (" (" + names + ")").c_str(), args.size());
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      Param const& p = params[i];
      // Set before the checks, so that either return below leaves the faulty position: a bad
      // second argument gives 1.
      if (index) *index = i;
      if (args[i].empty()) return format("the %s must not be empty", p.name.c_str());
      if (p.values.empty() ||
          std::find(p.values.begin(), p.values.end(), args[i]) != p.values.end()) {
        continue;
      }
      String8 list;
      for (String8 const& v : p.values) list += (list.empty() ? "" : ", ") + v;
      return format("unknown %s \"%s\" (one of %s)", p.name.c_str(), args[i].c_str(),
                    list.c_str());
    }
    // The loop has left the last argument's position here; put back the value that blames no
    // single argument.
    if (index) *index = args.size();
    return {};
  }
  return {};
}

String8 OperationRegistry::call(PtrInterface& target, String8 const& name,
                                std::vector<String8> const& args) const {
  String8 const type = typeOf(target);
  // Only the exact type name matches: an operation registered for a base type is not found through
  // a derived type that reports its own name.
  auto it = operations_.find({type, name});
  if (it == operations_.end()) {
    throwRangeException("no operation \"" + name + "\" on " +
                        (type.empty() ? String8("an unregistered type") : type));
  }
  return it->second.operation(target, args);
}

Ptr<PtrInterface> OperationRegistry::component(PtrInterface& parent, String8 const& kind,
                                               String8 const& key) const {
  String8 const type = typeOf(parent);
  auto it = components_.find({type, kind});
  if (it == components_.end()) {
    throwRangeException("no component \"" + kind + "\" on " +
                        (type.empty() ? String8("an unregistered type") : type));
  }
  // A null result means that the kind exists but has no object for this key; an unknown kind has
  // already raised above.
  return it->second(parent, key);
}

}  // namespace Zel
