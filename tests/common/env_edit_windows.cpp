// Windows side of env_edit.h: only Win32 and C runtime code here. The system keeps variables as
// UTF-16.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "common/env_edit.h"
#include "common/os/utf16.h"
#include "common/text/utf8.h"

namespace orvo::os {

std::error_code set_env(std::string_view name, std::string_view value) {
  if (bad_env_name(name) || value.find('\0') != std::string_view::npos) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  // The system holds UTF-16 text; bytes that are not UTF-8 would be stored as something else.
  if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) {
    return std::make_error_code(std::errc::illegal_byte_sequence);
  }
  const std::wstring wide_name = to_utf16(name);
  const std::wstring wide_value = to_utf16(value);
  // The C runtime keeps its own copy for _wgetenv; _wputenv_s updates it and the process
  // environment together.
  if (const errno_t rc = ::_wputenv_s(wide_name.c_str(), wide_value.c_str()); rc != 0) {
    return {rc, std::generic_category()};
  }
  // The runtime takes an empty value as removal; the system can hold it, and children see it.
  if (wide_value.empty() && !::SetEnvironmentVariableW(wide_name.c_str(), L"")) {
    return {static_cast<int>(::GetLastError()), std::system_category()};
  }
  return {};
}

std::error_code unset_env(std::string_view name) {
  if (bad_env_name(name)) return std::make_error_code(std::errc::invalid_argument);
  const std::wstring wide_name = to_utf16(name);
  if (const errno_t rc = ::_wputenv_s(wide_name.c_str(), L""); rc != 0) {
    return {rc, std::generic_category()};
  }
  // Also when only the process environment had it (set there by other code, or to "").
  if (!::SetEnvironmentVariableW(wide_name.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return {static_cast<int>(::GetLastError()), std::system_category()};
  }
  return {};
}

}  // namespace orvo::os
