// The careful file operations of os/file.h, as every platform does them: the tail of a regular
// file, and new files that never take over a name already there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
}

// Replacing puts a complete new file at the name and leaves nothing beside it, whether by a
// rename over the old file or, for a rewrite, by swapping names with it where the system can.
TEST_F(OsFile, AReplacedFileIsWholeAndAloneAtItsName) {
  using Replace = tl::expected<void, std::error_code> (*)(const fs::path&, std::string_view,
                                                          std::optional<fs::file_time_type>);
  const std::pair<const char*, Replace> ways[] = {{"replace", &replace_file},
                                                  {"rewrite", &rewrite_file}};
  const auto when = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) - 1h;
  fs::create_directory(at("folder"));
  test::write_file(at("folder") / "inside", "kept\n");
  fs::create_directory(at("empty folder"));
  for (const auto& [way, replace] : ways) {
    SCOPED_TRACE(way);
    test::write_file(at("file"), "old content\n");
    ASSERT_TRUE(replace(at("file"), "replaced\n", when));
    EXPECT_EQ(read_file(at("file")), "replaced\n");
    EXPECT_EQ(fs::last_write_time(at("file")), when);
    ASSERT_TRUE(replace(at("file"), "again\n", std::nullopt));
    EXPECT_EQ(read_file(at("file")), "again\n");
    ASSERT_TRUE(replace(at("fresh"), "", std::nullopt));
    EXPECT_EQ(read_file(at("fresh")), "");
    EXPECT_EQ(entries(), 4u);
    // A folder at the name is not replaced, empty or not, and the temporary file goes.
    EXPECT_FALSE(replace(at("folder"), "x", std::nullopt));
    EXPECT_FALSE(replace(at("empty folder"), "x", std::nullopt));
    EXPECT_EQ(read_file(at("folder") / "inside"), "kept\n");
    EXPECT_TRUE(fs::is_directory(at("empty folder")));
    EXPECT_EQ(entries(), 4u);
    fs::remove(at("fresh"));
  }
}

}  // namespace
}  // namespace orvo::os
