// Paths as UTF-8 text: what a command line, the settings file and git's own files hold.
// Implemented once per platform (path_posix.cpp, path_windows.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvo::os {

// A path as UTF-8 text for a command line, each part that is not valid Unicode replaced by U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// A path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace orvo::os
