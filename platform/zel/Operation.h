// Operations callable by name: what a type registers for an operator to call on one of
// its objects (type, operation name, arguments as text, a result as text), and the named
// components through which an operator reaches an object from another (an agent's
// switch, say). The program itself calls none of them; the agent runner does, for its
// scenario events.
//
// TYPICAL USAGE
//   static Zel::OperationRegistration const op(
//       "TolvaneAgent::SwitchDirReactor", "redundancyMode",
//       [](Zel::PtrInterface& t, std::vector<Zel::String8> const& args) { ...; return ""; });
//   Zel::String8 r = Zel::OperationRegistry::instance().call(*reactor, "redundancyMode",
//                                                            {"active"});
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "platform/zel/Ptr.h"
#include "platform/zel/Types.h"

namespace Zel {

class OperationRegistry {
 public:
  // Raises RangeException for arguments it cannot take.
  using Operation = std::function<String8(PtrInterface& target, std::vector<String8> const& args)>;
  // The object of that kind and key below the parent, null when there is none.
  using Component = std::function<Ptr<PtrInterface>(PtrInterface& parent, String8 const& key)>;

  // One argument of an operation: its name, and the values it takes when it takes only
  // some (an enumeration's names); any non-empty text when none are listed.
  struct Param {
    String8 name;
    std::vector<String8> values;
  };

  static OperationRegistry& instance();

  // params: what the operation takes, so that a caller's arguments can be checked before
  // anything runs.
  void operationIs(String8 type, String8 name, Operation op, std::vector<Param> params = {});
  void componentIs(String8 type, String8 kind, Component component);

  // Whether any type has an operation of that name.
  bool operationKnown(String8 const& name) const;
  std::vector<String8> operationNames(String8 const& type) const;
  // Every operation name of every type, in name order, each once.
  std::vector<String8> operationNames() const;
  // Why an operation of that name cannot take args ("redundancyMode takes 1 argument
  // (redundancy mode), not 2"); empty when it can. index: the argument at fault, or
  // args.size() when their number is.
  String8 argumentFault(String8 const& name, std::vector<String8> const& args,
                        std::size_t* index = nullptr) const;

  // For an operation's body: RangeException unless args holds count arguments.
  static void argCountIs(std::vector<String8> const& args, std::size_t count, char const* name);

  // Runs the operation of the target's type; RangeException when the type has none.
  String8 call(PtrInterface& target, String8 const& name, std::vector<String8> const& args) const;
  // The component of the parent's type; RangeException when the type has no such kind.
  Ptr<PtrInterface> component(PtrInterface& parent, String8 const& kind, String8 const& key) const;

 private:
  OperationRegistry() = default;
  static String8 typeOf(PtrInterface const& target);

  // An operation and what it takes, by its type and name.
  struct Entry {
    Operation operation;
    std::vector<Param> params;
  };
  std::map<std::pair<String8, String8>, Entry> operations_;
  std::map<std::pair<String8, String8>, Component> components_;
};

// Registers an operation at static initialisation.
class OperationRegistration {
 public:
  OperationRegistration(char const* type, char const* name, OperationRegistry::Operation op) {
    OperationRegistry::instance().operationIs(type, name, std::move(op));
  }
};

}  // namespace Zel
