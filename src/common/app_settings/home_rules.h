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

}  // namespace orvo::app_settings
