// Puts the test build's fake git first on the executable search path for a scope, or makes the
// search path hold no git at all. The caller holds lock_process("env") for the whole scope.
#pragma once

#include <filesystem>

#include "common/scoped_env.h"
#include "common/temp_dir.h"

namespace orvo::test {

class SearchPathScope {
 public:
  enum class Git { Fake, Missing };
  explicit SearchPathScope(Git git);
  SearchPathScope(const SearchPathScope&) = delete;
  SearchPathScope& operator=(const SearchPathScope&) = delete;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// The fake git program built with the tests.
std::filesystem::path fake_git_program();

}  // namespace orvo::test
