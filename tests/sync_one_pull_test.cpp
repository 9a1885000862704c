// One pull at a time per working copy, with real git: a pull waits a bounded time for another's
// lock, then fails with AnotherPull recording nothing; a stop ends the wait; two pulls started
// together, round after round, as threads of one host or as two processes, lose nothing and
// never meet each other's git.
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/git/git.h"
#include "common/git/git_format.h"
#include "common/os/file_lock.h"
#include "common/os/path.h"
#include "common/os/process.h"
#include "common/sync/pull_internals.h"
#include "common/sync/sync.h"
#include "sync_repos.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OnePull : public test::SyncRepos {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SyncRepos::SetUp());
    ASSERT_NO_FATAL_FAILURE(make_work(work()));
  }

  fs::path work() const { return root() / "work"; }

  // The pull's lock, held as another pull holds it.
  os::FileLock hold() const {
    auto lock = os::FileLock::acquire(work() / ".git" / std::string(detail::pull_lock),
                                      os::LockMode::Exclusive, os::IfMissing::Create);
    EXPECT_TRUE(lock) << lock.error().message();
    return std::move(*lock);
  }

  std::string tracking() const {
    return test::git_stdout(work(), {"rev-parse", "refs/remotes/origin/" + branch_});
  }
};

TEST_F(OnePull, AHeldCopyFailsAfterTheWaitAndRecordsNothing) {
  ASSERT_NO_FATAL_FAILURE(commit("remote.txt", "remote\n", "remote"));
  const std::string before = tracking();
  {
    const os::FileLock other = hold();
    const auto start = std::chrono::steady_clock::now();
    const PullReport report = detail::pull_branch_report(branch_, work(), {.lock_wait = 300ms});
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(report.failed_step, PullStep::Start);
    EXPECT_EQ(report.error, git::GitError(git::AnotherPull{}));
    EXPECT_FALSE(report.recorded);
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 300ms + 10s);
    EXPECT_FALSE(settings_written());
    EXPECT_EQ(tracking(), before) << "the refused pull fetched";
    EXPECT_FALSE(fs::exists(work() / "remote.txt"));
  }
  // Let go within the wait: the pull goes on.
  std::optional<os::FileLock> other(hold());
  std::jthread release([&other] {
    std::this_thread::sleep_for(300ms);
    other.reset();
  });
  EXPECT_TRUE(pull_branch_report(branch_, work()).ok());
  EXPECT_TRUE(fs::exists(work() / "remote.txt"));
}

TEST_F(OnePull, AStopEndsTheWaitRecordingNothing) {
  const os::FileLock other = hold();
  std::stop_source source;
  std::jthread stopper([&source] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  PullOptions options;
  options.stop = source.get_token();
  const auto start = std::chrono::steady_clock::now();
  const PullReport report = pull_branch_report(branch_, work(), options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, pull_lock_wait);
  EXPECT_EQ(report.error, git::GitError(git::Timeout{}));
  EXPECT_FALSE(report.recorded);
  EXPECT_FALSE(settings_written());
}

// Two pulls started together, each of which succeeds or is refused when the other outlasts its
// bounded wait (a slow machine, Wine): never both refused, never any other failure.
struct Pulled {
  bool refused = false;
  std::string failure;  // empty for a pull that succeeded
};

// Two threads of one host, as the desktop tool's own pull and its retry might be.
std::vector<Pulled> pull_twice_in_threads(const std::string& branch, const fs::path& work) {
  PullReport reports[2];
  {
    std::jthread first([&] { reports[0] = pull_branch_report(branch, work); });
    std::jthread second([&] { reports[1] = pull_branch_report(branch, work); });
  }
  std::vector<Pulled> pulled;
  for (const PullReport& report : reports) {
    if (report.error == git::GitError(git::AnotherPull{})) {
      pulled.push_back({true, report.recorded ? "the refused pull recorded a failure" : ""});
    } else {
      pulled.push_back({false, report.error ? git::describe(*report.error) : ""});
    }
  }
  return pulled;
}

#ifdef ORVO_SYNC
// Two processes, as the desktop tool and a timer's orvo-sync are.
std::vector<Pulled> pull_twice_in_processes(const std::string&, const fs::path& work) {
  const std::vector<std::string> args{"pull", "-C", os::path_to_utf8(work)};
  std::vector<os::Child> children;
  for (int i = 0; i < 2; ++i) {
    auto child = os::Child::start(ORVO_SYNC, args, os::Input::Null);
    if (!child) return {{false, "cannot start orvo-sync: " + child.error().message()}};
    children.push_back(std::move(*child));
  }
  std::vector<Pulled> pulled;
  for (os::Child& child : children) {
    auto ended = child.communicate();
    if (!ended) {
      pulled.push_back({false, "cannot run orvo-sync: " + ended.error().message()});
    } else if (ended->exit.code == 75) {
      pulled.push_back({true, ""});
    } else if (ended->exit.code != 0) {
      pulled.push_back({false, "orvo-sync failed: " + ended->err});
    } else {
      pulled.push_back({});
    }
  }
  return pulled;
}
#endif

// The desktop tool and a timer pulling at once, with upstream commits and local work each round.
TEST_F(OnePull, TwoPullsAtOnceLoseNothing) {
  using PullTwice = std::vector<Pulled> (*)(const std::string&, const fs::path&);
  std::vector<std::pair<const char*, PullTwice>> ways{{"threads", pull_twice_in_threads}};
#ifdef ORVO_SYNC
  ways.emplace_back("processes", pull_twice_in_processes);
#endif
  int round = 0;
  for (const auto& [way, pull_twice] : ways) {
    for (const int last = round + 6; round < last; ++round) {
      SCOPED_TRACE(std::string(way) + ", round " + std::to_string(round));
      const std::string n = std::to_string(round);
      ASSERT_NO_FATAL_FAILURE(commit("remote" + n + ".txt", "remote " + n + "\n", "remote " + n));
      ASSERT_NO_FATAL_FAILURE(
          test::commit_file(work(), "local" + n + ".txt", "local " + n + "\n", "local " + n));
      ASSERT_NO_FATAL_FAILURE(test::write_file(work() / ("edit" + n + ".txt"), "edit " + n + "\n"));

      int refused = 0;
      for (const Pulled& pulled : pull_twice(branch_, work())) {
        refused += pulled.refused ? 1 : 0;
        EXPECT_EQ(pulled.failure, "");
      }
      EXPECT_LT(refused, 2);
      EXPECT_EQ(test::current_branch(work()), branch_) << "HEAD was left detached";
      for (const std::string& file : {"local" + n + ".txt", "remote" + n + ".txt"}) {
        EXPECT_EQ(test::git_output(work(), {"cat-file", "-e", "HEAD:" + file}).exit.code, 0)
            << file;
      }
      // The edit is in the tree or in a stash entry's untracked files.
      bool kept = fs::exists(work() / ("edit" + n + ".txt"));
      std::istringstream stashes(
          test::git_output(work(), {"log", "-g", "--format=%H", "refs/stash"}).out);
      for (std::string id; !kept && std::getline(stashes, id);) {
        const auto found = test::git_output(
            work(), {"cat-file", "-e", id.append("^3:edit").append(n).append(".txt")});
        kept = found.exit.code == 0;
      }
      EXPECT_TRUE(kept) << "the edit of round " << n << " is lost";
    }
  }
}

}  // namespace
}  // namespace orvo::sync
