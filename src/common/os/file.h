// Reading a whole file with care: only a regular file is read, and nothing is waited on; and the
// name a file system keeps for a path. Implemented once per platform (file_posix.cpp,
// file_windows.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace orvo::os {

// The whole content of the regular file at `path`, following symbolic links. A missing file
// gives std::errc::no_such_file_or_directory; a directory gives std::errc::is_a_directory; any
// other file type, std::errc::invalid_argument (a pipe is never waited on).
tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// The existing file or folder at `path` by the name its file system keeps: absolute, with every
// symbolic link resolved, and on Windows every component in its long form and its letter case
// on disk (an 8.3 short name or another case names the same folder, but compares unequal as
// text). A path that does not exist, or cannot be opened, gives the system's error.
tl::expected<std::filesystem::path, std::error_code> final_path(const std::filesystem::path& path);

// Whether the file or folder at `path` (a link not followed) belongs to the user this process runs
// as, so that a file we add beside it adds nothing to another user's tree. POSIX: its owner is
// the effective user; a path that cannot be examined belongs to nobody. Windows: always true
// (what may be written there is the system's to refuse).
bool owned_by_this_user(const std::filesystem::path& path);

}  // namespace orvo::os
