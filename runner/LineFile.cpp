/*
 * Gathers a line and its newline in one buffer and passes it straight to write(2), so nothing
 * waits in user space; a stored error text makes every later lineIs return false.
 */
#include "runner/LineFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Runner {

LineFile::~LineFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineFile::open(std::string const& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) error_ = std::strerror(errno);
  return fd_ >= 0;
}

bool LineFile::lineIs(std::string_view line) {
  if (fd_ < 0 || failed()) return false;
  buffer_.assign(line);
  buffer_ += '\n';
  std::size_t done = 0;
  while (done < buffer_.size()) {
    // A short write resumes at done: of 10 bytes with 4 taken, the next call offers the last 6.
    ssize_t const n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? std::strerror(errno) : "nothing was written";
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace Runner
