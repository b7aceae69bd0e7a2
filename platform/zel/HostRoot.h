// The host's files (/sys, /etc) are reached under one root directory: "/" on a real
// supervisor, a directory of their own in tests and on the simulated chassis. Only
// in-process code moves it (a test, the chassis runner); no environment variable, file or
// option does, so nothing from outside can move the paths of a real deployment.
//
// TYPICAL USAGE
//   Zel::ScopedHostRoot root("/tmp/chassis-XXXX");       // until the end of the scope
//   std::ifstream f(Zel::hostPath("/etc/brunellMemSize")); // "/tmp/chassis-XXXX/etc/..."
#pragma once

#include <functional>

#include "platform/zel/Types.h"

namespace Zel {

// "<root>/<absolutePath>"; the path itself under the root "/".
String8 hostPath(String8 const& absolutePath);
String8 const& hostRoot();
// An empty root is "/".
void hostRootIs(String8 const& root);

// Called with every path hostPath builds under the root "/", so that a test can fail when
// anything would reach the real host; null for none.
void realHostPathObserverIs(std::function<void(String8 const& path)> observer);

// Told of every path hostPath builds under a moved root, before it is returned: whoever
// moved the root may make what the path names the first time it is reached. Returns the
// one it replaces (empty for none).
std::function<void(String8 const& path)> hostPathReachedIs(
    std::function<void(String8 const& path)> reached);

// Moves the root for the length of a scope and puts the previous one back.
class ScopedHostRoot {
 public:
  explicit ScopedHostRoot(String8 const& root) : previous_(hostRoot()) { hostRootIs(root); }
  ~ScopedHostRoot() { hostRootIs(previous_); }
  ScopedHostRoot(ScopedHostRoot const&) = delete;
  ScopedHostRoot& operator=(ScopedHostRoot const&) = delete;

 private:
  String8 previous_;
};

}  // namespace Zel
