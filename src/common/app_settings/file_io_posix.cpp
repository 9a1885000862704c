// POSIX side of app_settings/file_io.h: only generic POSIX code here (open, fsync, rename).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "common/app_settings/file_io.h"
#include "common/os/error.h"
#include "common/os/unique_fd.h"

namespace orvo::app_settings {
namespace {

using os::last_error;
using os::UniqueFd;

std::error_code write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Makes a finished rename survive a crash. Best effort: the new content is in place already.
void sync_directory(const std::filesystem::path& directory) {
  const UniqueFd fd(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

std::error_code replace_file_atomically(const std::filesystem::path& target,
                                        std::string_view content) {
  struct stat old_info {};
  const bool target_exists = ::stat(target.c_str(), &old_info) == 0;
  // A rename would go through a file the caller may not write; refuse as a direct write would.
  if (target_exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return last_error();
  }

  // Process id and a counter make the name unique; O_EXCL guards against a leftover of an
  // earlier process that had the same id.
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path temp;
  int raw_fd = -1;
  for (int attempt = 0; raw_fd < 0; ++attempt) {
    temp = target;
    temp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw_fd < 0 && (errno != EEXIST || attempt == 99)) return last_error();
  }
  UniqueFd fd(raw_fd);

  std::error_code error;
  // Ownership first: a change of owner may clear mode bits that the fchmod then restores. Only
  // root may give a file away, so for others this fails and the file is theirs, as a direct
  // write by them could not have made it otherwise.
  if (target_exists && (old_info.st_uid != ::geteuid() || old_info.st_gid != ::getegid())) {
    (void)::fchown(fd.get(), old_info.st_uid, old_info.st_gid);
  }
  if (target_exists && ::fchmod(fd.get(), old_info.st_mode & 07777) != 0) error = last_error();
  if (!error) error = write_all(fd.get(), content);
  if (!error && ::fsync(fd.get()) != 0) error = last_error();
  if (const std::error_code closed = fd.close(); !error) error = closed;
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  sync_directory(target.parent_path());
  return {};
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace orvo::app_settings
