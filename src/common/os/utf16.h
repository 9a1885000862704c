// UTF-16 text of the Windows API and the UTF-8 text of this component. Windows only; the
// conversions live in utf16_windows.cpp, the two environment helpers in env_windows.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::os {

// Each invalid UTF-8 sequence becomes U+FFFD, as text::decode_utf8_lossy does.
std::wstring to_utf16(std::string_view utf8);

// Absent when the text holds an unpaired surrogate, so is not valid Unicode.
std::optional<std::string> to_utf8(std::wstring_view utf16);

// Each unpaired surrogate becomes U+FFFD.
std::string to_utf8_lossy(std::wstring_view utf16);

// A variable of the process environment as the system holds it; absent when it is unset.
std::optional<std::wstring> get_env_utf16(const wchar_t* name);

// A variable name the system cannot hold: empty, with '=' after its first character (a leading
// '=' is how the system hides its per-drive directories), or with a NUL inside.
bool bad_env_name(std::string_view name);

}  // namespace orvo::os
