// A pull's host ended while its git waits, with real git: the library's host (sync_host) killed
// outright or by a signal it does not handle, and orvo-sync, which handles SIGTERM, SIGINT and
// SIGHUP by stopping its pull. The git ends within the grace (its parent-death signal, or the
// stop), the command exits 128 plus the signal having recorded nothing, and the next pull heals.
// POSIX (the waits are shell commands); seconds each, so under the label "long".
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/git/git.h"
#include "common/os/path.h"
#include "common/os/process.h"
#include "common/sync/pull_internals.h"
#include "common/sync/sync.h"
#include "sync_repos.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Host { Library, Command };
// A fast-forward holds the index's lock itself while its git runs.
enum class Step { Fetch, Rebase, FastForward };

struct Case {
  Host host;
  int signal;
  Step step;
};

std::string name_of(const Case& c) {
  const char* step = c.step == Step::Fetch    ? " mid-fetch"
                     : c.step == Step::Rebase ? " mid-rebase"
                                              : " mid-fast-forward";
  return std::string(c.host == Host::Library ? "sync_host" : "orvo-sync") + " signal " +
         std::to_string(c.signal) + step;
}

class HostDeath : public test::SyncRepos {
 protected:
  // The processes of this test's pulls (they inherit ORVO_HOME) that still run: their pid and
  // "(name)".
  std::vector<std::pair<pid_t, std::string>> pull_processes() const {
    const std::string entry = "ORVO_HOME=" + os::path_to_utf8(root());
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      std::ifstream environ(it->path() / "environ", std::ios::binary);
      const std::string env((std::istreambuf_iterator<char>(environ)),
                            std::istreambuf_iterator<char>());
      if (env.find(entry + '\0') == std::string::npos) continue;
      std::ifstream stat(it->path() / "stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;
      if (line[close + 2] == 'Z' || line[close + 2] == 'X') continue;
      const std::size_t open = line.find('(');
      found.emplace_back(std::stoi(line.substr(0, open)), line.substr(open, close + 1 - open));
    }
    return found;
  }

  // A working copy whose pull waits in `step`, in a command that first writes its pid to
  // `started`, then waits on git as a remote or a download would: the fetch's upload-pack reads
  // until git closes its end, the rebase's smudge filter streams output until git stops reading
  // (git starts it with SIGPIPE ignored, so it ends on the failed write).
  void make_waiting_work(const fs::path& work, Step step, const fs::path& started) {
    const std::string mark = "echo $$ > '" + os::path_to_utf8(started) + "'";
    if (step == Step::Fetch) {
      ASSERT_NO_FATAL_FAILURE(make_work(work));
      ASSERT_NO_FATAL_FAILURE(
          commit("remote.txt", "remote " + work.filename().string() + "\n", "remote"));
      ASSERT_NO_FATAL_FAILURE(
          test::git_checked(work, {"config", "remote.origin.uploadpack", mark + "; exec cat; :"}));
      return;
    }
    const std::string big = work.filename().string() + ".bin";
    if (!fs::exists(seeder() / ".gitattributes")) {
      ASSERT_NO_FATAL_FAILURE(commit(".gitattributes", "*.bin filter=slow\n", "attributes"));
    }
    ASSERT_NO_FATAL_FAILURE(commit(big, "v1\n", "big v1"));
    ASSERT_NO_FATAL_FAILURE(make_work(work));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"config", "filter.slow.clean", "cat"}));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(
        work,
        {"config", "filter.slow.smudge", mark + "; while sleep 0.1; do echo v2 || exit; done"}));
    if (step == Step::Rebase) {
      ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "local.txt", "local\n", "local commit"));
    }
    ASSERT_NO_FATAL_FAILURE(commit(big, "v2\n", "big v2"));
  }

  static void stop_waiting(const fs::path& work) {
    ASSERT_NO_FATAL_FAILURE(
        test::git_checked(work, {"config", "--unset-all", "remote.origin.uploadpack"}));
  }
};

