// The settings file's one pass: it must call JSON exactly what the JSON library parses (with the
// store's own rules on top: UTF-8, no NUL byte), and find the top-level members where they are.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_settings/json_text.h"
#include "common/text/utf8.h"

namespace orvo::app_settings::json_text {
namespace {

// What the library says, with the store's rules that it does not check itself.
bool library_accepts(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !text::is_valid_utf8(text)) return false;
  if (text.starts_with("\xEF\xBB\xBF")) return false;  // the library skips it without a word
  return nlohmann::json::accept(text);
}

struct Case {
  const char* name;
  std::string text;
  bool json;
};

std::string digits(std::size_t n, char first) { return first + std::string(n - 1, '0'); }

TEST(JsonScan, AgreesWithTheLibraryAndTheRules) {
  const Case cases[] = {
      {"object", R"({"a": 1, "b": [true, false, null], "c": {"d": "e"}})", true},
      {"scalar", "  42 ", true},
      {"empty", "", false},
      {"white space only", " \n\t\r ", false},
      {"form feed is not white space", "\f{}", false},
      {"text after the value", "{} {}", false},
      {"trailing comma in an object", R"({"a": 1,})", false},
      {"trailing comma in an array", "[1,]", false},
      {"missing colon", R"({"a" 1})", false},
      {"name not a string", "{a: 1}", false},
      {"unclosed object", R"({"a": 1)", false},
      {"unclosed array", "[[1]", false},
      {"crossed brackets", "[{]}", false},
      {"unclosed string", R"({"a": "b})", false},
      {"truncated literal", "[tru]", false},
      {"literal in capitals", "[True]", false},
      {"leading zero", "[01]", false},
      {"minus alone", "[-]", false},
      {"point without digits", "[1.]", false},
      {"point first", "[.5]", false},
      {"plus sign", "[+1]", false},
      {"exponent without digits", "[1e]", false},
      {"exponent forms", "[-0, 0.5, 1E5, 1e+5, 1e-5, -1.25e-3]", true},
      {"largest double", "[1.7976931348623157e308]", true},
      {"just above the largest double", "[1.7976931348623159e308]", false},
      {"1e309", "[1e309]", false},
      {"-1e309", "[-1e309]", false},
      {"huge exponent", "[1e99999999999999999999]", false},
      {"zero with a huge exponent", "[0.000e99999999999999999999]", true},
      {"underflow", "[1e-400]", true},
      {"20-digit integer", "[" + digits(20, '9') + "]", true},
      {"308 digits", "[" + digits(308, '9') + "]", true},
      {"309 digits, below the largest double", "[" + digits(309, '1') + "]", true},
      {"309 digits, above the largest double", "[" + digits(309, '9') + "]", false},
      {"310 digits", "[" + digits(310, '1') + "]", false},
      {"small fraction with a large exponent", "[0.0001e312]", true},
      {"escapes", R"(["\" \\ \/ \b \f \n \r \t \u00e9"])", true},
      {"unknown escape", R"(["\a"])", false},
      {"short \\u", R"(["\u12"])", false},
      {"surrogate pair", R"(["\ud83d\ude00"])", true},
      {"lone high surrogate", R"(["\ud83d"])", false},
      {"high surrogate then a letter", R"(["\ud83dx"])", false},
      {"high surrogate then another escape", R"(["\ud83d\u0041"])", false},
      {"lone low surrogate", R"(["\ude00"])", false},
      {"control character in a string", "[\"a\tb\"]", false},
      {"NUL in a string", std::string("[\"a\0b\"]", 7), false},
      {"NUL after the value", std::string("{}\0", 3), false},
      {"UTF-8 in a string", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", true},
      {"overlong form", "[\"\xC0\x80\"]", false},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", false},
      {"beyond U+10FFFF", "[\"\xF4\x90\x80\x80\"]", false},
      {"truncated sequence", "[\"\xE2\x82\"]", false},
      {"lone continuation byte", "[\"\x80\"]", false},
      {"UTF-8 outside a string", "[1]\xC3\xA9", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), true},
      {"deep nesting, one short", std::string(100000, '[') + std::string(99999, ']'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(library_accepts(c.text), c.json) << "the table is wrong";
    EXPECT_EQ(scan(c.text).has_value(), c.json);
  }
}

// Damaged copies of a settings file: every verdict as the library's.
TEST(JsonScan, AgreesWithTheLibraryOnDamagedText) {
  const std::string seed =
      "{\n  \"ui\": {\"theme\": \"dark\", \"size\": [1.5e2, -0, 3]},\n  \"name\": \"J\\u00f6rg "
      "\\ud83d\\ude00 \xC3\xA9\",\n  \"sync\": {\n    \"state\": \"enabled\",\n    "
      "\"consecutive_failures\": 4294967295,\n    \"remote_url\": null\n  },\n  \"flags\": "
      "[true, false, null, {}, []]\n}";
  ASSERT_TRUE(library_accepts(seed));
  const std::string alphabet = "{}[]\",:\\ \n0123456789.eE+-tfnulrsaxu\x80\xC3\xED\xF4";
  std::mt19937 random(20270102);
  int rejected = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        default:
          text.erase(at, 1);
      }
    }
    const bool expected = library_accepts(text);
    rejected += expected ? 0 : 1;
    ASSERT_EQ(scan(text).has_value(), expected) << text;
  }
  EXPECT_GT(rejected, 1000);  // the damage is not all harmless
}

TEST(JsonScan, FindsTheTopLevelMembers) {
  const std::string text =
      " {\"a\" : [1, {\"x\": 2}] , \"s\\u0079nc\":{}, \"sync\": \"last\",\"e\":\"\"}\n";
  const auto scanned = scan(text);
  ASSERT_TRUE(scanned);
  EXPECT_TRUE(scanned->object);
  EXPECT_EQ(scanned->begin, 1u);
  EXPECT_EQ(scanned->end, text.size() - 1);
  // The same places as the walk over text known to be JSON.
  std::size_t close = 0;
  const std::vector<Entry> walked = entries(text, scanned->begin, &close);
  EXPECT_EQ(close, scanned->end - 1);
  ASSERT_EQ(scanned->members.size(), walked.size());
  const char* names[] = {"a", "sync", "sync", "e"};
  const char* values[] = {"[1, {\"x\": 2}]", "{}", "\"last\"", "\"\""};
  for (std::size_t i = 0; i < walked.size(); ++i) {
    SCOPED_TRACE(i);
    const Entry& m = scanned->members[i];
    EXPECT_EQ(m.name, names[i]);
    EXPECT_EQ(m.name, walked[i].name);
    EXPECT_EQ(m.begin, walked[i].begin);
    EXPECT_EQ(m.value_begin, walked[i].value_begin);
    EXPECT_EQ(m.value_end, walked[i].value_end);
    EXPECT_EQ(text.substr(m.value_begin, m.value_end - m.value_begin), values[i]);
  }

  const auto array = scan("[{\"a\": 1}]");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->object);
  EXPECT_TRUE(array->members.empty());
  const auto empty = scan("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->object);
  EXPECT_TRUE(empty->members.empty());
}

}  // namespace
}  // namespace orvo::app_settings::json_text
