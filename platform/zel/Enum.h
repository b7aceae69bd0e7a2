// Enumerations with text forms. Declare the enumeration inside its class, then its
// names in value order; the values must run from 0 without gaps.
//
// TYPICAL USAGE
//   class SwitchDriver {
//    public:
//     enum State : U32 { unknown, initializing, inReset, running };
//     ZEL_ENUM_TEXT(State, "SwitchDriver::State", "unknown", "initializing", "inReset", "running")
//   };
// gives
//   SwitchDriver::StateInstance(3)          -> running; a number outside the list raises
//                                              RangeException "SwitchDriver::State"
//   SwitchDriver::StateInstance("running")  -> running; an unknown name raises "State"
//   stringValue(s)                          -> "running", or "SwitchDriver::State(7)"
//   valueToStrep(s)                         -> "'running'"
//   os << s                                 -> writes stringValue(s)
//   sequenceToValue(pos, end, &s)           -> reads one quoted name
#pragma once

#include <cstddef>
#include <ostream>

#include "platform/zel/Types.h"

namespace Zel {

struct EnumNames {
  char const* qualified;  // the value range error and the unnamed-value text
  char const* bare;       // the name error
  char const* const* names;
  std::size_t count;
};

U32 enumInstance(EnumNames const& e, U32 n);
U32 enumInstance(EnumNames const& e, String8 const& name);
String8 enumStringValue(EnumNames const& e, U32 n);
String8 enumValueToStrep(EnumNames const& e, U32 n);
U32 enumSequenceToValue(EnumNames const& e, String8::IteratorConst& pos,
                        String8::IteratorConst const& end);

}  // namespace Zel

#define ZEL_ENUM_TEXT(Short, qualifiedText, ...)                                              \
  static ::Zel::EnumNames const& Short##Names() {                                             \
    static char const* const names[] = {__VA_ARGS__};                                         \
    static ::Zel::EnumNames const e{qualifiedText, #Short, names,                             \
                                    sizeof(names) / sizeof(names[0])};                        \
    return e;                                                                                 \
  }                                                                                           \
  static Short Short##Instance(U32 n) {                                                       \
    return static_cast<Short>(::Zel::enumInstance(Short##Names(), n));                        \
  }                                                                                           \
  static Short Short##Instance(::Zel::String8 const& name) {                                  \
    return static_cast<Short>(::Zel::enumInstance(Short##Names(), name));                     \
  }                                                                                           \
  friend ::Zel::String8 stringValue(Short v) {                                                \
    return ::Zel::enumStringValue(Short##Names(), static_cast<U32>(v));                       \
  }                                                                                           \
  friend ::Zel::String8 valueToStrep(Short v) {                                               \
    return ::Zel::enumValueToStrep(Short##Names(), static_cast<U32>(v));                      \
  }                                                                                           \
  friend std::ostream& operator<<(std::ostream& os, Short v) { return os << stringValue(v); } \
  friend void sequenceToValue(::Zel::String8::IteratorConst& pos,                             \
                              ::Zel::String8::IteratorConst const& end, Short* out) {         \
    *out = static_cast<Short>(::Zel::enumSequenceToValue(Short##Names(), pos, end));          \
  }
