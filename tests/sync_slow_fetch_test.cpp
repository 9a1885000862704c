// Work whose length nobody can tell: a run cut after a time without output under a cap, and a
// fetch that is slow but goes on next to one that hangs. Seconds of wall time: label "long".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/fake_git_path.h"
#include "common/git/run_options.h"
#include "common/os/path.h"
#include "common/sync/pull_internals.h"
#include "common/sync/sync.h"
#include "common/sync_fixtures.h"
#include "sync_repos.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake writes a byte to standard error every `every` for `count` times, then sleeps `after`.
std::vector<std::string> fake_run(int count, std::chrono::milliseconds every,
                                  std::chrono::milliseconds after) {
  std::vector<std::string> args{"fake"};
  for (int i = 0; i < count; ++i) {
    args.emplace_back("err=.");
    args.push_back("sleep-ms=" + std::to_string(every.count()));
  }
  args.push_back("sleep-ms=" + std::to_string(after.count()));
  return args;
}

TEST(RunGitQuietLimit, CutsASilentRunAndLetsOneWithOutputGoOnUnderTheCap) {
  test::SearchPathScope path(test::SearchPathScope::Git::Fake);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::chrono::nanoseconds cap;
    std::optional<std::chrono::nanoseconds> quiet;
    bool cut;
  };
  const Case cases[] = {
      // 1.6 s of work, never 700 ms without output.
      {"output all along", fake_run(8, 200ms, 0ms), 30s, 700ms, false},
      {"silent", fake_run(1, 0ms, 8000ms), 30s, 700ms, true},
      {"silent after output", fake_run(3, 200ms, 8000ms), 30s, 700ms, true},
      {"output beyond the cap", fake_run(40, 200ms, 0ms), 1500ms, 700ms, true},
      {"no quiet limit", fake_run(1, 0ms, 1200ms), 30s, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    git::RunOptions options;
    options.quiet_limit = c.quiet;
    const auto start = std::chrono::steady_clock::now();
    const auto ran = git::run_git(c.args, std::nullopt, c.cap, options);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!c.cut) {
      EXPECT_TRUE(ran) << ran.error();
      continue;
    }
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), git::GitError(git::Timeout{}));
    // Well before the silent fake's own end (8 s), however loaded the machine.
    EXPECT_LT(took, 6s);
  }
}

class SlowFetch : public test::SyncRepos {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SyncRepos::SetUp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(make_work(work()));
  }
  fs::path work() const { return root() / "worktree"; }

  // The remote's side of the fetch runs `before` in the shell first.
  void far_side(const std::string& before) {
    const fs::path serve = root() / "serve.sh";
    test::write_file(serve, "#!/bin/sh\n" + before + "\nexec git upload-pack \"$@\"\n");
    fs::permissions(serve, fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(
        test::git_checked(work(), {"config", "remote.origin.uploadpack", os::path_to_utf8(serve)}));
  }
};

// A far side that keeps telling its progress for longer than the quiet limit is waited for; one
// that says nothing is cut. One cut passes unrecorded; a second in a row is recorded with the
// back-off; a fetch that succeeds starts the count again.
TEST_F(SlowFetch, ProgressKeepsAFetchAliveAndRepeatedCutsAreRecorded) {
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  const sync::detail::PullLimits limits{.fetch = 60s, .fetch_quiet = 700ms};

  ASSERT_NO_FATAL_FAILURE(far_side("sleep 20"));
  const auto first = sync::detail::pull_branch_report(branch_, work(), limits);
  if (!first.ok() && !std::holds_alternative<git::Timeout>(*first.error)) {
    GTEST_SKIP() << "this git cannot run a script as its upload-pack: " << *first.error;
  }
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.failed_step, sync::PullStep::Fetch);
  EXPECT_FALSE(first.recorded);
  EXPECT_FALSE(settings_written());

  const auto second = sync::detail::pull_branch_report(branch_, work(), limits);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(*second.error, git::GitError(git::Timeout{}));
  EXPECT_TRUE(second.recorded);
  const auto s = app_settings::load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 1u);
  EXPECT_EQ(s.last_failure_reason, "timeout");

  // 2.4 s of work, with word from the far side every 200 ms.
  ASSERT_NO_FATAL_FAILURE(far_side(
      "i=0; while [ $i -lt 12 ]; do echo 'remote: counting' >&2; sleep 0.2; i=$((i+1)); done"));
  const auto slow = sync::detail::pull_branch_report(branch_, work(), limits);
  ASSERT_TRUE(slow.ok()) << *slow.error;
  EXPECT_EQ(test::read_normalized(work() / "seed.txt"), "seed v2\n");

  // The count starts again: one cut after a success records nothing.
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v3\n", "seed commit v3"));
  ASSERT_NO_FATAL_FAILURE(far_side("sleep 20"));
  const auto again = sync::detail::pull_branch_report(branch_, work(), limits);
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(again.recorded);
}

}  // namespace
}  // namespace orvo
