// Windows side of os/file_lock.h: only Win32 code here (CreateFileW, LockFileEx).
#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "common/os/error.h"
#include "common/os/file_lock.h"
#include "common/os/unique_handle.h"

namespace orvo::os {

struct FileLock::Held {
  UniqueHandle file;
};

tl::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                          LockMode mode, IfMissing if_missing) {
  // No delete sharing: while any holder has it open, the file can be neither removed nor
  // renamed, so every opener meets the same file. Not inheritable, so no child keeps it.
  const DWORD disposition = if_missing == IfMissing::Create ? OPEN_ALWAYS : OPEN_EXISTING;
  UniqueHandle file;
  for (int attempt = 0;; ++attempt) {
    file =
        UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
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
  OVERLAPPED at{};
  const DWORD flags = mode == LockMode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (!::LockFileEx(file.get(), flags, 0, 1, 0, &at)) return tl::unexpected(last_error());
  return FileLock(std::make_unique<Held>(Held{std::move(file)}));
}

// Closing the handle releases the lock.
FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace orvo::os
