// What a run of git may change beyond the public run_git: for the components of this library
// and their tests, not part of the installed interface.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/git/git.h"
#include "common/os/process.h"

namespace orvo::git {

struct RunOptions {
  // Applied over this process's environment for git alone; this process's stays as it is.
  os::Environment env;
};

// run_git of git.h with `options`; the public one passes none.
tl::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                            std::optional<std::string_view> input,
                                            std::chrono::nanoseconds limit,
                                            const RunOptions& options);

}  // namespace orvo::git
