// The sync engine: pulls one branch from "origin", repairs a rebase an earlier pull left
// unfinished, and records each pull's outcome in the stored SyncSettings record.
//
// Everything here blocks the calling thread; git runs through run_git with fixed limits (30 s
// per pull step, 5 s for the abort). Bookkeeping never fails a pull: results of the stash and
// the abort, and of every settings save, are dropped. Nothing is logged. No lock is taken: two
// concurrent writers of the settings file are not coordinated, the later save wins. The fatal
// errors of the settings store's home-directory lookup pass through unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/git/git.h"

namespace orvo::sync {

// Brings the working copy at `directory` up to date with `branch` on "origin", without relying
// on upstream tracking:
//   1. recover_interrupted_rebase(directory);
//   2. `git stash --include-untracked` (result dropped; the stash is never re-applied);
//   3. fetch the branch from "origin": a failure ends the pull with that error, recording nothing;
//   4. rebase with the strategy option "theirs" onto "origin/<branch>";
//   5. record_sync_outcome with the rebase's result; return success or the rebase's error.
// The branch name is only ever a refspec, never an option to git.
tl::expected<void, git::GitError> pull_branch(std::string_view branch,
                                              const std::filesystem::path& directory);

// If a rebase is in progress in the working copy (a "rebase-merge" or "rebase-apply" entry in
// its ".git" directory, or in a git directory named by its ".git" file), runs
// `git rebase --abort` and then bump_recovered_aborts, whatever the abort's outcome.
void recover_interrupted_rebase(const std::filesystem::path& directory);

// Whether `directory/.git` is a regular file with a "gitdir:" line naming a git directory that
// holds a rebase marker. A relative path on that line counts from `directory`, as git reads it.
bool gitfile_rebase_in_progress(const std::filesystem::path& directory);

// Adds 1 to the stored recovered_aborts, saturating.
void bump_recovered_aborts();

// Writes a pull's outcome into the stored record: success clears the failure fields; a
// Nonzero whose error output marks a missing remote sets the state "failing"; any other failure
// raises the count, stamps the time, sets the reason and the next retry time.
void record_sync_outcome(const tl::expected<std::string, git::GitError>& result);

// Whether git's error output says the remote repository does not exist.
bool is_remote_404(std::string_view error_output);

// The back-off ladder: 60 s, 5 min, 15 min, 1 h, 6 h, then 24 h for step 5 and above.
std::chrono::seconds retry_backoff(std::uint32_t step);

// The current UTC time as RFC 3339 with whole seconds and "Z", e.g. 2025-01-31T08:15:00Z.
std::string now_rfc3339();

// `timestamp` (RFC 3339, any offset) plus `delay`, in the form of now_rfc3339. A text that
// does not parse comes back unchanged.
std::string add_seconds_to_timestamp(std::string_view timestamp, std::chrono::seconds delay);

// Replaces the user information of every URL in `text` ("https://user:token@host" becomes
// "https://***@host"), so stored error texts carry no credentials.
std::string redact_url_credentials(std::string_view text);

}  // namespace orvo::sync
