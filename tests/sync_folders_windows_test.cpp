// A folder reaches git as the folder it names, in every form a Windows user may write it: a
// network folder (\\server\share\...), the \\?\ and \\?\UNC\ forms, a drive root, forward
// slashes; through pull_branch and through the command's -C. And a file that another program
// holds while the pull must replace it makes git ask nobody whether to try again.
//
// The network share and the drive are the test run's: ORVO_TEST_UNC_SHARE names a share
// (\\server\share) and ORVO_TEST_DRIVE_ROOT the root of a drive (R:\) that the tests may fill and
// empty; tools/windows-test.sh maps both in its Wine prefix. Without them those forms are
// skipped, and the test says so.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/fake_git_path.h"
#include "common/git/git_format.h"
#include "common/os/env.h"
#include "common/os/path.h"
#include "common/os/process.h"
#include "common/os/unique_handle.h"
#include "common/scoped_env.h"
#include "common/sync/sync.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"
#include "sync_repos.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_settings::SyncSettings;

// Sets the current folder for its scope.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;
  ~CurrentFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The system's own absolute form, where std::filesystem::absolute of mingw-w64 puts a network
// folder on the current drive.
TEST(AbsolutePath, IsTheFolderTheSystemNames) {
  const auto lock = test::lock_process("env");
  const auto temp = test::TempDir::make("orvo-absolute");
  ASSERT_TRUE(temp) << temp.error().message();
  const fs::path current = temp->path();
  const std::wstring drive = current.native().substr(0, 2);
  ASSERT_EQ(drive[1], L':') << "the temporary folder has no drive letter";
  const CurrentFolder here(current);
  struct Case {
    std::wstring given;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"\\\\server\\share\\wc", L"\\\\server\\share\\wc"},
      {L"//server/share/wc", L"\\\\server\\share\\wc"},
      {L"\\\\?\\UNC\\server\\share\\wc", L"\\\\?\\UNC\\server\\share\\wc"},
      {L"\\\\?\\" + drive + L"\\x\\wc", L"\\\\?\\" + drive + L"\\x\\wc"},
      {drive + L"/x/y/wc", drive + L"\\x\\y\\wc"},
      {drive + L"\\", drive + L"\\"},
      {drive + L"\\x\\..\\wc", drive + L"\\wc"},
      {L"wc", current.native() + L"\\wc"},
      {L"\\wc", drive + L"\\wc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(os::path_to_utf8(c.given));
    const auto absolute = os::absolute_path(fs::path(c.given));
    ASSERT_TRUE(absolute) << absolute.error().message();
    EXPECT_EQ(absolute->native(), c.expected);
    // What the pull takes when the folder cannot be opened: lexically_normal would drop a
    // network folder's first separator.
    const auto normal = os::normal_absolute_path(fs::path(c.given));
    ASSERT_TRUE(normal) << normal.error().message();
    EXPECT_EQ(normal->native(), c.expected);
  }
  // As the command takes one -C after another, and a ".git" file's "gitdir:" line.
  const fs::path base = drive + L"\\base";
  const std::pair<std::wstring, std::wstring> joins[] = {
      {L"\\\\server\\share\\wc", L"\\\\server\\share\\wc"},
      {L"//server/share/wc", L"//server/share/wc"},
      {L"\\\\?\\UNC\\server\\share\\wc", L"\\\\?\\UNC\\server\\share\\wc"},
      {L"\\\\?\\" + drive + L"\\wc", L"\\\\?\\" + drive + L"\\wc"},
      {L"R:\\wc", L"R:\\wc"},
      {L"\\wc", drive + L"\\wc"},
      {L"sub\\wc", drive + L"\\base\\sub\\wc"},
  };
  for (const auto& [more, expected] : joins) {
    SCOPED_TRACE(os::path_to_utf8(more));
    EXPECT_EQ(os::joined_path(base, fs::path(more)).native(), expected);
  }
  for (const std::wstring& refused : {std::wstring(), std::wstring(L"wc\0other", 8)}) {
    const auto absolute = os::absolute_path(fs::path(refused));
    ASSERT_FALSE(absolute);
    EXPECT_EQ(absolute.error(), std::errc::invalid_argument);
  }
}

// Runs the command to its end.
os::Captured orvo_sync(const std::vector<std::string>& args) {
  auto child = os::Child::start(ORVO_SYNC, args, os::Input::Null);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  auto captured = child->communicate();
  EXPECT_TRUE(captured) << captured.error().message();
  return captured ? std::move(*captured) : os::Captured{};
}

class FolderForms : public test::SyncRepos {
 protected:
  void TearDown() override {
    std::error_code error;
    for (const fs::path& made : made_) fs::remove_all(made, error);
  }

  // A folder that the test removes at its end.
  fs::path made(fs::path folder) {
    made_.push_back(folder);
    return folder;
  }

  std::vector<fs::path> made_;
};

