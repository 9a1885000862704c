// The settings file as users have it: hand edits, other programs' output, files from a newer
// version. A save changes the "sync" member and nothing else, keeps what it cannot read, and
// never crashes however deep the file nests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app_settings_test.h"
#include "common/app_settings/file_io.h"
#include "common/fake_git_path.h"
#include "common/os/process.h"

namespace orvo::app_settings {
namespace {

// The record the saves below write, and its text at the indentation of a top-level member.
const SyncSettings record{.state = SyncState::Failing,
                          .consecutive_failures = 2,
                          .last_failure_ts = "2025-03-01T12:00:00Z",
                          .last_failure_reason = "remote-404"};
constexpr std::string_view record_text =
    "{\n"
    "    \"state\": \"failing\",\n"
    "    \"remote_url\": null,\n"
    "    \"last_prompted_ts\": null,\n"
    "    \"remind_after_ts\": null,\n"
    "    \"acked_ts\": null,\n"
    "    \"consecutive_failures\": 2,\n"
    "    \"recovered_aborts\": 0,\n"
    "    \"last_failure_ts\": \"2025-03-01T12:00:00Z\",\n"
    "    \"last_failure_reason\": \"remote-404\",\n"
    "    \"next_retry_after_ts\": null\n"
    "  }";

// `text` with R replaced by the record's text.
std::string with_record(std::string_view text) {
  std::string out(text);
  out.replace(out.find('R'), 1, record_text);
  return out;
}

std::string fixture(std::string_view name) {
  return slurp(fs::path(ORVO_SETTINGS_FIXTURES) / std::string(name));
}

struct FileCase {
  const char* fixture;
  SyncSettings loaded;  // what a load gives before the save
  // The file after the save, with R for the record; empty: the file holds only "sync", and the
  // old bytes are kept as settings.json.unreadable.
  std::string after;
  bool undecodable = false;  // a "sync" member is there but does not decode
};

TEST_F(SettingsStore, SavesEveryKindOfFileWithoutLosingIt) {
  using enum SyncState;
  const FileCase cases[] = {
      {"bom.json",
       {.state = Enabled},
       "\xEF\xBB\xBF{\n  \"editor\": {\"font\": 12},\n  \"sync\": R\n}\n"},
      // Not JSON, or not as the JSON library (and so the tool's other readers) reads it.
      {"trailing_comma.json", {}, ""},
      {"comment.json", {}, ""},
      {"truncated.json", {}, ""},
      {"not_utf8.json", {}, ""},
      {"nul_byte.json", {}, ""},  // "nul.json" would name a device on Windows
      {"text_after.json", {}, ""},
      {"huge_exponent.json", {}, ""},
      {"lone_surrogate.json", {}, ""},
      // JSON that the library would write back otherwise: kept as written.
      {"numbers.json",
       {},
       "{\"big\": 123456789012345678901234567890, \"zero\": -0, \"hundred\": 1E2,\n"
       " \"tiny\": 1e-400, \"sync\": R}"},
      {"undecodable_state.json", {}, "{\"sync\": R}", true},
      {"undecodable_counter.json", {}, "{\"editor\": 1, \"sync\": R}", true},
      // The last value counts; the record goes where the first one stood.
      {"repeated_sync.json", {.state = Declined}, "{\"sync\": R, \"editor\": 2}"},
  };
  const fs::path backup = home() / "settings.json.unreadable";
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string before = fixture(c.fixture);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(load_from(before), c.loaded);

    // The bookkeeping's save leaves a record it could not decode alone, and does as a save
    // otherwise (checked below, after the plain save).
    const tl::expected<void, IoError> update = update_sync_settings(record);
    if (c.undecodable) {
      ASSERT_FALSE(update);
      EXPECT_EQ(update.error().error, std::errc::operation_canceled);
      EXPECT_EQ(slurp(file()), before);
    } else {
      ASSERT_TRUE(succeeded(update));
    }
    const std::string updated = slurp(file());
    fs::remove(backup);

    spill(file(), before);
    ASSERT_TRUE(succeeded(save_sync_settings(record)));
    const std::string after = slurp(file());
    if (c.after.empty()) {
      EXPECT_EQ(after, with_record("{\n  \"sync\": R\n}"));
      EXPECT_EQ(slurp(backup), before);
      EXPECT_EQ(names_in(home()),
                (std::vector<std::string>{"settings.json", "settings.json.unreadable"}));
      fs::remove(backup);
    } else {
      EXPECT_EQ(after, with_record(c.after));
      EXPECT_EQ(names_in(home()), std::vector<std::string>{"settings.json"});
    }
    if (!c.undecodable) {
      EXPECT_EQ(updated, after);
    }
    EXPECT_EQ(load_sync_settings(), record);
  }
}

TEST_F(SettingsStore, UnreadableContentGetsANameOfItsOwn) {
  const fs::path base = home() / "settings.json.unreadable";
  spill(base, "an older backup");
  spill(fs::path(base) += ".1", "another");
  for (const std::string content : {"first [", "second [", "first ["}) {
    spill(file(), content);
    ASSERT_TRUE(succeeded(save_sync_settings(record)));
  }
  EXPECT_EQ(slurp(base), "an older backup");
  EXPECT_EQ(slurp(fs::path(base) += ".1"), "another");
  EXPECT_EQ(slurp(fs::path(base) += ".2"), "first [");
  EXPECT_EQ(slurp(fs::path(base) += ".3"), "second [");
  EXPECT_EQ(names_in(home()).size(), 5u) << "the same bytes are kept once";
}

// A million levels of nesting, in another member and inside "sync": the load and the save
// neither crash nor build them as a tree, and the record still decodes.
void nests_a_million_levels(const fs::path& file) {
  constexpr std::size_t levels = 1'000'000;
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  const std::string before =
      R"({"deep": )" + deep + R"(, "sync": {"extra": )" + deep + R"(, "state": "declined"}})";
  spill(file, before);
  EXPECT_EQ(load_sync_settings(), SyncSettings{.state = SyncState::Declined});
  ASSERT_TRUE(succeeded(save_sync_settings(record)));
  EXPECT_EQ(slurp(file), with_record(R"({"deep": )" + deep + R"(, "sync": R})"));
  EXPECT_EQ(load_sync_settings(), record);

  // A "sync" value that deep does not decode; the save replaces it all the same.
  spill(file, R"({"sync": [)" + deep + R"(], "other": 1})");
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  ASSERT_TRUE(succeeded(save_sync_settings(record)));
  EXPECT_EQ(slurp(file), with_record(R"({"sync": R, "other": 1})"));
}

TEST_F(SettingsStore, NestingOfAnyDepthNeverCrashes) { nests_a_million_levels(file()); }

TEST_F(SettingsStore, SaveThatChangesNothingWritesNothing) {
  ASSERT_TRUE(succeeded(save_sync_settings(record)));
  const std::string written = slurp(file());
  // Read-only, so that a write of any kind would fail, and a save reporting success shows that
  // none was tried (permission bits bind all but root; the POSIX test checks the file's time).
  fs::permissions(file(), fs::perms::owner_read);
  EXPECT_TRUE(succeeded(save_sync_settings(record)));
  EXPECT_TRUE(succeeded(update_sync_settings(record)));
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(file()), written);
  EXPECT_EQ(names_in(home()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsStore, SaveRemovesTemporaryFilesOfEndedWriters) {
  // A process that runs for the whole test, and an identifier that no process has (beyond the
  // range POSIX systems hand out, and not a multiple of four as Windows ones are).
  const std::vector<std::string> args{"sleep-ms=60000"};
  auto sleeper =
      os::Child::start(os::path_to_utf8(test::fake_git_program()), args, os::Input::Null);
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  const std::string running = std::to_string(sleeper->pid());
  const std::string ended = "999999999";
  const std::string own = std::to_string(current_process_id());
  const std::vector<std::string> stale{"settings.json." + ended + ".0.tmp",
                                       "settings.json.unreadable." + ended + ".7.tmp",
                                       "settings.json.unreadable.2." + ended + ".1.tmp"};
  const std::vector<std::string> kept{"notes.txt",
                                      "other.json." + ended + ".0.tmp",
                                      "settings.json." + ended + ".tmp",
                                      "settings.json." + own + ".0.tmp",
                                      "settings.json." + running + ".0.tmp",
                                      "settings.json.x" + ended + ".0.tmp"};
  for (const auto* names : {&stale, &kept}) {
    for (const std::string& name : *names) spill(home() / name, "x");
  }
  ASSERT_TRUE(succeeded(save_sync_settings({})));
  sleeper->terminate();
  std::vector<std::string> expected = kept;
  expected.push_back("settings.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(home()), expected);
}

}  // namespace

// For the POSIX test, which runs it under a small stack.
void nests_a_million_levels_for_test(const fs::path& file) { nests_a_million_levels(file); }

}  // namespace orvo::app_settings
