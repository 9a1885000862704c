// Changing the process environment, for the tests, fuzz targets and benchmarks: the product only
// reads it (os/env.h). Implemented once per platform (env_edit_posix.cpp, env_edit_windows.cpp).
//
// The environment is process-wide: callers that change it must make sure no other thread reads
// it at the same time (the tests hold their named test lock; test::ScopedEnv restores a value).
#pragma once

#include <string_view>
#include <system_error>

namespace orvo::os {

// Sets or removes a variable, for this process and the children it starts later. Windows refuses
// a name or value that is not valid UTF-8 (illegal_byte_sequence), an empty name, one with '='
// after its first character, and a NUL in either (invalid_argument).
std::error_code set_env(std::string_view name, std::string_view value);
std::error_code unset_env(std::string_view name);

}  // namespace orvo::os
