// POSIX side of os/file.h: only generic POSIX code here (open, fstat, read).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // Read straight into the text, sized by the file, so that a large file costs one allocation
  // and no copy; one that grows meanwhile is read on to its end.
  std::string content(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1, '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == content.size()) content.resize(content.size() * 2);
    const ssize_t got = ::read(fd.get(), content.data() + length, content.size() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (got == 0) {
      content.resize(length);
      return content;
    }
    length += static_cast<std::size_t>(got);
  }
}

tl::expected<std::filesystem::path, std::error_code> final_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error) return tl::unexpected(error);
  return resolved;
}

}  // namespace orvo::os
