// The runner's results in a failed comparison: GoogleTest would otherwise print their bytes.
#pragma once

#include <gtest/gtest.h>

#include <tl/expected.hpp>

#include <ostream>
#include <string>

#include "common/git/git.h"

namespace orvo::git {

// Found through the error type, by argument-dependent lookup.
inline void PrintTo(const tl::expected<std::string, GitError>& result, std::ostream* out) {
  if (result) {
    *out << "output " << testing::PrintToString(*result);
  } else {
    *out << "error " << result.error();
  }
}

}  // namespace orvo::git
