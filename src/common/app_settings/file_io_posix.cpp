// POSIX side of app_settings/file_io.h: only generic POSIX code here (open, fsync, rename).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

  std::filesystem::path temp = target;
  temp += ".tmp";
  // Only a writer cut short can have left a file there (see file_io.h).
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return last_error();
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return last_error();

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
  if (const std::error_code closed = fd.close(); !error) error = closed;
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  sync_directory(target.parent_path());
  return {};
}

}  // namespace orvo::app_settings
