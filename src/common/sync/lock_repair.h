// Repair of the lock files that a git killed mid-step leaves behind, which make every later git
// fail ("File exists", "cannot lock ref") for ever. Nothing tells a dead git's lock from a live
// one's by the file (a commit in its editor keeps "index.lock" closed; an age says nothing on a
// clock set forward), so a lock goes only when the pull's own step proves that its own git took
// it and is gone: its git was killed and the lock is one of the step's kind that appeared during
// it (sweep_killed_step), or a record names it whose host, git and every process that carries
// the step's environment entry have ended, and it is dated within the record's window
// (repair_left_locks). Any other lock, the user's own
// included, stays. Nothing here throws or keeps state; what cannot be read or removed stays.
//
// A caller that runs a git step of a kind other than ReadOnly:
//   scope = step_scope(kind, dirs, args); before = repair_left_locks(dirs, scope);
//   write_step_record, and start git with step_environment_entry; once git runs,
//   rewrite_step_record with its pid and identity;
//   if git_was_killed, sweep_killed_step; then remove_step_record, whatever the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/git.h"

namespace orvo::sync {

// git's lock files in a git directory and (for a linked worktree) its common directory.
struct LockSet {
  std::vector<std::filesystem::path> paths;  // sorted, absolute
};

// Lists, in `git_dir`: every "*.lock" file at its top level ("index.lock", "next-index-*.lock",
// "HEAD.lock", "ORIG_HEAD.lock", "packed-refs.lock", "config.lock", and the others: a rebase
// holds "REBASE_HEAD.lock" and "CHERRY_PICK_HEAD.lock" while it updates those pseudo-refs, and a
// stale one breaks every later rebase; a stash locks its temporary "index.stash.<pid>.lock"), and
// every "*.lock" below "refs" (any depth). When `common_dir` is not empty and is not the same
// directory as `git_dir` (a linked worktree: it is "<main>/.git", where the branches,
// packed-refs, config and objects live), it adds "packed-refs.lock", "config.lock",
// "shallow.lock" and every "*.lock" below its "refs". The common directory's index, HEAD and
// other pseudo-ref locks belong to the main worktree, which a step of the linked one never
// writes, so they are left out. In the object store (of the common directory, which is `git_dir`
// when `common_dir` is empty): the locks of the maintenance that git starts after a fetch or a
// rebase, "objects/maintenance.lock" (left stale, it silently stops all automatic maintenance)
// and "objects/info/commit-graph.lock". Other locks deeper in a git directory, such as
// "rebase-merge/done.lock", are not listed: they do not stop a pull (the abort of a rebase
// removes "rebase-merge" whole).
LockSet list_git_locks(const std::filesystem::path& git_dir,
                       const std::filesystem::path& common_dir);

// A working copy's git directory and its common directory (empty, or the same directory, for a
// main worktree).
struct GitDirs {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
};

// What a git step can leave, as the caller names it.
enum class StepKind {
  ReadOnly,  // takes no lock
  Fetch,
  Stash,
  Rebase,  // a rebase, its abort and quit, and the pull's fast-forward
  Status,  // the check on the pull's copy of the index
  Other,   // anything else: every lock that list_git_locks lists
};

// The branch locks a step takes besides its kind's fixed ones: a fetch's refspec destinations
// ("+refs/heads/main:refs/remotes/origin/main" in `args`; none named: every lock below
// "refs/remotes"), the branch HEAD names for a stash or a rebase, and for a rebase the one that a
// rebase in progress names ("head-name").
struct StepScope {
  StepKind kind = StepKind::Other;
  std::vector<std::string> refs;  // full ref names whose locks the step takes, sorted
};
StepScope step_scope(StepKind kind, const GitDirs& dirs, std::span<const std::string> args = {});

// The locks of `scope` that exist now. Sorted and absolute, as list_git_locks gives them.
LockSet list_step_locks(const GitDirs& dirs, const StepScope& scope);

// How far a file system's time stamps may lie from the moment they record: coarse clocks, and
// file systems that keep two seconds (FAT).
inline constexpr std::chrono::seconds record_slack{2};

// After a step whose git (process id `git_pid`, 0 when unknown) was killed and has been reaped:
// removes the locks of `scope` that exist now and are not in `before`. A stash's temporary index
// and its lock ("index.stash.<pid>[.lock]", named by the git that made it) go when that pid is
// `git_pid` or no process has it any more. Temporary object and pack files stay: nothing tells
// the step's from those of a git of the user's running beside it, and git's gc clears them.
void sweep_killed_step(const GitDirs& dirs, const StepScope& scope, const LockSet& before,
                       std::uint32_t git_pid);

// Whether a step that ended with `error` had its git killed, and so may have left what it held:
// a Timeout, or a Nonzero whose git a signal ended (POSIX: the OOM killer, a kill from outside).
bool git_was_killed(const git::GitError& error);

// What a running step leaves on disk so that a later pull can tell what it left should its host
// die: the file "orvo-step-<host pid>-<time>-<thread>" in the git directory.
struct StepRecord {
  StepScope scope;
  std::string machine;  // os::machine_name of the host's machine
  std::string boot;     // os::boot_id of the boot the record was written in (empty: unknown)
  std::uint32_t host_pid = 0;
  std::string host_identity;  // os::process_identity of the host
  std::uint32_t git_pid = 0;
  std::string git_identity;           // empty: unknown (git is known by its environment entry)
  std::chrono::milliseconds span{0};  // the step's limit plus the kill's grace
  LockSet before;
};

// The largest record read; a larger file is no record.
inline constexpr std::size_t record_size_limit = std::size_t{64} << 10;
// The longest span a record may give: a longer one is taken as this.
inline constexpr std::chrono::milliseconds longest_span = std::chrono::hours(24);

// The record's text, and back; a text that is not a whole record gives nothing, nor does one
// that names a ref that git's rules refuse (refname.h) or a lock outside the git directory or the
// common directory. The record is outside input: anyone who can write the git directory can plant
// one.
std::string format_step_record(const StepRecord& record, const GitDirs& dirs);
std::optional<StepRecord> parse_step_record(std::string_view text, const GitDirs& dirs);

// Writes the record into the git directory under a name no other step of this or another host
// uses; the path, or empty when it could not be written (the step then runs without one).
std::filesystem::path write_step_record(const GitDirs& dirs, const StepRecord& record);

// Writes the record at `path` again (once git runs, with its id), whole, keeping the time stamp
// of the first writing, from which its window counts. False when it could not.
bool rewrite_step_record(const std::filesystem::path& path, const GitDirs& dirs,
                         const StepRecord& record);

// The environment entry ("ORVO_SYNC_STEP=<the record's file name>") that the step's git starts
// with, so that git and every process it starts can be found while they run, whatever became of
// the host: the record is written before git starts, and git is known by this entry, not by a
// process id that the host might not live to write down.
std::string step_environment_entry(const std::filesystem::path& record_file);

// Removes a record written above; an empty path does nothing.
void remove_step_record(const std::filesystem::path& path);

// Before a step of `scope` runs: removes what the steps of dead hosts left, within each record's
// window (from `record_slack` before its time stamp to its span plus `record_slack` after), and
// then their records. A record of another machine is left to that machine. Returns the locks of
// `scope` that are left: list_step_locks as it reads then, the step's `before`.
LockSet repair_left_locks(const GitDirs& dirs, const StepScope& scope);

}  // namespace orvo::sync
