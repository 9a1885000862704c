// The settings file survives a writer killed at any moment: a child saves in a tight loop and
// is killed with SIGKILL hundreds of times, at random moments; after every kill the file still
// parses, keeps the other members and holds a record that one of the saves wrote. Each kill
// comes after the child's first save, at a random moment of the saves that follow. A kill
// part-way leaves the child's temporary file behind, at the one fixed name; the next child's
// first save writes its own in its place, so none ever piles up or reaches the file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/os/process.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"
#include "settings_saver.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The temporary files in `dir`: at most the one of the fixed name.
int temporary_files(const fs::path& dir) {
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".tmp") ++count;
  }
  return count;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SettingsCrash, EveryKillLeavesAWholeFile) {
  const auto lock = test::lock_process("env");
  const auto home = test::TempDir::make("orvo-crash");
  ASSERT_TRUE(home);
  const test::HomeEnvGuard guard(home->path());
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const fs::path file = home->path() / "settings.json";
  const std::string original =
      R"({"editor": {"font_size": 13, "rulers": [80, 100]}, "sync": null, "window": "max"})";
  std::ofstream(file, std::ios::binary) << original;
  Json others = Json::parse(original);
  others.erase("sync");

  constexpr int kills = 300;
  // Each child counts its saves from its own base, so the file tells which child wrote it.
  constexpr std::uint32_t saves_per_child = 1'000'000;
  std::mt19937 random(std::random_device{}());
  // Once a child has saved, every moment is one of its saves: the write, the flush, the rename.
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int i = 0; i < kills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    const std::uint32_t base = static_cast<std::uint32_t>(i + 1) * saves_per_child;
    const std::vector<std::string> args{std::to_string(base)};
    auto child = os::Child::start(ORVO_SETTINGS_SAVER, args, os::Input::Null);
    ASSERT_TRUE(child) << child.error().message();
    // Waits for the child's first save; a generous bound only guards against a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app_settings::load_sync_settings().consecutive_failures < base) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the child never saved";
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    child->kill();                            // SIGKILL to the child's group
    { os::Child ended = std::move(*child); }  // reaped here

    const std::string text = read_text(file);
    const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(document.is_discarded()) << "the file does not parse:\n" << text;
    ASSERT_TRUE(document.is_object());
    Json rest = document;
    rest.erase("sync");
    ASSERT_EQ(rest, others) << "other members changed:\n" << text;
    ASSERT_TRUE(
        text.starts_with(R"({"editor": {"font_size": 13, "rulers": [80, 100]}, "sync": )") &&
        text.ends_with(R"(, "window": "max"})"))
        << "the bytes around \"sync\" changed:\n"
        << text;
    // At most the one this child was writing.
    ASSERT_LE(temporary_files(home->path()), 1);

    const app_settings::SyncSettings record = app_settings::load_sync_settings();
    ASSERT_EQ(record, test::saver_record(record.consecutive_failures))
        << "not a record that a save wrote:\n"
        << text;
    EXPECT_GE(record.consecutive_failures, base) << "older than this child's first save";
    EXPECT_LT(record.consecutive_failures, base + saves_per_child);
  }
  // Every writer has ended: the next save replaces what the last one left.
  ASSERT_TRUE(app_settings::save_sync_settings({}));
  EXPECT_EQ(temporary_files(home->path()), 0);
}

}  // namespace
}  // namespace orvo
