// JSON text scanned in a loop, without a tree: validation and the places of members.
#include "common/app_settings/json_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

namespace orvo::app_settings::json_text {
namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One past the closing quotation mark of the string that opens at `pos`.
std::size_t string_end(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;  // the escaped character, never the end of the string
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

// One past the value that starts at `pos`. Brackets are counted, not followed: the text is JSON,
// so they pair up.
std::size_t value_end(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  if (text[pos] == '"') return string_end(text, pos);
  if (text[pos] != '{' && text[pos] != '[') {
    while (pos < text.size() && !is_white_space(text[pos]) && text[pos] != ',' &&
           text[pos] != '}' && text[pos] != ']') {
      ++pos;
    }
    return pos;
  }
  std::size_t open = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      pos = string_end(text, pos);
      continue;
    }
    ++pos;
    if (c == '{' || c == '[') {
      ++open;
    } else if ((c == '}' || c == ']') && --open == 0) {
      break;
    }
  }
  return pos;
}

std::string member_name(std::string_view quoted) {
  // Names without escapes are the common case and need no decoding.
  if (quoted.find('\\') == std::string_view::npos)
    return std::string(quoted.substr(1, quoted.size() - 2));
  const nlohmann::json name = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
  return name.is_string() ? name.get<std::string>() : std::string();
}

// One past the last digit of the run at `pos`.
std::size_t digits_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos;
}

// Whether a number whose grammar is already checked, in `token`, stays within a double, as the
// library requires: it parses every number that is not a 64-bit integer as a double and refuses
// an infinite one. A value has `magnitude` digits before the decimal point (counted from the
// first that is not zero, negative for zeros after the point), so it lies in
// [10^(magnitude-1), 10^magnitude): below 10^308 it fits, from 10^309 on it cannot, and in
// between the conversion decides.
bool fits_double(std::string_view token, std::size_t int_end, std::size_t frac_end) {
  std::size_t first = token.front() == '-' ? 1 : 0;
  std::int64_t magnitude = 0;
  if (token[first] != '0') {
    magnitude = static_cast<std::int64_t>(int_end - first);
  } else {
    std::size_t nonzero = int_end + 1;  // past the point, where there is one
    while (nonzero < frac_end && token[nonzero] == '0') ++nonzero;
    if (nonzero >= frac_end) return true;  // zero
    magnitude = -static_cast<std::int64_t>(nonzero - int_end - 1);
  }
  if (frac_end < token.size()) {  // an exponent: 'e', a sign, digits
    std::size_t pos = frac_end + 1;
    const bool negative = token[pos] == '-';
    if (token[pos] == '-' || token[pos] == '+') ++pos;
    std::int64_t exponent = 0;
    for (; pos < token.size(); ++pos) {
      // Saturated far beyond any double, and far below what could overflow the sum.
      exponent = std::min<std::int64_t>(exponent * 10 + (token[pos] - '0'), 1'000'000'000);
    }
    magnitude += negative ? -exponent : exponent;
  }
  if (magnitude <= 308) return true;
  if (magnitude > 309) return false;
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  return error == std::errc() && end == token.data() + token.size();
}

// One past the number that starts at `pos`, or nothing when none does.
[[gnu::always_inline]] inline std::optional<std::size_t> number_end(std::string_view text,
                                                                    std::size_t pos) {
  const std::size_t begin = pos;
  if (pos < text.size() && text[pos] == '-') ++pos;
  if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
  pos = text[pos] == '0' ? pos + 1 : digits_end(text, pos);
  const std::size_t int_end = pos;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t after = digits_end(text, pos + 1);
    if (after == pos + 1) return std::nullopt;
    pos = after;
  }
  const std::size_t frac_end = pos;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t after = digits_end(text, pos);
    if (after == pos) return std::nullopt;
    pos = after;
  }
  const std::string_view token = text.substr(begin, pos - begin);
  // A plain integer the library can hold as one needs no check.
  if (frac_end == pos && int_end == frac_end && int_end - begin < 19) return pos;
  if (!fits_double(token, int_end - begin, frac_end - begin)) return std::nullopt;
  return pos;
}

