// Text as this component handles it: UTF-8 bytes held in std::string.
#pragma once

#include <string>
#include <string_view>

namespace orvo::text {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD (the replacement
// practice the Unicode standard recommends), so valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Removes every character with the Unicode White_Space property from both ends.
// The input must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace orvo::text
