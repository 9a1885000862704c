// The pull's own copy of the index, so that its clean-tree check never enters the user's.
#include "common/sync/status_index.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/os/file.h"
#include "common/os/path.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view prefix = status_index_prefix;
// The end of git's checksum: 20 bytes of SHA-1, the last 20 of SHA-256.
constexpr std::size_t checksum_tail = 20;

#ifdef _WIN32
constexpr std::string_view system_name = "windows";
#else
constexpr std::string_view system_name = "posix";
#endif

// FNV-1a: stable across builds and runs, which the name needs; it only tells places apart.
std::uint64_t place_hash(std::string_view work_tree) {
  std::uint64_t hash = 14695981039346656037ull;
  const auto add = [&hash](std::string_view text) {
    for (const char c : text) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
  };
  add(work_tree);
  add(std::string_view("\0", 1));
  add(system_name);
  return hash;
}

// The copy's name for an index whose last bytes are `tail`; nothing for a checksum of zeros,
// which says git did not compute one.
std::optional<std::string> copy_name(std::string_view tail, std::string_view work_tree) {
  if (tail.size() != checksum_tail || !index_checksum(tail)) return std::nullopt;
  std::string name(prefix);
  for (const char c : tail) name += fmt::format("{:02x}", static_cast<unsigned char>(c));
  name += fmt::format("-{:016x}", place_hash(work_tree));
  return name;
}

std::optional<std::string> read_tail(const fs::path& index) {
  auto tail = os::read_file_tail(index, checksum_tail);
  if (!tail || tail->size() != checksum_tail) return std::nullopt;
  return std::move(*tail);
}

// The copies in `git_dir`, and the name of the one that matches its index now; nothing when
// there can be none (see status_index).
struct Copies {
  std::vector<fs::path> all;
  fs::path matching;
  bool there = false;  // `matching` is among them
};
std::optional<Copies> find_copies(const fs::path& git_dir, std::string_view work_tree) {
  std::error_code error;
  Copies found;
  for (fs::directory_iterator it(git_dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path name = it->path().filename();
    if (os::name_starts_with(name.native(), "sharedindex.")) return std::nullopt;
    // Only a regular file is a copy: one at a link's name is made anew, renamed over the link.
    std::error_code type_error;
    if (os::name_starts_with(name.native(), prefix) &&
        !os::name_ends_with(name.native(), ".lock") &&
        it->symlink_status(type_error).type() == fs::file_type::regular) {
      found.all.push_back(it->path());
    }
  }
  if (error) return std::nullopt;
  const auto tail = read_tail(git_dir / "index");
  const auto name = tail ? copy_name(*tail, work_tree) : std::nullopt;
  if (!name) return std::nullopt;
  found.matching = git_dir / *name;
  found.there = std::find(found.all.begin(), found.all.end(), found.matching) != found.all.end();
  return found;
}

}  // namespace

std::optional<std::string_view> index_checksum(std::string_view bytes) {
  if (bytes.size() < checksum_tail) return std::nullopt;
  const std::string_view tail = bytes.substr(bytes.size() - checksum_tail);
  if (std::all_of(tail.begin(), tail.end(), [](char c) { return c == '\0'; })) return std::nullopt;
  return tail;
}

std::optional<fs::path> matching_status_index(const fs::path& git_dir, std::string_view work_tree) {
  auto copies = find_copies(git_dir, work_tree);
  if (!copies || !copies->there) return std::nullopt;
  return std::move(copies->matching);
}

std::optional<StatusIndex> status_index(const fs::path& git_dir, std::string_view work_tree) {
  const auto copies = find_copies(git_dir, work_tree);
  if (!copies) return std::nullopt;
  const fs::path& copy = copies->matching;
  if (copies->there) return StatusIndex{copy};

  // Read between two looks at the time, so that the time the copy gets is the one of the bytes
  // it holds; git replaces the index whole, by a rename.
  const fs::path index = git_dir / "index";
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(index, error);
  if (error) return std::nullopt;
  const auto bytes = os::read_file(index);
  const auto checksum = bytes ? index_checksum(*bytes) : std::nullopt;
  if (!checksum || copy_name(*checksum, work_tree) != copy.filename().string() ||
      fs::last_write_time(index, error) != time || error) {
    return std::nullopt;
  }
  // Made new and renamed into place: a link planted at either name is never written through.
  if (!os::replace_file(copy, *bytes, time)) return std::nullopt;
  // One copy at a time: the older ones match an index that is gone.
  for (const fs::path& other : copies->all) fs::remove(other, error);
  return StatusIndex{copy, true};
}

void drop_stale_status_indexes(const fs::path& git_dir, std::string_view work_tree) {
  const auto tail = read_tail(git_dir / "index");
  const auto name = tail ? copy_name(*tail, work_tree) : std::nullopt;
  std::error_code error;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(git_dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path entry = it->path().filename();
    if (os::name_starts_with(entry.native(), prefix) &&
        !os::name_ends_with(entry.native(), ".lock") &&
        !os::name_ends_with(entry.native(), ".tmp") && (!name || entry != fs::path(*name))) {
      stale.push_back(it->path());
    }
  }
  for (const fs::path& path : stale) fs::remove(path, error);
}

void drop_status_index(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
}

std::optional<IndexStamp> index_stamp(const fs::path& git_dir) {
  const fs::path index = git_dir / "index";
  std::error_code error;
  IndexStamp stamp;
  stamp.size = fs::file_size(index, error);
  if (error) return std::nullopt;
  stamp.time = fs::last_write_time(index, error);
  if (error) return std::nullopt;
  return stamp;
}

}  // namespace orvo::sync
