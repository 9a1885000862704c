// The lock listing and removal against git directory layouts made by hand: which names count,
// that only new locks go, a linked worktree's common directory, which locks each kind of step
// sweeps, and the repair from a dead host's step record and from the boot.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/fake_git_path.h"
#include "common/git/git_format.h"
#include "common/os/machine.h"
#include "common/os/path.h"
#include "common/os/process.h"
#include "common/sync/lock_repair.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;

class LockRepair : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_) << root_.error().message(); }

  fs::path root() const { return root_->path(); }

  // Creates the file (and its folders) under `dir`, with some content as git's locks have.
  static fs::path touch(const fs::path& dir, const fs::path& relative) {
    fs::path path = dir / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "0123456789abcdef\n";
    return path;
  }

  static std::vector<fs::path> sorted(std::vector<fs::path> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  tl::expected<test::TempDir, std::error_code> root_ = test::TempDir::make("orvo-locks");
};

TEST_F(LockRepair, ListsGitsLockNamesAndNothingElse) {
  struct Case {
    const char* relative;
    bool listed;
  };
  const Case cases[] = {
      {"index.lock", true},
      {"next-index-4242.lock", true},
      {"HEAD.lock", true},
      {"ORIG_HEAD.lock", true},
      {"packed-refs.lock", true},
      {"config.lock", true},
      {"refs/heads/x.lock", true},
      {"refs/heads/feature/deep/y.lock", true},
      {"refs/remotes/origin/main.lock", true},
      {"refs/stash.lock", true},
      {"refs/x.lock", true},
      {"REBASE_HEAD.lock", true},
      {"CHERRY_PICK_HEAD.lock", true},
      {"FETCH_HEAD.lock", true},
      {"shallow.lock", true},
      {"index.stash.4242.lock", true},
      {"objects/maintenance.lock", true},
      {"objects/info/commit-graph.lock", true},
      {"index", false},
      {"HEAD", false},
      {"refs/heads/x", false},
      {"refs/heads/x.locked", false},
      {"refs/heads/x.lock.tmp", false},
      {"next-index-4242.lck", false},
      {"index.lock.tmp", false},
      {"objects/foo.lock", false},
      {"objects/pack/tmp_pack.lock", false},
      {"objects/info/other.lock", false},
      {"logs/HEAD.lock", false},
      {"logs/refs/heads/x.lock", false},
      {"rebase-merge/done.lock", false},
      {"worktrees/other/index.lock", false},
  };
  const fs::path git_dir = root() / ".git";
  std::vector<fs::path> expected;
  for (const Case& c : cases) {
    const fs::path path = touch(git_dir, c.relative);
    if (c.listed) expected.push_back(path);
  }

  // The common directory of a main worktree is its git directory: nothing is listed twice.
  for (const fs::path& common : {fs::path(), git_dir, root() / "sub" / ".." / ".git"}) {
    SCOPED_TRACE(common.string());
    EXPECT_EQ(list_git_locks(git_dir, common).paths, sorted(expected));
  }
}

// A link under "refs" is listed when it is named as a lock and never followed: one to a folder
// of locks elsewhere adds none of them, and one to "refs" itself would walk without end.
TEST_F(LockRepair, FollowsNoLinkBelowRefs) {
  const fs::path git_dir = root() / ".git";
  const fs::path own = touch(git_dir, "refs/heads/main.lock");
  touch(root() / "elsewhere", "other.lock");
  std::error_code error;
  fs::create_directory_symlink(root() / "elsewhere", git_dir / "refs" / "heads" / "away", error);
  if (error) GTEST_SKIP() << "no links here: " << error.message();
  fs::create_directory_symlink(git_dir / "refs", git_dir / "refs" / "loop", error);
  ASSERT_FALSE(error) << error.message();
  const fs::path linked_lock = git_dir / "refs" / "tags" / "v1.lock";
  fs::create_directories(linked_lock.parent_path());
  fs::create_directory_symlink(root() / "elsewhere", linked_lock, error);
  ASSERT_FALSE(error) << error.message();

  EXPECT_EQ(list_git_locks(git_dir, {}).paths, sorted({own, linked_lock}));
}

