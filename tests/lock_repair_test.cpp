// The lock listing and removal against git directory layouts made by hand: which names count,
// that only new locks go, and a linked worktree's common directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

  remove_new_locks(before, after);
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
  remove_new_locks(locks, locks);
  remove_new_locks(locks, LockSet{});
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
  remove_new_locks(before, list_git_locks(git_dir, common));
  EXPECT_FALSE(fs::exists(new_branch_lock));
  EXPECT_EQ(list_git_locks(git_dir, common).paths, before.paths);
}

}  // namespace
}  // namespace orvo::sync
