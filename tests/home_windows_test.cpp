// The Windows home-directory rule against the real environment: values read from UTF-16, the
// backslash separator, and app_home_dir creating what the rule names.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace orvo::app_settings
