// A host that ends in the middle of a pull, on Windows: the job that holds its git is closed with
// it and kills git and what git started at once, which leaves the locks git held. A pull from a
// new host then repairs them from the dead host's step record and succeeds. The host ends by
// itself (as a closed app does) or is ended by TerminateProcess (Task Manager), mid-fetch and
// mid-rebase.
#include <gtest/gtest.h>

#include <windows.h>

// After windows.h, which it builds on.
#include <tlhelp32.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_git_path.h"
#include "common/git/git_format.h"
#include "common/os/path.h"
#include "common/os/process.h"
#include "common/os/unique_handle.h"
#include "common/process_probe.h"
#include "common/scoped_env.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Files below `git_dir` that a dead step may leave: locks, step records, rebase states.
std::vector<std::string> leftovers(const fs::path& git_dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(git_dir)) {
    const std::string name = os::path_to_utf8(entry.path().filename());
    if (entry.path().extension() == ".lock" || name.starts_with("orvo-step-") ||
        name == "rebase-merge" || name == "rebase-apply") {
      found.push_back(os::path_to_utf8(fs::relative(entry.path(), git_dir)));
    }
  }
  return found;
}

// When a process began; 0 when that cannot be told.
std::uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// The processes below `ancestor` at this moment, each held by a handle, so that an id that the
// system hands on once the process ends never stands for it (Wine reuses ids at once). A child
// is one whose parent's id is its parent's and that began after its parent did: a process
// whose own parent ended long ago keeps that id as its parent's.
std::vector<os::UniqueHandle> descendants(std::uint32_t ancestor) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
  }
  ::CloseHandle(snapshot);
  constexpr DWORD access = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
  std::vector<os::UniqueHandle> found;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> next;
  if (const os::UniqueHandle root(::OpenProcess(access, FALSE, ancestor)); root) {
    next.emplace_back(ancestor, creation_time(root.get()));
  }
  while (!next.empty()) {
    const auto [parent, parent_began] = next.back();
    next.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      os::UniqueHandle child(::OpenProcess(access, FALSE, it->second));
      if (!child) continue;  // ended already
      const std::uint64_t began = creation_time(child.get());
      if (began < parent_began) continue;
      next.emplace_back(it->second, began);
      found.push_back(std::move(child));
    }
  }
  return found;
}

// Whether every process held ended within the time a kill takes on a loaded machine.
bool all_ended(const std::vector<os::UniqueHandle>& processes) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (const os::UniqueHandle& process : processes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const DWORD waited = ::WaitForSingleObject(
        process.get(), left.count() > 0 ? static_cast<DWORD>(left.count()) : 0);
    if (waited != WAIT_OBJECT_0) return false;
  }
  return true;
}

