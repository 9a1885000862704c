// Windows side of default_home_dir() and home_path_fault(): only Win32 code here.
#include <windows.h>

#include <fmt/format.h>

#include "common/app_settings/app_settings.h"
#include "common/app_settings/home_rules.h"
#include "common/os/env.h"
#include "common/os/path.h"

namespace orvo::app_settings {
namespace {

bool is_drive_letter(const std::wstring& root_name) {
  return root_name.size() == 2 && root_name[1] == L':' &&
         ((root_name[0] >= L'A' && root_name[0] <= L'Z') ||
          (root_name[0] >= L'a' && root_name[0] <= L'z'));
}

}  // namespace

std::filesystem::path default_home_dir() { return windows_default_home(os::get_env); }

std::optional<std::string> home_path_fault(const std::filesystem::path& path) {
  const std::wstring root_name = path.root_name().native();
  if (is_drive_letter(root_name)) {
    const std::string drive = os::path_to_utf8(path.root_name());
    if (!path.has_root_directory()) {
      return fmt::format(
          "\"{}\" is relative to the current folder of drive {}; give a full path such as {}\\orvo",
          os::path_to_utf8(path), drive, drive);
    }
    if (::GetDriveTypeW((root_name + L"\\").c_str()) == DRIVE_NO_ROOT_DIR) {
      return fmt::format("drive {} does not exist", drive);
    }
  }
  for (const std::filesystem::path& part : path.relative_path()) {
    const std::wstring& name = part.native();
    if (name.empty() || name == L"." || name == L"..") continue;
    if (name.back() == L' ' || name.back() == L'.') {
      return fmt::format("the folder name \"{}\" ends in a space or a dot, which Windows drops",
                         os::path_to_utf8(part));
    }
  }
  return std::nullopt;
}

}  // namespace orvo::app_settings
