// The cases that need POSIX file semantics: pipes, permission bits, symbolic links, names of
// blanks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_settings_test.h"

namespace orvo::app_settings {
namespace {

// Changes the current directory for a scope. The caller holds lock_process("cwd").
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;
  ~CurrentDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(SettingsStore, FifoAtTheSettingsPathIsNeitherWaitedOnNorReplaced) {
  fs::create_directories(home());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  const tl::expected<void, IoError> result = save_sync_settings({.state = SyncState::Enabled});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, std::errc::invalid_argument);
  EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::fifo);
}

// Permission bits do not stop root, so these cases only run for other users.
TEST_F(SettingsStore, UnreadableOrReadOnlyFileIsNotClobbered) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const std::string content = R"({"other": 1, "sync": {"state": "enabled"}})";
  struct Case {
    fs::perms perms;
    bool readable;
  };
  for (const Case c : {Case{fs::perms::none, false}, Case{fs::perms::owner_read, true}}) {
    SCOPED_TRACE(static_cast<int>(c.perms));
    spill(file(), content);
    fs::permissions(file(), c.perms);
    EXPECT_EQ(load_sync_settings(),
              c.readable ? SyncSettings{.state = SyncState::Enabled} : SyncSettings{});
    const tl::expected<void, IoError> result = save_sync_settings({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, std::errc::permission_denied);
    fs::permissions(file(), fs::perms::owner_all);
    EXPECT_EQ(slurp(file()), content);
    EXPECT_EQ(names_in(home()), std::vector<std::string>{"settings.json"});
  }
}

TEST_F(SettingsStore, ReplacementKeepsPermissionBits) {
  spill(file(), "{}");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(succeeded(save_sync_settings({})));
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsStore, SymlinkedSettingsFileKeepsItsLink) {
  struct Case {
    std::string name;
    bool target_exists;
  };
  for (const Case& c : {Case{"existing.json", true}, Case{"dangling.json", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path target = root() / "real" / c.name;
    fs::create_directories(target.parent_path());
    if (c.target_exists) spill(target, R"({"other": "kept"})");
    fs::create_directories(home());
    fs::remove(file());
    const fs::path link_text = fs::path("..") / "real" / c.name;
    fs::create_symlink(link_text, file());

    ASSERT_TRUE(succeeded(save_sync_settings({.state = SyncState::Enabled})));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    EXPECT_EQ(fs::read_symlink(file()), link_text);
    const std::string written = slurp(target);
    EXPECT_TRUE(written.starts_with(c.target_exists ? "{\n  \"other\": \"kept\",\n  \"sync\": {"
                                                    : "{\n  \"sync\": {"))
        << written;
    EXPECT_EQ(load_sync_settings(), SyncSettings{.state = SyncState::Enabled});
    EXPECT_EQ(names_in(home()), std::vector<std::string>{"settings.json"});
    std::vector<std::string> expected_names{"existing.json"};
    if (!c.target_exists) expected_names.insert(expected_names.begin(), "dangling.json");
    EXPECT_EQ(names_in(target.parent_path()), expected_names) << "no temporary file left";
  }
}

// ---- the home directory ----

TEST_F(SettingsStore, OrvoHomeOfBlanksIsUsedAsItIs) {
  const std::unique_lock<std::mutex> cwd_lock = test::lock_process("cwd");
  const CurrentDirectory here(root());
  const ScopedEnv var("ORVO_HOME", "  ");
  EXPECT_EQ(app_home_dir(), fs::path("  "));
  EXPECT_TRUE(fs::is_directory(root() / "  "));
}

}  // namespace
}  // namespace orvo::app_settings
