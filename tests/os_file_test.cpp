// The careful file operations of os/file.h, as every platform does them: the tail of a regular
// file, and new files that never take over a name already there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>

#include "common/os/file.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"

namespace orvo::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OsFile : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_) << root_.error().message(); }
  fs::path at(const char* name) const { return root_->path() / name; }
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(root_->path()), fs::directory_iterator()));
  }

 private:
  tl::expected<test::TempDir, std::error_code> root_ = test::TempDir::make("orvo-os-file");
};

TEST_F(OsFile, ReadsTheTailOfARegularFileOnly) {
  struct Case {
    std::string content;
    std::size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {"", 20, ""},
      {"short", 20, "short"},
      {"0123456789abcdefghijklmnopqrstuvwxyz", 20, "ghijklmnopqrstuvwxyz"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    test::write_file(at("file"), c.content);
    EXPECT_EQ(read_file_tail(at("file"), c.count), c.expected);
  }
  EXPECT_EQ(read_file_tail(at("missing"), 4).error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
  fs::create_directory(at("folder"));
  EXPECT_EQ(read_file_tail(at("folder"), 4).error(),
            std::make_error_code(std::errc::is_a_directory));
}

TEST_F(OsFile, ANewFileTakesAFreeNameOnly) {
  const auto when = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) - 1h;
  ASSERT_TRUE(write_new_file(at("new"), "content\n", when));
  EXPECT_EQ(read_file(at("new")), "content\n");
  EXPECT_EQ(fs::last_write_time(at("new")), when);

  const auto again = write_new_file(at("new"), "other\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(read_file(at("new")), "content\n");
  fs::create_directory(at("folder"));
  EXPECT_FALSE(write_new_file(at("folder"), "x"));

  // Replacing renames a complete new file over the old one and leaves nothing beside it.
  ASSERT_TRUE(replace_file(at("new"), "replaced\n", when));
  EXPECT_EQ(read_file(at("new")), "replaced\n");
  EXPECT_EQ(fs::last_write_time(at("new")), when);
  ASSERT_TRUE(replace_file(at("fresh"), ""));
  EXPECT_EQ(read_file(at("fresh")), "");
  EXPECT_EQ(entries(), 3u);
  // A folder at the name is not replaced, and the temporary file goes.
  EXPECT_FALSE(replace_file(at("folder"), "x"));
  EXPECT_TRUE(fs::is_directory(at("folder")));
  EXPECT_EQ(entries(), 3u);
}

}  // namespace
}  // namespace orvo::os
