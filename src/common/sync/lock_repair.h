// Repair of the lock files that a killed git step leaves behind.
//
// Why: git guards the index and each ref with a "<name>.lock" file that it creates, writes and
// renames into place, and a git that ends without its cleanup leaves the lock behind. Every later
// git that needs that file then fails ("Unable to create '.../index.lock': File exists", "cannot
// lock ref"), for ever. A step killed at its limit can end that way: on POSIX only if git outlives
// the gentle stop and is killed hard, on Windows always, since the job's kill is hard.
//
// Protocol for a caller that runs a git step under a limit:
//   1. just before the step, `before = list_git_locks(git_dir, common_dir)`;
//   2. only if the step ended in Timeout: `after = list_git_locks(...)` at once, then
//      `remove_new_locks(before, after)`.
// A lock that was there before the step is never touched: it belongs to someone else, or to an
// earlier failure that the user must see.
//
// The window: a lock that another process's git took during the step, and still holds at the
// second listing, looks exactly like one of ours and is removed too. So the window is the time
// from the first listing to the second, at most the step's limit plus the kill, and it opens only
// for a step that timed out; the other git must also hold its lock at the instant of the second
// listing (git holds a ref lock for the milliseconds of a ref update, the index lock for the time
// it writes the index). Taking the lists as close to the step as the protocol says keeps it so.
//
// Cost: one directory read of each git directory's top level and one of every directory under
// its "refs"; no file is opened. Nothing here throws, reports, or keeps state: a directory that
// cannot be read contributes nothing, a lock that cannot be removed stays.
#pragma once

#include <filesystem>
#include <vector>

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
// writes, so they are left out: listing them would only widen the window above. In the object
// store (of the common directory, which is `git_dir` when `common_dir` is empty): the locks of
// the maintenance that git starts after a fetch or a rebase, "objects/maintenance.lock" (left
// stale, it silently stops all automatic maintenance) and "objects/info/commit-graph.lock".
// Other locks deeper in a git directory, such as "rebase-merge/done.lock", are not listed: they
// do not stop a pull (the abort of a rebase removes "rebase-merge" whole).
LockSet list_git_locks(const std::filesystem::path& git_dir,
                       const std::filesystem::path& common_dir);

// Removes the locks in `after` that are not in `before`; reports nothing.
void remove_new_locks(const LockSet& before, const LockSet& after);

}  // namespace orvo::sync
