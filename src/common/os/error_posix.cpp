// POSIX side of os/error.h: only generic POSIX code here (errno).
#include <cerrno>

#include "common/os/error.h"

namespace orvo::os {

std::error_code last_error() { return {errno, std::generic_category()}; }

// ENOENT is std::errc::no_such_file_or_directory already.
std::error_code last_file_error() { return last_error(); }

}  // namespace orvo::os
