// Moves the host's /sys and /etc under a temporary directory of the test's own for the
// length of a scope, and removes the directory afterwards.
//
//   TestSupport::TempHostRoot host;   // first member of the fixture
//   std::ofstream(host.path("/etc/brunellMemSize")) << "0x1000\n";
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/zel/HostRoot.h"

namespace TestSupport {

class TempHostRoot {
 public:
  TempHostRoot() {
    std::string dir = (std::filesystem::temp_directory_path() / "tolvane-host-XXXXXX").string();
    root_ = ::mkdtemp(dir.data()) ? dir : std::string("/tmp/tolvane-host.missing");
    scope_ = std::make_unique<Zel::ScopedHostRoot>(root_);
  }
  ~TempHostRoot() {
    scope_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHostRoot(TempHostRoot const&) = delete;
  TempHostRoot& operator=(TempHostRoot const&) = delete;

  std::string const& root() const { return root_; }
  // The file of the host path under the root, its directories created.
  std::string path(std::string const& absolutePath) const {
    std::filesystem::path const p = root_ + absolutePath;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    return p.string();
  }

 private:
  std::string root_;
  std::unique_ptr<Zel::ScopedHostRoot> scope_;
};

}  // namespace TestSupport
