// Atomic replacement for the settings file, and the process identifiers its temporary files
// carry. Implemented once per platform (file_io_posix.cpp, file_io_windows.cpp); reading is
// os/file.h's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace orvo::app_settings {

// Makes `content` the whole content of `target`, all or nothing: the text goes to a new
// temporary file beside `target` (named after it, unique per process and call), is flushed to
// the disk and then renamed over `target`. On failure the temporary file is removed and
// `target` is left as it was. An existing `target` must be writable by the caller, and its
// permission bits carry over to the new file, and so does its owner where this process may set
// it (when run as root, say).
//
// `target` itself must not be a symbolic link, or the link is what gets replaced: callers
// resolve links first. Concurrent calls for the same target do not disturb each other; the last
// rename wins.
std::error_code replace_file_atomically(const std::filesystem::path& target,
                                        std::string_view content);

// The identifier of this process, as the temporary files of replace_file_atomically carry it.
std::uint64_t current_process_id();

}  // namespace orvo::app_settings
