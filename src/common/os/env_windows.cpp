// Windows side of os/env.h: only Win32 code here. The system keeps variables as UTF-16;
// utf16_windows.cpp converts them to and from UTF-8.
#include <windows.h>

#include "common/os/env.h"
#include "common/os/utf16.h"

namespace orvo::os {

bool bad_env_name(std::string_view name) {
  return name.empty() || name.find('=', 1) != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

std::optional<std::wstring> get_env_utf16(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "unset" and "set to the empty text".
      if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // too small: n counts the terminating NUL; it may grow again meanwhile
  }
}

std::optional<std::string> get_env(std::string_view name) {
  if (bad_env_name(name)) return std::nullopt;
  // The process environment, not the C runtime's copy: it is what children get, and what other
  // code in this process changes with SetEnvironmentVariableW.
  const std::optional<std::wstring> value = get_env_utf16(to_utf16(name).c_str());
  if (!value) return std::nullopt;
  return to_utf8(*value);
}

bool env_is_set(std::string_view name) {
  return !bad_env_name(name) && get_env_utf16(to_utf16(name).c_str()).has_value();
}

}  // namespace orvo::os
