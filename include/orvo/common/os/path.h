// Paths as UTF-8 text: what a command line, the settings file and git's own files hold.
// Implemented once per platform (path_posix.cpp, path_windows.cpp).
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "../export.h"

namespace orvo::os {

// A path as UTF-8 text for a command line, each part that is not valid Unicode replaced by U+FFFD.
ORVO_COMMON_EXPORT std::string path_to_utf8(const std::filesystem::path& path);

// A path from UTF-8 text.
ORVO_COMMON_EXPORT std::filesystem::path path_from_utf8(std::string_view text);

// `path` made absolute against the current directory as the system itself resolves names: on
// POSIX the current directory before a relative path; on Windows GetFullPathNameW, which also
// resolves "." and ".." by name and takes '/' for '\', as every file call there does. A UNC name
// (\\server\share\...) and the \\?\ and \\?\UNC\ forms stay the folder they name, where
// std::filesystem::absolute of mingw-w64's library puts them on the current drive. An empty
// path, or one holding a NUL (which the system would read as a shorter path), gives
// std::errc::invalid_argument.
ORVO_COMMON_EXPORT tl::expected<std::filesystem::path, std::error_code> absolute_path(
    const std::filesystem::path& path);

// absolute_path with "." and ".." also taken away by name: on POSIX lexically_normal after it;
// on Windows absolute_path itself, where lexically_normal of mingw-w64's library would drop a
// network folder's first separator and make \server\share\... a folder of the current drive.
ORVO_COMMON_EXPORT tl::expected<std::filesystem::path, std::error_code> normal_absolute_path(
    const std::filesystem::path& path);

// `more` taken from the folder `base` as changing into it would take it: `more` itself when it
// is absolute, on Windows also a network folder or a \?\ name (which std::filesystem of
// mingw-w64 does not know as absolute and joins as "C:\\server\..."); else base / more.
ORVO_COMMON_EXPORT std::filesystem::path joined_path(const std::filesystem::path& base,
                                                     const std::filesystem::path& more);

// A file name in the system's own form, compared with ASCII text unit by unit, so that no
// conversion can fail (a Windows name that the narrow form cannot hold).
using NativeView = std::basic_string_view<std::filesystem::path::value_type>;

inline bool name_starts_with(NativeView name, std::string_view ascii) {
  using Unit = std::filesystem::path::value_type;
  return name.size() >= ascii.size() && std::equal(ascii.begin(), ascii.end(), name.begin(),
                                                   [](char a, Unit b) { return Unit(a) == b; });
}

inline bool name_ends_with(NativeView name, std::string_view ascii) {
  return name.size() >= ascii.size() &&
         name_starts_with(name.substr(name.size() - ascii.size()), ascii);
}

inline bool name_equals(NativeView name, std::string_view ascii) {
  return name.size() == ascii.size() && name_starts_with(name, ascii);
}

}  // namespace orvo::os
