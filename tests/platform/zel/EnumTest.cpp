/*
 * Checks how an enum declared with ZEL_ENUM_TEXT turns into text and back. Numbers, names and
 * quoted names all convert to a value, and a number or name outside the list throws
 * RangeException.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/zel/Enum.h"

namespace {

class Machine {
 public:
  enum State : U32 { unknown, initializing, inReset, running };
  ZEL_ENUM_TEXT(State, "Machine::State", "unknown", "initializing", "inReset", "running")
};

TEST(Enum, TextForms) {
  EXPECT_EQ(stringValue(Machine::running), "running");
  // A value with no name prints as type and number.
  EXPECT_EQ(stringValue(static_cast<Machine::State>(7)), "Machine::State(7)");
  EXPECT_EQ(valueToStrep(Machine::inReset), "'inReset'");
  std::ostringstream os;
  os << Machine::initializing;
  EXPECT_EQ(os.str(), "initializing");
}

TEST(Enum, ConversionsAndTheirErrors) {
  EXPECT_EQ(Machine::StateInstance(3), Machine::running);
  EXPECT_EQ(Machine::StateInstance(Zel::String8("inReset")), Machine::inReset);
  try {
    Machine::StateInstance(4);
    FAIL();
  } catch (Zel::RangeException const& e) {
    // A bad number reports the qualified type text, a bad name just "State".
    EXPECT_STREQ(e.what(), "Machine::State");
  }
  try {
    Machine::StateInstance(Zel::String8("Running"));  // names are case sensitive
    FAIL();
  } catch (Zel::RangeException const& e) {
    EXPECT_STREQ(e.what(), "State");
  }
}

TEST(Enum, ReadsAQuotedName) {
  Zel::String8 const text = " 'running' rest";
  auto pos = text.cbegin();
  Machine::State s = Machine::unknown;
  sequenceToValue(pos, text.cend(), &s);
  EXPECT_EQ(s, Machine::running);
  // The parse skips the leading blank and moves pos past the closing quote, so the rest stays
  // readable.
  EXPECT_EQ(Zel::String8(pos, text.cend()), " rest");
}

}  // namespace
