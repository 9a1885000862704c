// The sync engine's limits, open to tests that cannot wait for the real ones. Not part of the
// public API: callers use sync.h, whose pull_branch and recover_interrupted_rebase run these with
// the default limits.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "common/git/git.h"

namespace orvo::sync::detail {

struct PullLimits {
  std::chrono::nanoseconds step = std::chrono::seconds(30);  // stash, fetch, rebase
  std::chrono::nanoseconds abort = std::chrono::seconds(5);  // abort / quit of a rebase
};

// pull_branch of sync.h, each git step bounded by `limits`.
tl::expected<void, git::GitError> pull_branch(std::string_view branch,
                                              const std::filesystem::path& directory,
                                              const PullLimits& limits);

// recover_interrupted_rebase of sync.h, the abort bounded by `limits.abort`.
void recover_interrupted_rebase(const std::filesystem::path& directory, const PullLimits& limits);

}  // namespace orvo::sync::detail
