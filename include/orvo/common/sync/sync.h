// The sync engine: pulls one branch from "origin", repairs a rebase an earlier pull left
// unfinished, and records each pull's outcome in the stored SyncSettings record.
//
// Everything here blocks the calling thread; git runs through run_git with fixed limits (30 s
// per pull step, and 30 s for the abort and the quit). Bookkeeping never fails a pull: results
// of the abort and of every settings save are dropped. Nothing is logged. Each record is one
// change_sync_settings under the store's lock, so pulls in other threads or processes, and the
// user's own choices, never lose each other's changes. The fatal errors of the settings store's
// home-directory lookup pass through unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "../export.h"
#include "../git/git.h"

namespace orvo::sync {

// What a caller may ask of one pull beyond its branch and folder.
struct PullOptions {
  // Asked for from another thread (the desktop tool's quit, a signal), it stops the pull as a
  // step's limit would: the git that runs ends (SIGTERM, the kill's grace, SIGKILL) and no
  // later step starts. The pull then fails with Timeout and records nothing.
  std::stop_token stop;
};

// Brings the working copy at `directory` up to date with `branch` on "origin", without relying
// on upstream tracking. The steps, in order:
//   check   `branch` must be a valid branch name (refname.h), else Io(invalid_argument) with
//           nothing run; the home directory is resolved (its FatalError before any git runs);
//           the pull takes its own OS lock, "orvo-sync-pull" in the git directory, waiting at
//           most pull_lock_wait for another pull, else AnotherPull;
//   recover a rebase an earlier pull left is repaired (recover_interrupted_rebase); the user's
//           own operation in progress ends the pull with InProgress, a held HEAD or branch lock
//           with "a lock that another program holds or left: <path>";
//   fetch   only `+refs/heads/<branch>:refs/remotes/origin/<branch>`, cut after 30 s without
//           output or after an hour; beside it `git status` on the pull's copy of the index
//           (status_index.h) looks for anything to set aside;
//   stash   `git stash --include-untracked` unless the tree is clean; ignored files in the way
//           of incoming ones go into an entry of their own; the stash is never re-applied;
//   replay  a fast-forward when HEAD has no commits of its own, else a rebase with "-X theirs"
//           onto origin/<branch> (after a force push `--onto` from the fork point), marked as
//           the pull's own; left out when there is provably nothing to do;
//   record  the outcome (record_sync_outcome's rules).
// Why it stops where it does: anything that could cost the user work stops the pull before the
// tree changes and says so: a branch switched since the start, a detached HEAD, signing that
// would be needed, a stash that failed. A checkout cut short by a full disk is undone at once.
// What is recorded: every failure after the fetch but a branch switched meanwhile; of the
// fetch's, only those that need a person or never pass by themselves (failure.h), and a second
// cut in a row; a stopped pull and AnotherPull never.
// Every git acts only on the repository whose ".git" is directly inside `directory`, whatever
// the environment says (repository-local variables removed, no search above the folder), and
// writes no ref but the tracking ref, the branch and the stash. Before each step that takes
// locks, what the pull's own dead gits left is repaired (lock_repair.h).
ORVO_COMMON_EXPORT tl::expected<void, git::GitError> pull_branch(
    std::string_view branch, const std::filesystem::path& directory);
ORVO_COMMON_EXPORT tl::expected<void, git::GitError> pull_branch(
    std::string_view branch, const std::filesystem::path& directory, const PullOptions& options);

// How long a pull waits for another pull of the same working copy to end.
inline constexpr std::chrono::seconds pull_lock_wait{5};

// The steps of a pull, in the order they run. `Start` is what comes before any git runs: the
// branch name and the folder.
enum class PullStep { Start, Recovery, Fetch, Stash, Rebase };

// What one pull did, for a caller that tells a person.
struct PullReport {
  std::optional<PullStep> failed_step;  // absent: the pull succeeded
  std::optional<git::GitError> error;   // present exactly when `failed_step` is
  bool recorded = false;                // the outcome was written into the stored record
  // Why the outcome, which this pull was to record, could not be written; absent otherwise.
  std::optional<std::error_code> record_error;
  bool recovered_rebase = false;            // a rebase an earlier pull left unfinished was repaired
  std::optional<std::string> stash_commit;  // the stash entry this pull made, by commit id
  // Ignored files (or folders) where origin's new commits bring files, by path in the working
  // copy: git's checkout would overwrite them, so they were moved into a stash entry of their
  // own, `kept_ignored_commit`, before the rebase.
  std::vector<std::string> kept_ignored;
  std::optional<std::string> kept_ignored_commit;
  // What a person can do about the failure, in words, where the error alone cannot say (a
  // stash cut at its limit: the largest untracked files it was taking); empty when nothing.
  std::string advice;
  std::uint32_t pulled_commits = 0;  // commits of origin/<branch> that HEAD lacked before
  bool ok() const { return !failed_step.has_value(); }
};

// pull_branch, telling what it did. pull_branch(b, d) fails exactly when
// pull_branch_report(b, d) has a `failed_step`, with the same error.
ORVO_COMMON_EXPORT PullReport pull_branch_report(std::string_view branch,
                                                 const std::filesystem::path& directory);
ORVO_COMMON_EXPORT PullReport pull_branch_report(std::string_view branch,
                                                 const std::filesystem::path& directory,
                                                 const PullOptions& options);

// The branch that a pull of `directory` brings up to date when the caller names none: the one
// HEAD is attached to, or, while a rebase has detached HEAD (one that an earlier pull left
// stopped, say), the branch that rebase works on. Absent when HEAD names no branch. The
// repository is found as a pull finds it, whatever the environment says (an inherited GIT_DIR
// counts for nothing); a folder without ".git" gives git's own error.
ORVO_COMMON_EXPORT tl::expected<std::optional<std::string>, git::GitError> checked_out_branch(
    const std::filesystem::path& directory);

// The stash entry ("stash@{<n>}") of the working copy at `directory` that holds `commit`, as
// PullReport::stash_commit names one; absent when the stash list holds none (or cannot be read).
ORVO_COMMON_EXPORT std::optional<std::string> stash_entry(const std::filesystem::path& directory,
                                                          std::string_view commit);

// Whether pull_branch takes `name` as a branch name (step 0 above): git's rules of a branch
// name, without running git.
ORVO_COMMON_EXPORT bool valid_branch_name(std::string_view name);

// If a rebase that a pull started is in progress in the working copy (a "rebase-merge" or
// "rebase-apply" entry in its ".git" directory, or in a git directory named by its ".git" file,
// with the pull's marker beside it, or an older pull's "-X theirs" onto origin/<branch>), first
// keeps in the stash list whatever the tree and the index hold that HEAD does not (unmerged
// entries included; nothing is undone when that fails), then runs `git rebase --abort` and
// bump_recovered_aborts, whatever the abort's outcome. A state that can never be aborted (one
// of "head-name", "onto", "orig-head" is missing, or "onto"/"orig-head" are not object ids of
// the repository's hash or not commits, or "head-name" neither a ref nor "detached HEAD") is
// dropped with `git rebase --quit` instead, leaving HEAD, branch and tree as they are. A sound
// state whose abort failed is left for the next pull. The user's own rebase or other operation,
// and a state whose HEAD or branch is locked, are left as they are, uncounted.
ORVO_COMMON_EXPORT void recover_interrupted_rebase(const std::filesystem::path& directory);

// Whether `directory/.git` is a regular file naming a git directory that holds a rebase marker,
// read as git reads it: the file starts with "gitdir: " (the space included), and the path is all
// the rest but the line ends (CR, LF) at its end; a file of more lines names no directory. A
// relative path counts from `directory`. A file that is not UTF-8 names none.
ORVO_COMMON_EXPORT bool gitfile_rebase_in_progress(const std::filesystem::path& directory);

// Whether a rebase is in progress in the working copy at `directory`: a "rebase-merge" or
// "rebase-apply" entry in its ".git" directory, or in a git directory named by its ".git" file
// (as gitfile_rebase_in_progress). Reads the file system only; runs no git, writes nothing.
ORVO_COMMON_EXPORT bool rebase_in_progress(const std::filesystem::path& directory);

// Adds 1 to the stored recovered_aborts, saturating.
ORVO_COMMON_EXPORT void bump_recovered_aborts();

// Writes an outcome into the stored record: success clears the failure fields; a Nonzero whose
// error output is_remote_404 (failure.h) sets the state "failing"; any other failure raises the
// count, stamps the time (timestamp.h), sets the reason and the next retry time (retry_backoff).
// (The pull itself decides a missing remote by its fetch alone, with a narrower rule.)
ORVO_COMMON_EXPORT void record_sync_outcome(const tl::expected<std::string, git::GitError>& result);

}  // namespace orvo::sync
