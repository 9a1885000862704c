// The cases that need POSIX file semantics: pipes, permission bits, symbolic links, names of
// blanks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app_settings_test.h"
#include "common/os/process.h"

namespace orvo::app_settings {

void nests_a_million_levels_for_test(const fs::path& file);  // app_settings_store_test.cpp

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
  bool changed = false;
  const tl::expected<void, IoError> change =
      change_sync_settings([&](SyncSettings&) { changed = true; });
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().error, std::errc::invalid_argument);
  EXPECT_FALSE(changed);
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
    // An unreadable file is never taken for a missing one: the change does not even run.
    bool changed = false;
    const tl::expected<void, IoError> change =
        change_sync_settings([&](SyncSettings&) { changed = true; });
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().error, std::errc::permission_denied);
    EXPECT_EQ(changed, c.readable);
    fs::permissions(file(), fs::perms::owner_all);
    EXPECT_EQ(slurp(file()), content);
    EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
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
    if (c.target_exists) spill(target, "{\n  \"other\": \"kept\"\n}");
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
    EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
    // The target's lock serialises every home whose file links to it.
    std::vector<std::string> expected_names{"existing.json", "existing.json.lock"};
    if (!c.target_exists) {
      expected_names.insert(expected_names.begin(), {"dangling.json", "dangling.json.lock"});
    }
    EXPECT_EQ(names_in(target.parent_path()), expected_names) << "no temporary file left";
  }
}

// A leftover at the fixed temporary name is removed, never written through: one that is
// read-only, or a link (symbolic or hard) to a file of someone else's, neither blocks the save
// nor gets the record written into the file it names.
TEST_F(SettingsStore, LeftoverTemporaryFileIsReplacedNotWrittenThrough) {
  const fs::path temp = home() / "settings.json.tmp";
  const fs::path outside = root() / "outside.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases{
      {"read-only",
       [&] {
         spill(temp, "x");
         fs::permissions(temp, fs::perms::owner_read);
       }},
      {"symbolic link", [&] { fs::create_symlink(outside, temp); }},
      {"hard link", [&] { fs::create_hard_link(outside, temp); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spill(outside, "not yours");
    spill(file(), R"({"editor": 1})");
    c.plant();
    ASSERT_TRUE(succeeded(save_sync_settings({.state = SyncState::Enabled})));
    EXPECT_EQ(load_sync_settings(), SyncSettings{.state = SyncState::Enabled});
    EXPECT_EQ(slurp(outside), "not yours");
    EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
  }
}

// Homes whose settings files link to one file write it as one: changes made through each of
// them, at once, all count, and the file they share is never torn.
TEST_F(SettingsStore, HomesLinkingToOneFileLoseNoChange) {
  spill(file(), R"({"editor": 1})");
  constexpr std::uint32_t bumps = 15, child_threads = 2;
  const std::vector<std::string> args{"bump", std::to_string(bumps), std::to_string(child_threads)};
  std::vector<os::Child> started;
  for (const char* name : {"linked-a", "linked-b"}) {
    const fs::path linked = root() / name;
    fs::create_directories(linked);
    fs::create_symlink(file(), linked / "settings.json");
    const os::Environment env{.unset = {}, .set = {{"ORVO_HOME", os::path_to_utf8(linked)}}};
    auto child = os::Child::start(ORVO_SETTINGS_SAVER, args, os::Input::Null, env);
    ASSERT_TRUE(child) << child.error().message();
    started.push_back(std::move(*child));
  }
  int failures = 0;
  for (std::uint32_t i = 0; i < bumps; ++i) {
    if (!change_sync_settings([](SyncSettings& s) { ++s.recovered_aborts; })) ++failures;
  }
  for (os::Child& child : started) {
    const auto ended = child.communicate();
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_TRUE(ended->exit.success()) << "a change in a child failed";
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(load_sync_settings().recovered_aborts, (2 * child_threads + 1) * bumps);
  EXPECT_TRUE(slurp(file()).starts_with("{\"editor\": 1, \"sync\": {")) << slurp(file());
}

TEST_F(SettingsStore, NestingOfAnyDepthNeverCrashesOnASmallStack) {
  // 1 MiB: a main thread's stack on Windows; a tree of the file's values would need far more.
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, std::size_t{1} << 20), 0);
  struct Job {
    fs::path file;
  } job{file()};
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attributes,
                [](void* job) -> void* {
                  nests_a_million_levels_for_test(static_cast<Job*>(job)->file);
                  return nullptr;
                },
                &job),
            0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  ::pthread_attr_destroy(&attributes);
}

TEST_F(SettingsStore, SaveThatChangesNothingLeavesFileAndDirectoryAlone) {
  const SyncSettings record{.state = SyncState::Enabled, .recovered_aborts = 3};
  ASSERT_TRUE(succeeded(save_sync_settings(record)));
  // Old times on both: a rename or a temporary file would set them to now.
  const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), old_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, home().c_str(), old_times, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);

  ASSERT_TRUE(succeeded(save_sync_settings(record)));
  struct stat after {
  }, directory{};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  ASSERT_EQ(::stat(home().c_str(), &directory), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
  EXPECT_EQ(after.st_mtim.tv_sec, 1'000'000'000) << "written";
  EXPECT_EQ(directory.st_mtim.tv_sec, 1'000'000'000) << "a file came or went beside it";

  // A different record is written, so the times above did show a write.
  ASSERT_TRUE(succeeded(save_sync_settings({})));
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
}

TEST_F(SettingsStore, ReplacementKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  spill(file(), "{\"other\": 1}");
  ASSERT_EQ(::chown(file().c_str(), 12345, 23456), 0);
  ASSERT_TRUE(succeeded(save_sync_settings({})));
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 12345u);
  EXPECT_EQ(info.st_gid, 23456u);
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
