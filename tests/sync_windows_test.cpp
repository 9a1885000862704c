// The pull with the real git on Windows, in what only Windows has: folder names with spaces and
// letters beyond ASCII, a ".git" file naming its git directory with a drive letter and
// backslashes, the home directory from LOCALAPPDATA, and a time-out that ends git and what it
// started through the job object.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app_settings_test.h"
#include "common/app_settings/app_settings.h"
#include "common/fake_git_path.h"
#include "common/git/git.h"
#include "common/git/repository.h"
#include "common/os/path.h"
#include "common/process_probe.h"
#include "common/scoped_env.h"
#include "common/sync/pull_internals.h"
#include "common/sync/sync.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using app_settings::SyncSettings;
using test::ScopedEnv;

// A bare remote, a seeding clone that pushes, and the working clone, under `base` inside a
// fresh temporary folder; ORVO_HOME is that folder unless a test says otherwise.
class WindowsPull : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) GTEST_SKIP() << "git not on PATH";
    ASSERT_TRUE(temp_) << temp_.error().message();
  }

  void make_repositories(const fs::path& base) {
    base_ = base;
    ASSERT_NO_FATAL_FAILURE(test::init_bare_repo(remote()));
    ASSERT_NO_FATAL_FAILURE(test::clone_repo(remote(), seeder()));
    branch_ = test::current_branch(seeder());
    ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed\n", "seed commit"));
    ASSERT_NO_FATAL_FAILURE(test::clone_repo(remote(), work()));
    ASSERT_NO_FATAL_FAILURE(test::git_output(work(), {"branch", "--unset-upstream"}));
  }

  void commit(std::string_view file, std::string_view content, std::string_view message) {
    ASSERT_NO_FATAL_FAILURE(test::commit_file(seeder(), file, content, message));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "origin", branch_}));
  }

  fs::path root() const { return temp_->path(); }
  fs::path remote() const { return base_ / L"r\u00E9mote repo.git"; }
  fs::path seeder() const { return base_ / "seeder"; }
  fs::path work() const { return base_ / L"w\u00F6rk tree \u65E5\u672C"; }

  // Every "*.lock" file under `git_dir`, as paths relative to it.
  static std::vector<std::string> locks_in(const fs::path& git_dir) {
    std::vector<std::string> locks;
    for (const auto& entry : fs::recursive_directory_iterator(git_dir)) {
      if (entry.path().extension() == ".lock") {
        locks.push_back(os::path_to_utf8(fs::relative(entry.path(), git_dir)));
      }
    }
    return locks;
  }

  std::unique_lock<std::mutex> lock_ = test::lock_process("env");
  tl::expected<test::TempDir, std::error_code> temp_ = test::TempDir::make("orvo-windows");
  fs::path base_;
  std::string branch_;
};

TEST_F(WindowsPull, WorksInFoldersWithSpacesAndLettersBeyondAscii) {
  const fs::path home = root() / L"h\u00F6me \u00E9t\u00E9";
  const test::HomeEnvGuard guard(home);
  ASSERT_NO_FATAL_FAILURE(make_repositories(root() / L"d\u00E9p\u00F4t \u00FC"));
  ASSERT_NO_FATAL_FAILURE(commit("n\u00E9w file.txt", "new\n", "add a file"));

  const auto pulled = pull_branch(branch_, work());
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(test::read_normalized(work() / L"n\u00E9w file.txt"), "new\n");
  EXPECT_EQ(test::git_stdout(work(), {"rev-parse", "HEAD"}),
            test::git_stdout(seeder(), {"rev-parse", "HEAD"}));
  EXPECT_TRUE(fs::is_regular_file(home / "settings.json"));
}

