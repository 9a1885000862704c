#include <gtest/gtest.h>

#include <string>

#include "common/text/utf8.h"

namespace orvo::text {
namespace {

struct DecodeCase {
  std::string input;
  std::string expected;
};

TEST(Utf8, DecodesReplacingEachMaximalInvalidSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  const DecodeCase cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
       "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\x80\x80", fffd + fffd},                        // lone continuation bytes
      {"\xE2\x82", fffd},                               // truncated at the end
      {"\xE2\x82x", fffd + "x"},                        // truncated in the middle
      {"\xC0\xAF", fffd + fffd},                        // overlong form
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xF0\x9F\x98", fffd},                           // truncated four-byte form
      // Runs of ASCII longer than a word, before and after what breaks them.
      {"0123456789\xFF"
       "abcdefgh\xE2\x82\xAC",
       "0123456789" + fffd + "abcdefgh\xE2\x82\xAC"},
      {"abcdefg\xE2\x82"
       "abcdefghijklmnop\x80",
       "abcdefg" + fffd + "abcdefghijklmnop" + fffd},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const DecodeCase cases[] = {
      {"  main\r\n", "main"},
      {"\t\v\f x y \n", "x y"},
      {"\xC2\xA0"
       "a"
       "\xE3\x80\x80",
       "a"},  // no-break space, ideographic space
      {"\xE2\x80\xA8"
       "a"
       "\xC2\x85",
       "a"},  // line separator, next line
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // zero-width space has no White_Space property
      {" \n ", ""},
      {"", ""},
      {"a\n\nb", "a\n\nb"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(trim_white_space(c.input), c.expected);
  }
}

}  // namespace
}  // namespace orvo::text
