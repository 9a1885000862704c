#include "common/temp_dir.h"

#include <fmt/format.h>

#include <random>

namespace orvo::test {

tl::expected<TempDir, std::error_code> TempDir::make(std::string_view prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return tl::unexpected(error);
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = base / fmt::format("{}-{:016x}", prefix, random());
    // create_directory reports false for an existing path: then try another name.
    if (std::filesystem::create_directory(path, error)) return TempDir(std::move(path));
    if (error) return tl::unexpected(error);
  }
  return tl::unexpected(std::make_error_code(std::errc::file_exists));
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace orvo::test
