// The pull's copy of the index: one per index content and place, holding the index's bytes and
// its time, and none where a copy could go wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/sync/status_index.h"
#include "common/temp_dir.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;

class StatusIndexCopy : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_) << root_.error().message();
    fs::create_directories(git_dir());
  }

  fs::path git_dir() const { return root_->path() / ".git"; }

  // An index as far as the copy cares: some bytes, then what stands for git's checksum.
  void write_index(const std::string& body, const std::string& checksum) {
    std::ofstream(git_dir() / "index", std::ios::binary) << body << checksum;
    fs::last_write_time(git_dir() / "index",
                        fs::file_time_type::clock::now() - std::chrono::minutes(5));
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::vector<std::string> copies() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(git_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(status_index_prefix)) names.push_back(name);
    }
    return names;
  }

  static inline const std::string checksum_a = "0123456789abcdefghij";
  static inline const std::string checksum_b = "jihgfedcba9876543210";

 private:
  tl::expected<test::TempDir, std::error_code> root_ = test::TempDir::make();
};

TEST_F(StatusIndexCopy, IsMadeOnceAndFollowsTheIndex) {
  write_index("DIRC entries", checksum_a);
  const auto first = status_index(git_dir(), "/work/a");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->fresh);
  EXPECT_EQ(read(first->path), read(git_dir() / "index"));
  // git tells the entries of the index's own tick by the index's time: the copy keeps it.
  EXPECT_EQ(fs::last_write_time(first->path), fs::last_write_time(git_dir() / "index"));

  const auto again = status_index(git_dir(), "/work/a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->fresh);
  EXPECT_EQ(again->path, first->path);

  // Another folder (the working copy moved) needs a cache of its own.
  const auto moved = status_index(git_dir(), "/work/b");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->fresh);
  EXPECT_NE(moved->path, first->path);

  write_index("DIRC other entries", checksum_b);
  const auto changed = status_index(git_dir(), "/work/b");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->fresh);
  EXPECT_EQ(read(changed->path), read(git_dir() / "index"));
  EXPECT_EQ(copies(), std::vector<std::string>{changed->path.filename().string()});

  drop_status_index(changed->path);
  EXPECT_TRUE(copies().empty());
}

TEST_F(StatusIndexCopy, NoneWhereACopyCouldGoWrong) {
  struct Case {
    const char* name;
    std::string checksum;  // empty: no index at all
    bool split = false;
  };
  const Case cases[] = {
      {"no index", ""},
      {"no checksum (index.skipHash)", std::string(20, '\0')},
      {"shorter than a checksum", "short"},
      {"a split index", checksum_a, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(git_dir() / "index", ignored);
    fs::remove(git_dir() / "sharedindex.0123", ignored);
    if (!c.checksum.empty()) write_index(c.checksum == "short" ? "" : "DIRC", c.checksum);
    if (c.split) std::ofstream(git_dir() / "sharedindex.0123") << "shared";
    EXPECT_FALSE(status_index(git_dir(), "/work/a"));
    EXPECT_TRUE(copies().empty());
  }
}

}  // namespace
}  // namespace orvo::sync
