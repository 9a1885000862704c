// Windows side of os/path.h: only Win32 code here. The system keeps paths as UTF-16;
// utf16_windows.cpp converts them to and from UTF-8.
#include "common/os/path.h"
#include "common/os/utf16.h"

namespace orvo::os {

std::string path_to_utf8(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(to_utf16(text));
}

}  // namespace orvo::os
