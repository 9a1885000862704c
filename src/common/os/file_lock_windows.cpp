// Windows side of os/file_lock.h: only Win32 code here (CreateFileW, LockFileEx).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/os/error.h"
#include "common/os/file_lock.h"
#include "common/os/unique_handle.h"

namespace orvo::os {

struct FileLock::Held {
  UniqueHandle file;
};

namespace {

using Clock = std::chrono::steady_clock;

tl::expected<UniqueHandle, std::error_code> open_and_lock(const std::filesystem::path& path,
                                                          LockMode mode, IfMissing if_missing,
                                                          DWORD extra_flags,
                                                          std::optional<Clock::time_point> deadline,
                                                          const std::stop_token& stop) {
  // No delete sharing: while any holder has it open, the file can be neither removed nor
  // renamed, so every opener meets the same file. Not inheritable, so no child keeps it.
  const DWORD disposition = if_missing == IfMissing::Create ? OPEN_ALWAYS : OPEN_EXISTING;
  UniqueHandle file;
  for (int attempt = 0;; ++attempt) {
    file = UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL | extra_flags, nullptr));
    if (file) break;
    // Another program (a backup, a virus scanner) holding it open without sharing for a moment.
    const DWORD code = ::GetLastError();
    if (code != ERROR_SHARING_VIOLATION || attempt == 35) {
      ::SetLastError(code);
      return tl::unexpected(last_file_error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 1 : 20));
  }
  // One byte is enough: every holder locks the same one. A lock beyond the end of the file is
  // allowed, and a synchronous handle waits here until it is granted.
  const DWORD flags = mode == LockMode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (!deadline) {
    OVERLAPPED at{};
    if (!::LockFileEx(file.get(), flags, 0, 1, 0, &at)) return tl::unexpected(last_error());
    return file;
  }
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    OVERLAPPED at{};
    if (::LockFileEx(file.get(), flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return file;
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return tl::unexpected(last_error());
    if (stop.stop_requested())
      return tl::unexpected(std::make_error_code(std::errc::operation_canceled));
    const auto now = Clock::now();
    if (now >= *deadline) {
      return tl::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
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
  // A link at the path is opened as itself: what it names is never created or locked.
  auto held = open_and_lock(path, mode, if_missing, FILE_FLAG_OPEN_REPARSE_POINT,
                            Clock::now() + wait, stop);
  if (!held) return tl::unexpected(held.error());
  return FileLock(std::make_unique<Held>(Held{std::move(*held)}));
}

// Closing the handle releases the lock.
FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace orvo::os
