/*
 * Overrides an environment variable for the lifetime of an object and restores the earlier state
 * on destruction.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace mira::testing {

// Sets (or, given nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    // Copied before the change, since setenv may invalidate the pointer from getenv. If the
    // variable was unset, old_ stays empty and the destructor unsets it again.
    if (const char* old = std::getenv(name.c_str())) old_ = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace mira::testing
