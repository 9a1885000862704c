// The portable half of os/file.h: new files written under a random name and renamed into place.
#include <random>

#include <fmt/format.h>

#include "common/os/file.h"

namespace orvo::os {

namespace {

enum class Placing { Rename, Exchange };

tl::expected<void, std::error_code> place_new_file(
    const std::filesystem::path& path, std::string_view content,
    std::optional<std::filesystem::file_time_type> modified, Placing placing) {
  // A name nobody can guess ahead, so that no link planted beside the file stops the write.
  std::random_device random;
  const std::uint64_t part = (std::uint64_t{random()} << 32) ^ random();
  std::filesystem::path temporary = path;
  temporary += fmt::format(".{:016x}.tmp", part);
  if (auto written = write_new_file(temporary, content, modified); !written) return written;
  std::error_code error;
  if (placing == Placing::Exchange) {
    // Afterwards the temporary name holds the old file (or link), which goes; a missing old file
    // or a system without the swap takes the rename. A folder, which a rename never replaces, is
    // swapped back and left to the rename to refuse.
    if (!exchange_names(temporary, path)) {
      if (std::filesystem::symlink_status(temporary, error).type() !=
          std::filesystem::file_type::directory) {
        std::filesystem::remove(temporary, error);
        return {};
      }
      (void)exchange_names(temporary, path);
    }
  }
  error = rename_replacing(temporary, path);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return tl::unexpected(error);
  }
  return {};
}

}  // namespace

tl::expected<void, std::error_code> replace_file(
    const std::filesystem::path& path, std::string_view content,
    std::optional<std::filesystem::file_time_type> modified) {
  return place_new_file(path, content, modified, Placing::Rename);
}

tl::expected<void, std::error_code> rewrite_file(
    const std::filesystem::path& path, std::string_view content,
    std::optional<std::filesystem::file_time_type> modified) {
  return place_new_file(path, content, modified, Placing::Exchange);
}

}  // namespace orvo::os
