#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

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

// The program's temporary files go under a directory of its own (TMPDIR: the captured
// streams of the test framework and the programs it starts use it too), which must be
// empty again when the tests have run.
class TemporaryArea {
 public:
  TemporaryArea() {
    std::string dir = (std::filesystem::temp_directory_path() / "tolvane-tests-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return;
    dir_ = dir;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~TemporaryArea() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TemporaryArea(TemporaryArea const&) = delete;
  TemporaryArea& operator=(TemporaryArea const&) = delete;

  // Reports what the tests left behind; true when nothing.
  bool empty() const {
    if (dir_.empty()) return true;
    bool none = true;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(dir_, ec)) {
      std::cerr << "left behind by the tests: " << e.path().filename().string() << '\n';
      none = false;
    }
    return none;
  }

 private:
  std::string dir_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Every host path goes through one function: a test that would reach the machine's own
  // /sys or /etc (its root left at "/") fails instead of touching it.
  Zel::realHostPathObserverIs([](Zel::String8 const& path) {
    if (underRealHost(path)) ADD_FAILURE() << "a path of the real host was built: " << path;
  });
  TemporaryArea const area;
  int const status = RUN_ALL_TESTS();
  return area.empty() ? status : 1;
}
