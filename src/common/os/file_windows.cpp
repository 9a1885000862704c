// Windows side of os/file.h: only Win32 code here (CreateFileW, GetFileType, ReadFile, WriteFile,
// SetFileTime, MoveFileExW, GetFinalPathNameByHandleW).
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "common/os/error.h"
#include "common/os/file.h"
#include "common/os/unique_handle.h"

namespace orvo::os {

namespace {

// A disk file opened for reading, refused when it is a directory, a device or a pipe. Shared for
// delete, so a concurrent save can rename over the file while we read it; backup semantics, so
// a directory opens and is reported as one.
tl::expected<UniqueHandle, std::error_code> open_regular(const std::filesystem::path& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return tl::unexpected(last_file_error());
  // Devices and pipes: never read, never waited on.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return tl::unexpected(last_file_error());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  return file;
}

tl::expected<void, std::error_code> read_into(HANDLE file, std::string& content, std::size_t most) {
  char buffer[16384];
  while (content.size() < most) {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min(sizeof buffer, most - content.size()));
    if (!::ReadFile(file, buffer, want, &got, nullptr)) return tl::unexpected(last_file_error());
    if (got == 0) break;
    content.append(buffer, got);
  }
  return {};
}

}  // namespace

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  auto file = open_regular(path);
  if (!file) return tl::unexpected(file.error());
  std::string content;
  if (auto read = read_into(file->get(), content, std::string().max_size()); !read) {
    return tl::unexpected(read.error());
  }
  return content;
}

tl::expected<std::string, std::error_code> read_file_tail(const std::filesystem::path& path,
                                                          std::size_t count) {
  auto file = open_regular(path);
  if (!file) return tl::unexpected(file.error());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file->get(), &size)) return tl::unexpected(last_file_error());
  const auto whole = static_cast<std::uint64_t>(size.QuadPart);
  const std::uint64_t want = std::min<std::uint64_t>(count, whole);
  LARGE_INTEGER start{};
  start.QuadPart = static_cast<LONGLONG>(whole - want);
  if (!::SetFilePointerEx(file->get(), start, nullptr, FILE_BEGIN)) {
    return tl::unexpected(last_file_error());
  }
  std::string tail;
  if (auto read = read_into(file->get(), tail, static_cast<std::size_t>(want)); !read) {
    return tl::unexpected(read.error());
  }
  return tail;
}

tl::expected<void, std::error_code> write_new_file(
    const std::filesystem::path& path, std::string_view content,
    std::optional<std::filesystem::file_time_type> modified) {
  // CREATE_NEW fails on any name that exists; a reparse point there (a symbolic link, a
  // junction) is opened as itself, never followed.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      return tl::unexpected(std::make_error_code(std::errc::file_exists));
    }
    return tl::unexpected(last_file_error());
  }
  const auto fail = [&path, &file](std::error_code error) {
    file.reset();
    ::DeleteFileW(path.c_str());
    return tl::unexpected(error);
  };
  // What was made must be a plain file on a disk: nothing else may receive the bytes.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return fail(last_file_error());
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return fail(std::make_error_code(std::errc::file_exists));
  }
  while (!content.empty()) {
    DWORD wrote = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    if (!::WriteFile(file.get(), content.data(), chunk, &wrote, nullptr)) {
      return fail(last_file_error());
    }
    content.remove_prefix(wrote);
  }
  if (modified) {
    // FILETIME counts 100 ns from 1601-01-01; the system clock from 1970-01-01.
    const auto since_1970 =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
            std::chrono::file_clock::to_sys(*modified).time_since_epoch());
    const auto ticks = static_cast<std::uint64_t>(since_1970.count() + 116444736000000000LL);
    FILETIME time{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
    if (!::SetFileTime(file.get(), nullptr, nullptr, &time)) return fail(last_file_error());
  }
  if (!::CloseHandle(file.release())) {
    const std::error_code error = last_file_error();
    ::DeleteFileW(path.c_str());
    return tl::unexpected(error);
  }
  return {};
}

std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return last_file_error();
  }
  return {};
}

std::error_code exchange_names(const std::filesystem::path&, const std::filesystem::path&) {
  return std::make_error_code(std::errc::operation_not_supported);
}

tl::expected<std::filesystem::path, std::error_code> final_path(const std::filesystem::path& path) {
  // No access asked: only the name is wanted. Backup semantics, so a folder opens.
  UniqueHandle file(::CreateFileW(path.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return tl::unexpected(last_file_error());
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return tl::unexpected(last_file_error());
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(length);  // the size it needs, its terminating NUL included
  }
  // The name comes in the form without length limits: "\\?\C:\..." or "\\?\UNC\server\...";
  // git and the rest of the system take it as "C:\..." or "\\server\...".
  constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view local = L"\\\\?\\";
  if (name.starts_with(unc)) return std::filesystem::path(L"\\\\" + name.substr(unc.size()));
  if (name.starts_with(local)) return std::filesystem::path(name.substr(local.size()));
  return std::filesystem::path(name);
}

bool owned_by_this_user(const std::filesystem::path&) { return true; }

}  // namespace orvo::os
