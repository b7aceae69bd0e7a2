// The runner's command line: what to run (the scenario, the agent library), on which
// clock and for how long, and where its output goes.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Runner {

struct Options {
  std::string scenario;
  std::string library;  // empty: ../lib/libTolvaneAgent.so.0 beside the executable
  bool virtualClock = false;              // --virtual
  std::optional<double> virtualDuration;  // its simulated seconds; none: the scenario's runFor
  std::optional<double> duration;         // --duration: real seconds to run
  bool json = false;
  bool quiet = false;
  bool check = false;
  std::string smbusLog;
  bool help = false;
  bool version = false;
};

// A command line that cannot be followed; the text says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// argv without the program name.
Options parseOptions(std::vector<std::string> const& args);
std::string usageText(std::string const& program);
// "PROGRAM VERSION", and the commit when built from a git checkout.
std::string versionText(std::string const& program);

// Written at build time (cmake/Version.cmake); kCommit is empty outside a checkout.
extern char const* const kVersion;
extern char const* const kCommit;

}  // namespace Runner
