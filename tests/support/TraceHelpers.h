// Trace helpers for tests: a scoped switch of the agent's trace levels, and the captured
// lines a test looks for.
//
//   ScopedTraceLevels levels;          // every level on until the end of the scope
//   Zel::TraceCapture capture;
//   ...
//   EXPECT_EQ(tracesOf(capture, "doSetLinkEnable").size(), 1u);
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "TolvaneAgent.h"
#include "platform/zel/Trace.h"

namespace TestSupport {

// Enables the given trace levels of the agent's handle while it lives.
class ScopedTraceLevels {
 public:
  explicit ScopedTraceLevels(U32 levels = Zel::TraceFacility::allLevels)
      : saved_(TolvaneAgent::_defaultTraceHandle().facility().levels()) {
    TolvaneAgent::_defaultTraceHandle().facility().levelsIs(levels);
  }
  ~ScopedTraceLevels() { TolvaneAgent::_defaultTraceHandle().facility().levelsIs(saved_); }
  ScopedTraceLevels(ScopedTraceLevels const&) = delete;
  ScopedTraceLevels& operator=(ScopedTraceLevels const&) = delete;

 private:
  U32 saved_;
};

// The texts of the captured lines of one function.
inline std::vector<std::string> tracesOf(Zel::TraceCapture const& capture,
                                         std::string const& function) {
  std::vector<std::string> out;
  for (auto const& r : capture.records()) {
    if (r.function == function) out.push_back(r.text);
  }
  return out;
}

// Whether a line with exactly this text was captured (at this level, when one is given).
inline bool hasTrace(Zel::TraceCapture const& capture, int level, std::string const& text) {
  auto const& r = capture.records();
  return std::any_of(r.begin(), r.end(), [&](auto const& t) {
    return (level < 0 || t.level == level) && t.text == text;
  });
}
inline bool hasTrace(Zel::TraceCapture const& capture, std::string const& text) {
  return hasTrace(capture, -1, text);
}

// The in-reset steps whose completion the sequencer handled ("... Init: <switch> state:
// <step>"), in order.
inline std::vector<std::string> stepsOf(Zel::TraceCapture const& capture) {
  std::vector<std::string> out;
  for (auto const& r : capture.records()) {
    auto const at = r.text.find(" state: ");
    if (r.function == "handleOvikCompletionInReset" && at != std::string::npos) {
      out.push_back(r.text.substr(at + 8));
    }
  }
  return out;
}

// Runs a harness's virtual clock from expiry to expiry until pred holds, at most limit
// seconds; tells whether it holds.
template <typename H, typename Pred>
bool runUntil(H& h, Pred pred, double limit = 30) {
  double const end = h.env.now() + limit;
  while (!pred() && h.env.now() < end) {
    if (!h.env.advanceToNextExpiry()) break;
  }
  return pred();
}

}  // namespace TestSupport
