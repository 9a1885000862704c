// The pull's internals open to tests: its limits, for tests that cannot wait for the real ones,
// the pulls that take them, and the names it writes into git. Not part of the public API:
// callers use sync.h, whose pull_branch and recover_interrupted_rebase run these with the
// default limits.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/git/git.h"
#include "common/git/repository.h"
#include "common/sync/sync.h"

namespace orvo::sync::detail {

// The limit of each git a pull runs, by step, so that a test can cut one step short and leave
// the others their time.
struct PullLimits {
  // The fetch runs as long as data or progress comes, cut after `fetch_quiet` without any, and
  // at `fetch` in any case: a big fetch on a slow link finishes, a hung one ends soon.
  std::chrono::nanoseconds fetch = std::chrono::hours(1);
  std::chrono::nanoseconds fetch_quiet = std::chrono::seconds(30);
  // The stash, and the recovery's keeping of the tree in the stash list before it undoes a rebase.
  std::chrono::nanoseconds stash = std::chrono::seconds(30);
  std::chrono::nanoseconds rebase = std::chrono::seconds(30);
  // Abort / quit of a rebase. An abort checks out what the rebase it undoes checked out, so it
  // gets the time that rebase had: a shorter limit kills, for ever, every abort of a rebase
  // whose checkout is slow (smudge filters, a virus scanner, a slow disk).
  std::chrono::nanoseconds abort = std::chrono::seconds(30);
  // The small gits that only read: the branch HEAD is on, the counts, the checks of a rebase
  // state and of the stash entry made.
  std::chrono::nanoseconds read = std::chrono::seconds(30);
  // The wait for another pull of the working copy (its lock).
  std::chrono::milliseconds lock_wait = pull_lock_wait;
};

// What every git of a pull flushes to disk (git's core.fsync): objects and refs, so that the
// stash, the only copy of the user's edits once the tree is reset, survives a crash. Not the
// index ("added"): that flushes once even on a pull that brings nothing (measured with strace:
// 0 flushes for "committed", 1 for "added"), and an index can be read again from HEAD.
inline constexpr std::string_view fsync_components = "committed";

// The file a pull writes in the git directory just before its rebase, naming that rebase as
// git's state will (branch, onto, orig-head: marker_text). It stays while that rebase is
// stopped, and goes once no rebase state is left or the state is another rebase's, so that a
// later pull repairs the rebases of pulls only, never one the user started.
inline constexpr std::string_view rebase_marker = "orvo-sync-rebase";

// The marker's text for the rebase whose state is `state`: the branch, onto and orig-head it
// names (for tests that mark a rebase they made as a pull's).
std::string marker_text(const git::RebaseState& state);

// The file a pull leaves in the git directory when its fetch was cut at its limit, and removes
// once a fetch succeeds: a second cut in a row is recorded, a single one passes unrecorded.
inline constexpr std::string_view fetch_cut_marker = "orvo-sync-fetch-cut";

// The file in the git directory whose OS lock a pull holds while it runs (its content is never
// read or written, and it stays).
inline constexpr std::string_view pull_lock = "orvo-sync-pull";

// pull_branch of sync.h, each git step bounded by `limits`.
tl::expected<void, git::GitError> pull_branch(std::string_view branch,
                                              const std::filesystem::path& directory,
                                              const PullLimits& limits,
                                              const PullOptions& options = {});

// pull_branch_report of sync.h, each git step bounded by `limits`.
PullReport pull_branch_report(std::string_view branch, const std::filesystem::path& directory,
                              const PullLimits& limits, const PullOptions& options = {});

// recover_interrupted_rebase of sync.h, each git bounded by its step's limit in `limits`.
void recover_interrupted_rebase(const std::filesystem::path& directory, const PullLimits& limits);

}  // namespace orvo::sync::detail
