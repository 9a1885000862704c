// A working copy whose checkout is slow (a smudge filter that takes seconds, standing for large
// file downloads, a virus scanner or a slow disk), with the real limits: the abort of a rebase
// that stopped has as long as the rebase had, so the state clears at the next pull. POSIX (the
// filter is a shell command); slow by nature, so under the label "long".
#include <filesystem>
#include <string>

#include "common/app_settings/app_settings.h"
#include "common/sync/sync.h"
#include "sync_repos.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;

class SlowCheckout : public test::SyncRepos {};

TEST_F(SlowCheckout, AnAbortAsSlowAsItsRebaseFinishes) {
  ASSERT_NO_FATAL_FAILURE(commit(".gitattributes", "*.bin filter=slow\n", "attributes"));
  ASSERT_NO_FATAL_FAILURE(commit("big.bin", "v1\n", "big v1"));
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  // Each checkout of big.bin takes 6 s: past the 5 s an abort once had, well inside 30 s.
  ASSERT_NO_FATAL_FAILURE(
      test::git_checked(work, {"config", "filter.slow.smudge", "sleep 6; cat"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"config", "filter.slow.clean", "cat"}));
  ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "seed.txt", "local\n", "local change"));
  // The remote changes big.bin and deletes the file the local commit changes: the pull's rebase
  // checks out big.bin, then stops on a conflict that "theirs" cannot settle.
  ASSERT_NO_FATAL_FAILURE(test::commit_file(seeder(), "big.bin", "v2\n", "big v2"));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"rm", "-q", "seed.txt"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"commit", "-q", "-m", "delete seed"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "-q", "origin", "HEAD"}));
  const auto stopped = pull_branch(branch_, work);
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(std::holds_alternative<git::Nonzero>(stopped.error())) << stopped.error();
  ASSERT_TRUE(fs::exists(work / ".git" / "rebase-merge"));

  // The remote brings the file back as it was: the local commit now applies.
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed\n", "restore seed"));
  const PullReport report = pull_branch_report(branch_, work);
  ASSERT_TRUE(report.ok()) << *report.error;
  EXPECT_TRUE(report.recovered_rebase);
  EXPECT_FALSE(fs::exists(work / ".git" / "rebase-merge"));
  EXPECT_EQ(test::read_normalized(work / "big.bin"), "v2\n");
  EXPECT_EQ(test::read_normalized(work / "seed.txt"), "local\n");
  EXPECT_EQ(test::git_stdout(work, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
  const auto settings = app_settings::load_sync_settings();
  EXPECT_EQ(settings.recovered_aborts, 1u);
  EXPECT_EQ(settings.consecutive_failures, 0u);
}

}  // namespace
}  // namespace orvo::sync
