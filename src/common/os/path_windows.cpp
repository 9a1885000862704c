// Windows side of os/path.h: only Win32 code here. The system keeps paths as UTF-16;
// utf16_windows.cpp converts them to and from UTF-8.
#include <windows.h>

#include "common/os/error.h"
#include "common/os/path.h"
#include "common/os/utf16.h"

namespace orvo::os {

std::string path_to_utf8(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(to_utf16(text));
}

tl::expected<std::filesystem::path, std::error_code> absolute_path(
    const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (native.empty() || native.find(L'\0') != std::wstring::npos) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(native.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return tl::unexpected(last_error());
    if (length < full.size()) {
      full.resize(length);
      return std::filesystem::path(std::move(full));
    }
    full.resize(length);  // the size it needs, its terminating NUL included
  }
}

tl::expected<std::filesystem::path, std::error_code> normal_absolute_path(
    const std::filesystem::path& path) {
  return absolute_path(path);
}

std::filesystem::path joined_path(const std::filesystem::path& base,
                                  const std::filesystem::path& more) {
  const std::wstring& text = more.native();
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  // Two separators first: \\server\share, \\?\..., \\.\...; the system reads no folder before it.
  if (text.size() >= 2 && separator(text[0]) && separator(text[1])) return more;
  return base / more;
}

}  // namespace orvo::os
