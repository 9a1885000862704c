// POSIX side of env_edit.h: only generic POSIX code here. Variables are bytes.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/env_edit.h"

namespace orvo::os {

std::error_code set_env(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

std::error_code unset_env(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace orvo::os