// The ".git" file of a working copy whose git directory lives elsewhere, written as a Windows
// user's tool would write it: drive letter, backslashes, CR LF. A rebase left unfinished there
// is seen and aborted, and the pull then succeeds.
TEST_F(WindowsPull, RepairsARebaseNamedByAWindowsGitdirLine) {
  const test::HomeEnvGuard guard(root());
  ASSERT_NO_FATAL_FAILURE(make_repositories(root() / "repos"));
  const fs::path git_dir = root() / L"git dirs" / L"w\u00F6rk.git";
  fs::create_directories(git_dir.parent_path());
  fs::rename(work() / ".git", git_dir);
  {
    std::ofstream gitfile(work() / ".git", std::ios::binary);
    gitfile << "gitdir: " << os::path_to_utf8(git_dir) << "\r\n";
  }
  ASSERT_EQ(git_dir.native().substr(1, 2), L":\\") << "not a drive path: " << git_dir;

  // Both sides change the same line: the rebase stops in a conflict and stays unfinished.
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "remote side\n", "remote change"));
  ASSERT_NO_FATAL_FAILURE(test::commit_file(work(), "seed.txt", "local side\n", "local change"));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), {"fetch", "origin", branch_}));
  const auto stopped = test::git_output(work(), {"rebase", "origin/" + branch_});
  ASSERT_FALSE(stopped.exit.success()) << "the rebase did not stop in a conflict";
  ASSERT_TRUE(fs::exists(git_dir / "rebase-merge"));
  // Marked as a pull marks its own rebase: the pull repairs no other.
  std::ofstream(git_dir / detail::rebase_marker, std::ios::binary)
      << detail::marker_text(git::read_rebase_state(git_dir));
  ASSERT_TRUE(gitfile_rebase_in_progress(work()));

  const auto pulled = pull_branch(branch_, work());
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_FALSE(fs::exists(git_dir / "rebase-merge"));
  // Replayed with "theirs", the local commit wins the line.
  EXPECT_EQ(test::read_normalized(work() / "seed.txt"), "local side\n");
  EXPECT_EQ(app_settings::load_sync_settings().recovered_aborts, 1u);
}

// A folder without ".git" inside the repository "outer", which has an edit of its own. Named as
// written, by its 8.3 short name or in upper case, it is the same folder; git compares its
// ceiling with the folder's true name as text, so each must fail with git's own error and leave
// "outer" (its edit, its stash, the folder "inner" itself) as it was.
TEST_F(WindowsPull, AShortNameOrAnotherCaseLeavesTheRepositoryAboveAlone) {
  const test::HomeEnvGuard guard(root());
  ASSERT_NO_FATAL_FAILURE(make_repositories(root() / "Long Folder Name"));
  const fs::path outer = work();
  const fs::path inner = outer / "inner";
  fs::create_directories(inner);
  ASSERT_NO_FATAL_FAILURE(test::write_file(inner / "notes.txt", "inner notes\n"));
  ASSERT_NO_FATAL_FAILURE(test::write_file(outer / "seed.txt", "outer edit\n"));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));

  std::vector<std::pair<std::string, fs::path>> names = {{"as written", inner}};
  std::wstring upper = inner.native();
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  names.emplace_back("upper case", fs::path(upper));
  std::wstring short_name(MAX_PATH, L'\0');
  const DWORD length = ::GetShortPathNameW(inner.c_str(), short_name.data(), MAX_PATH);
  ASSERT_GT(length, 0u) << "GetShortPathNameW failed: " << ::GetLastError();
  short_name.resize(length);
  ASSERT_NE(short_name, inner.native()) << "no 8.3 name here";
  names.emplace_back("short name", fs::path(short_name));

  const auto before = test::snapshot_tree(outer);
  for (const auto& [kind, folder] : names) {
    SCOPED_TRACE(kind + ": " + os::path_to_utf8(folder));
    const auto pulled = pull_branch(branch_, folder);
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(std::holds_alternative<git::Nonzero>(pulled.error())) << pulled.error();
    EXPECT_TRUE(test::snapshot_tree(outer) == before);
    EXPECT_EQ(test::read_normalized(outer / "seed.txt"), "outer edit\n");
    EXPECT_EQ(test::git_stdout(outer, {"stash", "list"}), "");
  }
}

// Without ORVO_HOME the record lands in LOCALAPPDATA\orvo, a folder made for it.
TEST_F(WindowsPull, RecordsInTheHomeFromLocalAppData) {
  const fs::path local = root() / L"L\u00F6cal App Data";
  fs::create_directories(local);
  const ScopedEnv home("ORVO_HOME", std::nullopt);
  const ScopedEnv local_app_data("LOCALAPPDATA", os::path_to_utf8(local));
  ASSERT_NO_FATAL_FAILURE(make_repositories(root() / "repos"));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));

  const auto pulled = pull_branch(branch_, work());
  ASSERT_TRUE(pulled) << pulled.error();
  const fs::path settings = local / "orvo" / "settings.json";
  ASSERT_TRUE(fs::is_regular_file(settings));
  EXPECT_NE(app_settings::slurp(settings).find("\"sync\""), std::string::npos);
  EXPECT_EQ(app_settings::load_sync_settings(), SyncSettings{});
}

