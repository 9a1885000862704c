// POSIX side of os/path.h: only generic POSIX code here. Paths are bytes; we take them as UTF-8.
#include "common/os/path.h"
#include "common/text/utf8.h"

namespace orvo::os {

std::string path_to_utf8(const std::filesystem::path& path) {
  return text::decode_utf8_lossy(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

tl::expected<std::filesystem::path, std::error_code> absolute_path(
    const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.empty() || native.find('\0') != std::string::npos) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return tl::unexpected(error);
  return absolute;
}

tl::expected<std::filesystem::path, std::error_code> normal_absolute_path(
    const std::filesystem::path& path) {
  auto absolute = absolute_path(path);
  if (!absolute) return absolute;
  return absolute->lexically_normal();
}

std::filesystem::path joined_path(const std::filesystem::path& base,
                                  const std::filesystem::path& more) {
  return base / more;
}

}  // namespace orvo::os
