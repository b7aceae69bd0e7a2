/*
 * Writes values as text and reads them back with a cursor that moves through the text. A reader
 * advances pos over what it accepts, stores its result only after the whole item has been read,
 * and raises on malformed input. The error texts share one helper, which adds an excerpt of what
 * was found and, when a ParseScope on the same thread covers that text, a column. Some readers
 * build on others: names are read as strings, and 32-bit numbers as 64-bit ones.
 */
#include "platform/zel/Strep.h"

#include <cctype>
#include <limits>
#include <memory>
#include <optional>

namespace Zel {

namespace {

// The text whose columns the readers report, set by Strep::ParseScope.
thread_local char const* tlsBegin = nullptr;
thread_local char const* tlsEnd = nullptr;

// The cast matters: isspace is undefined for a negative char, which bytes above 127 can be.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void skipSpace(String8::IteratorConst& pos, String8::IteratorConst const& end) {
  while (pos != end && isSpace(*pos)) ++pos;
}

// The column of pos, when pos lies in the text of the innermost parse scope. Pointers are
// only compared for equality, which is sound for unrelated texts too.
std::optional<long long> columnOf(String8::IteratorConst const& pos,
                                  String8::IteratorConst const& end) {
  // The end pointer identifies the text, so a reader working on a copy or a shortened range
  // reports no column instead of a wrong one.
  if (tlsBegin == nullptr || std::to_address(end) != tlsEnd) return std::nullopt;
  return static_cast<long long>(std::to_address(pos) - tlsBegin);
}

// " at column 12, found \"abc\"" or ", found end of text": where a reader gave up.
String8 where(String8::IteratorConst const& pos, String8::IteratorConst const& end) {
  String8 out;
  if (auto col = columnOf(pos, end)) out += format(" at column %lld", *col);
  if (pos == end) {
    out += ", found end of text";
  } else {
    constexpr std::ptrdiff_t kExcerpt = 20;
    // With 25 characters left the excerpt is the first 20 and an ellipsis; with exactly 20 it is
    // all of them and no ellipsis.
    auto const stop = (end - pos > kExcerpt) ? pos + kExcerpt : end;
    out += ", found \"" + std::string(pos, stop) + (stop != end ? "...\"" : "\"");
  }
  return out;
}

int digitValue(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  }
  // The base decides here: 'a' is 10, which is a digit in base 16 and -1 in base 10.
  return (v >= 0 && static_cast<unsigned>(v) < base) ? v : -1;
}

}  // namespace

String8 valueToStrep(U64 value) { return format("%llu", static_cast<unsigned long long>(value)); }

