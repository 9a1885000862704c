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
// on upstream tracking:
//   0. a `branch` that is not a valid branch name (git's rules, see refname.h; "HEAD" and any
//      '*' included) ends the pull at once with Io(std::errc::invalid_argument): nothing runs,
//      nothing is written. Then the home directory is resolved (its FatalError comes before
//      any git runs). One pull at a time works on a working copy: the pull holds an OS lock of
//      its own (flock, LockFileEx) on "orvo-sync-pull" in the git directory, which a crash
//      releases, and waits at most pull_lock_wait for another pull to let it go; after that it
//      fails with AnotherPull, changing and recording nothing;
//   1. the recovery (recover_interrupted_rebase, below). The user's own rebase, merge,
//      cherry-pick, revert, am or bisect in progress ends the pull with InProgress, changing
//      nothing; a lock of HEAD or of the rebased branch (HEAD.lock, refs/heads/<b>.lock) with
//      Nonzero "fatal: a lock that another program holds or left: <path>"; both recorded as
//      failures;
//   2. fetch `+refs/heads/<branch>:refs/remotes/origin/<branch>` from "origin" with no tags, no
//      submodules and without the configured refspecs, so that no other ref is written: a
//      failure ends the pull with that error, recording nothing, except when git's error output
//      says that the remote repository does not exist, which is recorded as the remote-404
//      outcome, or that the fetch needs a person (fetch_needs_person in failure.h) or can never
//      pass as things stand (fetch_never_passes: a deleted branch, an origin that names no
//      repository or is gone), which is recorded as an ordinary failure. The fetch runs with
//      --progress and is cut after 30 s without output, and after an hour in any case; a second
//      cut in a row (marked in the git directory) is recorded. The working tree is
//      untouched so far. Beside the fetch, `git status` (on the pull's copy of the index,
//      status_index.h) tells whether the tree is clean;
//   3. HEAD must be attached to a branch (else git's error, recorded), the one it was attached
//      to when the pull started; it must still be so before the stash and before the rebase.
//      A branch checked out meanwhile ends the pull there, unrecorded, nothing more changed. An
//      unborn branch becomes origin/<branch> as `git pull` makes it (its files checked out over
//      an empty tree: git refuses to overwrite a file in the way, and an ignored one stops the
//      pull, named). With commit.gpgSign on and commits of the user's to replay, the pull stops
//      before anything is set aside (recorded): no signing program runs from here;
//   4. `git stash --include-untracked`, left out when the tree was found clean (looked at once
//      more first when a rebase follows). The stash is never re-applied; a stash that fails in
//      any way ends the pull with its error, recorded, a file git names said first. Ignored
//      files where origin's new commits bring files go into a stash entry of their own
//      (PullReport::kept_ignored);
//   5. rebase with the strategy option "theirs" onto refs/remotes/origin/<branch>, marked in
//      the git directory as the pull's own while it runs or stays stopped; a lock of HEAD or of
//      the branch fails it first (recorded). After origin/<branch> was rewritten (a force
//      push), only the user's own commits are replayed: `--onto` the new tip from the fork
//      point in the tracking ref's reflog, or from the tip it had before the fetch. It is left
//      out when it could only say "up to date": HEAD is refs/heads/<branch>, no rebase is in
//      progress nor REBASE_HEAD or AUTO_MERGE left, the fetch did not move the tracking ref or
//      moved it within HEAD's history, the tracking ref is in HEAD and HEAD's first-parent line
//      down to it holds no merge; the fetch alone runs git's automatic maintenance, so a pull
//      runs it once;
//      A rebase or fast-forward whose checkout could not write its files (a full disk) is
//      undone at once: a stopped rebase aborted, else the files it added removed and the ones it
//      changed written again from the index;
//   6. record the rebase's result (a failure is always an ordinary one); a rebase that exits 0
//      but leaves HEAD off the branch it started on is a failure. Return success or the error.
//      However the pull ends, no copy of the index is left that no longer matches the index.
// Every git runs with core.fsync=committed, rebase.updateRefs=false, submodule.recurse=false.
// Every git acts on the repository whose ".git" (directory or file) is directly inside
// `directory`, with that folder as its working tree, whatever the environment says: it starts
// without the repository-local variables (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, ...) and with
// GIT_CEILING_DIRECTORIES set to the folder's parent. A folder without ".git" fails with git's
// own error. The folder reaches git as its own bytes on POSIX; where its name cannot be passed
// (Windows: an unpaired surrogate) or its parent's name holds the path-list separator, nothing
// runs and the pull returns Io (illegal_byte_sequence, invalid_argument). Before each step that
// can take locks, what dead gits left is repaired, and after a step whose git was killed (its
// limit, a signal) the locks of that step's kind that appeared during it and its temporary object
// files are removed (lock_repair.h).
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
  std::optional<PullStep> failed_step;      // absent: the pull succeeded
  std::optional<git::GitError> error;       // present exactly when `failed_step` is
  bool recorded = false;                    // the outcome was written into the stored record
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
