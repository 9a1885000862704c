// The README's Task Scheduler line, run as written for a profile folder with a space in its name:
// cmd expands the variables, schtasks takes /tr as one argument, and the Task Scheduler starts
// that text as a command line.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/os/path.h"
#include "common/os/unique_handle.h"
#include "common/os/utf16.h"
#include "sync_repos.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

std::string readme_line(std::string_view starting) {
  std::ifstream in(fs::path(ORVO_README), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    if (line.starts_with(starting)) return line;
  }
  return {};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The value of /tr as schtasks.exe gets it: its own command line split by the system's rules.
std::wstring task_command(const std::string& schtasks_line) {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(os::to_utf16(schtasks_line).c_str(), &count);
  std::wstring value;
  for (int i = 0; args != nullptr && i + 1 < count; ++i) {
    if (::lstrcmpiW(args[i], L"/tr") == 0) value = args[i + 1];
  }
  ::LocalFree(args);
  return value;
}

// Starts the task's command as the Task Scheduler does, and waits for its exit status.
std::optional<DWORD> run_task(std::wstring command) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
    return std::nullopt;
  }
  const os::UniqueHandle process(info.hProcess);
  const os::UniqueHandle thread(info.hThread);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return std::nullopt;
  return code;
}

class WindowsCommand : public SyncRepos {};

TEST_F(WindowsCommand, TheReadmeLinePullsForAProfileFolderWithASpace) {
  const std::string line = readme_line("schtasks /create ");
  ASSERT_FALSE(line.empty()) << "README.md has no Task Scheduler line";
  const fs::path profile = root() / "John Smith";
  const fs::path local = profile / "AppData" / "Local";
  const fs::path program = local / "Programs" / "orvo" / "bin" / "orvo-sync.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(fs::path(ORVO_SYNC), program);  // linked statically: it runs from anywhere
  ASSERT_NO_FATAL_FAILURE(make_work(profile / "notes"));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));

  struct Case {
    std::string line;
    DWORD code;
    std::string seed;  // the working copy's file afterwards
  };
  // The form the README had before: the folder unquoted, split at the space.
  std::string unquoted = line;
  replace_all(unquoted, R"(\"%USERPROFILE%\notes\")", R"(%USERPROFILE%\notes)");
  ASSERT_NE(unquoted, line) << "the line names no %USERPROFILE%\\notes: " << line;
  const Case cases[] = {
      {unquoted, 64, "seed\n"},
      {line, 0, "seed v2\n"},
  };
  ASSERT_TRUE(app_settings::save_sync_settings({.state = app_settings::SyncState::Enabled}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string expanded = c.line;  // as cmd expands it before schtasks runs
    replace_all(expanded, "%USERPROFILE%", os::path_to_utf8(profile));
    replace_all(expanded, "%LOCALAPPDATA%", os::path_to_utf8(local));
    const std::wstring command = task_command(expanded);
    ASSERT_FALSE(command.empty()) << "no /tr in " << expanded;
    EXPECT_EQ(run_task(command), c.code) << os::to_utf8_lossy(command);
    EXPECT_EQ(read_normalized(profile / "notes" / "seed.txt"), c.seed);
  }
}

// Another program (a backup or sync client) holds settings.json without sharing for longer than
// the store waits: the record is told as unreadable, never as the default "unset".
TEST_F(WindowsCommand, ARecordHeldByAnotherProgramIsToldAsUnreadable) {
  ASSERT_TRUE(app_settings::save_sync_settings(
      {.state = app_settings::SyncState::Enabled, .consecutive_failures = 3}));
  const fs::path file = app_settings::settings_path();
  const std::string command = "\"" + os::path_to_utf8(fs::path(ORVO_SYNC)) + "\" ";
  {
    const os::UniqueHandle held(::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    for (const char* args : {"status", "status --porcelain", "pull --if-due -q"}) {
      SCOPED_TRACE(args);
      EXPECT_EQ(run_task(os::to_utf16(command + args)), 1u);
    }
  }
  EXPECT_EQ(run_task(os::to_utf16(command + "status")), 0u);
  EXPECT_EQ(app_settings::load_sync_settings().consecutive_failures, 3u);
}

}  // namespace
}  // namespace orvo::test
