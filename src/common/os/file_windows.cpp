// Windows side of os/file.h: only Win32 code here (CreateFileW, GetFileType, ReadFile).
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

}  // namespace orvo::os