std::optional<unsigned> hex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// One past the escape sequence at `pos` (its backslash), or nothing when it is not one. A
// surrogate must come in a pair.
std::optional<std::size_t> escape_end(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size()) return std::nullopt;
  switch (text[pos + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return pos + 2;
    case 'u':
      break;
    default:
      return std::nullopt;
  }
  const auto unit = hex4(text, pos + 2);
  if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
  if (*unit < 0xD800 || *unit > 0xDBFF) return pos + 6;
  if (pos + 8 > text.size() || text[pos + 6] != '\\' || text[pos + 7] != 'u') return std::nullopt;
  const auto low = hex4(text, pos + 8);
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
  return pos + 12;
}

// One past the UTF-8 sequence at `pos`, whose first byte is not ASCII, or nothing when it is not
// well-formed: no overlong form, no surrogate, nothing past U+10FFFF.
std::optional<std::size_t> utf8_end(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return std::nullopt;
  for (std::size_t i = pos + 2; i < pos + length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return std::nullopt;
  }
  return pos + length;
}

// The bytes of `word` (eight of the text, the first in the lowest place on a little-endian
// machine) at which a string's plain run stops: a quotation mark, a backslash, a control
// character or a byte that is not ASCII, each marked by its top bit. A mark can be wrong only
// above a right one (a borrow runs upwards), so the lowest mark is always right.
std::uint64_t run_stops(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const auto zeros = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
  return (word & highs) | below_space | zeros(word ^ (ones * '"')) | zeros(word ^ (ones * '\\'));
}

// The index of the first byte in text order that has a bit set in `marks`.
std::size_t first_marked(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
  }
}

// One past the string whose quotation mark is at `pos`, or nothing when it is not one.
[[gnu::always_inline]] inline std::optional<std::size_t> checked_string_end(std::string_view text,
                                                                            std::size_t pos) {
  ++pos;
  while (true) {
    // Eight plain bytes at a time: most of a settings file is plain text in strings.
    while (pos + 8 <= text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if (const std::uint64_t marks = run_stops(word); marks != 0) {
        pos += first_marked(marks);
        break;
      }
      pos += 8;
    }
    if (pos >= text.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') return pos + 1;
    if (c < 0x20) return std::nullopt;
    std::optional<std::size_t> next = pos + 1;
    if (c == '\\') next = escape_end(text, pos);
    if (c >= 0x80) next = utf8_end(text, pos);
    if (!next) return std::nullopt;
    pos = *next;
  }
}

// One past the literal `word` at `pos`, or nothing when it is not there.
[[gnu::always_inline]] inline std::optional<std::size_t> literal_end(std::string_view text,
                                                                     std::size_t pos,
                                                                     std::string_view word) {
  if (text.substr(pos, word.size()) != word) return std::nullopt;
  return pos + word.size();
}

// One past the scalar (string, number or literal) at `pos`, or nothing when none is there.
[[gnu::always_inline]] inline std::optional<std::size_t> scalar_end(std::string_view text,
                                                                    std::size_t pos) {
  switch (text[pos]) {
    case '"':
      return checked_string_end(text, pos);
    case 't':
      return literal_end(text, pos, "true");
    case 'f':
      return literal_end(text, pos, "false");
    case 'n':
      return literal_end(text, pos, "null");
    default:
      return number_end(text, pos);
  }
}

// skip_white_space, made part of the loops that call it: a settings file has white space
// between almost every two tokens.
[[gnu::always_inline]] inline std::size_t white_space_end(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t spaces = 0x2020202020202020ull;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\n') {
      ++pos;
      // Indentation: the spaces at the start of a line, eight at a time.
      while (pos + 8 <= text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + pos, sizeof word);
        if (const std::uint64_t other = word ^ spaces; other != 0) {
          pos += first_marked(other);
          break;
        }
        pos += 8;
      }
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++pos;
    } else {
      break;
    }
  }
  return pos;
}

}  // namespace

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  return white_space_end(text, pos);
}

