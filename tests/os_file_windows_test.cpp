// os/file.h on Windows: a symbolic link at a name is a name taken, and is replaced, never
// written through.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "common/os/file.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"

namespace orvo::os {
namespace {

namespace fs = std::filesystem;

TEST(OsFileWindows, ALinkAtTheNameIsNeverWrittenThrough) {
  const auto root = test::TempDir::make("orvo-os-file");
  ASSERT_TRUE(root);
  const fs::path victim = root->path() / "victim";
  const fs::path name = root->path() / "orvo-sync-rebase";
  test::write_file(victim, "victim\n");
  for (const fs::path& target : {victim, root->path() / "nothing-yet"}) {
    SCOPED_TRACE(target.string());
    // Without the privilege, or under a Wine whose call makes nothing and says it did.
    if (!::CreateSymbolicLinkW(name.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        ::GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) {
      GTEST_SKIP() << "no symbolic links can be made here";
    }
    const auto made = write_new_file(name, "new\n");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), std::make_error_code(std::errc::file_exists));
    ASSERT_TRUE(replace_file(name, "replaced\n"));
    EXPECT_EQ(fs::symlink_status(name).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(name), "replaced\n");
    EXPECT_EQ(read_file(victim), "victim\n");
    EXPECT_FALSE(fs::exists(root->path() / "nothing-yet"));
    fs::remove(name);
  }
}

}  // namespace
}  // namespace orvo::os
