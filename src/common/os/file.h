// Files in places that others can write (a git directory): read as regular files only, so that
// nothing is waited on, and written as new files that no link can redirect; and the name a file
// system keeps for a path. Implemented once per platform (file_posix.cpp with file_linux.cpp,
// file_windows.cpp); replace_file and rewrite_file on them (file.cpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace orvo::os {

// The whole content of the regular file at `path`, following symbolic links. A missing file
// gives std::errc::no_such_file_or_directory; a directory gives std::errc::is_a_directory; any
// other file type, std::errc::invalid_argument (a pipe is never waited on).
tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// The last `count` bytes of the regular file at `path` (all of it when it is shorter), with the
// errors of read_file.
tl::expected<std::string, std::error_code> read_file_tail(const std::filesystem::path& path,
                                                          std::size_t count);

// Creates the file `path` holding `content`, with `modified` as its modification time when
// given. The name must be free: anything there, a symbolic link (dangling or not) or another
// reparse point included, gives std::errc::file_exists, and nothing is written through it
// (POSIX: O_CREAT|O_EXCL|O_NOFOLLOW; Windows: CREATE_NEW without following a reparse point, and
// the file made checked to be a plain file). A file made and not completely written is removed.
tl::expected<void, std::error_code> write_new_file(
    const std::filesystem::path& path, std::string_view content,
    std::optional<std::filesystem::file_time_type> modified = std::nullopt);

// Gives `path` the content `content`: written with write_new_file under a name of its own beside
// it (`path`, a random part and ".tmp"), then renamed over `path`, so that a link at `path` is
// itself replaced, never followed, and nobody sees a half-written file. On failure `path` is as
// it was and the temporary file is gone.
tl::expected<void, std::error_code> replace_file(
    const std::filesystem::path& path, std::string_view content,
    std::optional<std::filesystem::file_time_type> modified = std::nullopt);

// replace_file for a small file that is rewritten while it lives and soon removed (a record of
// work in progress): the same guarantees, and readers always find a whole file at `path`. Where
// the system swaps two names in one step (Linux), the new file swaps names with the old one,
// which is then removed: a rename over a file makes some file systems (ext4) write the new
// file out at once, and removing it later then waits for the disk.
tl::expected<void, std::error_code> rewrite_file(
    const std::filesystem::path& path, std::string_view content,
    std::optional<std::filesystem::file_time_type> modified = std::nullopt);

// Renames `from` to `to`, replacing a file (or link) at `to`; the one rename of replace_file.
std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Swaps the names of the two existing files (or links) `a` and `b` in one step. Linux only: the
// system's error where a name is missing or the file system cannot; elsewhere always
// std::errc::operation_not_supported.
std::error_code exchange_names(const std::filesystem::path& a, const std::filesystem::path& b);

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