std::optional<Scanned> scan(std::string_view text) {
  Scanned out;
  std::string open;  // the brackets around the place reached, outermost first
  std::size_t pos = white_space_end(text, 0);
  if (pos >= text.size()) return std::nullopt;
  out.begin = pos;
  out.object = text[pos] == '{';
  // A member of the top-level object is one level in.
  const auto at_top_member = [&] { return out.object && open.size() == 1; };
  bool member_next = false;  // a member's name comes next, else a value
  while (true) {
    if (pos >= text.size()) return std::nullopt;
    if (member_next) {
      if (text[pos] != '"') return std::nullopt;
      const auto name_end = checked_string_end(text, pos);
      if (!name_end) return std::nullopt;
      if (at_top_member()) {
        out.members.push_back({member_name(text.substr(pos, *name_end - pos)), pos, pos, pos});
      }
      pos = white_space_end(text, *name_end);
      if (pos >= text.size() || text[pos] != ':') return std::nullopt;
      pos = white_space_end(text, pos + 1);
      if (at_top_member()) out.members.back().value_begin = pos;
      member_next = false;
      continue;
    }
    const char c = text[pos];
    if (c == '{' || c == '[') {
      open.push_back(c);
      pos = white_space_end(text, pos + 1);
      if (pos >= text.size()) return std::nullopt;
      if (text[pos] != (c == '{' ? '}' : ']')) {
        member_next = c == '{';
        continue;
      }
      open.pop_back();  // an empty one
      ++pos;
    } else {
      const auto end = scalar_end(text, pos);
      if (!end) return std::nullopt;
      pos = *end;
    }
    // A value ends here: the brackets that close after it, then a comma or the end of the text.
    while (true) {
      if (open.empty()) {
        out.end = pos;
        if (white_space_end(text, pos) != text.size()) return std::nullopt;
        return out;
      }
      if (at_top_member()) out.members.back().value_end = pos;
      pos = white_space_end(text, pos);
      if (pos >= text.size()) return std::nullopt;
      if (text[pos] == ',') {
        pos = white_space_end(text, pos + 1);
        member_next = open.back() == '{';
        break;
      }
      if (text[pos] != (open.back() == '{' ? '}' : ']')) return std::nullopt;
      open.pop_back();
      ++pos;
    }
  }
}

std::vector<Entry> entries(std::string_view text, std::size_t open, std::size_t* close) {
  const bool object = text[open] == '{';
  std::vector<Entry> found;
  std::size_t pos = skip_white_space(text, open + 1);
  while (pos < text.size() && text[pos] != '}' && text[pos] != ']') {
    Entry entry{{}, pos, pos, pos};
    if (object) {
      const std::size_t name_end = string_end(text, pos);
      entry.name = member_name(text.substr(pos, name_end - pos));
      pos = skip_white_space(text, name_end);
      pos = skip_white_space(text, pos + 1);  // the colon
    }
    entry.value_begin = pos;
    entry.value_end = value_end(text, pos);
    pos = skip_white_space(text, entry.value_end);
    if (pos < text.size() && text[pos] == ',') pos = skip_white_space(text, pos + 1);
    found.push_back(std::move(entry));
  }
  *close = pos;
  return found;
}

std::size_t depth(std::string_view value) {
  std::size_t open = 0, deepest = 0;
  for (std::size_t pos = 0; pos < value.size();) {
    const char c = value[pos];
    if (c == '"') {
      pos = string_end(value, pos);
      continue;
    }
    ++pos;
    if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++open);
    } else if (c == '}' || c == ']') {
      --open;
    }
  }
  return deepest;
}

}  // namespace orvo::app_settings::json_text
