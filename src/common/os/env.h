// The process environment, read as UTF-8 text. Implemented once per platform (env_posix.cpp,
// env_windows.cpp).
//
// Nothing here changes the environment; the tests do that through their own env_edit.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::os {

// The value of an environment variable as UTF-8 text. Absent when the variable is unset or its
// value is not valid Unicode (invalid UTF-8 on POSIX, an unpaired surrogate on Windows).
std::optional<std::string> get_env(std::string_view name);

// Whether the variable is set, to any value (the empty one, one that is not valid Unicode).
bool env_is_set(std::string_view name);

}  // namespace orvo::os
