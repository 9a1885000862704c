// UTF-8 decoding with U+FFFD for invalid bytes, and trimming of Unicode white space.
#include "common/text/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace orvo::text {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of `s`, or the length of its maximal invalid
// subpart as a negative number (at least one byte).
int sequence_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  if (lead < 0x80) return 1;
  int need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (at >= s.size()) return -i;
    const std::uint8_t c = b(at);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return -i;
  }
  return need + 1;
}

char32_t code_point(std::string_view s, int len) {
  const auto u = [&](int i) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i])); };
  switch (len) {
    case 1:
      return u(0);
    case 2:
      return (u(0) & 0x1F) << 6 | (u(1) & 0x3F);
    case 3:
      return (u(0) & 0x0F) << 12 | (u(1) & 0x3F) << 6 | (u(2) & 0x3F);
    default:
      return (u(0) & 0x07) << 18 | (u(1) & 0x3F) << 12 | (u(2) & 0x3F) << 6 | (u(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  constexpr std::array<char32_t, 9> singles = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                               0x2029, 0x202F, 0x205F, 0x3000};
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A) ||
         std::find(singles.begin(), singles.end(), c) != singles.end();
}

// Length in bytes of the last code point of valid UTF-8 text.
std::size_t last_length(std::string_view s) {
  std::size_t n = 1;
  while (n < s.size() && (static_cast<std::uint8_t>(s[s.size() - n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Length of the ASCII bytes at the start of `s`: git's output is mostly ASCII, and a 1 GiB
// output would otherwise spend seconds here. Blocks of 64 bytes, eight words OR-ed and tested
// once, then words, then bytes.
std::size_t ascii_prefix(std::string_view s) {
  constexpr std::uint64_t high_bits = 0x8080808080808080u;
  constexpr std::size_t block = 64;
  std::size_t n = 0;
  const auto word_at = [&](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + at, sizeof word);
    return word;
  };
  while (s.size() - n >= block) {
    // Written out: a loop over an array of words is copied to the stack first.
    const std::uint64_t any = (word_at(n) | word_at(n + 8)) | (word_at(n + 16) | word_at(n + 24)) |
                              (word_at(n + 32) | word_at(n + 40)) |
                              (word_at(n + 48) | word_at(n + 56));
    if ((any & high_bits) != 0) break;
    n += block;
  }
  while (s.size() - n >= 8 && (word_at(n) & high_bits) == 0) n += 8;
  while (n < s.size() && static_cast<std::uint8_t>(s[n]) < 0x80) ++n;
  return n;
}

// Calls `valid` with each longest run of well-formed UTF-8 and `invalid` once for each maximal
// invalid subpart between them, in order.
template <typename Valid, typename Invalid>
void for_each_part(std::string_view bytes, Valid valid, Invalid invalid) {
  while (!bytes.empty()) {
    std::size_t run = 0;
    int len = 0;
    while (run < bytes.size()) {
      run += ascii_prefix(bytes.substr(run));
      if (run == bytes.size() || (len = sequence_length(bytes.substr(run))) < 0) break;
      run += static_cast<std::size_t>(len);
    }
    if (run > 0) valid(bytes.substr(0, run));
    bytes.remove_prefix(run);
    if (bytes.empty()) break;
    invalid();
    bytes.remove_prefix(static_cast<std::size_t>(-len));
  }
}

}  // namespace

std::size_t decoded_utf8_size(std::string_view bytes) {
  std::size_t size = 0;
  for_each_part(
      bytes, [&](std::string_view valid) { size += valid.size(); },
      [&] { size += replacement.size(); });
  return size;
}

void append_decoded_utf8(std::string_view bytes, std::string& out) {
  for_each_part(
      bytes, [&](std::string_view valid) { out.append(valid); }, [&] { out.append(replacement); });
}

std::string decode_utf8_lossy(std::string_view bytes) {
  // Sized exactly before it is filled: each replacement is longer than the byte it replaces, so
  // a copy reserved to the input's size would reallocate, holding the input, the old copy and
  // the new one at once.
  std::string out;
  out.reserve(decoded_utf8_size(bytes));
  append_decoded_utf8(bytes, out);
  return out;
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t n = 0;
  while (n < bytes.size()) {
    n += ascii_prefix(bytes.substr(n));
    if (n == bytes.size()) break;
    const int len = sequence_length(bytes.substr(n));
    if (len < 0) break;
    n += static_cast<std::size_t>(len);
  }
  return n;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const int len = std::max(sequence_length(text), 1);
    if (!is_white_space(code_point(text, len))) break;
    text.remove_prefix(static_cast<std::size_t>(len));
  }
  while (!text.empty()) {
    const std::size_t len = last_length(text);
    const std::string_view last = text.substr(text.size() - len);
    if (!is_white_space(code_point(last, static_cast<int>(len)))) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace orvo::text
