// Windows side of app_settings/file_io.h: only Win32 code here (CreateFileW, MoveFileExW).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/app_settings/file_io.h"
#include "common/os/error.h"
#include "common/os/file.h"
#include "common/os/unique_handle.h"

namespace orvo::app_settings {
namespace {

// The callers tell a missing file apart, as std::errc::no_such_file_or_directory.
using os::last_file_error;
using os::UniqueHandle;

std::error_code write_all(HANDLE file, std::string_view content) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(file, content.data(), chunk, &written, nullptr)) return last_file_error();
    content.remove_prefix(written);
  }
  return {};
}

// A file that another program holds open fails a rename over it, and a delete or a new file of
// its name, for as long as it stays open: on Windows while it holds it without delete sharing,
// or while a deleted file's name stays until it lets go; under Wine while anyone does. A save
// must not fail for that; a file that can never be replaced fails at once.
bool transient(const std::error_code& failure, const std::filesystem::path& file) {
  const auto windows = [](DWORD code) {
    return std::error_code(static_cast<int>(code), std::system_category());
  };
  if (failure == windows(ERROR_SHARING_VIOLATION)) return true;
  if (failure != windows(ERROR_ACCESS_DENIED)) return false;
  const DWORD attributes = ::GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// Runs `step` until it succeeds or fails for good: readers hold the file for a read of a few
// kilobytes, and two seconds is far beyond that.
template <class Step>
std::error_code patiently(const std::filesystem::path& file, Step step) {
  for (int attempt = 0;; ++attempt) {
    const std::error_code failure = step();
    if (!failure || !transient(failure, file) || attempt == 100) return failure;
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 1 : 20));
  }
}

// What the replacement keeps of the target's attributes, as the permission bits are kept on
// POSIX: hidden and system. A target that is not there gives a plain file.
DWORD carried_attributes(const std::filesystem::path& target) {
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FILE_ATTRIBUTE_NORMAL;
  const DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  return kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace

tl::expected<std::string, std::error_code> read_settings_file(const std::filesystem::path& path) {
  const auto windows = [](DWORD code) {
    return std::error_code(static_cast<int>(code), std::system_category());
  };
  for (int attempt = 0;; ++attempt) {
    tl::expected<std::string, std::error_code> text = os::read_file(path);
    // A momentary hold: a backup or a scanner reading the file, or a byte range it locked.
    const bool held = !text && (text.error() == windows(ERROR_SHARING_VIOLATION) ||
                                text.error() == windows(ERROR_LOCK_VIOLATION));
    if (!held || attempt == 35) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 1 : 20));
  }
}

std::error_code replace_file_atomically(const std::filesystem::path& target,
                                        std::string_view content) {
  const DWORD attributes = carried_attributes(target);
  std::filesystem::path temp = target;
  temp += L".tmp";
  // Only a writer cut short can have left a file there (see file_io.h). Written without
  // sharing, so that no other program reads it half-written.
  UniqueHandle file;
  if (const std::error_code error = patiently(temp, [&]() -> std::error_code {
        if (!::DeleteFileW(temp.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
          return last_file_error();
        }
        file = UniqueHandle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          attributes, nullptr));
        return file ? std::error_code() : last_file_error();
      })) {
    return error;
  }

  std::error_code error = write_all(file.get(), content);
  if (!error && !::FlushFileBuffers(file.get())) error = last_file_error();
  // Windows renames no file that is still open without delete sharing: close it first.
  if (const std::error_code closed = file.close(); !error) error = closed;
  if (!error) {
    error = patiently(target, [&]() -> std::error_code {
      return ::MoveFileExW(temp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                 ? std::error_code()
                 : last_file_error();
    });
  }
  if (error) ::DeleteFileW(temp.c_str());
  return error;
}

}  // namespace orvo::app_settings
