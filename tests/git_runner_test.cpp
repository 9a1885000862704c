#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_git_path.h"
#include "common/git/git.h"
#include "common/git/process.h"
#include "common/os/env.h"
#include "common/test_lock.h"

namespace orvo::git {
namespace {

using namespace std::chrono_literals;
using test::SearchPathScope;

const std::string fffd = "\xEF\xBF\xBD";

std::vector<std::string> fake(std::initializer_list<std::string> directives) {
  std::vector<std::string> args{"fake"};
  args.insert(args.end(), directives);
  return args;
}

// Every test runs the fake git from a search path that holds nothing else.
class RunGit : public testing::Test {
 protected:
  std::unique_lock<std::mutex> lock_ = test::lock_process("env");
  SearchPathScope path_{SearchPathScope::Git::Fake};
};

using Result = tl::expected<std::string, GitError>;

TEST(RunGitMissing, IsSpawnFailed) {
  auto lock = test::lock_process("env");
  SearchPathScope path(SearchPathScope::Git::Missing);
  const std::vector<std::string> args{"--version"};
  EXPECT_EQ(run_git(args, std::nullopt, 5s), Result(tl::unexpected(GitError(SpawnFailed{}))));
}

TEST_F(RunGit, TranslatesOutputAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    Result expected;
  };
  const Case cases[] = {
      {fake({"out=\\s\\smain\\r\\n"}), "main"},
      {fake({}), ""},
      {fake({"out=a\\xffb\\n"}), "a" + fffd + "b"},
      {fake({"err=ignored\\n", "out=ok"}), "ok"},
      {fake({"out=dropped", "err=fatal:\\sbad\\n", "exit=1"}),
       tl::unexpected(GitError(Nonzero{"fatal: bad\n"}))},
      {fake({"exit=128"}), tl::unexpected(GitError(Nonzero{""}))},
      {fake({"err=\\n\\s\\sx\\xc3\\n\\n", "exit=2"}),
       tl::unexpected(GitError(Nonzero{"\n  x" + fffd + "\n\n"}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.args));
    EXPECT_EQ(run_git(c.args, std::nullopt, 30s), c.expected);
  }
}

TEST_F(RunGit, PassesArgumentsUnchanged) {
  const std::vector<std::string> args{"-C", "dir with spaces", "", "a\"b\\c", "tab\there",
                                      "gr\xC3\xBC\xC3\x9F", "--upload-pack=touch x"};
  // Without "fake" first, the fake takes its directives from FAKE_GIT: echo the arguments.
  ASSERT_FALSE(os::set_env("FAKE_GIT", "args"));
  const auto result = run_git(args, std::nullopt, 30s);
  os::unset_env("FAKE_GIT");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, fmt::format("{}", fmt::join(args, "\n")));
}

TEST_F(RunGit, FeedsInputAndOtherwiseGivesTheNullDevice) {
  EXPECT_EQ(run_git(fake({"cat-stdin"}), "line one\nline two\n", 30s), "line one\nline two");
  EXPECT_EQ(run_git(fake({"cat-stdin", "out=end"}), std::nullopt, 30s), "end");
}

TEST_F(RunGit, InputToAGitThatExitedIsNoSignal) {
  // More than a pipe holds, to a git that never reads: the write fails with EPIPE, and the
  // run goes on; a SIGPIPE would end this test process.
  const std::string input(std::size_t{8} << 20, 'i');
  EXPECT_EQ(run_git(fake({"out=done"}), input, 30s), "done");
}

TEST_F(RunGit, ReadsBothLargeOutputsAtOnce) {
  // stderr is filled first: a runner that read stdout to its end before stderr would hang.
  const auto ok = run_git(fake({"err-bytes=3000000", "out-bytes=50000000"}), std::nullopt, 120s);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 50000000u);
  const auto failed = run_git(fake({"out-bytes=3000000", "err-bytes=20000000", "exit=1"}),
                              std::nullopt, 120s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<Nonzero>(failed.error()).stderr_text.size(), 20000000u);
}

