// The system's error of the last failed call, the one home of errno and GetLastError() for the
// platform files. Implemented once per platform (error_posix.cpp, error_windows.cpp).
#pragma once

#include <system_error>

namespace orvo::os {

// The error that the last failed system call of this thread left: errno on POSIX, in the
// generic category; GetLastError() on Windows, in the system category.
std::error_code last_error();

// last_error() of a call that names a file: a missing file or folder is
// std::errc::no_such_file_or_directory on every platform, for the callers that tell it apart.
std::error_code last_file_error();

}  // namespace orvo::os
