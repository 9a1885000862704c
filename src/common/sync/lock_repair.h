// Repair of the lock files and temporary object files that a killed git step leaves behind.
//
// Why: git guards the index and each ref with a "<name>.lock" file that it creates, writes and
// renames into place, and a git that ends without its cleanup leaves the lock behind. Every later
// git that needs that file then fails ("Unable to create '.../index.lock': File exists", "cannot
// lock ref"), for ever. A git ends that way when it is killed hard: at its limit (on POSIX only
// if it outlives the gentle stop, on Windows always), by a signal from outside (the OOM killer),
// with the host that ran it (on Windows the job kills git when the host ends), or by a power cut.
// Its temporary object and pack files ("tmp_obj_*", "tmp_pack_*", "tmp_idx_*") stay too, and
// a stash cut while it packs a large file leaves most of that file's size behind each time.
//
// Nothing tells a dead git's lock from a live one's by looking at the file: git keeps some locks
// closed (a commit waiting in its editor), takes no fcntl or flock lock, and a lock's age says
// nothing, not even beside the boot time (a clock set forward makes a live lock look older). So
// a lock goes only when the pull's own step proves that its own git made it and is gone:
//   1. our own step's git was killed (time-out, a stop, or a signal), and the lock is one that a
//      step of that kind takes and that was not there before the step (sweep_killed_step);
//   2. a step record names it: the host died during that step, and neither the host nor the
//      step's git runs any more (repair_left_locks).
// A lock neither accounts for, the user's own included, is never touched.
//
// Protocol for a caller that runs a git step under a limit (the sync engine's run_in):
//   1. step_kind of the command; a ReadOnly step takes no lock and needs none of what follows;
//   2. `scope = step_scope(...)`;
//   3. `before = repair_left_locks(dirs, scope)`;
//   4. just before git starts, write_step_record, and start git with step_environment_entry;
//      once git runs, write the record again with git's pid and identity;
//   5. if git was killed (Timeout, or Nonzero with a signal), sweep_killed_step at once;
//   6. remove the record (remove_step_record), whatever the outcome.
//
// The windows, that is when a lock that another process's git took could be removed as ours:
//   - sweep (1): from the first listing to the sweep, at most the step's limit plus the kill's
//     grace, and only for a step whose git was killed; the other git's lock must be of a name that
//     such a step takes (a fetch never takes "index.lock": a user's commit waiting in its editor
//     keeps it through a fetch's time-out) and still be held at the sweep.
//   - record (2): the same names and dates, counted from the record's own time on the file system
//     (its modification time, so a file server's clock serves for both), from `record_slack`
//     before it to the step's limit plus the kill's grace plus `record_slack` after it; a lock
//     dated later was taken after our git's last possible moment and stays. The record is used
//     only once the host that wrote it has ended and its git has too (each by its process id
//     with its start time, so a reused id does not count; a record of an earlier boot, by its
//     boot id, names none that runs), or, where the host died before it wrote git's id down, no
//     process runs with the record's entry in its environment (step_environment_entry); then it
//     is removed. A record that another machine wrote (a working copy on a shared folder) is left
//     to that machine's next pull.
// The record is outside input: a record that does not parse, names a ref git refuses or a lock
// outside the git directory, is removed unread; nothing is removed outside the git directory and
// the common directory, with links resolved.
//
// Cost: for a step that may take locks, one directory read of each git directory's top level
// and a few metadata reads; the object store's folders are read only after a kill. Nothing here
// throws, reports, or keeps state: a directory that cannot be read contributes nothing, a file
// that cannot be removed stays.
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

// Removes the locks in `after` that are not in `before`; reports nothing.
void remove_new_locks(const LockSet& before, const LockSet& after);

// A working copy's git directory and its common directory (empty, or the same directory, for a
// main worktree).
struct GitDirs {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
};

// What a git step can leave, by its sub-command: the first argument that is not an option
// ("-c <setting>" and "-C <folder>" skip their value too).
enum class StepKind {
  ReadOnly,  // "cat-file", "rev-parse", "rev-list", "merge-base", "show-ref", "ls-files"
  Fetch,
  Stash,
  Rebase,  // any "rebase", "--abort" and "--quit" included
  Status,
  Other,  // anything else: every lock that list_git_locks lists
};
StepKind step_kind(std::span<const std::string> args);

// The lock files a step of one kind can take, as names. In the git directory G and the common
// directory C (which is G for a main worktree):
//   Fetch:  C's "refs/<dst>.lock" for each destination <dst> that the command's refspecs name
//           ("+refs/heads/main:refs/remotes/origin/main"), or every lock below C's
//           "refs/remotes" when they name none; C's "packed-refs.lock" and "shallow.lock"; G's
//           "FETCH_HEAD.lock"; the object store's.
//   Stash:  G's "index.lock", "index.stash.<pid>" and its lock, "HEAD.lock", "ORIG_HEAD.lock" (its
//   reset
//           moves HEAD and ORIG_HEAD); C's "refs/stash.lock", "logs/refs/stash.lock" and the lock
//           of the branch that G's HEAD names.
//   Rebase: G's "index.lock", "HEAD.lock", "ORIG_HEAD.lock", "REBASE_HEAD.lock",
//           "CHERRY_PICK_HEAD.lock", "AUTO_MERGE.lock"; C's "packed-refs.lock" (a ref transaction
//           that deletes, as of REBASE_HEAD, locks it), the locks of the branch that HEAD names
//           and of the one that a rebase in progress names ("head-name"); the object store's.
//   Status: the locks of the pull's copies of the index (status_index.h), never "index.lock":
//           on the user's own index the check writes nothing (--no-optional-locks).
//   Other:  everything list_git_locks lists.
// The object store's are "objects/maintenance.lock" and "objects/info/commit-graph.lock".
struct StepScope {
  StepKind kind = StepKind::Other;
  std::vector<std::string> refs;  // full ref names whose locks the step takes, sorted
};
StepScope step_scope(std::span<const std::string> args, const GitDirs& dirs);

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
std::string step_environment_entry(const std::filesystem::path& record_path);

// Removes a record written above; an empty path does nothing.
void remove_step_record(const std::filesystem::path& path);

// Repairs what fact 2 above accounts for, before a step of `scope` runs: what the steps of dead
// hosts left, after which their records go. Returns the locks of `scope` that are left:
// list_step_locks as it reads then, the step's `before`.
LockSet repair_left_locks(const GitDirs& dirs, const StepScope& scope);

}  // namespace orvo::sync