// The pids that the fake git wrote to `file`, one a line.
std::vector<std::uint32_t> read_pids(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::uint32_t> pids;
  for (std::uint32_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// git's reference-transaction hook may be a program, hooks/reference-transaction.exe. Here it is
// the fake git, which hangs (with a child of its own) when called "prepared": while git holds
// the lock of the remote-tracking ref it is about to move. The pull's fetch step reaches its
// limit; the job ends git, the hook and the hook's child, and the pull leaves no lock behind,
// so the next pull succeeds.
TEST_F(WindowsPull, TimeOutEndsGitAndItsChildrenAndLeavesNoLock) {
  const test::HomeEnvGuard guard(root());
  ASSERT_NO_FATAL_FAILURE(make_repositories(root() / "repos"));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  const fs::path git_dir = work() / ".git";
  fs::create_directories(git_dir / "hooks");
  fs::copy_file(test::fake_git_program(), git_dir / "hooks" / "reference-transaction.exe");
  const fs::path pid_file = root() / "pids.txt";
  {
    const ScopedEnv hang("FAKE_GIT_PREPARED", "pid-file=" + os::path_to_utf8(pid_file) +
                                                  " grandchild-ms=120000 sleep-ms=120000");
    const auto started = std::chrono::steady_clock::now();
    const auto pulled = pull_branch(branch_, work());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error(), git::GitError{git::Timeout{}});
    // The fetch step's limit is 30 s; the hook alone would run for two minutes.
    EXPECT_LT(took, std::chrono::seconds(90));
  }
  const std::vector<std::uint32_t> pids = read_pids(pid_file);
  ASSERT_EQ(pids.size(), 2u) << "the hook and its child should each have written a pid";
  EXPECT_TRUE(test::processes_ended(pids));
  EXPECT_EQ(locks_in(git_dir), std::vector<std::string>{});

  const auto again = pull_branch(branch_, work());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(test::read_normalized(work() / "seed.txt"), "seed v2\n");
}

// The test build's git has no shell, only the sh.exe stand-in beside its dashed programs: it
// runs simple commands (how git starts its local transport and "!" aliases) and refuses anything
// else with exit status 127, never running it some other way.
TEST(WindowsGitShell, RunsSimpleCommandsAndRefusesTheRest) {
  if (!test::git_available()) GTEST_SKIP() << "git not on PATH";
  const auto lock = test::lock_process("env");
  const auto temp = test::TempDir::make("orvo-sh");
  ASSERT_TRUE(temp) << temp.error().message();
  const std::string exec_path = test::git_stdout(temp->path(), {"--exec-path"});
  if (!fs::exists(os::path_from_utf8(exec_path) / "sh.exe")) {
    GTEST_SKIP() << "this git's sh is a real shell, not the test build's stand-in";
  }
  struct Case {
    const char* alias;
    std::vector<std::string> args;
    std::optional<std::string> out;  // absent: refused
  };
  const Case cases[] = {
      {"!git --version", {}, "git version "},
      {"!git config --default 'a b' --get \"no.such\"", {}, "a b"},
      {"!git config --default", {"it's", "--get", "no.such"}, "it's"},
      {"!git --version | more", {}, std::nullopt},
      {"!git --version > out.txt", {}, std::nullopt},
      {"!git config --default $HOME --get no.such", {}, std::nullopt},
      {"!git --version; git --version", {}, std::nullopt},
      {"!cd .. && git --version", {}, std::nullopt},
      {"!git config --default \"$(whoami)\" --get no.such", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    std::vector<std::string> args{"-c", std::string("alias.x=") + c.alias, "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto ran = test::git_output(temp->path(), args);
    if (c.out) {
      EXPECT_TRUE(ran.exit.success()) << ran.err;
      EXPECT_TRUE(ran.out.starts_with(*c.out)) << ran.out;
    } else {
      EXPECT_FALSE(ran.exit.success());
      EXPECT_NE(ran.err.find("this sh runs simple commands only"), std::string::npos) << ran.err;
    }
  }
  EXPECT_FALSE(fs::exists(temp->path() / "out.txt"));
}

}  // namespace
}  // namespace orvo::sync
