// A file written a line at a time, each line with one write of its own: a process that
// ends at any point (an exit that skips the destructors, a fatal signal handler's _exit)
// leaves every line written before in the file. A failed write is kept with its cause.
#pragma once

#include <string>
#include <string_view>

namespace Runner {

class LineFile {
 public:
  LineFile() = default;
  ~LineFile();
  LineFile(LineFile const&) = delete;
  LineFile& operator=(LineFile const&) = delete;

  // Opens the file empty; false when it cannot, with error() saying why.
  bool open(std::string const& path);
  bool isOpen() const { return fd_ >= 0; }
  // Writes the line and its newline; false when this or an earlier write failed.
  bool lineIs(std::string_view line);
  bool failed() const { return !error_.empty(); }
  // "No space left on device"; empty while nothing failed.
  std::string const& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
  std::string buffer_;
};

}  // namespace Runner
