// Windows side of app_settings/file_io.h: only Win32 code here (CreateFileW, MoveFileExW).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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

// A rename over a file that is open fails for as long as it stays open: on Windows while a
// reader without delete sharing or another rename holds it, under Wine while anyone does. A
// concurrent save must not fail for that; a target that can never be replaced fails at once.
bool transient(const std::error_code& failure, const std::filesystem::path& target) {
  const auto windows = [](DWORD code) {
    return std::error_code(static_cast<int>(code), std::system_category());
  };
  if (failure == windows(ERROR_SHARING_VIOLATION)) return true;
  if (failure != windows(ERROR_ACCESS_DENIED)) return false;
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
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
  // Process id and a counter make the name unique; CREATE_NEW guards against a leftover of an
  // earlier process that had the same id. Open without sharing while it is written, so that
  // no clean-up can take it meanwhile; the rename that follows runs under the store's lock.
  static std::atomic<std::uint64_t> counter{0};
  const DWORD attributes = carried_attributes(target);
  std::filesystem::path temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; raw == INVALID_HANDLE_VALUE; ++attempt) {
    temp = target;
    temp += L"." + std::to_wstring(::GetCurrentProcessId()) + L"." +
            std::to_wstring(counter.fetch_add(1)) + L".tmp";
    raw = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
    if (raw == INVALID_HANDLE_VALUE && (::GetLastError() != ERROR_FILE_EXISTS || attempt == 99)) {
      return last_file_error();
    }
  }
  UniqueHandle file(raw);

  std::error_code error = write_all(file.get(), content);
  if (!error && !::FlushFileBuffers(file.get())) error = last_file_error();
  // Windows renames no file that is still open without delete sharing: close it first.
  if (const std::error_code closed = file.close(); !error) error = closed;
  if (!error) {
    for (int attempt = 0;; ++attempt) {
      if (::MoveFileExW(temp.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        break;
      }
      const std::error_code failure = last_file_error();
      // Readers hold the file for a read of a few kilobytes; two seconds is far beyond that.
      if (!transient(failure, target) || attempt == 100) {
        error = failure;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 1 : 20));
    }
  }
  if (error) ::DeleteFileW(temp.c_str());
  return error;
}

bool remove_abandoned_temp_file(const std::filesystem::path& path) {
  // Opening for deletion without sharing fails while anyone has the file open, its writer
  // above all; once open, the file goes when the handle closes.
  UniqueHandle file(::CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
  return file && !file.close();
}

}  // namespace orvo::app_settings
