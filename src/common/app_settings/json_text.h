// JSON text looked at without building a tree: whether it is JSON at all, and where the members
// of an object or the elements of an array stand. Everything here works in a loop with no
// recursion, so a value nested a million levels deep costs heap, never stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::app_settings::json_text {

// The first position at or after `pos` that is not JSON white space.
std::size_t skip_white_space(std::string_view text, std::size_t pos);

// A member of an object or an element of an array, as positions in the text.
struct Entry {
  std::string name;         // the member's name, unescaped; empty for an element
  std::size_t begin;        // the member's name, or the element's first byte
  std::size_t value_begin;  // the value's first byte
  std::size_t value_end;    // one past the value's last byte
};

// A JSON text's one value, as scan() finds it.
struct Scanned {
  std::size_t begin = 0;       // its first byte
  std::size_t end = 0;         // one past its last byte
  bool object = false;         // it is an object; `members` then holds its members
  std::vector<Entry> members;  // in order, each name as often as it occurs
};

// Whether `text` is one JSON value with nothing but JSON white space around it, read as the JSON
// library reads it: valid UTF-8, no NUL byte anywhere (the library would take one for the end
// of its input), no number beyond the range of a double, no lone surrogate in a string. One
// pass over the text, which also finds the members of a top-level object, so that a large file
// is read once. Nothing when it is not JSON.
std::optional<Scanned> scan(std::string_view text);

// The members or elements of the object or array whose opening bracket is at `open`, in
// order; `*close` receives the position of its closing bracket. `text` must be JSON.
std::vector<Entry> entries(std::string_view text, std::size_t open, std::size_t* close);

// How deep brackets nest in `value`, a JSON value: 0 for a scalar, 1 for [] or [1], 2 for [[]].
std::size_t depth(std::string_view value);

}  // namespace orvo::app_settings::json_text
