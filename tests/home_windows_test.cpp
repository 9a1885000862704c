// The Windows home-directory rule against the real environment: values read from UTF-16, the
// backslash separator, and app_home_dir creating what the rule names.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_settings_test.h"

namespace orvo::app_settings {
namespace {

// A value the system holds that is not valid Unicode: an unpaired surrogate.
const wchar_t* const not_unicode = L"C:\\bad\xD800";

// Straight through the system, so that values os::set_env would refuse can be set too.
void set_raw(const wchar_t* name, const std::optional<std::wstring>& value) {
  ASSERT_TRUE(::SetEnvironmentVariableW(name, value ? value->c_str() : L"x"));
  if (!value) {
    ASSERT_TRUE(::SetEnvironmentVariableW(name, nullptr));
  }
}

struct Case {
  const char* name;
  std::optional<std::wstring> local_app_data;  // absent: unset
  std::optional<std::wstring> user_profile;
  std::optional<std::wstring> expected;  // absent: the fatal error
};

TEST(WindowsHome, DefaultFollowsLocalAppDataThenUserProfile) {
  const auto lock = test::lock_process("env");
  const ScopedEnv home("ORVO_HOME", std::nullopt);
  const ScopedEnv local("LOCALAPPDATA", std::nullopt);
  const ScopedEnv profile("USERPROFILE", std::nullopt);
  const Case cases[] = {
      {"LOCALAPPDATA", L"C:\\Users\\u\\AppData\\Local", L"C:\\Users\\u",
       L"C:\\Users\\u\\AppData\\Local\\orvo"},
      {"LOCALAPPDATA with a trailing separator", L"D:\\data\\", std::nullopt, L"D:\\data\\orvo"},
      {"LOCALAPPDATA in UTF-16 beyond Latin-1", L"C:\\\u00FCser\\\xD83D\xDE00", std::nullopt,
       L"C:\\\u00FCser\\\xD83D\xDE00\\orvo"},
      {"LOCALAPPDATA empty", L"", L"C:\\Users\\u", L"C:\\Users\\u\\AppData\\Local\\orvo"},
      {"LOCALAPPDATA unset, USERPROFILE with a trailing separator", std::nullopt, L"C:\\Users\\u\\",
       L"C:\\Users\\u\\AppData\\Local\\orvo"},
      {"LOCALAPPDATA not Unicode", not_unicode, L"C:\\Users\\u",
       L"C:\\Users\\u\\AppData\\Local\\orvo"},
      {"USERPROFILE empty", std::nullopt, L"", L"AppData\\Local\\orvo"},
      {"neither set", std::nullopt, std::nullopt, std::nullopt},
      {"USERPROFILE not Unicode", L"", not_unicode, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_raw(L"LOCALAPPDATA", c.local_app_data);
    set_raw(L"USERPROFILE", c.user_profile);
    if (c.expected) {
      EXPECT_EQ(default_home_dir().native(), *c.expected);
    } else {
      const std::string text = fatal_text([] { default_home_dir(); });
      EXPECT_TRUE(text.starts_with("LOCALAPPDATA or USERPROFILE must be set on Windows: ")) << text;
    }
  }
}

TEST_F(SettingsStore, WindowsDefaultHomeIsCreatedWithBackslashes) {
  const ScopedEnv home("ORVO_HOME", std::nullopt);
  const ScopedEnv local("LOCALAPPDATA", std::nullopt);
  const ScopedEnv profile("USERPROFILE", os::path_to_utf8(root()));
  const fs::path made = app_home_dir();
  EXPECT_EQ(made.native(), root().native() + L"\\AppData\\Local\\orvo");
  EXPECT_TRUE(fs::is_directory(made));
}

// A drive letter that names no drive here, or absent when every letter from Q on is in use.
std::optional<std::wstring> missing_drive() {
  for (wchar_t letter = L'Q'; letter <= L'Y'; ++letter) {
    const std::wstring root{letter, L':', L'\\'};
    if (::GetDriveTypeW(root.c_str()) == DRIVE_NO_ROOT_DIR) return root.substr(0, 2);
  }
  return std::nullopt;
}

// Each value would resolve, but Windows would not keep it as given (or cannot make it at all):
// the store refuses it with its real cause, and makes nothing.
TEST_F(SettingsStore, WindowsRefusesHomesItCannotKeep) {
  const std::optional<std::wstring> drive = missing_drive();
  ASSERT_TRUE(drive) << "every drive letter from Q: to Y: is in use";
  struct Refusal {
    const char* name;
    std::wstring home;
    std::string cause;
  };
  const std::wstring base = root().native();
  const Refusal cases[] = {
      {"ends in a space", base + L"\\home ",
       "the folder name \"home \" ends in a space or a dot, which Windows drops"},
      {"ends in a dot", base + L"\\home.",
       "the folder name \"home.\" ends in a space or a dot, which Windows drops"},
      {"a parent ends in a dot", base + L"\\parent.\\home",
       "the folder name \"parent.\" ends in a space or a dot, which Windows drops"},
      {"a missing drive", *drive + L"\\orvo\\home",
       "drive " + os::path_to_utf8(*drive) + " does not exist"},
      {"a bare drive", L"C:",
       "\"C:\" is relative to the current folder of drive C:; give a full path such as C:\\orvo"},
      {"drive-relative", L"C:orvo",
       "\"C:orvo\" is relative to the current folder of drive C:; give a full path such as "
       "C:\\orvo"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv home("ORVO_HOME", os::path_to_utf8(c.home));
    EXPECT_EQ(fatal_text([] { app_home_dir(); }),
              "Failed to create ORVO_HOME directory: " + c.cause);
    EXPECT_EQ(fatal_text([] { (void)save_sync_settings({.state = SyncState::Enabled}); }),
              "Failed to create ORVO_HOME directory: " + c.cause);
  }
  EXPECT_EQ(names_in(root()), std::vector<std::string>{});
  // The same rule holds for the default home, named by LOCALAPPDATA.
  const ScopedEnv unset_home("ORVO_HOME", std::nullopt);
  const ScopedEnv local("LOCALAPPDATA", os::path_to_utf8(base + L"\\local."));
  EXPECT_EQ(fatal_text([] { app_home_dir(); }),
            "Failed to create orvo home directory: the folder name \"local.\" ends in a space or "
            "a dot, which Windows drops");
}

// Names that end in a dot or a space only inside, or a path that merely ends in a separator,
// are kept and work.
TEST_F(SettingsStore, WindowsKeepsNamesWithInnerDotsAndSpaces) {
  const fs::path inner = root() / L"my .home.d" / L"or vo";
  const ScopedEnv home("ORVO_HOME", os::path_to_utf8(inner.native() + L"\\"));
  ASSERT_TRUE(succeeded(save_sync_settings({.state = SyncState::Enabled})));
  EXPECT_EQ(load_sync_settings().state, SyncState::Enabled);
  EXPECT_TRUE(fs::is_regular_file(inner / "settings.json"));
}

// A user who hid the settings file keeps it hidden (and a system file stays one): a save
// replaces the file, as the permission bits carry over on POSIX.
TEST_F(SettingsStore, WindowsSaveKeepsHiddenAndSystemAttributes) {
  struct Kept {
    const char* name;
    DWORD attributes;
  };
  const Kept cases[] = {
      {"hidden", FILE_ATTRIBUTE_HIDDEN},
      {"system", FILE_ATTRIBUTE_SYSTEM},
      {"hidden and system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {"neither", FILE_ATTRIBUTE_NORMAL},
  };
  std::uint32_t failures = 0;
  for (const Kept& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(succeeded(save_sync_settings({.consecutive_failures = failures})));
    ASSERT_TRUE(::SetFileAttributesW(file().c_str(), c.attributes));
    ++failures;
    ASSERT_TRUE(succeeded(save_sync_settings({.consecutive_failures = failures})));
    EXPECT_EQ(load_sync_settings().consecutive_failures, failures);
    const DWORD now = ::GetFileAttributesW(file().c_str());
    ASSERT_NE(now, INVALID_FILE_ATTRIBUTES);
    const DWORD mask = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    EXPECT_EQ(now & mask, c.attributes & mask);
    ASSERT_TRUE(::SetFileAttributesW(file().c_str(), FILE_ATTRIBUTE_NORMAL));
  }
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

}  // namespace
}  // namespace orvo::app_settings
