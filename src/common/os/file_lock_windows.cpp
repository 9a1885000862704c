// Windows side of os/file_lock.h: only Win32 code here (CreateFileW, LockFileEx).
#include <windows.h>

#include <chrono>
#include <thread>

#include "common/os/error.h"
#include "common/os/file_lock.h"
#include "common/os/unique_handle.h"

namespace orvo::os {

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
  return FileLock(reinterpret_cast<std::intptr_t>(file.release()));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Closing the handle releases its lock.
    if (handle_ != empty) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = empty;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != empty) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace orvo::os