TEST_F(HostDeath, NoGitOutlivesItsHostAndTheNextPullHeals) {
  const Case cases[] = {
      {Host::Library, SIGKILL, Step::Fetch},       {Host::Library, SIGTERM, Step::Fetch},
      {Host::Library, SIGHUP, Step::Fetch},        {Host::Library, SIGKILL, Step::Rebase},
      {Host::Library, SIGTERM, Step::Rebase},      {Host::Library, SIGHUP, Step::Rebase},
      {Host::Command, SIGTERM, Step::Fetch},       {Host::Command, SIGINT, Step::Fetch},
      {Host::Command, SIGHUP, Step::Fetch},        {Host::Command, SIGKILL, Step::Rebase},
      {Host::Command, SIGTERM, Step::Rebase},      {Host::Command, SIGHUP, Step::Rebase},
      {Host::Library, SIGKILL, Step::FastForward}, {Host::Command, SIGKILL, Step::FastForward},
      {Host::Command, SIGTERM, Step::FastForward},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c));
    const fs::path work = root() / ("work" + std::to_string(n));
    const fs::path started = root() / ("started" + std::to_string(n++));
    ASSERT_NO_FATAL_FAILURE(make_waiting_work(work, c.step, started));
    fs::remove(root() / "settings.json");

    const std::vector<std::string> args =
        c.host == Host::Library
            ? std::vector<std::string>{branch_, os::path_to_utf8(work)}
            : std::vector<std::string>{"pull", "-q", "-C", os::path_to_utf8(work)};
    auto host = os::Child::start(c.host == Host::Library ? ORVO_SYNC_HOST : ORVO_SYNC, args,
                                 os::Input::Null);
    ASSERT_TRUE(host) << host.error().message();
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !fs::exists(started) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(started)) << "the pull never reached its wait";
    ::kill(static_cast<pid_t>(host->pid()), c.signal);
    const auto ended = host->communicate();
    ASSERT_TRUE(ended) << ended.error().message();
    const auto host_end = std::chrono::steady_clock::now();
    if (c.host == Host::Command && c.signal != SIGKILL) {
      EXPECT_EQ(ended->exit.code, 128 + c.signal) << ended->err;
      EXPECT_FALSE(settings_written()) << "the interrupted pull was recorded";
    } else {
      EXPECT_EQ(ended->exit.signal, c.signal);
    }

    // git's SIGTERM handler and its children's ends, generously on a loaded machine. git's
    // smudge filter holds the read end of its own output, so it never learns that git is gone:
    // git alone must end, and the test ends the filter it made.
    const auto gits = [this] {
      std::vector<std::string> names;
      for (const auto& [pid, name] : pull_processes()) {
        if (name.starts_with("(git")) names.push_back(name);
      }
      return names;
    };
    while (!gits().empty() && std::chrono::steady_clock::now() < host_end + git::kill_grace + 5s) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gits().empty()) << testing::PrintToString(gits());
    for (const auto& [pid, name] : pull_processes()) ::kill(pid, SIGKILL);

    if (c.step == Step::Fetch) {
      ASSERT_NO_FATAL_FAILURE(stop_waiting(work));
    } else {
      ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"config", "filter.slow.smudge", "cat"}));
    }
    const PullReport healed = pull_branch_report(branch_, work);
    EXPECT_TRUE(healed.ok()) << (healed.error ? git::describe(*healed.error) : "");
    EXPECT_EQ(test::current_branch(work), branch_);
    EXPECT_FALSE(fs::exists(work / ".git" / "index.lock"));
    EXPECT_FALSE(fs::exists(work / ".git" / "index.lock.lock"));
    if (c.step == Step::Rebase) {
      EXPECT_EQ(test::read_normalized(work / "local.txt"), "local\n");
    }
    if (c.step != Step::Fetch) {
      EXPECT_EQ(test::read_normalized(work / (work.filename().string() + ".bin")), "v2\n");
    }
    if (c.step == Step::FastForward) {
      EXPECT_EQ(test::git_stdout(work, {"rev-parse", "HEAD"}),
                test::git_stdout(seeder(), {"rev-parse", "HEAD"}));
    }
    if (c.step == Step::Fetch) {
      EXPECT_EQ(test::read_normalized(work / "remote.txt"),
                "remote " + work.filename().string() + "\n");
    }
  }
}

// The clean-tree check cut at its limit (a core.fsmonitor hook that is slow for the pull's gits)
// while the user's `git commit -a`, started meanwhile, waits in its editor with index.lock: the
// check's scope is the pull's copy of the index, so the user's lock stays and the commit goes
// through.
TEST_F(HostDeath, TheCheckCutBesideAUsersWaitingCommitLeavesItsLock) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  ASSERT_NO_FATAL_FAILURE(commit("remote.txt", "remote\n", "remote"));
  const fs::path started = root() / "hook-started";
  const fs::path hook = root() / "fsmonitor";
  const fs::path editor = root() / "editor";
  ASSERT_NO_FATAL_FAILURE(
      test::write_file(hook, "#!/bin/sh\n[ -n \"$ORVO_SYNC_STEP\" ] || exit 1\ntouch '" +
                                 os::path_to_utf8(started) + "'\nsleep 3\nexit 1\n"));
  ASSERT_NO_FATAL_FAILURE(
      test::write_file(editor, "#!/bin/sh\nsleep 8\necho \"the user's commit\" > \"$1\"\n"));
  for (const fs::path& script : {hook, editor}) fs::permissions(script, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(
      test::git_checked(work, {"config", "core.fsmonitor", os::path_to_utf8(hook)}));
  ASSERT_NO_FATAL_FAILURE(test::write_file(work / "seed.txt", "the user's edit\n"));

  PullReport report;
  std::jthread pull([&] { report = detail::pull_branch_report(branch_, work, {.read = 1s}); });
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !fs::exists(started) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(fs::exists(started)) << "the check never ran the hook";
  // The user's commit takes index.lock and keeps it while its editor is open.
  os::Environment env;
  env.set.emplace_back("GIT_EDITOR", os::path_to_utf8(editor));
  const std::vector<std::string> args = {"-C", os::path_to_utf8(work), "commit", "-q", "-a"};
  auto user = os::Child::start("git", args, os::Input::Null, env);
  ASSERT_TRUE(user) << user.error().message();
  pull.join();
  EXPECT_FALSE(report.ok()) << "the pull went past a tree that its check could not judge";
  EXPECT_TRUE(fs::exists(work / ".git" / "index.lock")) << "the user's lock was removed";
  const auto committed = user->communicate();
  ASSERT_TRUE(committed);
  EXPECT_TRUE(committed->exit.success()) << committed->err;
  EXPECT_EQ(test::git_stdout(work, {"log", "-1", "--format=%s"}), "the user's commit");
}

}  // namespace
}  // namespace orvo::sync