TEST_F(FolderForms, EachReachesGitAsTheFolderItNames) {
  const fs::path current = root() / "current";
  fs::create_directories(current);
  const CurrentFolder here(current);
  const std::wstring drive = current.native().substr(0, 2);
  // The temporary folder's own name, unique to this run, keeps the share's folders apart.
  const std::wstring unique = root().filename().native();

  const std::optional<std::string> share = os::get_env("ORVO_TEST_UNC_SHARE");
  const std::optional<std::string> drive_root = os::get_env("ORVO_TEST_DRIVE_ROOT");
  struct Case {
    std::string name;
    fs::path created;  // where the working copy is made
    fs::path given;    // how the pull is told it
  };
  std::vector<Case> cases;
  const auto slashes = [](const fs::path& path) {
    std::wstring text = path.native();
    for (wchar_t& c : text) {
      if (c == L'\\') c = L'/';
    }
    return fs::path(text);
  };
  const fs::path local = root() / "local";
  cases.push_back({"\\\\?\\ and a drive", local / "long", L"\\\\?\\" + (local / "long").native()});
  cases.push_back({"forward slashes", local / "slashes", slashes(local / "slashes")});
  std::vector<fs::path> decoys;
  if (share) {
    const fs::path base = made(os::path_from_utf8(*share) / unique);
    const std::wstring server_share = os::path_from_utf8(*share).native().substr(2);
    cases.push_back({"a network folder", base / "unc", base / "unc"});
    cases.push_back({"\\\\?\\UNC\\", base / "long-unc",
                     L"\\\\?\\UNC\\" + server_share + L"\\" + unique + L"\\long-unc"});
    cases.push_back(
        {"a network folder with forward slashes", base / "slashes", slashes(base / "slashes")});
    // Where a network folder lands when it is taken for one on the current drive.
    for (const char* name : {"unc", "slashes"}) {
      decoys.push_back(made(drive + L"\\" + server_share + L"\\" + unique) / name);
    }
  }
  if (drive_root) {
    const fs::path root_folder = os::path_from_utf8(*drive_root);
    // An empty drive root lists nothing at all, not even "." (no such file, for mingw-w64's
    // library): left from an earlier run, or empty.
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(root_folder, error), end; !error && it != end;
         it.increment(error)) {
      entries.push_back(it->path());
    }
    for (const fs::path& entry : entries) fs::remove_all(entry);
    cases.push_back({"a drive root", root_folder, root_folder});
  }
  for (const fs::path& decoy : decoys) {
    ASSERT_NO_FATAL_FAILURE(make_work(decoy));
    ASSERT_NO_FATAL_FAILURE(test::write_file(decoy / "seed.txt", "decoy edit\n"));
  }
  for (const Case& c : cases) {
    if (c.created.has_filename()) {
      ASSERT_NO_FATAL_FAILURE(make_work(c.created));
    } else {
      // git clones into no drive root: the clone is made beside and copied there.
      const fs::path beside = local / "for-the-root";
      ASSERT_NO_FATAL_FAILURE(make_work(beside));
      for (const auto& entry : fs::directory_iterator(beside)) {
        fs::copy(entry.path(), c.created / entry.path().filename(), fs::copy_options::recursive);
      }
    }
  }
  std::vector<std::map<std::string, std::string>> decoys_before;
  for (const fs::path& decoy : decoys) decoys_before.push_back(test::snapshot_tree(decoy));

  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + os::path_to_utf8(c.given));
    for (const bool command : {false, true}) {
      SCOPED_TRACE(command ? "orvo-sync pull -C" : "pull_branch");
      const std::string content = "seed v" + std::to_string(++version) + "\n";
      ASSERT_NO_FATAL_FAILURE(commit("seed.txt", content, "seed " + std::to_string(version)));
      if (command) {
        const auto run = orvo_sync({"pull", "-q", "-b", branch_, "-C", os::path_to_utf8(c.given)});
        EXPECT_EQ(run.exit.code, 0) << run.err;
      } else {
        const auto pulled = pull_branch(branch_, c.given);
        EXPECT_TRUE(pulled) << pulled.error();
      }
      EXPECT_EQ(test::read_normalized(c.created / "seed.txt"), content);
      for (std::size_t i = 0; i < decoys.size(); ++i) {
        EXPECT_TRUE(test::snapshot_tree(decoys[i]) == decoys_before[i])
            << "the pull acted on " << os::path_to_utf8(decoys[i]);
      }
    }
  }
  EXPECT_EQ(app_settings::load_sync_settings(), SyncSettings{});
  if (!share || !drive_root) {
    GTEST_SKIP() << "checked without " << (share ? "" : "a network share (ORVO_TEST_UNC_SHARE) ")
                 << (drive_root ? "" : "a drive root (ORVO_TEST_DRIVE_ROOT)");
  }
}

// A file that the rebase must replace, held by another program without sharing: git for Windows
// would run GIT_ASK_YESNO's program to ask whether to try again and wait for it (a GUI's
// dialog, here a program that waits two minutes). The pull removes the variable: git answers
// no, the pull fails at once and is recorded, the program never runs, and once the file is
// free the next pull succeeds.
TEST_F(FolderForms, AHeldFileMakesGitAskNobody) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));
  const fs::path asked = root() / "asked";
  const fs::path dialog = root() / "dialog.exe";
  fs::copy_file(test::fake_git_program(), dialog);
  const test::ScopedEnv ask("GIT_ASK_YESNO", os::path_to_utf8(dialog));
  const test::ScopedEnv waits("FAKE_GIT",
                              "pid-file=" + os::path_to_utf8(asked) + " sleep-ms=120000");
  {
    const os::UniqueHandle held(::CreateFileW((work / "seed.txt").c_str(), GENERIC_READ,
                                              FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held) << "cannot hold the file: " << ::GetLastError();
    const auto start = std::chrono::steady_clock::now();
    const PullReport report = pull_branch_report(branch_, work);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "git waited for an answer";
    EXPECT_FALSE(report.ok());
    EXPECT_TRUE(report.recorded);
    EXPECT_EQ(app_settings::load_sync_settings().consecutive_failures, 1u);
  }
  EXPECT_FALSE(fs::exists(asked)) << "git asked through GIT_ASK_YESNO";
  const auto pulled = pull_branch(branch_, work);
  EXPECT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(test::read_normalized(work / "seed.txt"), "seed v2\n");
  EXPECT_EQ(app_settings::load_sync_settings().consecutive_failures, 0u);
}

}  // namespace
}  // namespace orvo::sync
