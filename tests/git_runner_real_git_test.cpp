// The kill at the limit against the real git: a git killed while it holds its lock files must
// leave none behind, or every later command in that repository fails. POSIX: the hook is a
// shell script.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/git/git.h"
#include "common/git_print.h"
#include "common/os/path.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"

namespace orvo::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = tl::expected<std::string, GitError>;

std::vector<fs::path> locks_in(const fs::path& git_dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(git_dir)) {
    if (entry.path().extension() == ".lock") found.push_back(entry.path());
  }
  return found;
}

TEST(RunGitRealGit, KillDuringACommitLeavesNoLock) {
  const auto lock = test::lock_process("env");
  if (!test::git_available()) GTEST_SKIP() << "no usable git on the search path";
  auto temp = test::TempDir::make("orvo-real-git");
  ASSERT_TRUE(temp) << temp.error().message();
  const fs::path remote = temp->path() / "remote.git";
  const fs::path work = temp->path() / "work";
  ASSERT_NO_FATAL_FAILURE(test::init_bare_repo(remote));
  ASSERT_NO_FATAL_FAILURE(test::clone_repo(remote, work));
  ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "a.txt", "one\n", "first"));

  // A commit of a named path holds index.lock and a next-index-*.lock while this hook runs.
  const fs::path started = temp->path() / "hook-started";
  const fs::path hook = work / ".git" / "hooks" / "pre-commit";
  std::ofstream(hook) << "#!/bin/sh\n: > '" << started.string() << "'\nexec sleep 30\n";
  fs::permissions(hook, fs::perms::owner_all);
  std::ofstream(work / "a.txt") << "two\n";

  const std::string dir = os::path_to_utf8(work);
  const std::vector<std::string> commit{"-C",     dir,
                                        "-c",     "user.email=orvo-test@example.invalid",
                                        "-c",     "user.name=orvo-test",
                                        "commit", "-m",
                                        "x",      "a.txt"};
  // The kill must come while the hook runs; a loaded machine may need longer to get there.
  for (const auto limit : {300ms, 1000ms, 5000ms}) {
    SCOPED_TRACE(limit.count());
    fs::remove(started);
    EXPECT_EQ(run_git(commit, std::nullopt, limit), Result(tl::unexpected(GitError(Timeout{}))));
    EXPECT_EQ(locks_in(work / ".git"), std::vector<fs::path>{});
    if (fs::exists(started)) break;
  }
  ASSERT_TRUE(fs::exists(started)) << "the hook never ran: nothing was held at the kill";

  fs::remove(hook);
  const auto next = run_git(commit, std::nullopt, 30s);
  EXPECT_TRUE(next) << next.error();
  EXPECT_EQ(test::git_stdout(work, {"show", "HEAD:a.txt"}), "two");
}

}  // namespace
}  // namespace orvo::git
