// A lock on a whole file that other processes respect, and other threads of this one too: it is
// held through a handle of its own, so the system drops it when that handle closes or the
// process ends, however it ends. A crash never leaves it held. Implemented once per platform
// (file_lock_posix.cpp with flock, file_lock_windows.cpp with LockFileEx).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <system_error>

#include <tl/expected.hpp>

namespace orvo::os {

enum class LockMode {
  Shared,     // any number of holders, none of them Exclusive
  Exclusive,  // one holder
};

enum class IfMissing {
  Create,  // a missing file is created empty
  Fail,    // std::errc::no_such_file_or_directory
};

// Move-only; the lock ends with the object. Not reentrant: a second acquire of the same file by
// the thread that holds it waits for ever (unless both are Shared).
class FileLock {
 public:
  // Opens the file at `path` and waits until the lock is granted, whoever holds it meanwhile.
  // The lock is on the file that `path` names when the call returns: should the file be removed
  // or replaced while the call waits, the new one is locked instead (POSIX); a file held this
  // way can be neither removed nor renamed (Windows). Only the lock matters: the file's content
  // is never read or written.
  static tl::expected<FileLock, std::error_code> acquire(const std::filesystem::path& path,
                                                         LockMode mode, IfMissing if_missing);

  // As acquire, for a file in a directory that others may write: waits at most `wait` (then
  // std::errc::resource_unavailable_try_again), or until `stop` is asked (then
  // std::errc::operation_canceled), and opens no link at `path` (POSIX: std::errc::
  // too_many_symbolic_link_levels; Windows locks the link itself, never what it names).
  static tl::expected<FileLock, std::error_code> acquire_within(const std::filesystem::path& path,
                                                                LockMode mode, IfMissing if_missing,
                                                                std::chrono::milliseconds wait,
                                                                const std::stop_token& stop = {});

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

 private:
  struct Held;  // the platform's open handle of the file
  explicit FileLock(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

}  // namespace orvo::os
