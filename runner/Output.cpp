/*
 * Prints each record as text or as one JSON object on a line, flushing after each write.
 * ConsoleCapture replaces the buffers of std::cout and std::cerr with its own, which gather
 * characters up to a newline and then hand the line to Output::lineIs. errors() writes through a
 * separate buffer on stderr, so a capture does not see it.
 */
#include "runner/Output.h"

#include <iostream>

#include "platform/zel/Types.h"

namespace Runner {

namespace {

// Straight to a stdio stream, flushed at each write.
class FileBuf : public std::streambuf {
 public:
  explicit FileBuf(FILE* f) : f_(f) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    char const ch = static_cast<char>(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    std::size_t const done = std::fwrite(s, 1, static_cast<std::size_t>(n), f_);
    std::fflush(f_);
    return static_cast<std::streamsize>(done);
  }

 private:
  FILE* f_;
};

}  // namespace

void Output::write(std::string const& line) {
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void Output::lineIs(double time, char const* type, std::string const& text, Fields const& fields) {
  if (!json_) {
    write(Zel::format("%12.6f ", time).str() + text + "\n");
    return;
  }
  Fields doc = {{"type", type}, {"time", time}};
  // The ordered object keeps insertion order, so type and time stay in front; a field of the same
  // name would replace their value.
  for (auto const& [k, v] : fields.items()) doc[k] = v;
  write(doc.dump() + "\n");
}

void Output::resultIs(char const* type, std::string const& text, Fields const& fields) {
  if (!json_) {
    write(text + "\n");
    return;
  }
  Fields doc = {{"type", type}};
  for (auto const& [k, v] : fields.items()) doc[k] = v;
  write(doc.dump() + "\n");
}

void Output::textIs(std::string const& text) {
  if (!json_) write(text);
}

void Output::jsonIs(Fields const& doc) {
  if (json_) write(doc.dump() + "\n");
}

std::ostream& errors() {
  static FileBuf buf(stderr);
  static std::ostream out(&buf);
  return out;
}

ConsoleCapture::ConsoleCapture(Output& out, Time now, Seen seen)
    : now_(std::move(now)),
      seen_(std::move(seen)),
      outBuf_(out, now_, seen_),
      errBuf_(out, now_, seen_) {
  // Text written earlier goes to the old buffers before the swap.
  std::cout.flush();
  std::cerr.flush();
  coutBefore_ = std::cout.rdbuf(&outBuf_);
  cerrBefore_ = std::cerr.rdbuf(&errBuf_);
}

ConsoleCapture::~ConsoleCapture() {
  // The old buffers return before the members are destroyed. Each LineBuf then puts out its
  // unfinished line, while now_ and seen_, declared earlier, still exist.
  std::cout.rdbuf(coutBefore_);
  std::cerr.rdbuf(cerrBefore_);
}

ConsoleCapture::LineBuf::~LineBuf() {
  // A last line without its newline is still a line.
  if (!line_.empty()) put('\n');
}

int ConsoleCapture::LineBuf::overflow(int c) {
  if (c != traits_type::eof()) put(static_cast<char>(c));
  // Zero differs from eof, so the stream stays good.
  return 0;
}

std::streamsize ConsoleCapture::LineBuf::xsputn(char const* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) put(s[i]);
  return n;
}

void ConsoleCapture::LineBuf::put(char c) {
  if (c != '\n') {
    line_ += c;
    return;
  }
  out_.lineIs(now_(), "console", line_, {{"text", line_}});
  if (seen_) seen_(line_);
  line_.clear();
}

}  // namespace Runner
