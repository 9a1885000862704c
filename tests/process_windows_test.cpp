// What the Windows process layer decides for itself: where git is looked up, what the child
// inherits.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/env_edit.h"
#include "common/fake_git_path.h"
#include "common/git/git.h"
#include "common/git_print.h"
#include "common/os/env.h"
#include "common/os/path.h"
#include "common/os/process.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"

namespace orvo::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = tl::expected<std::string, GitError>;

// Restores PATH and the current directory that a test changes.
class SearchScope {
 public:
  SearchScope() : old_dir_(fs::current_path()) {}
  SearchScope(const SearchScope&) = delete;
  SearchScope& operator=(const SearchScope&) = delete;
  ~SearchScope() { fs::current_path(old_dir_); }

 private:
  test::ScopedEnv path_{"PATH", os::get_env("PATH")};
  fs::path old_dir_;
};

test::TempDir make_dir() {
  auto dir = test::TempDir::make("orvo-search");
  if (!dir) throw std::runtime_error(dir.error().message());
  return std::move(*dir);
}

void plant_fake_git(const fs::path& dir, const std::string& file_name) {
  fs::copy_file(test::fake_git_program(), dir / file_name);
}

// A batch file that would print its arguments if the command interpreter ran it.
void plant_script(const fs::path& dir, const std::string& file_name) {
  std::ofstream(dir / file_name) << "@echo planted %*\r\n";
}

const std::vector<std::string> hello{"fake", "out=found"};

TEST(WindowsProgramSearch, RunsGitExeFromThePathInOrderAndNothingElse) {
  auto lock = test::lock_process("env");
  SearchScope scope;
  const test::TempDir current = make_dir();
  const test::TempDir scripts = make_dir();
  const test::TempDir empty = make_dir();
  const test::TempDir real = make_dir();
  plant_fake_git(current.path(), "git.exe");
  plant_script(scripts.path(), "git.bat");
  plant_script(scripts.path(), "git.cmd");
  fs::create_directory(scripts.path() / "git.exe");  // a directory, not a program
  plant_fake_git(real.path(), "git.exe");
  const fs::path semicolon = real.path() / "with;semi colon";
  fs::create_directory(semicolon);
  plant_fake_git(semicolon, "git.exe");
  fs::current_path(current.path());

  const std::string s = os::path_to_utf8(scripts.path());
  const std::string e = os::path_to_utf8(empty.path());
  const std::string r = os::path_to_utf8(real.path());
  ASSERT_EQ(r.substr(1, 2), ":\\") << "the temporary folder has no drive letter";
  const std::string current_drive = os::path_to_utf8(current.path()).substr(0, 2);
  struct Case {
    std::string name;
    std::optional<std::string> path;
    bool runs_fake_git;
  };
  const Case cases[] = {
      {"planted in the current directory only", e, false},
      {"PATH unset, planted in the current directory", std::nullopt, false},
      {"relative entries name the current directory", ".;git;" + e, false},
      {"scripts only", s, false},
      {"scripts first, then git.exe", s + ";" + e + ";" + r, true},
      {"empty entries and a trailing separator", ";;" + e + ";" + r + ";", true},
      {"a trailing backslash", r + "\\", true},
      // As the command interpreter reads PATH.
      {"a quoted entry", "\"" + r + "\"", true},
      {"a quoted folder whose name holds ';'", e + ";\"" + os::path_to_utf8(semicolon) + "\"",
       true},
      {"that folder unquoted", e + ";" + os::path_to_utf8(semicolon), false},
      {"spaces around the entry", e + ";  " + r + "   ", true},
      {"the \\\\?\\ form", "\\\\?\\" + r, true},
      {"no drive letter", r.substr(2), true},
      {"the current folder through its drive", current_drive + ".", false},
      {"the current folder, quoted", "\".\";" + e, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path) {
      ASSERT_FALSE(os::set_env("PATH", *c.path));
    } else {
      ASSERT_FALSE(os::unset_env("PATH"));
    }
    const Result result = run_git(hello, std::nullopt, 30s);
    if (c.runs_fake_git) {
      EXPECT_EQ(result, Result("found"));
    } else {
      EXPECT_EQ(result, Result(tl::unexpected(GitError(SpawnFailed{}))));
    }
  }
}

TEST(WindowsProgramSearch, ProgramNamedWithADirectoryIsTakenAsItIs) {
  auto lock = test::lock_process("env");
  SearchScope scope;
  const test::TempDir dir = make_dir();
  plant_fake_git(dir.path(), "other.exe");
  ASSERT_FALSE(os::unset_env("PATH"));
  // Either separator marks a directory.
  const fs::path backslashed = dir.path() / "other.exe";
  const fs::path slashed = dir.path().generic_wstring() + L"/other.exe";
  for (const fs::path& program : {backslashed, slashed}) {
    SCOPED_TRACE(os::path_to_utf8(program));
    auto child = os::Child::start(os::path_to_utf8(program), hello, os::Input::Null);
    ASSERT_TRUE(child) << child.error().message();
    const auto captured = child->communicate();
    ASSERT_TRUE(captured) << captured.error().message();
    EXPECT_EQ(captured->out, "found");
  }
}

TEST(WindowsInheritance, ChildGetsNoInheritableHandleOfOurs) {
  auto lock = test::lock_process("env");
  test::SearchPathScope path(test::SearchPathScope::Git::Fake);
  // An inheritable pipe of this process: a child started with handle inheritance and no list
  // of its own handles would get both ends.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0));
  const std::vector<std::string> args{"fake", "list-fds", "out=end"};
  const auto listed = run_git(args, std::nullopt, 30s);
  ::CloseHandle(read);
  ::CloseHandle(write);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, "end") << "the lines before \"end\" are handles the child inherited";
}

// Another part of the host that starts its own long-lived children inheriting every inheritable
// handle: whatever of a run's pipes such a child gets, the run still ends when git does.
TEST(WindowsInheritance, ForeignChildrenThatInheritEverythingDoNotHoldRunsBack) {
  auto lock = test::lock_process("env");
  test::SearchPathScope path(test::SearchPathScope::Git::Fake);
  const std::wstring program = test::fake_git_program().wstring();
  std::atomic<bool> done{false};
  std::vector<HANDLE> foreign;
  std::thread starter([&] {
    while (!done) {
      std::wstring command_line = L"\"" + program + L"\" fake sleep-ms=20000";
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      // No console: Wine would give each one a console host of its own, which inherits our
      // standard error too and can outlive the child.
      if (::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                           DETACHED_PROCESS, nullptr, nullptr, &startup, &info)) {
        ::CloseHandle(info.hThread);
        foreign.push_back(info.hProcess);
      }
    }
  });
  const std::vector<std::string> args{"fake", "out=x"};
  int wrong = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const Result result = run_git(args, std::nullopt, 10s);
    // Far below the foreign children's 20 s, loose for a slow Wine.
    if (result != Result("x") || std::chrono::steady_clock::now() - start > 5s) ++wrong;
  }
  done = true;
  starter.join();
  for (const HANDLE process : foreign) {
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
  }
  EXPECT_FALSE(foreign.empty()) << "no foreign child was started";
  EXPECT_EQ(wrong, 0) << "runs held back by a foreign child";
}

}  // namespace
}  // namespace orvo::git
