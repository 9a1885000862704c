// Text as this component handles it: UTF-8 bytes held in std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo::text {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD (the replacement
// practice the Unicode standard recommends), so valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// The size of decode_utf8_lossy(bytes), found without decoding.
std::size_t decoded_utf8_size(std::string_view bytes);

// Appends decode_utf8_lossy(bytes) to `out`. A caller that reserved decoded_utf8_size(bytes)
// gets it without a reallocation, so the input and one copy are all it ever holds.
void append_decoded_utf8(std::string_view bytes, std::string& out);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length of the longest prefix of `bytes` made of whole well-formed sequences. What follows
// it is malformed, or, when shorter than four bytes, may be the start of a sequence cut short.
std::size_t valid_utf8_prefix(std::string_view bytes);

// Removes every character with the Unicode White_Space property from both ends.
// The input must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace orvo::text