bool group_is_gone(const std::filesystem::path& pid_file) {
  pid_t pgid = 0;
  std::ifstream(pid_file) >> pgid;
  if (pgid <= 0) return false;
  // The group's processes are reaped by init shortly after the kill; allow for that.
  for (int i = 0; i < 100; ++i) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(RunGit, KillsAtTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> directives;
  };
  const auto pid_file = path_.dir() / "pid";
  const std::string record = "pid-file=" + pid_file.string();
  const Case cases[] = {
      {"sleeper", {record, "sleep-ms=30000"}},
      {"printed output and would exit 0", {record, "out=partial\\n", "sleep-ms=30000"}},
      {"ignores SIGTERM", {"ignore-term", record, "sleep-ms=30000"}},
      {"grandchild holds the pipes", {record, "grandchild-ms=30000", "sleep-ms=30000"}},
      {"git gone, grandchild holds the pipes", {record, "grandchild-ms=30000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"fake"};
    args.insert(args.end(), c.directives.begin(), c.directives.end());
    const auto start = std::chrono::steady_clock::now();
    const auto result = run_git(args, std::nullopt, 500ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, Result(tl::unexpected(GitError(Timeout{}))));
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 15s);  // far below the sleeper's 30 s
    EXPECT_TRUE(group_is_gone(pid_file)) << "git or a process it started survived the kill";
  }
}

TEST_F(RunGit, LimitOfZeroKills) {
  EXPECT_EQ(run_git(fake({"sleep-ms=30000"}), std::nullopt, 0s),
            Result(tl::unexpected(GitError(Timeout{}))));
  EXPECT_EQ(run_git(fake({"sleep-ms=30000"}), std::nullopt, -5s),
            Result(tl::unexpected(GitError(Timeout{}))));
}

TEST_F(RunGit, QuickRunsDoNotWaitForTheirLimit) {
  // If either waited for its limit, the test would never end.
  EXPECT_EQ(run_git(fake({"out=x"}), std::nullopt, std::chrono::hours(24 * 365)), "x");
  EXPECT_EQ(run_git(fake({"out=y"}), std::nullopt, std::chrono::nanoseconds::max()), "y");
}

TEST_F(RunGit, ConcurrentRunsAreIndependent) {
  constexpr int threads = 16;
  constexpr int runs_each = 8;
  std::atomic<int> wrong{0};
  std::atomic<bool> slow_done{false};
  std::atomic<int> quick_after_slow{0};
  std::vector<std::thread> pool;
  Result slow;
  pool.emplace_back([&] {
    slow = run_git(fake({"sleep-ms=60000"}), std::nullopt, 3s);
    slow_done = true;
  });
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int r = 0; r < runs_each; ++r) {
        const std::string id = fmt::format("{}-{}", t, r);
        // list-fds shows any descriptor a concurrent run leaked into this child.
        const auto result = run_git(fake({"list-fds", "out=" + id}), std::nullopt, 60s);
        if (result != Result(id)) ++wrong;
        if (slow_done) ++quick_after_slow;
      }
    });
  }
  for (auto& thread : pool) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(quick_after_slow, 0) << "the timed-out run held the others back";
  EXPECT_EQ(slow, Result(tl::unexpected(GitError(Timeout{}))));
}

std::size_t count_entries(const char* dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST_F(RunGit, LeavesNothingBehind) {
  const std::size_t fds = count_entries("/proc/self/fd");
  const std::size_t threads = count_entries("/proc/self/task");
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(run_git(fake({"out=x"}), i % 2 ? std::optional<std::string_view>("in") : std::nullopt, 30s), "x");
  }
  ASSERT_EQ(run_git(fake({"sleep-ms=30000"}), std::nullopt, 100ms),
            Result(tl::unexpected(GitError(Timeout{}))));
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
  // No child of ours is left, running or unreaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(KillByPid, EndsTheProcessAndSparesOthers) {
  auto lock = test::lock_process("env");
  SearchPathScope path(SearchPathScope::Git::Fake);
  const std::vector<std::string> args = fake({"sleep-ms=30000"});
  auto child = process::Child::start("git", args, process::Input::Null);
  ASSERT_TRUE(child) << child.error().message();
  kill_by_pid(0);  // would name our own process group
  kill_by_pid(0xFFFFFFFFu);  // would be -1: every process we may signal
  kill_by_pid(child->pid());
  const auto captured = child->communicate();
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->exit.code, std::nullopt);  // ended by a signal
}

TEST(GitErrorFormat, IsTheDiagnosticForm) {
  struct Case {
    GitError error;
    std::string expected;
  };
  const Case cases[] = {
      {SpawnFailed{}, "SpawnFailed"},
      {Timeout{}, "Timeout"},
      {Nonzero{"fatal: \"x\" \\ y\n"}, R"(Nonzero { stderr: "fatal: \"x\" \\ y\n" })"},
      {Nonzero{""}, R"(Nonzero { stderr: "" })"},
      {Io{std::make_error_code(std::errc::broken_pipe)}, R"(Io(generic:32 "Broken pipe"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.expected);
    std::ostringstream streamed;
    streamed << c.error;
    EXPECT_EQ(streamed.str(), c.expected);
  }
}

}  // namespace
}  // namespace orvo::git
