// Windows side of os/utf16.h: the conversions between the Win32 API's UTF-16 and UTF-8.
#include <windows.h>

#include "common/os/utf16.h"
#include "common/text/utf8.h"

namespace orvo::os {
namespace {

constexpr char32_t replacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Converts, replacing each unpaired surrogate; `lossless` says whether none was met.
std::string convert(std::wstring_view in, bool& lossless) {
  std::string out;
  out.reserve(in.size());
  lossless = true;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t unit = in[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (in[++i] - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, replacement);
      lossless = false;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::wstring to_utf16(std::string_view utf8) {
  std::string repaired;
  if (!text::is_valid_utf8(utf8)) {
    repaired = text::decode_utf8_lossy(utf8);
    utf8 = repaired;
  }
  if (utf8.empty()) return {};
  // Valid input: the conversion cannot fail or drop anything.
  const int size = static_cast<int>(utf8.size());
  std::wstring out(
      static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)),
      L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), static_cast<int>(out.size()));
  return out;
}

std::optional<std::string> to_utf8(std::wstring_view utf16) {
  bool lossless = true;
  std::string out = convert(utf16, lossless);
  if (!lossless) return std::nullopt;
  return out;
}

std::string to_utf8_lossy(std::wstring_view utf16) {
  bool lossless = true;
  return convert(utf16, lossless);
}

}  // namespace orvo::os
