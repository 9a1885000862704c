#include "common/app_settings/json_text.h"

#include <nlohmann/json.hpp>

#include "common/text/utf8.h"

namespace orvo::app_settings::json_text {
namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

}  // namespace

bool is_json(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !text::is_valid_utf8(text)) return false;
  // The library skips a byte order mark in front without a word; it is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  // accept() parses without building a tree, in a loop: no depth is too deep for it.
  return nlohmann::json::accept(text);
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_white_space(text[pos])) ++pos;
  return pos;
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