// The processes of this moment whose parent is `parent`, and their programs' names: after its
// end, what it left.
std::vector<std::pair<std::uint32_t, std::string>> children_of(std::uint32_t parent) {
  std::vector<std::pair<std::uint32_t, std::string>> found;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent) {
      found.emplace_back(entry.th32ProcessID, os::path_to_utf8(fs::path(entry.szExeFile)));
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

// The number in `file` once it is there, or 0 after two minutes.
std::uint32_t wait_for_pid(const fs::path& file) {
  for (const auto until = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    std::ifstream in(file);
    std::uint32_t pid = 0;
    if (in >> pid) return pid;
  }
  return 0;
}

class HostExit : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) GTEST_SKIP() << "git not on PATH";
    ASSERT_TRUE(temp_) << temp_.error().message();
    guard_.emplace(root());
    ASSERT_NO_FATAL_FAILURE(test::init_bare_repo(remote()));
    ASSERT_NO_FATAL_FAILURE(test::clone_repo(remote(), seeder()));
    branch_ = test::current_branch(seeder());
    ASSERT_NO_FATAL_FAILURE(test::commit_file(seeder(), "seed.txt", "seed\n", "seed commit"));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "origin", branch_}));
    ASSERT_NO_FATAL_FAILURE(test::clone_repo(remote(), work()));
    // A commit of its own, so that the pull replays it: a rebase, never a fast-forward.
    ASSERT_NO_FATAL_FAILURE(test::commit_file(work(), "local.txt", "local\n", "local commit"));
  }

  // A new upstream commit for the next pull to bring.
  void upstream(const std::string& content) {
    ASSERT_NO_FATAL_FAILURE(test::commit_file(seeder(), "seed.txt", content, "seed " + content));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "origin", branch_}));
  }

  // Starts a host that pulls the working copy.
  tl::expected<os::Child, std::error_code> start_host(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{branch_, os::path_to_utf8(work())};
    args.insert(args.end(), extra.begin(), extra.end());
    return os::Child::start(ORVO_SYNC_HOST, args, os::Input::Null);
  }

  // A pull from a new host that must succeed, bring `content` and leave nothing behind.
  void heals(const std::string& content) {
    auto host = start_host();
    ASSERT_TRUE(host) << host.error().message();
    const auto ended = host->communicate();
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(ended->exit.code, 0) << ended->err;
    EXPECT_EQ(test::read_normalized(work() / "seed.txt"), content);
    EXPECT_EQ(test::read_normalized(work() / "local.txt"), "local\n");
    EXPECT_EQ(leftovers(work() / ".git"), std::vector<std::string>{});
  }

  fs::path root() const { return temp_->path(); }
  fs::path remote() const { return root() / "remote.git"; }
  fs::path seeder() const { return root() / "seeder"; }
  fs::path work() const { return root() / "work"; }
  fs::path hooks() const { return work() / ".git" / "hooks"; }

  std::unique_lock<std::mutex> lock_ = test::lock_process("env");
  tl::expected<test::TempDir, std::error_code> temp_ = test::TempDir::make("orvo-host-exit");
  std::optional<test::HomeEnvGuard> guard_;
  std::string branch_;
};

TEST_F(HostExit, APullFromANewHostSucceedsAfterAHostExitedMidPull) {
  ASSERT_NO_FATAL_FAILURE(upstream("seed v2\n"));
  // The reference-transaction hook hangs once git holds the lock of the ref it moves.
  fs::create_directories(hooks());
  fs::copy_file(test::fake_git_program(), hooks() / "reference-transaction.exe");
  const fs::path pid_file = root() / "hook-pid.txt";
  const fs::path ref_lock = work() / ".git" / "refs" / "remotes" / "origin" / (branch_ + ".lock");
  {
    const test::ScopedEnv hang("FAKE_GIT_PREPARED",
                               "pid-file=" + os::path_to_utf8(pid_file) + " sleep-ms=120000");
    // The host ends itself, as a closed app does, once the hook runs: the fetch holds that lock.
    auto host = start_host({os::path_to_utf8(pid_file)});
    ASSERT_TRUE(host) << host.error().message();
    const auto exited = host->communicate();
    ASSERT_TRUE(exited) << exited.error().message();
    EXPECT_EQ(exited->exit.code, 3) << exited->err;
  }
  const std::uint32_t hooks_started[] = {wait_for_pid(pid_file)};
  ASSERT_NE(hooks_started[0], 0u) << "the hook never ran";
  EXPECT_TRUE(test::processes_ended(hooks_started))
      << "the job did not end git's hook with the host";
  EXPECT_TRUE(fs::exists(ref_lock)) << "git was not killed while it held the lock";
  fs::remove(hooks() / "reference-transaction.exe");
  ASSERT_NO_FATAL_FAILURE(heals("seed v2\n"));
}

