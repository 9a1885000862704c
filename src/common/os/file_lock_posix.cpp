// POSIX side of os/file_lock.h: only generic POSIX code here (open, flock, fstat).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "common/os/error.h"
#include "common/os/file_lock.h"
#include "common/os/unique_fd.h"

namespace orvo::os {

struct FileLock::Held {
  UniqueFd fd;
};

tl::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                          LockMode mode, IfMissing if_missing) {
  // flock belongs to the open file, not to the process: two opens in one process exclude each
  // other as two processes do, and a child started meanwhile never gets it (close-on-exec).
  const int operation = mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH;
  const int create = if_missing == IfMissing::Create ? O_CREAT : 0;
  for (;;) {
    // Read-only is enough for flock, and works on a lock file that another user made. Not
    // blocking, so that a pipe at the path is never waited on.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | create, 0666));
    if (!fd.valid()) return tl::unexpected(last_file_error());
    while (::flock(fd.get(), operation) != 0) {
      if (errno != EINTR) return tl::unexpected(last_error());
    }
    // A lock on a file that is no longer at the path would exclude nobody who opens it now.
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) return tl::unexpected(last_error());
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return FileLock(std::make_unique<Held>(Held{std::move(fd)}));
    }
  }
}

// Closing the descriptor releases the lock.
FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace orvo::os
