// How PATH names folders: a Windows one read as the command interpreter reads it, a POSIX one as
// the shell does but never relative. Pure text work, built on every platform so that its tests
// run everywhere; only process_windows.cpp and process_posix.cpp use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::os {

// The folders of a Windows PATH value, in order. An entry ends at a ';' outside double quotes;
// the quotes are dropped, so "C:\a;b" names one folder and a quoted "C:\Program Files\Git\cmd"
// its folder. Spaces at both ends of an entry are trimmed, and empty entries skipped. Only
// folders that do not depend on the current folder are kept: a drive's absolute path (C:\dir,
// C:/dir), a path from the current drive's root (\dir), a UNC path (\\server\share\dir), and
// the \\?\ and \\.\ forms. Relative entries (dir, .\dir, ..\dir, and C:dir, relative to drive
// C's current folder) are dropped: a program planted there would run.
std::vector<std::wstring> windows_path_folders(std::wstring_view path);

// The folders of a POSIX PATH value, in order, split at each ':'. Empty entries and relative ones
// (".", "bin", "./bin"), which the shell takes for the current folder or one below it, are
// skipped: a program planted in the working tree would run.
std::vector<std::string> posix_path_folders(std::string_view path);

// `folder` and `file` joined by one backslash, unless `folder` already ends in a separator.
// Nothing else is changed: a \\?\ path takes no normalisation.
std::wstring windows_join(std::wstring_view folder, std::wstring_view file);

}  // namespace orvo::os
