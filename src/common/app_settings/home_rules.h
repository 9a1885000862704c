// The default home directory rules as pure functions of an environment lookup, so that every
// platform's rule can be tested on any platform. default_home_dir() applies one of them to the
// real environment (home_posix.cpp, home_windows.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::app_settings {

// A variable's value as UTF-8 text; absent when it is unset or not valid Unicode.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// LOCALAPPDATA\orvo, else USERPROFILE\AppData\Local\orvo (an empty USERPROFILE is accepted);
// FatalError "LOCALAPPDATA or USERPROFILE must be set on Windows" when neither gives a value.
std::filesystem::path windows_default_home(const EnvLookup& lookup);

// $XDG_DATA_HOME/orvo when absolute, else $HOME/.local/share/orvo when absolute; FatalError
// "XDG_DATA_HOME or HOME must be set to an absolute path" otherwise.
std::filesystem::path posix_default_home(const EnvLookup& lookup);

// Why `path` cannot serve as the home directory on this system, judged before anything is
// created; absent when nothing speaks against it. On Windows: a drive that does not exist, a
// drive-relative path ("C:", "C:orvo"), and a folder name ending in a space or a dot, which
// Windows drops when it creates the folder, so that nothing inside it would ever be found
// again. Elsewhere every name is kept as given: always absent.
std::optional<std::string> home_path_fault(const std::filesystem::path& path);

}  // namespace orvo::app_settings