TEST_F(LockRepair, GivesAbsolutePathsForARelativeGitDirectory) {
  const auto lock_cwd = test::lock_process("env");  // the current directory is process-wide
  const fs::path lock = touch(root() / ".git", "refs/heads/main.lock");
  std::error_code error;
  const fs::path previous = fs::current_path(error);
  ASSERT_FALSE(error) << error.message();
  fs::current_path(root(), error);
  ASSERT_FALSE(error) << error.message();

  const LockSet locks = list_git_locks(".git", ".git");
  fs::current_path(previous, error);
  ASSERT_EQ(locks.paths.size(), 1u);
  EXPECT_TRUE(locks.paths[0].is_absolute()) << locks.paths[0];
  EXPECT_TRUE(fs::equivalent(locks.paths[0], lock));
}

TEST_F(LockRepair, AMissingOrEmptyDirectoryListsNothing) {
  EXPECT_TRUE(list_git_locks(root() / "absent", root() / "absent-too").paths.empty());
  fs::create_directories(root() / ".git" / "refs");
  EXPECT_TRUE(list_git_locks(root() / ".git", {}).paths.empty());
}

TEST_F(LockRepair, RemovesOnlyTheLocksThatAppeared) {
  const fs::path git_dir = root() / ".git";
  const fs::path old_index = touch(git_dir, "index.lock");
  const fs::path old_ref = touch(git_dir, "refs/heads/stuck.lock");
  const fs::path unrelated = touch(git_dir, "objects/pack/keep.lock");
  const LockSet before = list_git_locks(git_dir, git_dir);
  ASSERT_EQ(before.paths.size(), 2u);

  const fs::path new_ref = touch(git_dir, "refs/remotes/origin/main.lock");
  const fs::path new_next = touch(git_dir, "next-index-77.lock");
  const fs::path new_head = touch(git_dir, "HEAD.lock");
  const fs::path new_unrelated = touch(git_dir, "objects/other.lock");
  const fs::path plain_ref = touch(git_dir, "refs/heads/main");
  const LockSet after = list_git_locks(git_dir, git_dir);
  ASSERT_EQ(after.paths.size(), 5u);
  // One of the new locks is already gone again when the removal runs: no harm.
  fs::remove(new_head);

  sweep_killed_step({git_dir, git_dir}, {StepKind::Other, {}}, before, 0);
  for (const fs::path& gone : {new_ref, new_next, new_head}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const fs::path& kept : {old_index, old_ref, unrelated, new_unrelated, plain_ref}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(list_git_locks(git_dir, git_dir).paths, before.paths);
}

TEST_F(LockRepair, RemovesNothingWhenNothingAppeared) {
  const fs::path git_dir = root() / ".git";
  const fs::path lock = touch(git_dir, "index.lock");
  const LockSet locks = list_git_locks(git_dir, {});
  sweep_killed_step({git_dir, {}}, {StepKind::Other, {}}, locks, 0);
  EXPECT_TRUE(fs::exists(lock));
}

// A linked worktree: its git directory is "<main>/.git/worktrees/<name>" with its own index and
// HEAD; the branches, packed-refs, config and objects are the common directory's.
TEST_F(LockRepair, LinkedWorktreeListsTheSharedLocksOfTheCommonDirectory) {
  const fs::path common = root() / "main" / ".git";
  const fs::path git_dir = common / "worktrees" / "linked";
  std::vector<fs::path> expected;
  for (const char* relative : {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "next-index-9.lock",
                               "REBASE_HEAD.lock", "refs/bisect/bad.lock"}) {
    expected.push_back(touch(git_dir, relative));
  }
  for (const char* relative : {"refs/heads/topic.lock", "refs/remotes/origin/topic.lock",
                               "refs/stash.lock", "packed-refs.lock", "config.lock", "shallow.lock",
                               "objects/maintenance.lock", "objects/info/commit-graph.lock"}) {
    expected.push_back(touch(common, relative));
  }
  // A worktree's git directory has no object store of its own.
  touch(git_dir, "objects/maintenance.lock");
  // The main worktree's own index and pseudo-refs are not the linked worktree's to repair.
  for (const char* relative :
       {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "next-index-1.lock", "REBASE_HEAD.lock"}) {
    touch(common, relative);
  }

  EXPECT_EQ(list_git_locks(git_dir, common).paths, sorted(expected));
  // As git's "commondir" file names it: relative to the worktree's git directory.
  EXPECT_EQ(list_git_locks(git_dir, git_dir / ".." / "..").paths, sorted(expected));

  const LockSet before = list_git_locks(git_dir, common);
  const fs::path new_branch_lock = touch(common, "refs/heads/topic2.lock");
  sweep_killed_step({git_dir, common}, {StepKind::Other, {}}, before, 0);
  EXPECT_FALSE(fs::exists(new_branch_lock));
  EXPECT_EQ(list_git_locks(git_dir, common).paths, before.paths);
}

// A fetch takes the locks of the destinations its refspecs name, options and the remote aside;
// the other kinds take no ref from their arguments.
TEST(StepKind, AFetchsRefsComeFromItsRefspecs) {
  struct Case {
    StepKind kind;
    std::vector<std::string> args;
    std::vector<std::string> refs;
  };
  const Case cases[] = {
      {StepKind::Fetch,
       {"fetch", "--no-tags", "--refmap=", "origin", "+refs/heads/main:refs/remotes/origin/main"},
       {"refs/remotes/origin/main"}},
      {StepKind::Fetch,
       {"fetch", "origin", "refs/heads/b:refs/remotes/origin/b", "refs/heads/a:refs/remotes/o/a"},
       {"refs/remotes/o/a", "refs/remotes/origin/b"}},
      {StepKind::Fetch, {"-c", "core.fsync=committed", "fetch", "origin"}, {}},
      {StepKind::Fetch, {"fetch", "origin", "refs/heads/main:FETCH_HEAD", "--x=a:b"}, {}},
      {StepKind::Rebase, {"rebase", "refs/heads/a:refs/heads/b"}, {}},
      {StepKind::Status, {"status", "refs/heads/a:refs/heads/b"}, {}},
      {StepKind::Other, {"push", "origin", "refs/heads/a:refs/heads/b"}, {}},
  };
  const GitDirs dirs{fs::temp_directory_path() / "orvo-absent-git-dir", {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const StepScope scope = step_scope(c.kind, dirs, c.args);
    EXPECT_EQ(scope.kind, c.kind);
    EXPECT_EQ(scope.refs, c.refs);
  }
}

TEST(StepKind, AGitKilledByItsLimitOrASignalCountsAsKilled) {
  EXPECT_TRUE(git_was_killed(git::Timeout{}));
  EXPECT_TRUE(git_was_killed(git::Nonzero{"", 9}));
  EXPECT_FALSE(git_was_killed(git::Nonzero{"fatal: no\n"}));
  EXPECT_FALSE(git_was_killed(git::SpawnFailed{}));
  EXPECT_FALSE(git_was_killed(git::Io{std::make_error_code(std::errc::io_error)}));
}

// Every lock name a step can meet, in a main worktree and in a linked one, and which kinds of
// step list it. HEAD names "main"; a rebase in progress names "topic".
TEST_F(LockRepair, EachKindOfStepListsTheLocksItTakes) {
  enum Kinds : unsigned { F = 1, S = 2, R = 4, T = 8 };
  struct Case {
    const char* relative;  // "g/..." in the git directory, "c/..." in the common one
    unsigned kinds;
  };
  const Case cases[] = {
      {"g/index.lock", S | R},
      {"g/index.lock.lock", R},
      {"g/orvo-sync-status-index-0a1b-2c3d.lock", T},
      {"g/orvo-sync-status-index-0a1b-2c3d", 0},
      {"g/index.stash.4242.lock", S},
      {"g/HEAD.lock", S | R},
      {"g/ORIG_HEAD.lock", S | R},
      {"g/REBASE_HEAD.lock", R},
      {"g/CHERRY_PICK_HEAD.lock", R},
      {"g/AUTO_MERGE.lock", R},
      {"g/FETCH_HEAD.lock", F},
      {"g/next-index-77.lock", 0},
      {"g/config.lock", 0},
      {"c/packed-refs.lock", F | R},
      {"c/shallow.lock", F},
      {"c/refs/remotes/origin/main.lock", F},
      {"c/refs/remotes/origin/other.lock", 0},
      {"c/refs/stash.lock", S},
      {"c/logs/refs/stash.lock", S},
      {"c/refs/heads/main.lock", S | R},
      {"c/refs/heads/topic.lock", R},
      {"c/refs/heads/someone.lock", 0},
      {"c/refs/tags/v1.lock", 0},
      {"c/objects/maintenance.lock", F | R},
      {"c/objects/info/commit-graph.lock", F | R},
  };
  const std::vector<std::string> fetch = {"fetch",     "--no-tags",
                                          "--refmap=", "--end-of-options",
                                          "origin",    "+refs/heads/main:refs/remotes/origin/main"};
  const std::vector<std::string> stash = {"stash", "--include-untracked"};
  const std::vector<std::string> rebase = {"rebase", "--abort"};
  const std::vector<std::string> status = {"status", "--porcelain=v2"};

  const fs::path main_git = root() / "main" / ".git";
  const fs::path linked_git = main_git / "worktrees" / "linked";
  for (const GitDirs& dirs : {GitDirs{main_git, {}}, GitDirs{linked_git, main_git}}) {
    SCOPED_TRACE(dirs.git_dir.string());
    touch(dirs.git_dir, "HEAD");
    std::ofstream(dirs.git_dir / "HEAD", std::ios::binary) << "ref: refs/heads/main\n";
    touch(dirs.git_dir, "rebase-merge/head-name");
    std::ofstream(dirs.git_dir / "rebase-merge" / "head-name", std::ios::binary)
        << "refs/heads/topic\n";
    std::map<unsigned, std::vector<fs::path>> expected;
    for (const Case& c : cases) {
      const std::string relative = c.relative;
      const fs::path& base = relative[0] == 'g' ? dirs.git_dir : main_git;
      const fs::path path = touch(base, relative.substr(2));
      for (unsigned kind : {F, S, R, T}) {
        if ((c.kinds & kind) != 0) expected[kind].push_back(path);
      }
    }
    EXPECT_EQ(list_step_locks(dirs, step_scope(StepKind::Fetch, dirs, fetch)).paths,
              sorted(expected[F]));
    EXPECT_EQ(list_step_locks(dirs, step_scope(StepKind::Stash, dirs, stash)).paths,
              sorted(expected[S]));
    EXPECT_EQ(list_step_locks(dirs, step_scope(StepKind::Rebase, dirs, rebase)).paths,
              sorted(expected[R]));
    EXPECT_EQ(list_step_locks(dirs, step_scope(StepKind::Status, dirs, status)).paths,
              sorted(expected[T]));
    EXPECT_TRUE(list_step_locks(dirs, step_scope(StepKind::ReadOnly, dirs)).paths.empty());
    EXPECT_EQ(list_step_locks(dirs, step_scope(StepKind::Other, dirs)).paths,
              list_git_locks(dirs.git_dir, dirs.common_dir).paths);
    // A fetch that names no destination may have taken any remote-tracking ref.
    const std::vector<std::string> plain_fetch = {"fetch", "origin"};
    const LockSet any_remote =
        list_step_locks(dirs, step_scope(StepKind::Fetch, dirs, plain_fetch));
    EXPECT_TRUE(std::count(any_remote.paths.begin(), any_remote.paths.end(),
                           main_git / "refs/remotes/origin/other.lock") == 1);
    fs::remove_all(root() / "main");
  }
}

// A step killed at its limit beside the user's own gits: of what appeared meanwhile, only the
// locks of the step's kind go, with a stash's temporary index named by the step's git. The user's
// commit waiting with "index.lock", a user's fetch beside it, and every temporary object or pack
// file (nothing tells whose they are; git's gc clears them) stay.
TEST_F(LockRepair, AKilledStepTakesOnlyWhatItsKindAndItsGitProveItsOwn) {
  const fs::path git_dir = root() / ".git";
  const GitDirs dirs{git_dir, {}};
  touch(git_dir, "HEAD");
  std::ofstream(git_dir / "HEAD", std::ios::binary) << "ref: refs/heads/main\n";
  const std::vector<std::string> fetch = {"fetch", "origin",
                                          "+refs/heads/main:refs/remotes/origin/main"};
  const std::vector<std::string> stash = {"stash", "--include-untracked"};
  const std::vector<std::string> status = {"status", "--porcelain=v2"};
  // A user's stash beside the step, whose git runs.
  const std::vector<std::string> sleeper = {"fake", "sleep-ms=60000"};
  auto user =
      os::Child::start(os::path_to_utf8(test::fake_git_program()), sleeper, os::Input::Null);
  ASSERT_TRUE(user) << user.error().message();
  const std::string users_index = "index.stash." + std::to_string(user->pid());
  const std::string users_lock = users_index + ".lock";
  struct Case {
    const char* name;
    StepKind kind;
    std::vector<std::string> args;
    std::vector<const char*> gone;
    std::vector<const char*> kept;
  };
  const Case cases[] = {
      {"fetch",
       StepKind::Fetch,
       fetch,
       {"refs/remotes/origin/main.lock", "FETCH_HEAD.lock", "objects/maintenance.lock"},
       {"index.lock", "objects/pack/tmp_pack_a1b2c3", "objects/pack/tmp_idx_a1b2c3",
        "objects/3f/tmp_obj_x1y2z3", "objects/tmp_obj_q9", "index.stash.4242"}},
      {"stash",
       StepKind::Stash,
       stash,
       {"index.lock", "index.stash.4242", "index.stash.4242.lock", "refs/stash.lock"},
       {users_index.c_str(), users_lock.c_str(), "objects/pack/tmp_pack_a1b2c3",
        "refs/remotes/origin/main.lock"}},
      {"status",
       StepKind::Status,
       status,
       {"orvo-sync-status-index-0a1b-2c3d.lock"},
       {"index.lock", "refs/remotes/origin/main.lock", "FETCH_HEAD.lock",
        "objects/pack/tmp_pack_a1b2c3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StepScope scope = step_scope(c.kind, dirs, c.args);
    const LockSet before = list_step_locks(dirs, scope);
    for (const char* name : c.gone) touch(git_dir, name);
    for (const char* name : c.kept) touch(git_dir, name);
    sweep_killed_step(dirs, scope, before, 4242);
    for (const char* name : c.gone) EXPECT_FALSE(fs::exists(git_dir / name)) << name;
    for (const char* name : c.kept) {
      EXPECT_TRUE(fs::exists(git_dir / name)) << name;
      fs::remove(git_dir / name);
    }
  }
}

// A step record written by a host that has died, naming a git that has ended.
class StepRecords : public LockRepair {
 protected:
  void SetUp() override {
    LockRepair::SetUp();
    touch(git_dir(), "HEAD");
    std::ofstream(git_dir() / "HEAD", std::ios::binary) << "ref: refs/heads/main\n";
  }

  fs::path git_dir() const { return root() / ".git"; }
  const StepScope other_{StepKind::Other, {}};
  GitDirs dirs() const { return {git_dir(), {}}; }

  // A record of a stash step, with the locks there now as its listing. The host and git ids
  // are this process's with an identity it does not have: a process that has ended and whose id
  // was taken again.
  StepRecord dead_stash() const {
    StepRecord record;
    const std::vector<std::string> stash = {"stash", "--include-untracked"};
    record.scope = step_scope(StepKind::Stash, dirs(), stash);
    record.before = list_step_locks(dirs(), record.scope);
    record.machine = os::machine_name();
    record.boot = os::boot_id();
    record.host_pid = os::current_process_id();
    record.host_identity = "ended";
    record.git_pid = os::current_process_id();
    record.git_identity = "ended too";
    record.span = std::chrono::seconds(30);
    return record;
  }

  // A process that runs for the test, as a user's git beside the pull.
  static std::optional<os::Child> running_other() {
    const std::vector<std::string> args = {"fake", "sleep-ms=60000"};
    auto child =
        os::Child::start(os::path_to_utf8(test::fake_git_program()), args, os::Input::Null);
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  static void age(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::last_write_time(path) - by);
  }
};

TEST_F(StepRecords, FormatAndParseAgree) {
  StepRecord record = dead_stash();
  record.before.paths = {git_dir() / "index.lock", git_dir() / "refs" / "heads" / "x.lock"};
  const std::string text = format_step_record(record, dirs());
  const auto parsed = parse_step_record(text, dirs());
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(parsed->scope.kind, record.scope.kind);
  EXPECT_EQ(parsed->scope.refs, record.scope.refs);
  EXPECT_EQ(parsed->machine, record.machine);
  EXPECT_EQ(parsed->boot, record.boot);
  EXPECT_EQ(parsed->host_pid, record.host_pid);
  EXPECT_EQ(parsed->host_identity, record.host_identity);
  EXPECT_EQ(parsed->git_pid, record.git_pid);
  EXPECT_EQ(parsed->git_identity, record.git_identity);
  EXPECT_EQ(parsed->span, record.span);
  EXPECT_EQ(parsed->before.paths, record.before.paths);
  for (const StepKind kind :
       {StepKind::Fetch, StepKind::Stash, StepKind::Rebase, StepKind::Status, StepKind::Other}) {
    record.scope.kind = kind;
    const auto again = parse_step_record(format_step_record(record, dirs()), dirs());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->scope.kind, kind);
  }
  // A record cut short while it was written, or with a stray line, is no record.
  for (std::size_t size : {std::size_t{0}, text.size() / 2, text.size() - 1}) {
    EXPECT_FALSE(parse_step_record(text.substr(0, size), dirs())) << size;
  }
  EXPECT_FALSE(parse_step_record(text + "lock g x.lock\n", dirs()));
  EXPECT_FALSE(parse_step_record("orvo step record 1\nlock g ../x.lock\nend\n", dirs()));
}

TEST_F(StepRecords, ADeadHostsStepLosesTheLocksItTookInItsWindow) {
  const fs::path listed = touch(git_dir(), "index.lock");  // there before the step
  const StepRecord record = dead_stash();
  const fs::path path = write_step_record(dirs(), record);
  ASSERT_FALSE(path.empty());
  age(path, std::chrono::seconds(60));  // the host died a minute ago

  const fs::path stash_lock = touch(git_dir(), "refs/stash.lock");
  age(stash_lock, std::chrono::seconds(59));
  const fs::path head_lock = touch(git_dir(), "HEAD.lock");
  age(head_lock, std::chrono::seconds(40));
  // The stash's temporary index is named by its git's pid: the record's git's goes.
  // Another stash's, of a git that runs, stays; one whose git has ended goes.
  const std::string own_index = "index.stash." + std::to_string(record.git_pid);
  const fs::path stash_index = touch(git_dir(), own_index);
  age(stash_index, std::chrono::seconds(50));
  const fs::path stash_index_lock = touch(git_dir(), own_index + ".lock");
  age(stash_index_lock, std::chrono::seconds(50));
  const fs::path ended_index = touch(git_dir(), "index.stash.4194305.lock");
  age(ended_index, std::chrono::seconds(50));
  auto other = running_other();
  ASSERT_TRUE(other);
  const fs::path other_index =
      touch(git_dir(), "index.stash." + std::to_string(other->pid()) + ".lock");
  age(other_index, std::chrono::seconds(50));
  // Whose it is, nothing tells.
  const fs::path tmp_obj = touch(git_dir(), "objects/ab/tmp_obj_123");
  age(tmp_obj, std::chrono::seconds(50));
  // Taken after the step could have ended: someone else's now.
  const fs::path later = touch(git_dir(), "ORIG_HEAD.lock");
  // Not a lock a stash takes.
  const fs::path fetch_lock = touch(git_dir(), "refs/remotes/origin/main.lock");
  age(fetch_lock, std::chrono::seconds(50));

  (void)repair_left_locks(dirs(), other_);
  for (const fs::path& gone :
       {stash_lock, head_lock, stash_index, stash_index_lock, ended_index, path}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const fs::path& kept : {listed, later, fetch_lock, tmp_obj, other_index}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

TEST_F(StepRecords, NothingGoesWhileTheHostOrItsGitRunsOrOnAnotherMachine) {
  const auto self = os::process_identity(os::current_process_id());
  ASSERT_TRUE(self);
  struct Case {
    const char* name;
    bool host_runs;
    bool git_runs;
    bool other_machine;
  };
  for (const Case& c : {Case{"host runs", true, false, false}, Case{"git runs", false, true, false},
                        Case{"written on another machine", false, false, true}}) {
    SCOPED_TRACE(c.name);
    StepRecord record = dead_stash();
    if (c.host_runs) record.host_identity = *self;
    if (c.git_runs) record.git_identity = *self;
    if (c.other_machine) record.machine += "-elsewhere";
    const fs::path path = write_step_record(dirs(), record);
    ASSERT_FALSE(path.empty());
    const fs::path lock = touch(git_dir(), "index.lock");
    (void)repair_left_locks(dirs(), other_);
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_TRUE(fs::exists(path));
    fs::remove(path);
    fs::remove(lock);
  }
}

// A host that died while it wrote a record leaves the record's temporary file: it goes once its
// host is known gone, as a record would; what its name or content cannot prove stays.
TEST_F(StepRecords, ATemporaryRecordGoesWithItsHost) {
  const auto self = os::process_identity(os::current_process_id());
  ASSERT_TRUE(self);
  const std::string own = std::to_string(os::current_process_id());
  const std::string random = ".0123456789abcdef.tmp";
  StepRecord dead = dead_stash();
  StepRecord live = dead_stash();
  live.host_identity = *self;
  live.git_identity = *self;
  StepRecord elsewhere = dead_stash();
  elsewhere.machine += "-elsewhere";
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    bool goes;
  };
  // 4194305 is above Linux's largest pid and no Windows pid (those are multiples of 4).
  const Case cases[] = {
      {"empty, its host gone", "orvo-step-4194305-1-2" + random, "", true},
      {"empty, its host this process", "orvo-step-" + own + "-1-2" + random, "", false},
      {"whole, its host gone", "orvo-step-" + own + "-3-4" + random,
       format_step_record(dead, dirs()), true},
      {"whole, its host running", "orvo-step-" + own + "-5-6" + random,
       format_step_record(live, dirs()), false},
      {"whole, of another machine", "orvo-step-" + own + "-7-8" + random,
       format_step_record(elsewhere, dirs()), false},
      {"not named as a record's", "orvo-step-4194305-1-2.tmp", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = git_dir() / c.file;
    std::ofstream(path, std::ios::binary) << c.text;
    (void)repair_left_locks(dirs(), other_);
    EXPECT_EQ(fs::exists(path), !c.goes);
    fs::remove(path);
  }
}

// A record is renamed into place whole: whatever does not parse as one, or names what lies
// outside the git directory, was planted or broken, and goes without anything it names being
// touched. A file beside the repository stands for the victim.
TEST_F(StepRecords, AHostileRecordGoesWithoutBeingActedOn) {
  const fs::path victim = touch(root() / "victim", "Cargo.lock");
  const std::string dead = "host 4194305 ended\ngit 4194305 ended\n";
  const std::string head = "orvo step record 1\nkind stash\nmachine " + os::machine_name() +
                           "\nboot x\n" + dead + "span-ms 30000\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"'..' in a ref", head + "ref refs/../../victim/Cargo\nend\n"},
      {"a ref of control characters", head + "ref refs/heads/a\x01b\nend\n"},
      {"an absolute lock", head + "lock g " + os::path_to_utf8(victim) + "\nend\n"},
      {"a lock that climbs out", head + "lock c refs/../../../victim/Cargo.lock\nend\n"},
      {"cut short", head},
      {"empty", ""},
      {"too large", head + std::string(record_size_limit, 'x') + "\nend\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = git_dir() / ("orvo-step-4194305-" + std::to_string(++n) + "-1");
    std::ofstream(path, std::ios::binary) << c.text;
    age(path, std::chrono::seconds(10));
    const fs::path lock = touch(git_dir(), "index.lock");  // a lock a stash takes, in its window
    age(lock, std::chrono::seconds(5));
    (void)repair_left_locks(dirs(), other_);
    EXPECT_FALSE(fs::exists(path)) << "the record stayed";
    EXPECT_TRUE(fs::exists(lock)) << "a lock was taken on a record's word";
    EXPECT_TRUE(fs::exists(victim));
    fs::remove(lock);
  }
  // Not a record's name (a record's temporary file while it is written): left alone.
  const fs::path temporary = git_dir() / "orvo-step-4194305-9-1.a1b2.tmp";
  std::ofstream(temporary, std::ios::binary) << "orvo step";
  (void)repair_left_locks(dirs(), other_);
  EXPECT_TRUE(fs::exists(temporary));
}

// A ref that git's rules allow, through a link that leads out of the git directory: the lock
// there is never removed, while the record's own locks in the git directory go.
TEST_F(StepRecords, NothingGoesThroughALinkOutOfTheGitDirectory) {
  const fs::path victim = touch(root() / "victim", "x.lock");
  std::error_code error;
  fs::create_directories(git_dir() / "refs" / "heads", error);
  fs::create_directory_symlink(root() / "victim", git_dir() / "refs" / "heads" / "away", error);
  if (error) GTEST_SKIP() << "no links here: " << error.message();
  StepRecord record = dead_stash();
  record.scope.refs.emplace_back("refs/heads/away/x");
  const fs::path path = write_step_record(dirs(), record);
  ASSERT_FALSE(path.empty());
  age(path, std::chrono::seconds(10));
  fs::last_write_time(victim, fs::last_write_time(path) + std::chrono::seconds(1));
  const fs::path own = touch(git_dir(), "HEAD.lock");
  fs::last_write_time(own, fs::last_write_time(path) + std::chrono::seconds(1));
  (void)repair_left_locks(dirs(), other_);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StepRecords, TheLargestSpanIsClamped) {
  StepRecord record = dead_stash();
  std::string text = format_step_record(record, dirs());
  const std::string span = "span-ms 30000\n";
  text.replace(text.find(span), span.size(), "span-ms 9223372036854775807\n");
  const auto parsed = parse_step_record(text, dirs());
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(parsed->span, longest_span);
  const fs::path path = git_dir() / "orvo-step-4194305-1-1";
  std::ofstream(path, std::ios::binary) << text;
  const fs::path lock = touch(git_dir(), "index.lock");
  (void)repair_left_locks(dirs(), other_);  // no overflow of the window's end
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(path));
}

// A record of an earlier boot names no process that runs now, whatever its ids say.
TEST_F(StepRecords, ARecordOfAnEarlierBootNamesNoRunningProcess) {
  if (os::boot_id().empty()) GTEST_SKIP() << "this system names no boot";
  const auto self = os::process_identity(os::current_process_id());
  ASSERT_TRUE(self);
  StepRecord record = dead_stash();
  record.host_identity = *self;
  record.git_identity = *self;
  record.boot = "an-earlier-boot";
  const fs::path path = write_step_record(dirs(), record);
  ASSERT_FALSE(path.empty());
  const fs::path lock = touch(git_dir(), "index.lock");
  (void)repair_left_locks(dirs(), other_);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(path));
}

// No clock decides: a lock dated long before the boot that no record accounts for stays (a
// clock set forward, a board without a real-time clock, make a live lock look that old).
TEST_F(StepRecords, ALockDatedBeforeTheBootStays) {
  const fs::path lock = touch(git_dir(), "refs/heads/main.lock");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  const std::vector<std::string> rebase = {"rebase", "--abort"};
  const LockSet left = repair_left_locks(dirs(), step_scope(StepKind::Rebase, dirs(), rebase));
  EXPECT_EQ(left.paths, std::vector<fs::path>{lock});
  EXPECT_TRUE(fs::exists(lock));
}

TEST(Machine, KnowsAProcessByItsIdAndStart) {
  const std::uint32_t self = os::current_process_id();
  const auto identity = os::process_identity(self);
  ASSERT_TRUE(identity);
  EXPECT_EQ(os::process_identity(self), identity);
  EXPECT_TRUE(os::process_runs_as(self, *identity));
  EXPECT_FALSE(os::process_runs_as(self, *identity + "0"));

  // A child known while it ran, and asked about once it has ended and been reaped.
  const std::vector<std::string> args = {"fake", "sleep-ms=200"};
  auto child = os::Child::start(os::path_to_utf8(test::fake_git_program()), args, os::Input::Null);
  ASSERT_TRUE(child) << child.error().message();
  const std::uint32_t pid = child->pid();
  const auto running = os::process_identity(pid);
  ASSERT_TRUE(running);
  EXPECT_TRUE(os::process_runs_as(pid, *running));
  ASSERT_TRUE(child->communicate());
  { os::Child ended = std::move(*child); }
  EXPECT_FALSE(os::process_identity(pid));
  EXPECT_FALSE(os::process_runs_as(pid, *running));
}

// A step's git is known by an entry of its environment, which its own children inherit too.
TEST(Machine, FindsAProcessByAnEntryOfItsEnvironment) {
  if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) {
    GTEST_SKIP() << "Windows knows a runner's processes by its job";
  }
  const std::string entry =
      "ORVO_SYNC_STEP=orvo-step-test-" + std::to_string(os::current_process_id());
  EXPECT_FALSE(os::process_with_environment_runs(entry));
  const std::vector<std::string> args = {"fake", "sleep-ms=30000"};
  os::Environment env;
  env.set.emplace_back("ORVO_SYNC_STEP", entry.substr(entry.find('=') + 1));
  auto child =
      os::Child::start(os::path_to_utf8(test::fake_git_program()), args, os::Input::Null, env);
  ASSERT_TRUE(child) << child.error().message();
  // Linux lets the parent of a posix_spawn go on once the child's new memory is in place, a
  // moment before the kernel has noted where its environment lies in it: /proc shows none yet.
  bool found = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !found && std::chrono::steady_clock::now() < until;) {
    found = os::process_with_environment_runs(entry);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(os::process_with_environment_runs(entry + "x"));
  child->kill();
  ASSERT_TRUE(child->communicate());
  { os::Child ended = std::move(*child); }
  EXPECT_FALSE(os::process_with_environment_runs(entry));
}

TEST(Machine, HasANameAndOneBootId) {
  EXPECT_FALSE(os::machine_name().empty());
  EXPECT_EQ(os::boot_id(), os::boot_id());
  if constexpr (!std::is_same_v<fs::path::value_type, wchar_t>) {
    EXPECT_FALSE(os::boot_id().empty());
  }
}

}  // namespace
}  // namespace orvo::sync
