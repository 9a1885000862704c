#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/os/command_line.h"

namespace orvo::os {
namespace {

TEST(WindowsCommandLine, QuotesWhatTheRuntimeParserWouldSplitOrStrip) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // after the program
  };
  const Case cases[] = {
      {{}, ""},
      {{"status", "--short"}, R"( status --short)"},
      {{""}, R"( "")"},
      {{"a b"}, R"( "a b")"},
      {{"tab\there"}, " \"tab\there\""},
      {{"line\nfeed"}, " \"line\nfeed\""},
      {{"v\vtab"}, " \"v\vtab\""},
      {{"a\"b"}, R"( "a\"b")"},
      {{"\""}, R"( "\"")"},
      // Backslashes are literal unless a quote follows them.
      {{R"(C:\dir\file)"}, R"( C:\dir\file)"},
      {{R"(\\server\share\)"}, R"( \\server\share\)"},
      {{R"(a\"b)"}, R"( "a\\\"b")"},
      {{R"(a\\"b)"}, R"( "a\\\\\"b")"},
      // ... and before the closing quote.
      {{R"(C:\Program Files\)"}, R"( "C:\Program Files\\")"},
      {{R"(two spaces\\)"}, R"( "two spaces\\\\")"},
      // Characters only the command interpreter treats specially pass as they are.
      {{"%PATH%", "^&|<>"}, R"( %PATH% ^&|<>)"},
      {{"gr\xC3\xBC\xC3\x9F"}, " gr\xC3\xBC\xC3\x9F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(windows_command_line(R"(C:\Program Files\Git\cmd\git.exe)", c.args),
              R"("C:\Program Files\Git\cmd\git.exe")" + c.expected);
  }
}

}  // namespace
}  // namespace orvo::os
