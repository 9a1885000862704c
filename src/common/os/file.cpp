// The portable half of os/file.h: new files written under a random name and renamed into place.
#include <random>

#include <fmt/format.h>

#include "common/os/file.h"

namespace orvo::os {

tl::expected<void, std::error_code> replace_file(
    const std::filesystem::path& path, std::string_view content,
    std::optional<std::filesystem::file_time_type> modified) {
  // A name nobody can guess ahead, so that no link planted beside the file stops the write.
  std::random_device random;
  const std::uint64_t part = (std::uint64_t{random()} << 32) ^ random();
  std::filesystem::path temporary = path;
  temporary += fmt::format(".{:016x}.tmp", part);
  if (auto written = write_new_file(temporary, content, modified); !written) return written;
  if (const std::error_code error = rename_replacing(temporary, path)) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return tl::unexpected(error);
  }
  return {};
}

}  // namespace orvo::os
