// Work whose length nobody can tell: a run cut after a time without output under a cap, a fetch
// that is slow but goes on next to one that hangs, and a cut fetch beside the user's own fetch.
// Seconds of wall time: label "long".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/fake_git_path.h"
#include "common/git/run_options.h"
#include "common/os/path.h"
#include "common/os/process.h"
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

// The pull's fetch cut at its limit while the user's own fetch beside it receives a pack: what
// the cut leaves to clear is the pull's own, so the user's temporary pack stays and that fetch
// ends well.
TEST_F(SlowFetch, AFetchCutAtItsLimitLeavesTheUsersFetchBesideIt) {
  // Enough bytes that cannot be compressed for the pack to outlast the far side's first part.
  std::mt19937 random(7);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xff);
  ASSERT_NO_FATAL_FAILURE(commit("noise.bin", noise, "noise"));
  // The user's far side sends the start of its answer byte by byte (the talk before the pack
  // goes back and forth), pauses inside the pack, then sends the rest. The start spans a few of
  // the pack's packets of 64 KiB, as the client hands the pack on by whole packets.
  constexpr auto pause = 8s;
  const fs::path users_side = root() / "users-side.sh";
  test::write_file(users_side,
                   "#!/bin/sh\ngit upload-pack \"$@\" | "
                   "{ dd bs=1 count=200000 2>/dev/null; sleep " +
                       std::to_string(pause.count()) + "; cat; }\n");
  fs::permissions(users_side, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(far_side("sleep 20"));

  // Kept as a pack, never unpacked into loose objects.
  const std::vector<std::string> fetch{"-C",
                                       os::path_to_utf8(work()),
                                       "-c",
                                       "fetch.unpackLimit=1",
                                       "fetch",
                                       "-q",
                                       "--upload-pack=" + os::path_to_utf8(users_side),
                                       "origin"};
  auto user = os::Child::start("git", fetch, os::Input::Null);
  ASSERT_TRUE(user) << user.error().message();
  const fs::path packs = work() / ".git" / "objects" / "pack";
  const auto users_pack = [&]() -> std::optional<fs::path> {
    std::error_code error;
    for (fs::directory_iterator it(packs, error), end; !error && it != end; it.increment(error)) {
      if (it->path().filename().string().starts_with("tmp_pack_")) return it->path();
    }
    return std::nullopt;
  };
  std::optional<fs::path> pack;
  for (const auto give_up = std::chrono::steady_clock::now() + 20s;
       !(pack = users_pack()) && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pack) << "the user's fetch never began its pack";
  const auto began = std::chrono::steady_clock::now();

  const sync::detail::PullLimits limits{.fetch = 60s, .fetch_quiet = 700ms};
  const auto cut = sync::detail::pull_branch_report(branch_, work(), limits);
  if (!cut.ok() && !std::holds_alternative<git::Timeout>(*cut.error)) {
    GTEST_SKIP() << "this git cannot run a script as its upload-pack: " << *cut.error;
  }
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.failed_step, sync::PullStep::Fetch);
  // Within the pause the user's fetch cannot have ended: its pack must still be there.
  if (std::chrono::steady_clock::now() - began < pause - 2s) {
    EXPECT_TRUE(fs::exists(*pack)) << "the cut fetch removed the user's temporary pack";
  }

  auto ended = user->communicate();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->exit.code, 0) << ended->err;
  EXPECT_EQ(test::git_stdout(work(), {"rev-parse", "refs/remotes/origin/" + branch_}),
            test::git_stdout(seeder(), {"rev-parse", "HEAD"}));
}

}  // namespace
}  // namespace orvo
