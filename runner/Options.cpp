/*
 * Turns the argument list into an Options value in one pass from left to right, throwing
 * UsageError at the first argument it cannot follow. An argument that starts with "--" is split at
 * its '=' before its name is matched, and take() and noValue() then settle whether a value belongs
 * to it. What concerns the whole command line, a missing scenario or two clashing clocks, is
 * checked after the loop. The usage and version texts are returned as strings, so printing is left
 * to the caller.
 */
#include "runner/Options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace Runner {

namespace {

double secondsOf(std::string const& option, std::string const& text) {
  char* end = nullptr;
  double const v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so a nonzero *end refuses "5s". It also
  // accepts "inf" and "nan", and turns "1e999" into infinity; isfinite refuses these.
  if (text.empty() || !end || *end != 0 || !std::isfinite(v) || v <= 0) {
    throw UsageError(option + " needs a number of seconds above 0, not \"" + text + "\"");
  }
  return v;
}

// Judges the start alone: an optional sign, an optional point, then a digit. "-5" and ".5x" pass
// and are left for secondsOf to refuse, while "-q" and "run.json" do not. In an empty text,
// text[0] is the terminating null, so the result is false.
bool looksLikeANumber(std::string const& text) {
  std::size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (at < text.size() && text[at] == '.') ++at;
  return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
}

}  // namespace

Options parseOptions(std::vector<std::string> const& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool hasValue = false;
    // Searching backwards from position 0 makes this a prefix test. Only the first '=' splits, so
    // "--library=a=b.so" gives the value "a=b.so"; short options are not split, and "-q=1" ends as
    // an unknown option.
    if (a.rfind("--", 0) == 0) {
      auto const eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
        hasValue = true;
      }
    }
    // The value after '=' wins, even an empty one. Otherwise the next argument is consumed
    // whatever it looks like, and i, captured by reference, moves on so that the loop does not
    // read it again.
    auto take = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      return args[++i];
    };
    auto noValue = [&] {
      if (hasValue) throw UsageError(a + " takes no value");
    };
    if (a == "-h" || a == "--help") {
      noValue();
      o.help = true;
    } else if (a == "--version") {
      noValue();
      o.version = true;
    } else if (a == "--virtual") {
      // Its number is optional: what follows is its number when it starts like one.
      o.virtualClock = true;
      if (hasValue) {
        o.virtualDuration = secondsOf(a, value);
      } else if (i + 1 < args.size() && looksLikeANumber(args[i + 1])) {
        // Looking ahead before moving i leaves "run.json" in "--virtual run.json" to the next turn
        // as the scenario, with virtualDuration unset.
        o.virtualDuration = secondsOf(a, args[++i]);
      }
    } else if (a == "--duration") {
      o.duration = secondsOf(a, take());
    } else if (a == "--json") {
      noValue();
      o.json = true;
    } else if (a == "--quiet" || a == "-q") {
      noValue();
      o.quiet = true;
    } else if (a == "--check") {
      noValue();
      o.check = true;
    } else if (a == "--smbus-log") {
      o.smbusLog = take();
      if (o.smbusLog.empty()) throw UsageError("--smbus-log needs a file name");
    } else if (a == "--library") {
      o.library = take();
      // "--library=" gets through take() with an empty value, which in Options would mean that the
      // default library is wanted.
      if (o.library.empty()) throw UsageError("--library needs a file name");
    } else if (a == "--") {
      // What follows "--" is a scenario name even with a leading dash. This loop takes i to the
      // end, so the outer loop ends with it.
      for (++i; i < args.size(); ++i) {
        if (!o.scenario.empty()) throw UsageError("one scenario only: \"" + args[i] + "\"");
        o.scenario = args[i];
      }
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option " + args[i]);
    } else {
      if (!o.scenario.empty()) throw UsageError("one scenario only: \"" + a + "\"");
      o.scenario = a;
    }
  }
  // Help and version need no scenario, so they return before the checks below; an error met in the
  // loop has still been thrown.
  if (o.help || o.version) return o;
  if (o.scenario.empty()) throw UsageError("no scenario file given");
  if (o.virtualClock && o.duration) {
    throw UsageError("--virtual and --duration exclude each other");
  }
  return o;
}

std::string usageText(std::string const& program) {
  // In a raw string the line breaks and columns print as they stand, and a closing parenthesis
  // directly followed by a double quote would end it.
  return "Usage: " + program + R"( [OPTION]... SCENARIO

Runs the Tolvane agent library on a simulated chassis: loads libTolvaneAgent.so.0,
starts its per-cell agent and its system agent on the supervisor that SCENARIO (a JSON
file) names, serves their database mounts from the chassis, and runs until stopped.
Each switch's driver state and in-reset step, and each event of the scenario's timeline,
are printed as they happen, and a status table at exit; the scenario's expectations are
checked.

Options:
  --virtual [SECONDS] run on a virtual clock for SECONDS of simulated time, then stop
                      (as fast as the host allows; for tests); without SECONDS, for the
                      scenario's "runFor" (60 when it gives none)
  --duration SECONDS  run in real time for SECONDS, then stop (default: until SIGINT
                      or SIGTERM)
  --json              print the whole run as JSON Lines: each line of the timeline,
                      the status, the expectations' results and an early end one
                      object with a "type" member
  --smbus-log FILE    write every SMBus transaction and every direct register access to
                      FILE, one per line: simulated time, chip, read/write (direct-read,
                      direct-write for direct access), the address word (the register
                      offset for direct access) in hex, the value, and "failed" for a
                      transaction that failed
  --library FILE      the agent library to load (default: ../lib/libTolvaneAgent.so.0
                      next to this program)
  --check             exit with status 4 unless every switch is running and in service
                      at the end
  -q, --quiet         do not print the state changes
  -h, --help          show this text and exit
  --version           show the version (and the commit built) and exit

Signals: SIGINT, SIGTERM and SIGHUP stop the run (the status is printed at exit);
SIGUSR1 prints the status at once. A signal that comes before the run has started
applies once it starts.

Exit status: 0 after a clean stop; 1 when the agent library cannot be loaded, the
SMBus log cannot be written or the run fails; 2 for a bad command line or scenario; 4 with --check when a switch is not
running; 5 when an expectation of the scenario is unmet; an agent's own exit status
when it stops itself.

The run goes on in a child process. When it ends before its time (an agent's fatal
bus-error exit, a crash, an agent that stops itself), the simulated time and the cause
are printed on standard error; --check then exits with status 4, and a crash ends
with status 1.

Every line of the run (states, steps, events, the drivers' reactions, the product's
console lines, log messages, traces) goes to standard output with its simulated time, in
order; the runner's own complaints go to standard error. ZEL_TRACE chooses the trace
levels (see README.md).
)";
}

std::string versionText(std::string const& program) {
  std::string text = program + " " + kVersion;
  if (*kCommit) text += std::string(" (commit ") + kCommit + ")";
  return text + "\n";
}

}  // namespace Runner
