// Sets (or, given nothing, removes) one environment variable for a scope, and puts the previous
// state back when the scope ends: the old text, or no variable when it was unset or held text
// that is not valid Unicode. A refusal by the system, either way, fails the test.
//
// The environment is process-wide: the caller holds lock_process("env") (the integration test
// its own lock) for the whole scope.
#pragma once

#include <optional>
#include <string>

namespace orvo::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace orvo::test
