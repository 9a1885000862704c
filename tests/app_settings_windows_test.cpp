// The cases that need Windows file semantics: another program (a backup or sync client, a virus
// scanner) holding the settings file open without sharing while the store works.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_settings_test.h"
#include "common/os/unique_handle.h"

namespace orvo::app_settings {
namespace {

// Opens the file with no sharing at all, as such a program does, so that nobody else can open
// it while the handle is held.
os::UniqueHandle hold_unshared(const fs::path& path) {
  return os::UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Holds the file for 2 ms at a time, with gaps of 1 ms, until it ends.
class Intruder {
 public:
  explicit Intruder(fs::path path)
      : thread_([this, path = std::move(path)] {
          while (!stop_) {
            if (const os::UniqueHandle held = hold_unshared(path)) {
              ++holds_;
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  Intruder(const Intruder&) = delete;
  Intruder& operator=(const Intruder&) = delete;
  ~Intruder() {
    stop_ = true;
    thread_.join();
  }
  int holds() const { return holds_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> holds_{0};
  std::thread thread_;  // last, so that it starts after the counters exist
};

constexpr std::string_view stored =
    R"({"editor": 1, "sync": {"state": "enabled", "remote_url": "u"}})";

// A read that meets the other program's hold waits it out: the record is never taken for
// missing and rebuilt from the default, and no change is lost.
TEST_F(SettingsStore, WindowsChangesWaitOutAProgramHoldingTheFile) {
  spill(file(), stored);
  constexpr std::uint32_t changes = 40;
  int holds = 0;
  {
    const Intruder intruder(file());
    for (std::uint32_t i = 0; i < changes; ++i) {
      ASSERT_TRUE(succeeded(change_sync_settings([](SyncSettings& s) { ++s.recovered_aborts; })));
      EXPECT_EQ(load_sync_settings().state, SyncState::Enabled);
    }
    holds = intruder.holds();
  }
  EXPECT_GE(holds, 10) << "the other program hardly ever held the file";
  const SyncSettings last = load_sync_settings();
  EXPECT_EQ(last.state, SyncState::Enabled);
  EXPECT_EQ(last.remote_url, "u");
  EXPECT_EQ(last.recovered_aborts, changes);
}

// A hold that outlasts the wait fails the change, which then writes nothing.
TEST_F(SettingsStore, WindowsChangeFailsAndWritesNothingWhileTheFileStaysHeld) {
  spill(file(), stored);
  bool changed = false;
  {
    const os::UniqueHandle held = hold_unshared(file());
    ASSERT_TRUE(held);
    const tl::expected<void, IoError> result =
        change_sync_settings([&](SyncSettings&) { changed = true; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error,
              std::error_code(ERROR_SHARING_VIOLATION, std::system_category()));
  }
  EXPECT_FALSE(changed);
  EXPECT_EQ(slurp(file()), stored);
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

// A writer cut short left its temporary file, and another program (a virus scanner, say) holds
// it for a moment: the save waits the hold out, then writes its own in its place.
TEST_F(SettingsStore, WindowsSaveWaitsOutAProgramHoldingALeftoverTemporaryFile) {
  spill(file(), stored);
  const fs::path temp = home() / "settings.json.tmp";
  spill(temp, "{\"cut");
  os::UniqueHandle held = hold_unshared(temp);
  ASSERT_TRUE(held);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.reset();
  });
  const tl::expected<void, IoError> result =
      change_sync_settings([](SyncSettings& s) { s.state = SyncState::Declined; });
  release.join();
  ASSERT_TRUE(succeeded(result));
  EXPECT_EQ(load_sync_settings().state, SyncState::Declined);
  EXPECT_EQ(load_sync_settings().remote_url, "u");
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

}  // namespace
}  // namespace orvo::app_settings
