// Reading a whole file with care: only a regular file is read, and nothing is waited on.
// Implemented once per platform (file_posix.cpp, file_windows.cpp).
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

}  // namespace orvo::os
