/*
 * Tests the readers and writers of the text form: needString() for tokens, sequenceToValue() for
 * strings, names and integers, valueToStrep() for writing, and strepToValue() for a whole text. A
 * reader takes the position by reference and moves it past what it consumed, so readers can be
 * chained, as the constructor of Pair does. run() calls a single reader and turns its result into
 * a position or an error text for the tables to compare. Columns in messages need strepToValue()
 * around the readers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "platform/zel/Strep.h"

namespace Zel {
namespace {

using ::testing::HasSubstr;

// Runs f on text from position 0; returns the position reached, or the exception's text.
struct Outcome {
  // Empty when f threw. This keeps a failure apart from a match of no characters, which gives
  // position 0.
  std::optional<std::size_t> pos;
  std::string error;
};

// F is deduced, so the tests can pass generic lambdas and need not name the iterator types. A
// RangeException becomes part of the outcome; an exception of another type passes through and
// fails the test.
template <typename F>
Outcome run(String8 const& text, F f) {
  Outcome out;
  auto pos = text.cbegin();
  try {
    f(pos, text.cend());
    // Skipped when f throws, so a position that moved before the failure is not reported.
    out.pos = static_cast<std::size_t>(pos - text.cbegin());
  } catch (RangeException const& e) {
    out.error = e.what();
  }
  return out;
}

struct NeedCase {
  char const* text;
  char const* token;
  std::optional<std::size_t> end;  // position after the match, none for a mismatch
};

// A blank in the token takes any run of whitespace, even an empty one. In "  \t\nValue(" it takes
// four characters and "Value" five more, which gives position 9 and leaves the "(" for the next
// reader. A blank at the end works the same way: "} " on "}   )" stops at 4. Quotes in a token are
// ordinary characters, so a single quote does not match a double one.
TEST(StrepNeedString, BlanksAreOptionalWhitespaceOtherCharactersExact) {
  NeedCase const cases[] = {
      {"Value(", " Value", 5},
      {"  \t\nValue(", " Value", 9},
      {"Valu", " Value", std::nullopt},
      {"value", " Value", std::nullopt},   // case sensitive
      {"V alue", " Value", std::nullopt},  // no blank inside the token, none allowed
      {",", " ,", 1},
      {"   ,x", " ,", 4},
      {"}", "} ", 1},
      {"}   )", "} ", 4},
      {" }", "} ", std::nullopt},  // no leading blank in the token
      {":", " : ", 1},
      {" \t: \n'k'", " : ", 5},
      {"'TolvaneAgent::RegisterOffset'", " 'TolvaneAgent::RegisterOffset'", 30},
      {"\"TolvaneAgent::RegisterOffset\"", " 'TolvaneAgent::RegisterOffset'", std::nullopt},
      {"", " ", 0},
      {"   ", " ", 3},
      {"", " {", std::nullopt},
  };
  for (auto const& c : cases) {
    auto const got =
        run(c.text, [&](auto& pos, auto const& end) { needString(pos, end, c.token); });
    EXPECT_EQ(got.pos, c.end) << "text \"" << c.text << "\" token \"" << c.token << "\" "
                              << got.error;
    // For a mismatch the comparison above sees two empty optionals, which holds for whatever
    // RangeException was thrown. The text shows that it came from the missing token.
    if (!c.end) {
      EXPECT_THAT(got.error, HasSubstr("expected")) << c.text;
    }
  }
}

// A value type with a text form "(<x>, '<s>')", to run the readers under strepToValue.
struct Pair {
  // The order of the calls is the grammar, each reader going on where the last one stopped. No
  // blank is needed after "(" because the integer reader skips leading whitespace itself. The
  // blank after ")" takes the whitespace at the end of the text.
  Pair(String8::IteratorConst& pos, String8::IteratorConst const& end) {
    needString(pos, end, " (");
    sequenceToValue(pos, end, &x, "x");
    needString(pos, end, " , ");
    sequenceToValue(pos, end, &s);
    needString(pos, end, " ) ");
  }
  U32 x = 0;
  String8 s;
};

// Columns count from 0: in "(1; 'a')" the ";" is at column 2. The second text has seven
// characters, so its end is column 7. The message shows the token without its blanks, "," for " ,
// ".
TEST(StrepNeedString, MismatchNamesTheTokenAndTheColumn) {
  try {
    strepToValue<Pair>("(1; 'a')");
    // Without this, a parse that wrongly succeeds would pass the test, as the check of the message
    // sits in the handler.
    FAIL() << "no exception";
  } catch (RangeException const& e) {
    EXPECT_STREQ(e.what(), "expected \",\" at column 2, found \"; 'a')\"");
  }
  try {
    strepToValue<Pair>("(1, 'a'");
    FAIL() << "no exception";
  } catch (RangeException const& e) {
    EXPECT_STREQ(e.what(), "expected \")\" at column 7, found end of text");
  }
}

// needString() is given just a position and an end. With no strepToValue() around it to supply the
// start of the text, the message leaves the column out.
TEST(StrepNeedString, OutsideAParseTheMessageStillSaysWhatWasFound) {
  auto const got = run("xyz", [](auto& pos, auto const& end) { needString(pos, end, " Value"); });
  EXPECT_EQ(got.error, "expected \"Value\", found \"xyz\"");
}

struct StringCase {
  char const* text;
  std::optional<std::string> value;  // none: the reader fails
  // Position just after the closing quote, compared only when the row has a value.
  std::size_t end = 0;
};

// Positions count characters of the text, not of the value: 'a\'b' takes six characters and yields
// the three of a'b. The quote that opened the string is the one that closes it, so the other kind
// may stand inside without a backslash.
TEST(StrepQuotedString, ReadsSingleOrDoubleQuotedWithEscapes) {
  StringCase const cases[] = {
      {"'abc'", "abc", 5},
      {"  \"x y\" rest", "x y", 7},
      {"''", "", 2},
      {"'a\\'b'", "a'b", 6},
      {"'a\\\\b'", "a\\b", 6},
      {"\"it's\"", "it's", 6},
      {"'say \"hi\"'", "say \"hi\"", 10},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"'abc", std::nullopt},
      {"'abc\\'", std::nullopt},  // the escaped quote does not close it
      {"'abc\"", std::nullopt},   // the other quote does not close it
  };
  for (auto const& c : cases) {
    // A failing reader must leave its target as it was, even for "'abc", where the error shows
    // only after three characters have been read.
    String8 value = "untouched";
    auto const got =
        run(c.text, [&](auto& pos, auto const& end) { sequenceToValue(pos, end, &value); });
    if (c.value) {
      EXPECT_EQ(got.pos, c.end) << c.text << ": " << got.error;
      EXPECT_EQ(value, *c.value) << c.text;
    } else {
      EXPECT_FALSE(got.pos) << c.text;
      EXPECT_THAT(got.error, HasSubstr("quoted string")) << c.text;
      EXPECT_EQ(value, "untouched") << c.text;
    }
  }
}

// The strings hold what writer and reader must agree on: both quotes, backslashes and a newline.
// For a string that ends in a backslash the writer has to double it, or it would escape the
// closing quote and the text would not read back.
TEST(StrepQuotedString, WriterOutputReadsBackUnchanged) {
  for (String8 const s :
       {"", "plain", "it's", "back\\slash", "\\'", "''\\\\", "\"dq\"", "new\nline", "trailing\\"}) {
    String8 const text = valueToStrep(s);
    ASSERT_EQ(text.front(), '\'');
    String8 back;
    auto const got =
        run(text, [&](auto& pos, auto const& end) { sequenceToValue(pos, end, &back); });
    EXPECT_EQ(got.pos, text.size()) << text << " " << got.error;
    EXPECT_EQ(back, s) << text;
  }
  // The round trip would accept any escaping the reader can undo; these lines fix the exact form,
  // for a String8, a Name and a literal.
  EXPECT_EQ(valueToStrep(String8("it's")), "'it\\'s'");
  EXPECT_EQ(valueToStrep(Name("eth0")), "'eth0'");
  EXPECT_EQ(valueToStrep("a\\b"), "'a\\\\b'");
}

TEST(StrepQuotedString, ReadsIntoAName) {
  Name n;
  auto const got =
      run(" 'sw0'", [&](auto& pos, auto const& end) { sequenceToValue(pos, end, &n); });
  EXPECT_EQ(got.pos, 6u);
  EXPECT_EQ(n, Name("sw0"));
}

struct IntCase {
  char const* text;
  // 64 bits wide so that the table of the 32-bit reader can use the same type.
  std::optional<U64> value;  // none: the reader fails
  std::size_t end = 0;
  // A failing row has to set this: the default "" is part of every text and would accept any
  // message.
  char const* error = "";  // part of the error text
};

// The limit is tested on both sides: 18446744073709551615 is the largest 64-bit value, and one
// more must fail instead of wrapping to 0. Leading zeros do not make a number octal. "0x" without
// a digit fails as a whole; it is not read as 0 with the "x" left over.
TEST(StrepInteger, ReadsDecimalAndHexNamingTheAttributeOnFailure) {
  IntCase const cases[] = {
      {"0", 0, 1},
      {"  42,", 42, 4},
      {"120}", 120, 3},
      {"18446744073709551615", std::numeric_limits<U64>::max(), 20},
      {"0x1f", 31, 4},
      {"0XfF ", 255, 4},
      {"0xffffffffffffffff", std::numeric_limits<U64>::max(), 18},
      {"007", 7, 3},
      {"12ab", 12, 2},  // stops at the first non-digit; the caller's next token decides
      {"", std::nullopt, 0, "cannot read an unsigned integer for attribute count"},
      {"  ", std::nullopt, 0, "cannot read an unsigned integer for attribute count"},
      {"abc", std::nullopt, 0, "cannot read an unsigned integer for attribute count"},
      {"-1", std::nullopt, 0, "cannot read an unsigned integer for attribute count"},
      {"+1", std::nullopt, 0, "cannot read an unsigned integer for attribute count"},
      {"0x", std::nullopt, 0, "cannot read an unsigned integer for attribute count"},
      {"0xg", std::nullopt, 0, "cannot read an unsigned integer for attribute count"},
      {"18446744073709551616", std::nullopt, 0, "attribute count does not fit 64 bits"},
      {"0x10000000000000000", std::nullopt, 0, "attribute count does not fit 64 bits"},
  };
  for (auto const& c : cases) {
    // No row yields 99, so a reader that stores something before it fails is caught below.
    U64 value = 99;
    auto const got = run(
        c.text, [&](auto& pos, auto const& end) { sequenceToValue(pos, end, &value, "count"); });
    if (c.value) {
      EXPECT_EQ(got.pos, c.end) << c.text << ": " << got.error;
      EXPECT_EQ(value, *c.value) << c.text;
    } else {
      EXPECT_FALSE(got.pos) << c.text;
      EXPECT_THAT(got.error, HasSubstr(c.error)) << c.text;
      EXPECT_EQ(value, 99u) << c.text;
    }
  }
}

// 4294967296 is one more than 32 bits hold. Cut to 32 bits it would be 0, a plausible value, so
// the reader has to refuse it and leave the target alone.
TEST(StrepInteger, ThirtyTwoBitReaderRejectsWiderValues) {
  IntCase const cases[] = {
      {"4294967295", 0xffffffffu, 10},
      {"0xffffffff", 0xffffffffu, 10},
      {"4294967296", std::nullopt, 0, "value of attribute plxLinkStatus does not fit 32 bits"},
      {"0x100000000", std::nullopt, 0, "value of attribute plxLinkStatus does not fit 32 bits"},
      {"x", std::nullopt, 0, "cannot read an unsigned integer for attribute plxLinkStatus"},
  };
  for (auto const& c : cases) {
    U32 value = 99;
    auto const got = run(c.text, [&](auto& pos, auto const& end) {
      sequenceToValue(pos, end, &value, "plxLinkStatus");
    });
    if (c.value) {
      EXPECT_EQ(got.pos, c.end) << c.text << ": " << got.error;
      EXPECT_EQ(value, *c.value) << c.text;
    } else {
      EXPECT_FALSE(got.pos) << c.text;
      EXPECT_THAT(got.error, HasSubstr(c.error)) << c.text;
      EXPECT_EQ(value, 99u) << c.text;
    }
  }
}

// The text is decimal whatever the notation in the source: 0x78 is written as "120".
TEST(StrepInteger, WriterIsDecimalAndReadsBack) {
  for (U64 v : {U64{0}, U64{1}, U64{0x78}, U64{0x3fc3c}, U64{0xffffffff},
                std::numeric_limits<U64>::max()}) {
    String8 const text = valueToStrep(v);
    EXPECT_EQ(text, std::to_string(v));
    U64 back = 0;
    auto const got =
        run(text, [&](auto& pos, auto const& end) { sequenceToValue(pos, end, &back, "v"); });
    EXPECT_EQ(got.pos, text.size());
    EXPECT_EQ(back, v);
  }
}

struct WholeCase {
  char const* text;
  char const* error;  // "" for success
};

// "(7, 'a')" fills columns 0 to 7, so an "x" right after it is junk at column 8. With three blanks
// between, the column is 11, that of the first character that is not whitespace.
TEST(StrepToValue, RejectsAnythingButWhitespaceAfterTheValue) {
  WholeCase const cases[] = {
      {"(7, 'a')", ""},
      {"  ( 7 , 'a' )  ", ""},
      {"(7, 'a')\n\t", ""},
      {"(7, 'a')x", "junk at column 8 deserializing (7, 'a')x"},
      {"(7, 'a')   x", "junk at column 11 deserializing (7, 'a')   x"},
      {"(7, 'a'))", "junk at column 8 deserializing (7, 'a'))"},
  };
  for (auto const& c : cases) {
    try {
      Pair const p = strepToValue<Pair>(c.text);
      // Reached when nothing was thrown, so a row that wants an error fails here.
      EXPECT_STREQ(c.error, "") << c.text;
      EXPECT_EQ(p.x, 7u);
      EXPECT_EQ(p.s, "a");
    } catch (RangeException const& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }
}

TEST(StrepToValue, NestedParsesReportColumnsOfTheirOwnText) {
  // A type whose parser parses a text of its own, from inside an outer parse.
  struct Outer {
    Outer(String8::IteratorConst& pos, String8::IteratorConst const& end) {
      needString(pos, end, " <");
      // The inner failure is caught here so that the outer parse goes on and has to read its own "
      // >" afterwards.
      try {
        strepToValue<Pair>("(1 'b')");
      } catch (RangeException const& e) {
        inner = e.what();
      }
      needString(pos, end, " >");
    }
    std::string inner;
  };
  // The token's blank takes the space first, so the column is that of the quote, 3, in the inner
  // text.
  EXPECT_EQ(strepToValue<Outer>("<>").inner, "expected \",\" at column 3, found \"'b')\"");
  try {
    strepToValue<Outer>("<?");
    FAIL() << "no exception";
  } catch (RangeException const& e) {
    // The "?" is at column 1 of the outer text. A start left over from the failed inner parse
    // would give a wrong column here.
    EXPECT_STREQ(e.what(), "expected \">\" at column 1, found \"?\"");
  }
}

}  // namespace
}  // namespace Zel
