// The settings file's platform side: reading it, replacing it atomically, and clearing away
// the temporary files of replacements that were cut short. Implemented once per platform
// (file_io_posix.cpp, file_io_windows.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace orvo::app_settings {

// os::read_file, patient with other programs: on Windows, a file that another program (a
// backup or sync client, a virus scanner) holds open without sharing for a moment is read
// again for about half a second before the sharing violation is returned.
tl::expected<std::string, std::error_code> read_settings_file(const std::filesystem::path& path);

// Makes `content` the whole content of `target`, all or nothing: the text goes to a new
// temporary file beside `target` (named "<target>.<process id>.<counter>.tmp", unique per
// process and call), is flushed to the disk and then renamed over `target`. On failure the
// temporary file is removed and `target` is left as it was. An existing `target` must be
// writable by the caller, and its permission bits carry over to the new file, and so does its
// owner where this process may set it (when run as root, say).
//
// The writer holds its temporary file locked while it writes it (flock on POSIX, an open
// handle without sharing on Windows), so that remove_abandoned_temp_file never takes it.
//
// `target` itself must not be a symbolic link, or the link is what gets replaced: callers
// resolve links first. Concurrent calls for the same target do not disturb each other; the last
// rename wins.
std::error_code replace_file_atomically(const std::filesystem::path& target,
                                        std::string_view content);

// Removes the temporary file at `path` if no writer holds it: one whose writer ended before
// renaming it (killed part-way, say). Whether the writer runs is told by the lock, never by
// the process id in the name, which means nothing in another PID namespace or after the id was
// reused. Returns whether the file was removed; a file held, gone or not removable stays.
bool remove_abandoned_temp_file(const std::filesystem::path& path);

}  // namespace orvo::app_settings
