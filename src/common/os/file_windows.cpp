// Windows side of os/file.h: only Win32 code here (CreateFileW, GetFileType, ReadFile,
// GetFinalPathNameByHandleW).
#include <windows.h>

#include "common/os/error.h"
#include "common/os/file.h"
#include "common/os/unique_handle.h"

namespace orvo::os {

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // Shared for delete, so a concurrent save can rename over the file while we read it; backup
  // semantics, so a directory opens and is reported as one.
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
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return tl::unexpected(last_file_error());
    }
    if (got == 0) return content;
    content.append(buffer, got);
  }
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
