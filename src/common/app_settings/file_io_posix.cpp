// POSIX side of app_settings/file_io.h: only generic POSIX code here (open, flock, fsync,
// rename).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "common/app_settings/file_io.h"
#include "common/os/error.h"
#include "common/os/file.h"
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

tl::expected<std::string, std::error_code> read_settings_file(const std::filesystem::path& path) {
  return os::read_file(path);
}

std::error_code replace_file_atomically(const std::filesystem::path& target,
                                        std::string_view content) {
  struct stat old_info {};
  const bool target_exists = ::stat(target.c_str(), &old_info) == 0;
  // A rename would go through a file the caller may not write; refuse as a direct write would.
  if (target_exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return last_error();
  }

  // Process id and a counter make the name unique; O_EXCL guards against a file of that name
  // all the same: a leftover of an earlier process with the id, or a writer with the same id in
  // another PID namespace.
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
  // Held until the rename is done. Nobody else can have locked a file this new, unless a
  // clean-up took it for abandoned: then it is going, and so is this save.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const std::error_code error = last_error();
    ::unlink(temp.c_str());
    return error;
  }

  std::error_code error;
  // Ownership first: a change of owner may clear mode bits that the fchmod then restores. Only
  // root may give a file away, so for others this fails and the file is theirs, as a direct
  // write by them could not have made it otherwise.
  if (target_exists && (old_info.st_uid != ::geteuid() || old_info.st_gid != ::getegid())) {
    // Its failure is that case, so it is not an error. A (void) cast would not quiet glibc's
    // warn_unused_result under _FORTIFY_SOURCE.
    if (::fchown(fd.get(), old_info.st_uid, old_info.st_gid) != 0) {
    }
  }
  if (target_exists && ::fchmod(fd.get(), old_info.st_mode & 07777) != 0) error = last_error();
  if (!error) error = write_all(fd.get(), content);
  if (!error && ::fsync(fd.get()) != 0) error = last_error();
  // The lock belongs to the open file, so a duplicate keeps it past the close whose error
  // counts, until the rename is done.
  UniqueFd held(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!error && !held.valid()) error = last_error();
  if (const std::error_code closed = fd.close(); !error) error = closed;
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  held.reset();
  sync_directory(target.parent_path());
  return {};
}

bool remove_abandoned_temp_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The file locked must still be the one named: its writer may have renamed it into place
  // between the open and the lock.
  struct stat held {
  }, named{};
  if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      !S_ISREG(named.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

}  // namespace orvo::app_settings
