// The settings file's platform side: reading it and replacing it atomically. Implemented once
// per platform (file_io_posix.cpp, file_io_windows.cpp).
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

// Makes `content` the whole content of `target`, all or nothing: the text goes to the temporary
// file "<target>.tmp", is flushed to the disk and then renamed over `target`. On failure the
// temporary file is removed and `target` is left as it was. An existing `target` must be
// writable by the caller, and its permission bits carry over to the new file, and so does its
// owner where this process may set it (when run as root, say).
//
// The name is fixed, as git's "config.lock" is: the caller holds the store's lock, so no other
// writer uses it meanwhile, and a file found there is what a writer cut short left (killed
// part-way, say). It is removed and the temporary file created anew, never opened as found: a
// leftover may be read-only, another user's, or a link.
//
// `target` itself must not be a symbolic link, or the link is what gets replaced: callers
// resolve links first.
std::error_code replace_file_atomically(const std::filesystem::path& target,
                                        std::string_view content);

}  // namespace orvo::app_settings
