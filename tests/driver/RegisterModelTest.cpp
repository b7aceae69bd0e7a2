/*
 * Checks the register model's value types against literal tables. kOffsetTable pairs each
 * RegisterOffset field with its getter, its setter and the value expected for both chip families,
 * and the accessor and text tests loop over it or over entries drawn from it. The text tests go
 * from value to text and back, including the messages for bad input. The other tests hold the mask
 * constants to fixed numbers and push the bounded integers to their limits and beyond. Rows must
 * stay in field order, because names are matched by position.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "driver/RegisterModel.h"

namespace TolvaneAgent {
namespace {

using Zel::RangeException;
using Zel::String8;

struct OffsetRow {
  char const* name;
  // Member-function pointers let one loop run over the fields: (value.*row.write)(v) sets a field
  // and (value.*row.read)() gets it back.
  U32 (RegisterOffset::*read)() const;
  void (RegisterOffset::*write)(U32);
  U32 family8600;
  U32 family8700;
};

// ROW(plxLinkStatus, ...) yields the name as text, &RegisterOffset::plxLinkStatus and
// &RegisterOffset::plxLinkStatusIs, so a row cannot pair one field's getter with another field's
// setter.
#define ROW(name, a, b) \
  { #name, &RegisterOffset::name, &RegisterOffset::name##Is, a, b }
// The register map of both chip families, in field order.
OffsetRow const kOffsetTable[] = {
    ROW(plxLinkStatus, 0x78, 0x78),
    ROW(plxLinkCapability, 0x74, 0x74),
    ROW(plxSlotCapability, 0x7c, 0x7c),
    ROW(plxSlotStatus, 0x80, 0x80),
    ROW(plxLinkStatus2, 0x98, 0x98),
    ROW(plxBridgeControl, 0x3c, 0x3c),
    ROW(plxConfigUpstreamPort, 0x1dc, 0x360),
    ROW(plxDebugControl, 0, 0xa30),
    ROW(plxSoftwareConfigEnable, 0, 0x350),
    ROW(plxBadDllpCount, 0x1ec, 0xfb0),
    ROW(plxElectIdleMaskLow, 0x200, 0x200),
    ROW(plxElectIdleMaskHigh, 0x204, 0),
    ROW(plxPhyLayerTestLow, 0x228, 0x224),
    ROW(plxPhyLayerTestHigh, 0x22c, 0x228),
    ROW(plxPortEnableLow, 0x230, 0x208),
    ROW(plxPortEnableHigh, 0x234, 0),
    ROW(plxPhySafetyAndTest, 0x23c, 0x22c),
    ROW(plxGpioDirectionLow, 0x62c, 0x600),
    ROW(plxGpioDirectionHigh, 0x630, 0x604),
    ROW(plxGpioInputLow, 0x63c, 0x61c),
    ROW(plxGpioInputHigh, 0x640, 0),
    ROW(plxGpioOutputLow, 0x644, 0x624),
    ROW(plxGpioOutputHigh, 0x648, 0),
    ROW(plxSerdesDriveLevel0, 0xb98, 0xb98),
    ROW(plxSerdesDriveLevel1, 0xb9c, 0xb9c),
    ROW(plxSerdesDriveLevel2, 0xba0, 0xba0),
    ROW(plxSerdesDriveLevel3, 0xba4, 0xba4),
    ROW(plxDeEmphasis0, 0xba8, 0xba8),
    ROW(plxDeEmphasis1, 0xbac, 0xbac),
    ROW(plxDeEmphasis2, 0xbb0, 0xbb0),
    ROW(plxDeEmphasis3, 0xbb4, 0xbb4),
    ROW(plxRxEqualization0, 0xbb8, 0xbb8),
    ROW(plxRxEqualization1, 0xbbc, 0xbbc),
    ROW(plxSignalDetectLevel, 0xbc0, 0xbdc),
    ROW(plxAcsCapability, 0, 0),
    ROW(plxNtLinkBar2TranslationLower, 0x11c3c, 0x3fc3c),
    ROW(plxNtLinkBar2TranslationUpper, 0x11c40, 0x3fc40),
    ROW(plxNtLinkLut01, 0x11db4, 0x3fdb4),
    ROW(plxNtLinkBar2Setup, 0x110e8, 0x3f0e8),
    ROW(plxNtLinkCmdStatus, 0x11004, 0x3f004),
    ROW(plxNtVirtCmdStatus, 0x10004, 0x3e004),
    ROW(plxNtLinkStatus2, 0x11098, 0x3f098),
    ROW(plxNtBar2Setup, 0xd4, 0),
    ROW(plxNtBar3Setup, 0xd8, 0),
    ROW(plxNtVirtBar2SetupShadow, 0xd84, 0),
    ROW(plxNtVirtBar3SetupShadow, 0xd88, 0),
    ROW(plxEgressControl, 0x1e4, 0xf30),
};
#undef ROW

static_assert(std::size(kOffsetTable) == 47);
// Together the two assertions tie the table to the class: once fieldCount grows, this file does
// not compile until the table and both numbers are brought in line.
static_assert(RegisterOffset::fieldCount == 47);

TEST(RegisterOffset, FamiliesHoldExactlyTheRegisterMap) {
  RegisterOffset const f8600 = RegisterOffset::family8600();
  RegisterOffset const f8700 = RegisterOffset::family8700();
  for (std::size_t i = 0; i < std::size(kOffsetTable); ++i) {
    auto const& row = kOffsetTable[i];
    EXPECT_EQ((f8600.*row.read)(), row.family8600) << row.name;
    EXPECT_EQ((f8700.*row.read)(), row.family8700) << row.name;
    // The position matters beyond this test, since the writer emits the fields in this order.
    EXPECT_EQ(RegisterOffset::fieldNames[i], row.name) << "field order at " << i;
  }
}

TEST(RegisterOffset, EachSetterWritesOnlyItsOwnField) {
  RegisterOffset value;
  // The fields are written in one loop and read in another, with distinct values from 1000 to
  // 1046, so a setter that overwrites a field set earlier leaves a mismatch.
  for (std::size_t i = 0; i < std::size(kOffsetTable); ++i) {
    (value.*kOffsetTable[i].write)(static_cast<U32>(1000 + i));
  }
  for (std::size_t i = 0; i < std::size(kOffsetTable); ++i) {
    EXPECT_EQ((value.*kOffsetTable[i].read)(), 1000 + i) << kOffsetTable[i].name;
  }
  EXPECT_EQ(RegisterOffset(), RegisterOffset());
  EXPECT_NE(value, RegisterOffset());
}

// The text form built from the table, entries in the given order, with sep around tokens.
String8 textForm(std::vector<std::pair<std::string, U32>> const& entries, std::string const& sep) {
  // With an empty sep and one entry the result is
  // Value('TolvaneAgent::RegisterOffset',**{'plxLinkStatus':7}). Entries are taken as given, so
  // callers can leave keys out, repeat them or reverse them.
  String8 out = sep + "Value" + sep + "(" + sep + "'TolvaneAgent::RegisterOffset'" + sep + "," +
                sep + "**" + sep + "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += sep + "," + sep;
    out += sep + "'" + entries[i].first + "'" + sep + ":" + sep + std::to_string(entries[i].second);
  }
  return out + sep + "}" + sep + ")" + sep;
}

std::vector<std::pair<std::string, U32>> entries8600() {
  std::vector<std::pair<std::string, U32>> out;
  for (auto const& row : kOffsetTable) out.emplace_back(row.name, row.family8600);
  return out;
}

TEST(RegisterOffsetText, WriterGivesTheExactForm) {
  // Numbers are written in decimal: 0x78 becomes 120, 0x74 becomes 116 and 0x1e4 becomes 484.
  String8 const text = valueToStrep(RegisterOffset::family8600());
  EXPECT_THAT(text, ::testing::StartsWith("Value('TolvaneAgent::RegisterOffset', ** "
                                          "{'plxLinkStatus': 120, 'plxLinkCapability': 116, "));
  EXPECT_THAT(text, ::testing::EndsWith(", 'plxEgressControl': 484})"));
  // The writer's separators: ", " between entries, ": " after each key.
  String8 want = "Value('TolvaneAgent::RegisterOffset', ** {";
  for (auto const& row : kOffsetTable) {
    // Comparing addresses singles out the first row, the one entry with no separator before it.
    if (&row != &kOffsetTable[0]) want += ", ";
    want += "'" + std::string(row.name) + "': " + std::to_string(row.family8600);
  }
  EXPECT_EQ(text, want + "})");
  std::ostringstream os;
  os << RegisterOffset::family8700();
  EXPECT_EQ(os.str(), valueToStrep(RegisterOffset::family8700()));
  EXPECT_EQ(os.str().find('\n'), std::string::npos);
}

TEST(RegisterOffsetText, RoundTripsBothFamiliesAndExtremes) {
  RegisterOffset allOnes;
  // The largest value a field can hold is written as 4294967295 and must be read back without
  // overflow.
  for (auto const& row : kOffsetTable) (allOnes.*row.write)(0xffffffffu);
  for (RegisterOffset const& value :
       {RegisterOffset::family8600(), RegisterOffset::family8700(), RegisterOffset(), allOnes}) {
    String8 const text = valueToStrep(value);
    EXPECT_EQ(Zel::strepToValue<RegisterOffset>(text), value) << text;
  }
}

TEST(RegisterOffsetText, ParsesAnyOrderAnySpacingAndMissingKeys) {
  auto reversed = entries8600();
  std::reverse(reversed.begin(), reversed.end());
  auto const f8600 = RegisterOffset::family8600();
  // Fields are found by key and not by position, so the reversed list gives the same value.
  EXPECT_EQ(Zel::strepToValue<RegisterOffset>(textForm(reversed, "")), f8600);
  EXPECT_EQ(Zel::strepToValue<RegisterOffset>(textForm(entries8600(), " \t ")), f8600);
  EXPECT_EQ(Zel::strepToValue<RegisterOffset>(textForm(reversed, "\n")), f8600);

  // An empty list of keys is valid; the fields then keep the values of a default-constructed
  // RegisterOffset.
  EXPECT_EQ(Zel::strepToValue<RegisterOffset>("Value('TolvaneAgent::RegisterOffset', ** {})"),
            RegisterOffset());
  EXPECT_EQ(Zel::strepToValue<RegisterOffset>("Value('TolvaneAgent::RegisterOffset',**{ } )"),
            RegisterOffset());

  RegisterOffset two;
  two.plxEgressControlIs(0xf30);
  two.plxLinkStatusIs(7);
  EXPECT_EQ(Zel::strepToValue<RegisterOffset>(
                textForm({{"plxEgressControl", 0xf30}, {"plxLinkStatus", 7}}, "")),
            two);
  // Hex is read too, and double-quoted keys.
  EXPECT_EQ(Zel::strepToValue<RegisterOffset>(
                "Value('TolvaneAgent::RegisterOffset', ** {\"plxLinkStatus\": 0x7, "
                "'plxEgressControl': 0xf30})"),
            two);
}

TEST(RegisterOffsetText, DuplicateKeyKeepsTheLastValue) {
  // plxSlotStatus comes with 1 and then with 3; the later entry replaces the earlier one and no
  // error is raised.
  auto const value = Zel::strepToValue<RegisterOffset>(
      textForm({{"plxSlotStatus", 1}, {"plxBridgeControl", 2}, {"plxSlotStatus", 3}}, " "));
  EXPECT_EQ(value.plxSlotStatus(), 3u);
  EXPECT_EQ(value.plxBridgeControl(), 2u);
}

TEST(RegisterOffsetText, JunkColumnIsTheLengthOfTheValidPart) {
  String8 const valid = valueToStrep(RegisterOffset::family8700());
  // White space after the value is accepted on its own. It is also skipped before junk is looked
  // for, which is why the second case below expects a larger column.
  EXPECT_EQ(Zel::strepToValue<RegisterOffset>(valid + "  \t\n"), RegisterOffset::family8700());
  struct {
    String8 text;
    // Zero-based position of the first junk character: the value's length when x follows directly,
    // 3 more when three spaces come between.
    long long column;
  } const cases[] = {{valid + "x", static_cast<long long>(valid.size())},
                     {valid + "   x", static_cast<long long>(valid.size() + 3)},
                     {valid + ")", static_cast<long long>(valid.size())}};
  for (auto const& c : cases) {
    try {
      Zel::strepToValue<RegisterOffset>(c.text);
      // Reached only when the text was accepted; without this line a missing exception would go
      // unnoticed.
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (RangeException const& e) {
      EXPECT_EQ(std::string(e.what()),
                Zel::format("junk at column %lld deserializing %s", c.column, c.text.c_str()));
    }
  }
}

// The cases fix these rules: keys are quoted and case-sensitive, an unknown key is an error and
// not ignored, a comma must be followed by another key, and 4294967296, one past the 32-bit range,
// is refused instead of wrapping to 0. The type name is accepted in single quotes only, although
// keys may use either kind.
TEST(RegisterOffsetText, MalformedTextsFail) {
  // This is 42 characters long, which explains the columns in the messages: 22 more characters of
  // entry, comma and space end at column 64, and a closing brace alone ends at column 43.
  std::string const head = "Value('TolvaneAgent::RegisterOffset', ** {";
  struct {
    std::string text;
    char const* error;
    bool exact;  // else error is a part of the text
  } const cases[] = {
      {head + "'plxLinkStatus': 120", "premature end of value type RegisterOffset", true},
      // After a comma a key must follow.
      {head + "'plxLinkStatus': 120, ", "expected a quoted string at column 64, found end of text",
       true},
      {head, "premature end of value type RegisterOffset", true},
      {head + "'plxLinkStatus': 120, 'plxNoSuchThing': 5})",
       "RegisterOffset has no such attribute: plxNoSuchThing", true},
      {head + "'plxlinkstatus': 1})", "RegisterOffset has no such attribute: plxlinkstatus", true},
      {head + "'plxLinkStatus' 120})", "expected \":\"", false},
      {head + "plxLinkStatus: 120})", "quoted string", false},
      {head + "'plxLinkStatus': x})", "integer for attribute plxLinkStatus", false},
      {head + "'plxLinkStatus': 4294967296})", "plxLinkStatus does not fit 32 bits", false},
      {head + "'plxLinkStatus': 1 'plxSlotStatus': 2})", "expected \",\"", false},
      {head + "'plxLinkStatus': 1, })", "quoted string", false},
      {"Value('TolvaneAgent::RegisterIndex', ** {})", "expected \"'TolvaneAgent::RegisterOffset'\"",
       false},
      {"Value(\"TolvaneAgent::RegisterOffset\", ** {})",
       "expected \"'TolvaneAgent::RegisterOffset'\"", false},
      {head + "}", "expected \")\" at column 43, found end of text", true},
      {"", "expected \"Value\" at column 0, found end of text", true},
  };
  for (auto const& c : cases) {
    try {
      Zel::strepToValue<RegisterOffset>(c.text);
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (RangeException const& e) {
      // Inexact cases compare only the telling part of the message and leave the rest, such as the
      // column, open.
      if (c.exact) {
        EXPECT_STREQ(e.what(), c.error) << c.text;
      } else {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error)) << c.text;
      }
    }
  }
}

TEST(RegisterOffsetText, ConstructorLeavesThePositionAfterTheValue) {
  String8 const text = valueToStrep(RegisterOffset::family8600()) + "  , next";
  auto pos = text.cbegin();
  // The constructor moves pos past the value and the white space behind it, here two spaces, and
  // stops at the comma. It does not object to what follows, so a caller can go on parsing from
  // pos; the junk error belongs to strepToValue, which expects the text to end there.
  RegisterOffset const value(pos, text.cend());
  EXPECT_EQ(value, RegisterOffset::family8600());
  EXPECT_EQ(std::string(pos, text.cend()), ", next");
}

TEST(RegisterMask, ConstantsHaveTheirValues) {
  // Shows that the mask is usable in constant expressions; the table below repeats it at run time.
  static_assert(RegisterMask::plxHotPlugSlotConfigMask() == 0x60);
  RegisterMask const m;
  struct {
    U32 got;
    U32 want;
  } const cases[] = {
      {m.plxHotPlugSlotConfigMask(), 0x60},
      {m.plxErratum15RegLowValue(), 0x3ff},
      {m.plxErratum15RegHighValue(), 0xff},
      {m.plxErratum15RegValuePart2(), 0x800},
      {m.plxSlotStatusPresenceMask(), 0x400000},
      {m.plxLinkCapabilityActiveMask(), 0x100000},
      {m.plxLinkStatusActiveMask(), 0x20000000},
      {m.plxLinkStatus2SpeedMask(), 0xf},
      {m.plxLinkSpeed25(), 1},
      {m.plxLinkSpeed5(), 2},
      {m.plxDesiredSpeed(), 1},
      {m.plxEgressCreditTimeoutMask(), 0x400},
      {m.plxEgressCreditStatusMask(), 0x10000},
  };
  // The rows carry no names, so a failure prints the row's position in the table.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

// Every bounded type at and just past its limits.
struct BoundCase {
  char const* type;
  // Wide and signed, so that negative values and values above 32 bits reach the constructors
  // unchanged.
  long long value;
  char const* error;  // "" when accepted
};

// Picks the type by name at run time and checks that an accepted value comes back unchanged. A
// RangeException passes through to the caller, and an unknown name fails the test instead of being
// skipped.
void convert(std::string const& type, long long v) {
  if (type == "RegisterIndex") {
    EXPECT_EQ(RegisterIndex(v).value(), static_cast<U32>(v));
  } else if (type == "BarIndex") {
    EXPECT_EQ(BarIndex(v).value(), static_cast<U32>(v));
  } else if (type == "U2") {
    EXPECT_EQ(U2(v).value(), v);
  } else if (type == "U4") {
    EXPECT_EQ(U4(v).value(), v);
  } else if (type == "U10") {
    EXPECT_EQ(U10(v).value(), v);
  } else {
    FAIL() << type;
  }
}

TEST(BoundedTypes, AcceptTheirRangeAndRejectWithTheirOwnText) {
  char const* const kRegisterIndex =
      "RegisterIndex::value < RegisterIndex::min or > RegisterIndex::max not allowed";
  char const* const kBarIndex = "BarIndex::value < BarIndex::min or > BarIndex::max not allowed";
  // The value 0x100000000 + 5 would turn into the valid index 5 if it were cut to 32 bits before
  // the range check, so it must be rejected at full width.
  BoundCase const cases[] = {
      {"RegisterIndex", 0, ""},
      {"RegisterIndex", 21, ""},
      {"RegisterIndex", 22, kRegisterIndex},
      {"RegisterIndex", -1, kRegisterIndex},
      {"RegisterIndex", 0x100000000LL + 5, kRegisterIndex},
      {"BarIndex", 0, ""},
      {"BarIndex", 5, ""},
      {"BarIndex", 6, kBarIndex},
      {"BarIndex", -1, kBarIndex},
      {"U2", 3, ""},
      {"U2", 4, "U2::value < 0 or > 0x03 not allowed"},
      {"U4", 0x0f, ""},
      {"U4", 0x10, "U4::value < 0 or > 0x0f not allowed"},
      {"U10", 0x3ff, ""},
      {"U10", 0x400, "U10::value < 0 or > 0x03ff not allowed"},
  };
  for (auto const& c : cases) {
    try {
      convert(c.type, c.value);
      // Reached only when the constructor accepted the value, so a case that expects an error
      // fails here because its text is not empty.
      EXPECT_STREQ(c.error, "") << c.type << " " << c.value;
    } catch (RangeException const& e) {
      EXPECT_STREQ(e.what(), c.error) << c.type << " " << c.value;
    }
  }
  static_assert(RegisterIndex::min == 0 && RegisterIndex::max == 21);
  static_assert(BarIndex::min == 0 && BarIndex::max == 5);
}

TEST(RegisterIndex, TextFormIsTheNumberAlone) {
  // Unlike RegisterOffset, an index is written without the Value(...) wrapper around it.
  EXPECT_EQ(valueToStrep(RegisterIndex(17)), "17");
  std::ostringstream os;
  os << RegisterIndex(3) << ' ' << BarIndex(4);
  EXPECT_EQ(os.str(), "3 4");
  EXPECT_EQ(RegisterIndex(), RegisterIndex(0));
  EXPECT_LT(RegisterIndex(2), RegisterIndex(3));

  // Decimal and hex are both read, with 0x15 giving 21, and white space around the number is
  // skipped. The number 22 fits 32 bits but not the index range, so it gets the type's own
  // message, whereas 4294967296 already fails the 32-bit check. Junk columns count from 0: 1 for
  // "5x" and 2 for "5 x".
  struct {
    char const* text;
    long long value;  // -1: fails with error
    char const* error;
  } const cases[] = {
      {"21", 21, ""},
      {" 0 ", 0, ""},
      {"0x15", 21, ""},
      {"22", -1, "RegisterIndex::value < RegisterIndex::min or > RegisterIndex::max not allowed"},
      {"4294967296", -1, "value of attribute value does not fit 32 bits"},
      {"five", -1, "cannot read an unsigned integer for attribute value"},
      {"5 x", -1, "junk at column 2 deserializing 5 x"},
      {"5x", -1, "junk at column 1 deserializing 5x"},
  };
  for (auto const& c : cases) {
    try {
      RegisterIndex const idx = Zel::strepToValue<RegisterIndex>(c.text);
      // An accepted index is unsigned and cannot equal -1 after widening, so a text that should
      // fail but parses is caught here.
      EXPECT_EQ(static_cast<long long>(idx.value()), c.value) << c.text;
    } catch (RangeException const& e) {
      // An exception is right only for the rows marked -1; for the others this line reports it.
      EXPECT_EQ(c.value, -1) << c.text;
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error)) << c.text;
    }
  }
  EXPECT_EQ(Zel::strepToValue<RegisterIndex>(valueToStrep(RegisterIndex(9))), RegisterIndex(9));
}

}  // namespace
}  // namespace TolvaneAgent
