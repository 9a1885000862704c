// Windows side of os/error.h: only Win32 code here (GetLastError).
#include <windows.h>

#include "common/os/error.h"

namespace orvo::os {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::error_code last_file_error() {
  switch (const DWORD code = ::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

}  // namespace orvo::os
