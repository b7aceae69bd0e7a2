// The run's one timeline: every line the run prints (state and step lines, events, the
// product's console lines, log messages, traces, the takeover's report, expectation
// results) goes to one stream in the order it happens, each with the simulated time: as
// text ("   12.345678 fabricSwitch state running") or, with --json, as one JSON object a
// line whose "type" member tells the kinds apart ({"type": "state", "time": 12.345678,
// "switch": "fabricSwitch", "state": "running"}). The runner's own complaints go to
// standard error besides (errors()).
//
// TYPICAL USAGE
//   Runner::Output out(stdout, json);
//   out.lineIs(Zel::now(), "state", "fabricSwitch state running",
//              {{"switch", "fabricSwitch"}, {"state", "running"}});
//   Runner::ConsoleCapture capture(out);     // std::cout and std::cerr lines join it
#pragma once

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <string>

namespace Runner {

class Output {
 public:
  using Fields = nlohmann::ordered_json;

  Output(FILE* out, bool json) : out_(out), json_(json) {}
  bool json() const { return json_; }

  // Text: the time and the text. JSON: type, time, then the fields (an object).
  void lineIs(double time, char const* type, std::string const& text,
              Fields const& fields = Fields::object());
  // JSON without a time (what the run says at its end); text mode prints the text alone.
  void resultIs(char const* type, std::string const& text, Fields const& fields);
  // Text as it is (the status table); nothing in JSON mode.
  void textIs(std::string const& text);
  // A JSON line as it is; nothing in text mode.
  void jsonIs(Fields const& doc);

 private:
  void write(std::string const& line);
  FILE* out_;
  bool json_;
};

// The runner's own complaints ("tolvane-run: ..."), unbuffered on standard error, apart
// from std::cerr, which the product writes to.
std::ostream& errors();

// While it lives, each complete line written to std::cout or std::cerr (the product's
// console lines) goes to the output as a "console" line at the time it is complete, and
// to seen (the expectations), when given.
class ConsoleCapture {
 public:
  using Time = std::function<double()>;
  using Seen = std::function<void(std::string const& line)>;
  ConsoleCapture(Output& out, Time now, Seen seen = {});
  ~ConsoleCapture();
  ConsoleCapture(ConsoleCapture const&) = delete;
  ConsoleCapture& operator=(ConsoleCapture const&) = delete;

 private:
  class LineBuf : public std::streambuf {
   public:
    LineBuf(Output& out, Time const& now, Seen const& seen) : out_(out), now_(now), seen_(seen) {}
    ~LineBuf() override;

   protected:
    int overflow(int c) override;
    std::streamsize xsputn(char const* s, std::streamsize n) override;

   private:
    void put(char c);
    Output& out_;
    Time const& now_;
    Seen const& seen_;
    std::string line_;
  };
  Time now_;
  Seen seen_;
  LineBuf outBuf_;
  LineBuf errBuf_;
  std::streambuf* coutBefore_;
  std::streambuf* cerrBefore_;
};

}  // namespace Runner
