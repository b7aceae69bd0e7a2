/*
 * Supplies the register offsets of the two chip families and the text forms of offsets and
 * register indexes. Both tables expand from the one macro list that also defines the Field enum,
 * so an entry's position is its field number and fromTable can copy by position. The text written
 * by valueToStrep is what the parsing constructor reads back, keyed by field name.
 */
#include "driver/RegisterModel.h"

namespace TolvaneAgent {

namespace {

// Takes the first offset column, the table below the second: plxBadDllpCount becomes 0x1ec here
// and 0xfb0 there.
constexpr std::array<U32, RegisterOffset::fieldCount> kOffsets8600 = {
#define TOLVANE_X(name, v8600, v8700) v8600,
    TOLVANE_REGISTER_OFFSETS(TOLVANE_X)
#undef TOLVANE_X
};

constexpr std::array<U32, RegisterOffset::fieldCount> kOffsets8700 = {
#define TOLVANE_X(name, v8600, v8700) v8700,
    TOLVANE_REGISTER_OFFSETS(TOLVANE_X)
#undef TOLVANE_X
};

RegisterOffset fromTable(std::array<U32, RegisterOffset::fieldCount> const& table) {
  RegisterOffset out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    out.fieldIs(static_cast<RegisterOffset::Field>(i), table[i]);
  }
  return out;
}

}  // namespace

RegisterOffset RegisterOffset::family8600() { return fromTable(kOffsets8600); }

RegisterOffset RegisterOffset::family8700() { return fromTable(kOffsets8700); }

RegisterOffset RegisterOffset::only(std::initializer_list<Field> keep) const {
  RegisterOffset out;
  // Fields not in keep stay 0, the value that also marks a register the family lacks.
  for (Field const f : keep) out.fieldIs(f, field(f));
  return out;
}

RegisterOffset::RegisterOffset(Zel::String8::IteratorConst& pos,
                               Zel::String8::IteratorConst const& end) {
  for (char const* token : {" Value", " (", " 'TolvaneAgent::RegisterOffset'", " ,", " **", " {"}) {
    Zel::needString(pos, end, token);
  }
  // Keys may come in any order; a field not named stays 0 and a repeated key takes its last value.
  // An empty pair of braces gives all zeros.
  for (bool first = true;; first = false) {
    Zel::needString(pos, end, " ");
    // Tested before *pos is read, which at the end would be out of range.
    if (pos == end) Zel::throwRangeException("premature end of value type RegisterOffset");
    if (*pos == '}') break;
    if (!first) Zel::needString(pos, end, ", ");
    Zel::String8 key;
    Zel::sequenceToValue(pos, end, &key);
    Zel::needString(pos, end, " : ");
    std::size_t i = 0;
    while (i < fieldCount && fieldNames[i] != key) ++i;
    if (i == fieldCount) Zel::throwRangeException("RegisterOffset has no such attribute: " + key);
    Zel::sequenceToValue(pos, end, &fields_[i], key.c_str());
  }
  Zel::needString(pos, end, "} ");
  Zel::needString(pos, end, ") ");
}

Zel::String8 valueToStrep(RegisterOffset const& value) {
  Zel::String8 out = "Value('TolvaneAgent::RegisterOffset', ** {";
  for (std::size_t i = 0; i < RegisterOffset::fieldCount; ++i) {
    auto const f = static_cast<RegisterOffset::Field>(i);
    if (i != 0) out += ", ";
    out += '\'';
    out += RegisterOffset::fieldName(f);
    out += "': ";
    out += Zel::valueToStrep(static_cast<U64>(value.field(f)));
  }
  out += "})";
  return out;
}

std::ostream& operator<<(std::ostream& os, RegisterOffset const& value) {
  return os << valueToStrep(value);
}

Zel::String8 valueToStrep(RegisterIndex const& value) {
  return Zel::valueToStrep(static_cast<U64>(value.value()));
}

std::ostream& operator<<(std::ostream& os, RegisterIndex const& value) {
  return os << valueToStrep(value);
}

}  // namespace TolvaneAgent
