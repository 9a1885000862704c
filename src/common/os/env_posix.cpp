// POSIX side of os/env.h: only generic POSIX code here. Variables are bytes; we take them as
// UTF-8.
#include <cstdlib>

#include "common/os/env.h"
#include "common/text/utf8.h"

namespace orvo::os {

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool env_is_set(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

}  // namespace orvo::os
