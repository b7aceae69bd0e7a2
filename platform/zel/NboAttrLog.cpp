/*
 * Drains a socket output's queued text to its descriptor and creates the manager that a wrapper
 * holds.
 */
#include "platform/zel/NboAttrLog.h"

#include <unistd.h>

#include <cerrno>

namespace Zel::NboAttrLog {

OutSm::OutSm(Name name) : Entity(std::move(name)) {}
OutSm::~OutSm() = default;

SocketOutSm::SocketOutSm(Name name, int fd) : OutSm(std::move(name)), fd_(fd) {}
SocketOutSm::~SocketOutSm() = default;

void SocketOutSm::handleWritableCount() {
  // Counts calls, not bytes: one without a descriptor counts too.
  ++flushes_;
  if (fd_ < 0) return;
  std::size_t done = 0;
  // With 10 bytes pending and 4 taken, done is 4 and the next write offers the other 6.
  while (done < pending_.size()) {
    ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  pending_.clear();
}

OutManagerSm::OutManagerSm(Name name) : Entity(std::move(name)) {}
OutManagerSm::~OutManagerSm() = default;

OutManagerSmWrapper::OutManagerSmWrapper(Name name)
    : Entity(std::move(name)), manager_(makePtr<OutManagerSm>()) {}
OutManagerSmWrapper::~OutManagerSmWrapper() = default;

}  // namespace Zel::NboAttrLog
