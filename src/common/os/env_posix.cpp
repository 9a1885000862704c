// POSIX side of os/env.h: only generic POSIX code here. Paths and variables are bytes; we take
// them as UTF-8.
#include <cstdlib>

#include "common/os/env.h"
#include "common/text/utf8.h"

namespace orvo::os {

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return text::decode_utf8_lossy(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

}  // namespace orvo::os
