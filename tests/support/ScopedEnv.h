// Sets an environment variable (a null value: removes it) while it lives and restores its
// earlier value (or its absence) when it goes, also when a failed assertion leaves the test
// early. Tests set SIMULATION_VMID only through it.
//
//   TestSupport::ScopedEnv vmid("SIMULATION_VMID", "1");
//   TestSupport::ScopedEnv none("SIMULATION_VMID", nullptr);
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace TestSupport {

class ScopedEnv {
 public:
  ScopedEnv(char const* name, char const* value) : name_(name) {
    if (char const* old = ::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(ScopedEnv const&) = delete;
  ScopedEnv& operator=(ScopedEnv const&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace TestSupport
