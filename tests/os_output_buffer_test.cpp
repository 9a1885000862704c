// The output buffer gives back exactly the bytes read into it, in order, whatever the sizes of
// the reads, on both sides of the size at which a large output is read straight into its string.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "common/os/hints.h"
#include "common/os/output_buffer.h"

namespace orvo::os {
namespace {

char byte_at(std::size_t i) { return static_cast<char>(i * 131 % 251); }

// Fills `buffer` with `total` bytes, never more than `most` at once, as a pipe's reads would.
void fill(OutputBuffer& buffer, std::size_t total, std::size_t most) {
  std::size_t filled = 0;
  while (filled < total) {
    const std::span<char> space = buffer.space();
    ASSERT_FALSE(space.empty());
    const std::size_t n = std::min({space.size(), most, total - filled});
    for (std::size_t i = 0; i < n; ++i) space[i] = byte_at(filled + i);
    buffer.commit(n);
    filled += n;
  }
}

TEST(OutputBuffer, GivesBackEveryByteInOrder) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  struct Case {
    std::size_t total;
    std::size_t most;  // the largest read
  };
  const Case cases[] = {
      {0, 1},
      {1, 1},
      {100, 7},
      {16 << 10, 16 << 10},
      {(16 << 10) + 1, 4096},
      {16 * mib, mib},
      {16 * mib + 1, 65536},
      {40 * mib + 3, 77777},
      {40 * mib, 3 * mib},
  };
  OutputBuffer buffer;  // one for all: take() leaves it ready for the next output
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " bytes, reads of at most " << c.most);
    fill(buffer, c.total, c.most);
    EXPECT_EQ(buffer.size(), c.total);
    const std::string text = buffer.take();
    ASSERT_EQ(text.size(), c.total);
    std::size_t first_wrong = 0;
    while (first_wrong < text.size() && text[first_wrong] == byte_at(first_wrong)) ++first_wrong;
    EXPECT_EQ(first_wrong, c.total);
    EXPECT_EQ(buffer.size(), 0u);
  }
}

// Checked while it is read, a large output that is UTF-8 is known to be, wherever the reads cut
// its sequences; one with a malformed or a cut sequence, or a small one, which is not checked,
// is not.
TEST(OutputBuffer, KnowsALargeOutputIsUtf8) {
  if (lazily_backed_bytes() == 0) GTEST_SKIP() << "nothing is backed lazily: no output is checked";
  constexpr std::size_t large = std::size_t{20} << 20;
  const std::string pattern = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";  // 10 bytes, 4 sequences
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t bad_at;  // where a 0xFF goes, or npos
    const char* end;     // appended at the very end
    bool utf8;
  };
  constexpr std::size_t none = std::string::npos;
  const Case cases[] = {
      {"large", large, none, "", true},
      {"malformed in the middle", large, large - (std::size_t{3} << 20), "", false},
      {"malformed near the end", large, large - 2, "", false},
      {"cut at the end", large, none, "\xF0\x9F", false},
      {"small", 4096, none, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    while (text.size() < c.size) text += pattern;
    if (c.bad_at != none) text[c.bad_at] = '\xFF';
    text += c.end;
    OutputBuffer buffer;
    for (std::size_t filled = 0; filled < text.size();) {
      const std::span<char> space = buffer.space();
      const std::size_t n = std::min({space.size(), std::size_t{7777}, text.size() - filled});
      std::copy_n(text.data() + filled, n, space.data());
      buffer.commit(n);
      filled += n;
    }
    EXPECT_EQ(buffer.known_utf8(), c.utf8);
    EXPECT_EQ(buffer.take(), text);
  }
}

}  // namespace
}  // namespace orvo::os
