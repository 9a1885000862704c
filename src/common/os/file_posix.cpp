// POSIX side of os/file.h: only generic POSIX code here (open, fstat, read).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os/error.h"
#include "common/os/file.h"
#include "common/os/unique_fd.h"

namespace orvo::os {

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // Non-blocking so that opening a pipe does not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return tl::unexpected(last_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tl::unexpected(last_error());
  if (S_ISDIR(info.st_mode)) return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

tl::expected<std::filesystem::path, std::error_code> final_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error) return tl::unexpected(error);
  return resolved;
}

bool owned_by_this_user(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

}  // namespace orvo::os
