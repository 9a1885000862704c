// Text from git or the remote made safe for a terminal: control characters written out.
#include "terminal_text.h"

#include <cstddef>
#include <cstdint>

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it starts with a byte
// that begins none (overlong forms, surrogates and anything past U+10FFFF included).
std::size_t sequence_length(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;  // the range of the second byte, which the lead narrows
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

void append_hex(std::string& out, char c) {
  constexpr std::string_view digits = "0123456789abcdef";
  const auto byte = static_cast<std::uint8_t>(c);
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 0xf];
}

}  // namespace

std::string escape_controls(std::string_view text, Backslash backslash) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const char c = text.front();
    const std::size_t length = sequence_length(text);
    if (length == 0) {
      append_hex(out, c);
      text.remove_prefix(1);
      continue;
    }
    if (length == 2 && static_cast<std::uint8_t>(c) == 0xc2 &&
        static_cast<std::uint8_t>(text[1]) <= 0x9f) {
      append_hex(out, text[0]);
      append_hex(out, text[1]);
    } else if (length > 1) {
      out.append(text.substr(0, length));
    } else if (c == '\\') {
      out += backslash == Backslash::Escaped ? "\\\\" : "\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<std::uint8_t>(c) < 0x20 || c == '\x7f') {
      append_hex(out, c);
    } else {
      out += c;
    }
    text.remove_prefix(length);
  }
  return out;
}
