/*
 * Converts enumeration values to and from text by position in an EnumNames table, shared by the
 * functions ZEL_ENUM_TEXT generates.
 */
#include "platform/zel/Enum.h"

#include "platform/zel/Strep.h"

namespace Zel {

U32 enumInstance(EnumNames const& e, U32 n) {
  if (n >= e.count) throwRangeException(e.qualified);
  return n;
}

U32 enumInstance(EnumNames const& e, String8 const& name) {
  for (std::size_t i = 0; i < e.count; ++i) {
    if (name == e.names[i]) return static_cast<U32>(i);
  }
  throwRangeException(e.bare);
}

String8 enumStringValue(EnumNames const& e, U32 n) {
  if (n < e.count) return e.names[n];
  return format("%s(%d)", e.qualified, static_cast<int>(n));
}

String8 enumValueToStrep(EnumNames const& e, U32 n) { return "'" + enumStringValue(e, n) + "'"; }

U32 enumSequenceToValue(EnumNames const& e, String8::IteratorConst& pos,
                        String8::IteratorConst const& end) {
  String8 name;
  sequenceToValue(pos, end, &name);
  // The name is checked only after it is read; an unknown one raises before the generated
  // sequenceToValue assigns its output.
  return enumInstance(e, name);
}

}  // namespace Zel
