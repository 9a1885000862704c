// The Windows environment and path text: UTF-16 on the system's side.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/env_edit.h"
#include "common/os/env.h"
#include "common/os/path.h"
#include "common/test_lock.h"

namespace orvo::os {
namespace {

const std::string fffd = "\xEF\xBF\xBD";
constexpr const char* name = "ORVO_ENV_TEST";
constexpr const wchar_t* wide_name = L"ORVO_ENV_TEST";

class WindowsEnv : public testing::Test {
 protected:
  ~WindowsEnv() override {
    ::SetEnvironmentVariableW(wide_name, nullptr);
    ::_wputenv_s(wide_name, L"");
  }
  std::unique_lock<std::mutex> lock_ = test::lock_process("env");
};

std::optional<std::wstring> system_value() {
  wchar_t value[256];
  ::SetLastError(ERROR_SUCCESS);
  const DWORD n = ::GetEnvironmentVariableW(wide_name, value, 256);
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::wstring(value, n);
}

std::optional<std::wstring> runtime_value() {
  const wchar_t* value = ::_wgetenv(wide_name);
  if (value == nullptr) return std::nullopt;
  return std::wstring(value);
}

TEST_F(WindowsEnv, ReadsUtf16AsUtf8AndRefusesUnpairedSurrogates) {
  struct Case {
    const wchar_t* value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {L"plain", "plain"},
      {L"", ""},
      {L"gr\u00FC\u00DF \u20AC", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
      {L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {L"a\xD800z", std::nullopt},            // high surrogate alone
      {L"\xDC00", std::nullopt},              // low surrogate alone
      {L"\xDE00\xD83D", std::nullopt},        // a pair in the wrong order
      {L"end\xD83D", std::nullopt},           // cut off after the high half
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.value)));
    ASSERT_TRUE(::SetEnvironmentVariableW(wide_name, c.value));
    EXPECT_EQ(get_env(name), c.expected);
  }
  ASSERT_TRUE(::SetEnvironmentVariableW(wide_name, nullptr));
  EXPECT_EQ(get_env(name), std::nullopt);
}

TEST_F(WindowsEnv, LongValuesAreReadWhole) {
  // Far beyond a first guess of the size, within the system's limit of 32767 characters.
  const std::wstring value(20000, L'v');
  ASSERT_TRUE(::SetEnvironmentVariableW(wide_name, value.c_str()));
  const std::optional<std::string> read = get_env(name);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 20000u);
  EXPECT_EQ(read->find_first_not_of('v'), std::string::npos);
}

TEST_F(WindowsEnv, SetAndUnsetReachTheRuntimeAndTheSystem) {
  ASSERT_FALSE(set_env(name, "gr\xC3\xBC\xC3\x9F"));
  EXPECT_EQ(system_value(), L"gr\u00FC\u00DF");
  EXPECT_EQ(runtime_value(), L"gr\u00FC\u00DF");
  EXPECT_EQ(get_env(name), "gr\xC3\xBC\xC3\x9F");

  ASSERT_FALSE(unset_env(name));
  EXPECT_EQ(system_value(), std::nullopt);
  EXPECT_EQ(runtime_value(), std::nullopt);
  EXPECT_EQ(get_env(name), std::nullopt);
  EXPECT_FALSE(unset_env(name)) << "removing an unset variable is no failure";
}

TEST_F(WindowsEnv, EmptyValueIsSetNotRemoved) {
  ASSERT_FALSE(set_env(name, "before"));
  ASSERT_FALSE(set_env(name, ""));
  EXPECT_EQ(system_value(), L"");
  EXPECT_EQ(get_env(name), "");
  // The runtime cannot hold an empty value; it must at least not keep the old one.
  EXPECT_EQ(runtime_value(), std::nullopt);
}

TEST_F(WindowsEnv, NamesTheSystemCannotHoldAreRefused) {
  for (const std::string& bad : {std::string(), std::string("A=B"), std::string("A\0B", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(set_env(bad, "x"));
    EXPECT_TRUE(unset_env(bad));
    EXPECT_EQ(get_env(bad), std::nullopt);
  }
  EXPECT_TRUE(set_env(name, std::string("a\0b", 3)));
  EXPECT_EQ(system_value(), std::nullopt);
}

TEST_F(WindowsEnv, BytesThatAreNotUtf8AreRefusedNotReplaced) {
  ASSERT_FALSE(set_env(name, "kept"));
  EXPECT_EQ(set_env(name, "not\xFFtext"), std::errc::illegal_byte_sequence);
  EXPECT_EQ(system_value(), L"kept");
  EXPECT_EQ(runtime_value(), L"kept");
}

TEST(WindowsPathText, ConvertsAndReplacesUnpairedSurrogates) {
  struct Case {
    std::wstring path;
    std::string utf8;
  };
  const Case cases[] = {
      {L"C:\\Users\\gr\u00FC\u00DF\\repo", "C:\\Users\\gr\xC3\xBC\xC3\x9F\\repo"},
      {L"C:\\\xD83D\xDE00", "C:\\\xF0\x9F\x98\x80"},
      {L"C:\\a\xD800z\\\xDC00", "C:\\a" + fffd + "z\\" + fffd},
      {L"\xD83D", fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(path_to_utf8(std::filesystem::path(c.path)), c.utf8);
  }
  EXPECT_EQ(path_from_utf8("C:\\Users\\gr\xC3\xBC\xC3\x9F").native(), L"C:\\Users\\gr\u00FC\u00DF");
  EXPECT_EQ(path_from_utf8("a\xFFz").native(), L"a\uFFFDz");
}

}  // namespace
}  // namespace orvo::os