// The host ended from outside while its git waits in a hook: mid-fetch (the remote-tracking
// ref's lock held) and mid-rebase (the rebase begun, HEAD at the upstream commit). Every process
// of the host's is gone within the kill's time, and the next pull heals.
TEST_F(HostExit, AHostTerminatedMidPullLeavesNoGitAndTheNextPullHeals) {
  struct Case {
    std::string name;
    std::string hook;       // the program's name in hooks/
    std::string variable;   // the fake git's directives, for the hook's first argument
    std::string held_lock;  // a lock the killed git leaves, relative to the git directory
  };
  const Case cases[] = {
      {"mid-fetch", "reference-transaction.exe", "FAKE_GIT_PREPARED",
       "refs/remotes/origin/" + branch_ + ".lock"},
      // post-checkout runs once the rebase has checked out the upstream commit.
      {"mid-rebase", "post-checkout.exe", "FAKE_GIT", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = "seed " + c.name + "\n";
    ASSERT_NO_FATAL_FAILURE(upstream(content));
    fs::create_directories(hooks());
    fs::copy_file(test::fake_git_program(), hooks() / c.hook, fs::copy_options::overwrite_existing);
    const fs::path pid_file = root() / (c.name + "-pid.txt");
    std::vector<os::UniqueHandle> left;
    {
      const test::ScopedEnv hang(c.variable,
                                 "pid-file=" + os::path_to_utf8(pid_file) + " sleep-ms=120000");
      auto host = start_host();
      ASSERT_TRUE(host) << host.error().message();
      ASSERT_NE(wait_for_pid(pid_file), 0u) << "the hook never ran";
      left = descendants(host->pid());
      // What Task Manager does: no cleanup of any kind in the host.
      const os::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, host->pid()));
      ASSERT_TRUE(process) << ::GetLastError();
      ASSERT_TRUE(::TerminateProcess(process.get(), 9)) << ::GetLastError();
      const auto ended = host->communicate();
      ASSERT_TRUE(ended) << ended.error().message();
      EXPECT_EQ(ended->exit.code, 9);
    }
    // git and its hook at least.
    EXPECT_GE(left.size(), 2u);
    EXPECT_TRUE(all_ended(left)) << "a process of the host outlived it";
    if (!c.held_lock.empty()) {
      EXPECT_TRUE(fs::exists(work() / ".git" / c.held_lock)) << "git ended before the kill";
    }
    fs::remove(hooks() / c.hook);
    ASSERT_NO_FATAL_FAILURE(heals(content));
  }
}

// Ended from outside at random moments of its pulls, a git being created among them: every git
// the host started ends with it (one created just before the kill included, which a git born
// outside its job would survive, suspended, for ever), and the next pull heals.
TEST_F(HostExit, AHostTerminatedAtRandomMomentsLeavesNoGit) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  std::string content;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    content = "seed round " + std::to_string(round) + "\n";
    ASSERT_NO_FATAL_FAILURE(upstream(content));
    auto host = start_host();
    ASSERT_TRUE(host) << host.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    const std::uint32_t pid = host->pid();
    {
      const os::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
      ASSERT_TRUE(process) << ::GetLastError();
      ::TerminateProcess(process.get(), 9);  // fails only when the pull has ended already
    }
    ASSERT_TRUE(host->communicate());
    // The host's pid stays reserved while its handle is open: its children are these.
    // The gits, by name: Wine's own conhost.exe, which it starts from the host for a git's
    // hidden console, may outlive a host killed at that moment (seen 2 times in 300 kills), and
    // a system process may name a long-gone parent whose number the host got again.
    std::vector<std::uint32_t> left;
    for (const auto& [child, name] : children_of(pid)) {
      if (name.starts_with("git")) left.push_back(child);
    }
    ASSERT_TRUE(test::processes_ended(left)) << left.size() << " gits outlived the host";
  }
  // A kill may leave what the first pull only repairs; the second must succeed.
  for (int attempt = 0;; ++attempt) {
    auto host = start_host();
    ASSERT_TRUE(host) << host.error().message();
    const auto ended = host->communicate();
    ASSERT_TRUE(ended) << ended.error().message();
    if (ended->exit.code == 0) break;
    ASSERT_LT(attempt, 1) << ended->err;
  }
  EXPECT_EQ(test::read_normalized(work() / "seed.txt"), content);
  EXPECT_EQ(test::read_normalized(work() / "local.txt"), "local\n");
  EXPECT_EQ(leftovers(work() / ".git"), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvo::sync
