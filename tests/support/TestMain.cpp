#include <gtest/gtest.h>

#include "platform/zel/HostRoot.h"

namespace {

bool underRealHost(Zel::String8 const& path) {
  for (char const* top : {"/sys", "/etc"}) {
    Zel::String8 const t(top);
    if (path.compare(0, t.size(), t) == 0 && (path.size() == t.size() || path[t.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Every host path goes through one function: a test that would reach the machine's own
  // /sys or /etc (its root left at "/") fails instead of touching it.
  Zel::realHostPathObserverIs([](Zel::String8 const& path) {
    if (underRealHost(path)) ADD_FAILURE() << "a path of the real host was built: " << path;
  });
  return RUN_ALL_TESTS();
}
