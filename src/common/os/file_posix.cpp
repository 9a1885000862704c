// POSIX side of os/file.h: only generic POSIX code here (open, fstat, read, pread, write,
// futimens, rename).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/os/error.h"
#include "common/os/file.h"
#include "common/os/unique_fd.h"

namespace orvo::os {

namespace {

// A regular file opened for reading without waiting: non-blocking, so that opening a pipe does
// not wait for a writer, and refused unless regular.
tl::expected<UniqueFd, std::error_code> open_regular(const std::filesystem::path& path,
                                                     struct stat& info) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return tl::unexpected(last_error());
  if (::fstat(fd.get(), &info) != 0) return tl::unexpected(last_error());
  if (S_ISDIR(info.st_mode)) return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return fd;
}

}  // namespace

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  struct stat info {};
  auto fd = open_regular(path, info);
  if (!fd) return tl::unexpected(fd.error());
  // Read straight into the text, sized by the file, so that a large file costs one allocation
  // and no copy; one that grows meanwhile is read on to its end. A file that gives no size (the
  // system's, under /proc) starts with a page: each read of one makes its whole text again.
  constexpr off_t unsized = 4096;
  std::string content(static_cast<std::size_t>(info.st_size > 0 ? info.st_size + 1 : unsized),
                      '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == content.size()) content.resize(content.size() * 2);
    const ssize_t got = ::read(fd->get(), content.data() + length, content.size() - length);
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

tl::expected<std::string, std::error_code> read_file_tail(const std::filesystem::path& path,
                                                          std::size_t count) {
  struct stat info {};
  auto fd = open_regular(path, info);
  if (!fd) return tl::unexpected(fd.error());
  const auto size = static_cast<std::size_t>(info.st_size);
  std::string tail(std::min(count, size), '\0');
  std::size_t done = 0;
  while (done < tail.size()) {
    const ssize_t got = ::pread(fd->get(), tail.data() + done, tail.size() - done,
                                static_cast<off_t>(size - tail.size() + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return tl::unexpected(last_error());
    if (got == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(got);
  }
  tail.resize(done);
  return tail;
}

tl::expected<void, std::error_code> write_new_file(
    const std::filesystem::path& path, std::string_view content,
    std::optional<std::filesystem::file_time_type> modified) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return tl::unexpected(last_error());
  const auto fail = [&path, &fd](std::error_code error) {
    fd.reset();
    ::unlink(path.c_str());
    return tl::unexpected(error);
  };
  while (!content.empty()) {
    const ssize_t wrote = ::write(fd.get(), content.data(), content.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail(last_error());
    content.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (modified) {
    const auto since_epoch = std::chrono::file_clock::to_sys(*modified).time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(seconds.count()),
         static_cast<long>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())}};
    if (::futimens(fd.get(), times) != 0) return fail(last_error());
  }
  if (const std::error_code error = fd.close()) {
    ::unlink(path.c_str());
    return tl::unexpected(error);
  }
  return {};
}

std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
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
