// The process environment and path text, the parts of the operating system that are not child
// processes. Implemented once per platform (env_posix.cpp, env_windows.cpp).
//
// Nothing here changes the environment; the tests do that through their own env_edit.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::os {

// The value of an environment variable as UTF-8 text. Absent when the variable is unset or its
// value is not valid Unicode (invalid UTF-8 on POSIX, an unpaired surrogate on Windows).
std::optional<std::string> get_env(std::string_view name);

// A path as UTF-8 text for a command line, each part that is not valid Unicode replaced by U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// A path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace orvo::os
