// POSIX side of os/file_lock.h: only generic POSIX code here (open, flock, fstat).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/os/error.h"
#include "common/os/file_lock.h"
#include "common/os/unique_fd.h"

namespace orvo::os {

struct FileLock::Held {
  UniqueFd fd;
};

namespace {

using Clock = std::chrono::steady_clock;

// The flock of `fd`, waited for until `deadline` (none: for ever) or a stop.
std::error_code lock(int fd, int operation, std::optional<Clock::time_point> deadline,
                     const std::stop_token& stop) {
  if (!deadline) {
    while (::flock(fd, operation) != 0) {
      if (errno != EINTR) return last_error();
    }
    return {};
  }
  // flock waits without a deadline: polled, the first waits short, as most holds are.
  auto pause = std::chrono::milliseconds(2);
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return last_error();
    if (stop.stop_requested()) return std::make_error_code(std::errc::operation_canceled);
    const auto now = Clock::now();
    if (now >= *deadline) return std::make_error_code(std::errc::resource_unavailable_try_again);
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return {};
}

tl::expected<UniqueFd, std::error_code> open_and_lock(const std::filesystem::path& path,
                                                      LockMode mode, IfMissing if_missing,
                                                      int extra_flags,
                                                      std::optional<Clock::time_point> deadline,
                                                      const std::stop_token& stop) {
  // flock belongs to the open file, not to the process: two opens in one process exclude each
  // other as two processes do, and a child started meanwhile never gets it (close-on-exec).
  const int operation = mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH;
  const int create = if_missing == IfMissing::Create ? O_CREAT : 0;
  for (;;) {
    // Read-only is enough for flock, and works on a lock file that another user made. Not
    // blocking, so that a pipe at the path is never waited on.
    UniqueFd fd(::open(path.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | create | extra_flags, 0666));
    if (!fd.valid()) return tl::unexpected(last_file_error());
    if (const std::error_code error = lock(fd.get(), operation, deadline, stop)) {
      return tl::unexpected(error);
    }
    // A lock on a file that is no longer at the path would exclude nobody who opens it now.
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) return tl::unexpected(last_error());
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return fd;
    }
  }
}

}  // namespace

tl::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                          LockMode mode, IfMissing if_missing) {
  auto held = open_and_lock(path, mode, if_missing, 0, std::nullopt, {});
  if (!held) return tl::unexpected(held.error());
  return FileLock(std::make_unique<Held>(Held{std::move(*held)}));
}

tl::expected<FileLock, std::error_code> FileLock::acquire_within(const std::filesystem::path& path,
                                                                 LockMode mode,
                                                                 IfMissing if_missing,
                                                                 std::chrono::milliseconds wait,
                                                                 const std::stop_token& stop) {
  auto held = open_and_lock(path, mode, if_missing, O_NOFOLLOW, Clock::now() + wait, stop);
  if (!held) return tl::unexpected(held.error());
  return FileLock(std::make_unique<Held>(Held{std::move(*held)}));
}

// Closing the descriptor releases the lock.
FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace orvo::os
