// Text forms of values: the writers (valueToStrep) and the readers (needString,
// sequenceToValue, strepToValue) that value types build their own text forms from.
//
// Readers take the current position by reference and the end of the text, advance the
// position past what they consumed, and raise Zel::RangeException on malformed text.
// Whitespace is what isspace() accepts in the C locale: blank, tab, newline, vertical tab,
// form feed and carriage return.
//
// TYPICAL USAGE
//   struct Point {
//     Point(String8::IteratorConst& pos, String8::IteratorConst const& end) {
//       needString(pos, end, " (");
//       sequenceToValue(pos, end, &x, "x");
//       needString(pos, end, " ) ");
//     }
//     U32 x = 0;
//   };
//   Point p = Zel::strepToValue<Point>("(7)  ");   // ok; "(7) z" fails with the junk text
#pragma once

#include "platform/zel/Types.h"

namespace Zel {

// Integer text form: decimal digits.
String8 valueToStrep(U64 value);

// String text form: between single quotes, with backslash and single quote escaped by a
// backslash, so that sequenceToValue reads back the same text.
String8 valueToStrep(String8 const& value);
String8 valueToStrep(char const* value);
String8 valueToStrep(Name const& value);

// Matches token at pos. Each blank of the token stands for optional whitespace; every
// other character must follow exactly. Raises RangeException naming what was expected
// and where on a mismatch; pos is then left where the mismatch was found.
void needString(String8::IteratorConst& pos, String8::IteratorConst const& end, char const* token);

// Reads one quoted string after optional whitespace: single or double quotes; inside, a
// backslash takes the next character literally. Raises RangeException when no quoted
// string starts there or it is not closed.
void sequenceToValue(String8::IteratorConst& pos, String8::IteratorConst const& end, String8* out);
void sequenceToValue(String8::IteratorConst& pos, String8::IteratorConst const& end, Name* out);

// Reads an unsigned integer after optional whitespace: decimal digits, or "0x"/"0X" and
// hexadecimal digits. No sign is accepted. Raises RangeException naming attrName when no
// number starts there or it does not fit the target (64 bits; 32 bits for the U32 form).
void sequenceToValue(String8::IteratorConst& pos, String8::IteratorConst const& end, U64* out,
                     char const* attrName);
void sequenceToValue(String8::IteratorConst& pos, String8::IteratorConst const& end, U32* out,
                     char const* attrName);

namespace Strep {

// While alive, errors of the readers on positions within text name their column (counted
// from 0). strepToValue sets one up; scopes nest.
class ParseScope {
 public:
  explicit ParseScope(String8 const& text);
  ~ParseScope();
  ParseScope(ParseScope const&) = delete;
  ParseScope& operator=(ParseScope const&) = delete;

 private:
  char const* prevBegin_;
  char const* prevEnd_;
};

// Skips whitespace from pos; raises "junk at column %lld deserializing %s" if anything else
// follows.
void rejectJunk(String8 const& text, String8::IteratorConst pos);

}  // namespace Strep

// Parses a whole text into a value type that has a constructor from a text position, from
// position 0. Trailing whitespace is accepted; anything else left over raises
// RangeException "junk at column <n> deserializing <text>".
template <class T>
T strepToValue(String8 const& text) {
  Strep::ParseScope scope(text);
  String8::IteratorConst pos = text.cbegin();
  String8::IteratorConst const end = text.cend();
  T value(pos, end);
  Strep::rejectJunk(text, pos);
  return value;
}

}  // namespace Zel
