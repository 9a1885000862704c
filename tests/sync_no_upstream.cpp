// The integration test: pulling a branch whose local copy tracks no upstream, on throw-away
// repositories, with the tool's home directory pointed into the temporary tree.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/app_settings/app_settings.h"
#include "common/git/git_format.h"
#include "common/sync/sync.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"

namespace orvo {
namespace {

// The body lives in its own function so that a failed ASSERT returns from it, ending the home
// guard and then the temporary tree before the test function returns.
void no_upstream_scenario();

}  // namespace

TEST(SyncNoUpstream, sync_works_without_upstream_tracking) {
  const auto lock = test::lock_process("");
  no_upstream_scenario();
}

namespace {

using namespace test;

void no_upstream_scenario() {
  if (!git_available()) {
    std::fputs("skip sync_works_without_upstream_tracking: git not on PATH\n", stderr);
    // Exit status 0 all the same; ctest and the summary show the test as skipped, not passed.
    GTEST_SKIP();
  }

  const auto root = TempDir::make();
  ASSERT_TRUE(root) << "cannot create the temporary root: " << root.error().message();
  const std::filesystem::path& t = root->path();
  const HomeEnvGuard home(t);
  // The guard has reported why it could not set ORVO_HOME.
  if (testing::Test::HasFatalFailure()) return;

  const std::filesystem::path remote = t / "fake-remote.git";
  const std::filesystem::path seeder = t / "seeder";
  const std::filesystem::path worktree = t / "worktree";

  ASSERT_NO_FATAL_FAILURE(init_bare_repo(remote));
  ASSERT_NO_FATAL_FAILURE(clone_repo(remote, seeder));
  // Whatever git's default branch is: the same name is pushed and pulled.
  std::string branch;
  ASSERT_NO_FATAL_FAILURE(branch = current_branch(seeder));
  ASSERT_NO_FATAL_FAILURE(commit_file(seeder, "seed.txt", "seed\n", "seed commit"));
  ASSERT_NO_FATAL_FAILURE(git_checked(seeder, {"push", "origin", branch}));
  ASSERT_NO_FATAL_FAILURE(clone_repo(remote, worktree));

  // Judged by the upstream query below, not by its own exit status.
  ASSERT_NO_FATAL_FAILURE(git_output(worktree, {"branch", "--unset-upstream"}));
  git::process::Captured upstream;
  ASSERT_NO_FATAL_FAILURE(upstream =
                              git_output(worktree, {"rev-parse", "--abbrev-ref", "@{upstream}"}));
  ASSERT_FALSE(upstream.exit.success())
      << "precondition: worktree must have NO upstream tracking after --unset-upstream";

  ASSERT_NO_FATAL_FAILURE(commit_file(seeder, "seed.txt", "seed v2\n", "seed commit v2"));
  ASSERT_NO_FATAL_FAILURE(git_checked(seeder, {"push", "origin", branch}));

  const auto pulled = sync::pull_branch(branch, worktree);
  ASSERT_TRUE(pulled) << "pull_branch must succeed without upstream tracking (Pitfall 4): "
                      << fmt::format("{}", pulled.error());

  // The checked-out content, not a commit id, shows that the newer commit arrived.
  ASSERT_EQ(read_normalized(worktree / "seed.txt"), "seed v2\n")
      << "pull_branch must have fetched + rebased the remote's newer commit without upstream "
         "tracking (Pitfall 4)";

  const app_settings::SyncSettings s = app_settings::load_sync_settings();
  const std::string reason =
      s.last_failure_reason ? fmt::format("Some({:?})", *s.last_failure_reason) : "None";
  ASSERT_EQ(s.consecutive_failures, 0u)
      << fmt::format("no-upstream pull must succeed (no failure recorded); reason={}", reason);
  ASSERT_FALSE(s.last_failure_reason.has_value())
      << "assertion failed: s.last_failure_reason.is_none()";
}

}  // namespace
}  // namespace orvo

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
