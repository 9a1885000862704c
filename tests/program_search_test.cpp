#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/os/program_search.h"

namespace orvo::os {
namespace {

TEST(WindowsPathFolders, ReadsPathAsTheCommandInterpreterDoes) {
  struct Case {
    std::wstring path;
    std::vector<std::wstring> expected;
  };
  const Case cases[] = {
      {L"", {}},
      {L"C:\\Git\\cmd;D:/tools", {L"C:\\Git\\cmd", L"D:/tools"}},
      {L";;C:\\a;;", {L"C:\\a"}},
      // Quotes are dropped; a ';' inside them belongs to the folder.
      {L"\"C:\\Program Files\\Git\\cmd\";C:\\b", {L"C:\\Program Files\\Git\\cmd", L"C:\\b"}},
      {L"\"C:\\dir;with semicolon\";C:\\b", {L"C:\\dir;with semicolon", L"C:\\b"}},
      {L"C:\\Pro\"gram Fi\"les", {L"C:\\Program Files"}},
      {L"\"C:\\unterminated;C:\\b", {L"C:\\unterminated;C:\\b"}},
      {L"\"\";\"  \"", {}},
      // Spaces at either end are trimmed, inside they stay.
      {L"C:\\Git\\cmd   ; C:\\b ;\"C:\\c \"", {L"C:\\Git\\cmd", L"C:\\b", L"C:\\c"}},
      // Absolute without a drive letter, and the long and device forms.
      {L"\\tools;\\\\server\\share\\git;//server/share",
       {L"\\tools", L"\\\\server\\share\\git", L"//server/share"}},
      {L"\\\\?\\C:\\Git\\cmd;\\\\?\\UNC\\server\\share;\\\\.\\C:\\x",
       {L"\\\\?\\C:\\Git\\cmd", L"\\\\?\\UNC\\server\\share", L"\\\\.\\C:\\x"}},
      // Never the current folder or one relative to it.
      {L".;..;git;.\\bin;..\\bin;C:bin;C:;C:\\ok", {L"C:\\ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(windows_path_folders(c.path), c.expected);
  }
}

TEST(PosixPathFolders, KeepsAbsoluteFoldersOnly) {
  struct Case {
    std::string path;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"/usr/bin:/bin", {"/usr/bin", "/bin"}},
      // An empty entry, at either end or inside, is the current folder to the shell.
      {":/usr/bin::/bin:", {"/usr/bin", "/bin"}},
      {".:..:bin:./bin:../x:~/bin:/ok", {"/ok"}},
      // Nothing is trimmed or unquoted: a space or a quote is part of the name.
      {" /a:\"/b\":/c d", {"/c d"}},
      {"//net/share:/a/../b", {"//net/share", "/a/../b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(posix_path_folders(c.path), c.expected);
  }
}

TEST(WindowsJoin, AddsOneBackslashAndChangesNothingElse) {
  EXPECT_EQ(windows_join(L"C:\\Git\\cmd", L"git.exe"), L"C:\\Git\\cmd\\git.exe");
  EXPECT_EQ(windows_join(L"C:\\Git\\cmd\\", L"git.exe"), L"C:\\Git\\cmd\\git.exe");
  EXPECT_EQ(windows_join(L"C:/Git/", L"git.exe"), L"C:/Git/git.exe");
  EXPECT_EQ(windows_join(L"\\\\?\\C:\\a\\..\\b", L"git.exe"), L"\\\\?\\C:\\a\\..\\b\\git.exe");
}

}  // namespace
}  // namespace orvo::os
