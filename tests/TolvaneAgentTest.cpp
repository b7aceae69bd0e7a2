/*
 * Checks the agent's outward texts and names against literal expectations: the log catalogue, the
 * stage texts at load, the registered type names and the records the trace macro makes. The
 * catalogue tests walk a table of expected rows against the log handles, then raise some messages
 * through a capture. The trace tests share a fixture that turns the process-wide trace facility
 * off before a test and restores it afterwards, so a test enables just the level it needs. Near
 * the end the trace source macro is redefined, and TRACE lines below that point carry another
 * source name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "TolvaneAgent.h"
#include "platform/zel/Type.h"

namespace TolvaneAgent {
namespace {

// One expected row. The handle is held by address, so the row reads the live log handle when the
// test runs, while the texts are literals in which trailing spaces count.
struct Expected {
  Zel::LogHandle const* handle;
  char const* name;
  Zel::LogSeverity severity;
  char const* format;
  char const* explanation;
  char const* action;
};

// The two communication errors and the switchover failure share this advice, so its wording is
// kept once.
char const* const persists =
    "If this problem persists, please contact your support representative for assistance.";
// The advice of the two emergency rows, the CPU link error and the port misconfiguration.
char const* const reboot =
    "Reboot the switch to try to recover the failure and contact your support representative "
    "for assistance.";
// Compared as a whole with the handle's recommended action, so rewording it here alone makes the
// three rows that use it fail.
char const* const infoOnly = "No action required -- this message if for information only";

// The test cannot discover handles by itself: a new log message is checked only once it has a row
// here.
Expected const catalogue[] = {
    {&HARDWARE_PCIE_COMM_ERROR, "HARDWARE_PCIE_COMM_ERROR", Zel::LogSeverity::error,
     "Multiple smbus access to Pcie switch %s have failed",
     "Software detected a problem communicating to a pcie switch in the system", persists},
    {&HARDWARE_PCIE_SUPE_INIT_COMM_ERROR, "HARDWARE_PCIE_SUPE_INIT_COMM_ERROR",
     Zel::LogSeverity::error, "Smbus access to the supervisors Pcie switch %s has failed ",
     "Software detected a problem communicating to a pcie switch in the system, this may cause "
     "linecard or fabric cards to fail to power on.",
     persists},
    {&HARDWARE_SUPERVISOR_PCIE_LINK_ERROR, "HARDWARE_SUPERVISOR_PCIE_LINK_ERROR",
     Zel::LogSeverity::emergency, "The Pcie link to the CPU has failed ",
     "Software detected a link failure between the CPU and one of its two Pcie switches, this "
     "will prevent the system operating correctly",
     reboot},
    {&HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR, "HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR",
     Zel::LogSeverity::emergency,
     "The Pcie switch %s port %s is misconfigured, one or more cards will fail to operate",
     "Software detected a configuration error in the Pcie switch, this will prevent the system "
     "operating correctly",
     reboot},
    {&HARDWARE_SUPERVISOR_PCIE_SWITCHOVER, "HARDWARE_SUPERVISOR_PCIE_SWITCHOVER",
     Zel::LogSeverity::informational, "%s is being switched over to the standby supervisor",
     "Software detected a change in the active supervisor, hardware control is being "
     "transferred to the this supervisor",
     "No action required."},
    {&HARDWARE_SUPERVISOR_PCIE_SWITCHOVER_FAILURE, "HARDWARE_SUPERVISOR_PCIE_SWITCHOVER_FAILURE",
     Zel::LogSeverity::error, "Unable to switch %s over to the standby supervisor",
     "Software detected a change in the active supervisor, but was unable to switch this card "
     "over to the standby supervisor",
     persists},
    {&HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR, "HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR",
     Zel::LogSeverity::error, "Unable to switch %s over to the standby supervisor",
     "Possible hardware removal.", infoOnly},
    {&HARDWARE_PCIE_SWITCH_NO_UPSTREAM, "HARDWARE_PCIE_SWITCH_NO_UPSTREAM", Zel::LogSeverity::error,
     "Unable to find upstream device for %s", "Possible hardware removal.", infoOnly},
    {&HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT, "HARDWARE_PCIE_SWITCH_EGRESS_CREDIT_TIMEOUT",
     Zel::LogSeverity::informational, "PCIE switch %s detected egress credit timeout on port %s",
     "Possible hardware reset.", infoOnly},
};

TEST(LogCatalogue, EveryEntryExactlyAsPublished) {
  for (auto const& e : catalogue) {
    Zel::LogHandle const& h = *e.handle;
    // Names the row in a failure message; without it a mismatch in the loop would not say which
    // handle it belongs to.
    SCOPED_TRACE(e.name);
    EXPECT_EQ(h.name(), e.name);
    EXPECT_EQ(h.severity(), e.severity);
    EXPECT_EQ(h.format(), e.format);
    EXPECT_EQ(h.explanation(), e.explanation);
    EXPECT_EQ(h.recommendedAction(), e.action);
    // The rate limit is expected to be the same for all rows, so it is written here and has no
    // column in the table.
    EXPECT_EQ(h.rateLimitValue1(), 0.0);
    EXPECT_EQ(h.rateLimitValue2(), 1.0);
    EXPECT_EQ(h.rateLimitArgs(), 0);
  }
}

TEST(LogCatalogue, SeverityNumbersAndSharedTexts) {
  // Pins the numeric values 0, 3 and 6, which are the syslog numbers. The table compares
  // enumerators with enumerators and would not notice if they were renumbered.
  EXPECT_EQ(static_cast<int>(HARDWARE_SUPERVISOR_PCIE_LINK_ERROR.severity()), 0);
  EXPECT_EQ(static_cast<int>(HARDWARE_PCIE_COMM_ERROR.severity()), 3);
  EXPECT_EQ(static_cast<int>(HARDWARE_SUPERVISOR_PCIE_SWITCHOVER.severity()), 6);
  // The switchover failure and the bus error read alike but are explained differently.
  EXPECT_EQ(HARDWARE_SUPERVISOR_PCIE_SWITCHOVER_FAILURE.format(),
            HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR.format());
  EXPECT_EQ(HARDWARE_SUPERVISOR_PCIE_SWITCHOVER_FAILURE.severity(),
            HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR.severity());
  // The raised text and severity of these two are equal, so the explanation and the action are
  // what tells them apart.
  EXPECT_NE(HARDWARE_SUPERVISOR_PCIE_SWITCHOVER_FAILURE.explanation(),
            HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR.explanation());
  EXPECT_NE(HARDWARE_SUPERVISOR_PCIE_SWITCHOVER_FAILURE.recommendedAction(),
            HARDWARE_SUPERVISOR_PCIE_SWITCH_BUS_ERROR.recommendedAction());
}

TEST(LogCatalogue, RaisedMessagesAreNeverSuppressed) {
  Zel::LogCapture capture;
  // Three equal messages in a row would show any suppression of repeats: the capture must hold 3 +
  // 1 + 1 = 5 texts, in the order raised.
  for (int i = 0; i < 3; ++i) Zel::log(HARDWARE_SUPERVISOR_PCIE_LINK_ERROR);
  // The arguments fill the %s places from left to right, the switch first and then the port.
  Zel::log(HARDWARE_SUPERVISOR_PCIE_SWITCH_CONFIG_ERROR, Zel::Name("plx0"), Zel::Name("dp3"));
  Zel::log(HARDWARE_PCIE_SUPE_INIT_COMM_ERROR, Zel::Name("plx0"));
  EXPECT_EQ(capture.texts(),
            (std::vector<Zel::String8>{
                "The Pcie link to the CPU has failed ",
                "The Pcie link to the CPU has failed ",
                "The Pcie link to the CPU has failed ",
                "The Pcie switch plx0 port dp3 is misconfigured, one or more cards will fail to "
                "operate",
                "Smbus access to the supervisors Pcie switch plx0 has failed ",
            }));
}

TEST(StageTexts, AtLoad) {
  EXPECT_EQ(pcieAcquiredStage, "PCIEAcquired");
  // The path is a global that starting a system agent fills in, so this holds only while no
  // earlier test in the process has left a value there.
  EXPECT_TRUE(stageConfigPath.empty());
}

TEST(ProgramTypes, RegisteredByNameInOrder) {
  char const* const names[] = {
      "TolvaneAgent::SwitchDriver::State",
      "TolvaneAgent::SwitchDriver::InResetState",
      "TolvaneAgent::SwitchDriver::StuckDownstreamPortState",
      "TolvaneAgent::RegisterOffset",
      "TolvaneAgent::RegisterMask",
      "TolvaneAgent::RegisterIndex",
      "TolvaneAgent::SwitchDriverBase",
      "TolvaneAgent::SwitchDriver",
      "TolvaneAgent::SwitchDriver8600",
      "TolvaneAgent::SwitchDriver8700",
      "TolvaneAgent::StandbySwitchDriver",
      "TolvaneAgent::StandbySwitchDriver8600",
      "TolvaneAgent::StandbySwitchDriver8700",
      "TolvaneAgent::SwitchDirReactor",
      "TolvaneAgent::Agent",
      "TolvaneAgent::RedundancyStatusSm",
      "TolvaneAgent::TolvaneSsoStatusSm",
      "TolvaneAgent::PeerPciDeviceStatusDirMounter",
  };
  // Only the relative order of the listed names matters; other types may be registered between
  // them.
  std::vector<Zel::Type const*> const order = Zel::TypeRegistry::instance().types();
  // Starts at -1 so that a first type at position 0 still counts as later.
  std::ptrdiff_t previous = -1;
  for (char const* n : names) {
    Zel::Type const* t = Zel::TypeRegistry::instance().type(n);
    // Must stop here: a null type would not be found in the order, its position would be the
    // order's size, and the comparison below could pass wrongly.
    ASSERT_NE(t, nullptr) << n;
    std::ptrdiff_t const pos = std::find(order.begin(), order.end(), t) - order.begin();
    EXPECT_GT(pos, previous) << n << " registered out of order";
    previous = pos;
  }
}

// Every level off and no coverage stream while a test runs; the handle's levels as found
// (the environment may enable some) come back afterwards.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the levels are cleared, or the teardown would restore zero.
    saved_ = _defaultTraceHandle().facility().levels();
    _defaultTraceHandle().facility().levelsIs(0);
    Zel::coverageStreamIs(nullptr);
  }
  void TearDown() override { _defaultTraceHandle().facility().levelsIs(saved_); }
  // Placed inside traced text, it shows whether the macro evaluated its operands, since the count
  // moves only when the text is built.
  int touch() { return ++evaluated; }

  int evaluated = 0;

 private:
  U32 saved_ = 0;
};

TEST_F(Trace, OneHandleNamedTolvaneAgent) {
  Zel::TraceHandle& first = _defaultTraceHandle();
  // Compares addresses: two handles of the same name would pass a comparison by name but hold
  // separate identities.
  EXPECT_EQ(&first, &_defaultTraceHandle());
  EXPECT_EQ(first.name(), "TolvaneAgent");
  EXPECT_FALSE(first.defaultOn());
}

TEST_F(Trace, AllLevelsOffBuildsNoText) {
  Zel::TraceCapture capture;
  for (int level = 0; level <= 9; ++level) TRACE(level, "text " << touch());
  // Ten TRACE statements ran, yet no operand was evaluated, so side effects must not be put into
  // traced text.
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(Trace, LineCarriesLevelSourceLineAndFunction) {
  Zel::TraceCapture capture;
  _defaultTraceHandle().facility().enabledIs(5, true);
  // The record must carry the line on which the TRACE statement begins, although the statement
  // spans two. Nothing may be inserted between this line and the TRACE, or the number is off.
  int const line = __LINE__ + 1;
  TRACE(5, "sw0"
               << ": link up " << touch());
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(capture.records().size(), 1u);
  auto const& r = capture.records()[0];
  EXPECT_EQ(r.facility, "TolvaneAgent");
  EXPECT_EQ(r.context, "<unknown>");
  EXPECT_EQ(r.source, "TolvaneAgent");
  EXPECT_EQ(r.line, line);
  // GoogleTest compiles the body of a test into a member function of this name.
  EXPECT_EQ(r.function, "TestBody");
  EXPECT_EQ(r.text, "sw0: link up 1");
}

// The family drivers name themselves as the source of their lines.
#undef TOLVANE_TRACE_SOURCE
// TRACE takes the macro's value where it is expanded, so the tests above keep "TolvaneAgent" as
// their source. New tests that expect that name belong above this point.
#define TOLVANE_TRACE_SOURCE "Tolvane8700"

TEST_F(Trace, SourceNameFollowsTheIncludingSource) {
  Zel::TraceCapture capture;
  // The level is still enabled on the same default handle; just the source of the record differs.
  _defaultTraceHandle().facility().enabledIs(0, true);
  TRACE(0, "x");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].source, "Tolvane8700");
}

}  // namespace
}  // namespace TolvaneAgent