String8 valueToStrep(String8 const& value) {
  String8 out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    // Escaping both characters keeps the closing quote unambiguous: it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// The explicit String8 selects the quoting overload; passing the pointer on would call this
// function again.
String8 valueToStrep(char const* value) { return valueToStrep(String8(value)); }

String8 valueToStrep(Name const& value) { return valueToStrep(value.string()); }

void needString(String8::IteratorConst& pos, String8::IteratorConst const& end, char const* token) {
  for (char const* t = token; *t != '\0'; ++t) {
    // A blank also matches no whitespace at all, so the token " (" accepts both "(" and "   (".
    if (*t == ' ') {
      skipSpace(pos, end);
      continue;
    }
    if (pos == end || *pos != *t) {
      std::string_view shown(token);
      // A mismatch can only happen on a non-blank character, so both searches find something and
      // the trimmed token is not empty.
      auto const first = shown.find_first_not_of(' ');
      auto const last = shown.find_last_not_of(' ');
      shown = shown.substr(first, last - first + 1);
      throwRangeException("expected \"" + std::string(shown) + "\"" + where(pos, end));
    }
    ++pos;
  }
}

void sequenceToValue(String8::IteratorConst& pos, String8::IteratorConst const& end, String8* out) {
  skipSpace(pos, end);
  if (pos == end || (*pos != '\'' && *pos != '"')) {
    throwRangeException("expected a quoted string" + where(pos, end));
  }
  auto const open = pos;
  char const quote = *pos++;
  String8 text;
  while (pos != end && *pos != quote) {
    if (*pos == '\\') {
      // A backslash as the last character has nothing to escape; the string then counts as
      // unterminated.
      if (++pos == end) break;
    }
    text += *pos++;
  }
  if (pos == end) {
    // Go back to the opening quote, so that the caller's position and the message both show where
    // the string began.
    pos = open;
    throwRangeException("unterminated quoted string" + where(open, end));
  }
  ++pos;
  *out = std::move(text);
}

void sequenceToValue(String8::IteratorConst& pos, String8::IteratorConst const& end, Name* out) {
  String8 text;
  sequenceToValue(pos, end, &text);
  *out = Name(std::move(text));
}

void sequenceToValue(String8::IteratorConst& pos, String8::IteratorConst const& end, U64* out,
                     char const* attrName) {
  skipSpace(pos, end);
  auto const start = pos;
  unsigned base = 10;
  auto digits = pos;
  if (end - pos >= 2 && pos[0] == '0' && (pos[1] == 'x' || pos[1] == 'X')) {
    base = 16;
    digits += 2;
  }
  // This also refuses a bare "0x", because at least one digit must follow the prefix.
  if (digits == end || digitValue(*digits, base) < 0) {
    throwRangeException(format("cannot read an unsigned integer for attribute %s", attrName) +
                        where(start, end));
  }
  U64 value = 0;
  constexpr U64 kMax = std::numeric_limits<U64>::max();
  for (; digits != end; ++digits) {
    int const d = digitValue(*digits, base);
    // The first non-digit ends the number without an error: "12abc" gives 12 and leaves pos at
    // "abc" for the caller to judge.
    if (d < 0) break;
    // Tests before multiplying, since the product itself could wrap. With 1844674407370955161 read
    // so far, a next digit 5 gives exactly the 64-bit maximum and passes, while 6 lowers the limit
    // by one and raises.
    if (value > (kMax - static_cast<U64>(d)) / base) {
      throwRangeException(format("value of attribute %s does not fit 64 bits", attrName) +
                          where(start, end));
    }
    value = value * base + static_cast<U64>(d);
  }
  pos = digits;
  *out = value;
}

void sequenceToValue(String8::IteratorConst& pos, String8::IteratorConst const& end, U32* out,
                     char const* attrName) {
  auto const start = pos;
  U64 wide = 0;
  sequenceToValue(pos, end, &wide, attrName);
  if (wide > std::numeric_limits<U32>::max()) {
    // pos returns to where the caller had it, before any whitespace, while the message points at
    // the number itself.
    auto numberAt = start;
    skipSpace(numberAt, end);
    pos = start;
    throwRangeException(format("value of attribute %s does not fit 32 bits", attrName) +
                        where(numberAt, end));
  }
  *out = static_cast<U32>(wide);
}

namespace Strep {

// Saves the enclosing scope's text for the destructor to put back, also when a reader raises. The
// text must keep its buffer while the scope lives, because only pointers into it are held.
ParseScope::ParseScope(String8 const& text) : prevBegin_(tlsBegin), prevEnd_(tlsEnd) {
  tlsBegin = text.data();
  tlsEnd = text.data() + text.size();
}

ParseScope::~ParseScope() {
  tlsBegin = prevBegin_;
  tlsEnd = prevEnd_;
}

void rejectJunk(String8 const& text, String8::IteratorConst pos) {
  auto const end = text.cend();
  skipSpace(pos, end);
  // For "(7) z" with pos already past the bracket, the blank is skipped and the junk is reported
  // at column 4.
  if (pos != end) {
    throwRangeException(format("junk at column %lld deserializing %s",
                               static_cast<long long>(pos - text.cbegin()), text.c_str()));
  }
}

}  // namespace Strep

}  // namespace Zel
