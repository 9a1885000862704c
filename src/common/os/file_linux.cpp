// Linux side of os/file.h: the swap of two names, renameat2's RENAME_EXCHANGE.
#include <fcntl.h>
#include <stdio.h>

#include "common/os/error.h"
#include "common/os/file.h"

namespace orvo::os {

std::error_code exchange_names(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return last_error();
  }
  return {};
}

}  // namespace orvo::os
