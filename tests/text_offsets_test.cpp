// UTF-8 checks on longer texts: the check skips ASCII a block and a word at a time, so a sequence
// must be judged the same at every offset, on and off a word's and a block's boundary, and at
// the very end.
#include <gtest/gtest.h>

#include <string>

#include "common/text/utf8.h"

namespace orvo::text {
namespace {

TEST(IsValidUtf8, JudgesASequenceAlikeAtEveryOffset) {
  struct Case {
    const char* sequence;
    bool valid;
  };
  const Case cases[] = {
      {"\xC3\xBC", true},  {"\xE2\x82\xAC", true},  {"\xF0\x9F\x98\x80", true},
      {"\xFF", false},     {"\x80", false},         {"\xC3", false},
      {"\xE2\x82", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\xC0\xAF", false},
  };
  for (const Case& c : cases) {
    for (std::size_t offset = 0; offset <= 140; ++offset) {
      for (const std::size_t tail : {std::size_t{0}, std::size_t{3}, std::size_t{17}}) {
        const std::string text = std::string(offset, 'a') + c.sequence + std::string(tail, 'b');
        SCOPED_TRACE(testing::Message() << "offset " << offset << ", tail " << tail);
        EXPECT_EQ(is_valid_utf8(text), c.valid);
      }
    }
  }
}

TEST(IsValidUtf8, AcceptsLongAsciiOfEveryLength) {
  for (std::size_t n = 0; n <= 200; ++n) EXPECT_TRUE(is_valid_utf8(std::string(n, 'x'))) << n;
}

}  // namespace
}  // namespace orvo::text
