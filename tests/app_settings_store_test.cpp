// The settings file as users have it: hand edits, other programs' output, files from a newer
// version. A save changes the "sync" member and nothing else, keeps what it cannot read, and
// never crashes however deep the file nests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_settings_test.h"
#include "common/app_settings/snapshot.h"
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
    // Content that is not JSON, or a record that does not decode, is told apart from a default.
    const bool not_json = c.after.empty();
    const tl::expected<SyncSettings, ReadError> read = read_sync_settings();
    if (not_json || c.undecodable) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(),
                (ReadError{not_json ? ReadFault::NotJson : ReadFault::Undecodable, {}}));
    } else {
      EXPECT_EQ(read, c.loaded);
    }

    // A change leaves a file or a record it could not read alone, without looking at it, and
    // does as a save otherwise (checked below, after the plain save).
    std::optional<SyncSettings> given;
    const tl::expected<void, IoError> update = change_sync_settings([&](SyncSettings& stored) {
      given = stored;
      stored = record;
    });
    if (not_json || c.undecodable) {
      ASSERT_FALSE(update);
      EXPECT_EQ(update.error().error, std::errc::operation_canceled);
      EXPECT_EQ(slurp(file()), before);
      EXPECT_EQ(given, std::nullopt);
    } else {
      ASSERT_TRUE(succeeded(update));
      EXPECT_EQ(given, c.loaded);
    }
    const std::string updated = slurp(file());
    fs::remove(backup);

    spill(file(), before);
    ASSERT_TRUE(succeeded(save_sync_settings(record)));
    const std::string after = slurp(file());
    if (c.after.empty()) {
      EXPECT_EQ(after, with_record("{\n  \"sync\": R\n}"));
      EXPECT_EQ(slurp(backup), before);
      EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock",
                                                            "settings.json.unreadable"}));
      fs::remove(backup);
    } else {
      EXPECT_EQ(after, with_record(c.after));
      EXPECT_EQ(names_in(home()),
                (std::vector<std::string>{"settings.json", "settings.json.lock"}));
    }
    if (!not_json && !c.undecodable) {
      EXPECT_EQ(updated, after);
    }
    EXPECT_EQ(load_sync_settings(), record);
  }
}

TEST_F(SettingsStore, UnreadableCopiesAreKeptOnceAndOnlyTheNewestTen) {
  const fs::path base = home() / "settings.json.unreadable";
  const auto copy = [&](int n) { return fs::path(base) += "." + std::to_string(n); };
  // A pile that an earlier version left: the base name, then .1 to .14.
  spill(base, "oldest");
  for (int n = 1; n <= 14; ++n) spill(copy(n), "old " + std::to_string(n));
  for (const std::string content : {"first [", "second [", "first [", "old 14"}) {
    spill(file(), content);
    ASSERT_TRUE(succeeded(save_sync_settings(record)));
  }
  // A new copy goes one above the highest; the same bytes again make none.
  std::vector<std::string> expected{"settings.json", "settings.json.lock"};
  for (int n = 7; n <= 16; ++n) expected.push_back(copy(n).filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(home()), expected);
  EXPECT_EQ(slurp(copy(14)), "old 14");
  EXPECT_EQ(slurp(copy(15)), "first [");
  EXPECT_EQ(slurp(copy(16)), "second [");
}

// Members of "sync" that this version does not know stay where they stood, with their very
// bytes; every line the save writes ends as the file's lines do.
TEST_F(SettingsStore, SaveKeepsForeignMembersOfSyncAndTheLineEnds) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // after a change that raises recovered_aborts
  };
  const Case cases[] = {
      {"between fields",
       R"({"sync": {"state": "enabled", "paused_until": {"at": "2027-01-01T00:00:00Z",  "n" : [1,
2]}, "remote_url": "u"}})",
       R"({"sync": {
    "state": "enabled",
    "paused_until": {"at": "2027-01-01T00:00:00Z",  "n" : [1,
2]},
    "remote_url": "u",
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 1,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }})"},
      {"first, last and repeated; fields out of order",
       R"({"sync": {"v2": 1, "recovered_aborts": 4, "zzz": null, "state": "declined", "zzz": true}})",
       R"({"sync": {
    "v2": 1,
    "state": "declined",
    "zzz": true,
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 5,
    "zzz": null,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }})"},
      {"CR LF, a record there", "{\r\n  \"editor\": 1,\r\n  \"sync\": {\"x\": 1}\r\n}\r\n",
       "{\r\n  \"editor\": 1,\r\n  \"sync\": {\r\n    \"x\": 1,\r\n    \"state\": \"unset\",\r\n"
       "    \"remote_url\": null,\r\n    \"last_prompted_ts\": null,\r\n"
       "    \"remind_after_ts\": null,\r\n    \"acked_ts\": null,\r\n"
       "    \"consecutive_failures\": 0,\r\n    \"recovered_aborts\": 1,\r\n"
       "    \"last_failure_ts\": null,\r\n    \"last_failure_reason\": null,\r\n"
       "    \"next_retry_after_ts\": null\r\n  }\r\n}\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spill(file(), c.before);
    ASSERT_TRUE(succeeded(change_sync_settings([](SyncSettings& s) { ++s.recovered_aborts; })));
    EXPECT_EQ(slurp(file()), c.after);
  }

  // Where the save adds lines of its own: a new member, an empty object, content replaced.
  const std::string crlf_record =
      "{\r\n    \"state\": \"failing\",\r\n    \"remote_url\": null,\r\n"
      "    \"last_prompted_ts\": null,\r\n    \"remind_after_ts\": null,\r\n"
      "    \"acked_ts\": null,\r\n    \"consecutive_failures\": 2,\r\n"
      "    \"recovered_aborts\": 0,\r\n    \"last_failure_ts\": \"2025-03-01T12:00:00Z\",\r\n"
      "    \"last_failure_reason\": \"remote-404\",\r\n    \"next_retry_after_ts\": null\r\n  }";
  const std::pair<std::string, std::string> added[] = {
      {"{\r\n  \"editor\": 1\r\n}",
       "{\r\n  \"editor\": 1,\r\n  \"sync\": " + crlf_record + "\r\n}"},
      {"{}\r\n", "{\r\n  \"sync\": " + crlf_record + "\r\n}\r\n"},
      {"{\r\n  oops\r\n}", "{\r\n  \"sync\": " + crlf_record + "\r\n}"},
      // The first line decides; a lone CR elsewhere is no line end.
      {"{\"a\": \"\",\n \"b\": 1}\r\n",
       with_record("{\"a\": \"\",\n \"b\": 1,\n  \"sync\": R}\r\n")},
  };
  for (const auto& [before, after] : added) {
    SCOPED_TRACE(testing::PrintToString(before));
    spill(file(), before);
    ASSERT_TRUE(succeeded(save_sync_settings(record)));
    EXPECT_EQ(slurp(file()), after);
    EXPECT_EQ(load_sync_settings(), record);
  }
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
  // The member that is not a field stays, as it was.
  std::string expected = with_record(R"({"deep": )" + deep + R"(, "sync": R})");
  expected.insert(expected.find("\n    \"state\""), "\n    \"extra\": " + deep + ",");
  EXPECT_EQ(slurp(file), expected);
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
  EXPECT_TRUE(succeeded(change_sync_settings([](SyncSettings& stored) { stored = record; })));
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(file()), written);
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

// A writer killed part-way leaves its temporary file; the next writer makes its own in its
// place, and none of the leftover's bytes reach the settings file.
TEST_F(SettingsStore, LeftoverTemporaryFileNeitherBlocksNorLeaksIntoTheNextWrite) {
  struct Case {
    const char* name;
    std::string leftover;
  };
  const std::vector<Case> cases{
      {"empty", ""},
      {"cut short", "{\n  \"editor\": 1,\n  \"sync\": {"},
      {"longer than what follows", std::string(std::size_t{64} * 1024, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spill(file(), R"({"editor": 1})");
    spill(home() / "settings.json.tmp", c.leftover);
    ASSERT_TRUE(succeeded(save_sync_settings(record)));
    EXPECT_EQ(slurp(file()), with_record(R"({"editor": 1, "sync": R})"));
    EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));

    // The same for the bookkeeping's change.
    spill(home() / "settings.json.tmp", c.leftover);
    ASSERT_TRUE(succeeded(change_sync_settings([](SyncSettings& s) { ++s.recovered_aborts; })));
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1u);
    EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
  }
}

// Writers of different fields, in threads and in processes, all at once: every change counts.
TEST_F(SettingsStore, ConcurrentChangesLoseNothing) {
  spill(file(), R"({"editor": 1, "sync": {"state": "enabled", "paused_until": "x"}})");
  constexpr std::uint32_t children = 2, child_threads = 2, bumps = 15, bumper_threads = 2;
  std::vector<os::Child> started;
  const std::vector<std::string> args{"bump", std::to_string(bumps), std::to_string(child_threads)};
  for (std::uint32_t i = 0; i < children; ++i) {
    auto child = os::Child::start(ORVO_SETTINGS_SAVER, args, os::Input::Null);
    ASSERT_TRUE(child) << child.error().message();
    started.push_back(std::move(*child));
  }
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < bumper_threads; ++t) {
    threads.emplace_back([&] {
      for (std::uint32_t i = 0; i < bumps; ++i) {
        if (!change_sync_settings([](SyncSettings& s) { ++s.consecutive_failures; })) ++failures;
      }
    });
  }
  // The user's choices, made meanwhile on a thread of their own.
  threads.emplace_back([&] {
    for (std::uint32_t i = 0; i < bumps; ++i) {
      if (!change_sync_settings([i](SyncSettings& s) {
            s.state = i % 2 ? SyncState::RemindLater : SyncState::Declined;
            s.remote_url = "https://example.invalid/" + std::to_string(i);
          })) {
        ++failures;
      }
    }
  });
  // A reader sees every count only grow: never a torn file read as the default record.
  std::uint32_t lowest_seen = 0;
  bool shrank = false;
  std::thread reader([&] {
    while (writing) {
      const std::uint32_t seen = load_sync_settings().consecutive_failures;
      shrank = shrank || seen < lowest_seen;
      lowest_seen = std::max(lowest_seen, seen);
    }
  });
  for (std::thread& thread : threads) thread.join();
  for (os::Child& child : started) {
    const auto ended = child.communicate();
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_TRUE(ended->exit.success()) << "a change in a child failed";
  }
  writing = false;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(shrank);
  const SyncSettings last = load_sync_settings();
  EXPECT_EQ(last.recovered_aborts, children * child_threads * bumps);
  EXPECT_EQ(last.consecutive_failures, bumper_threads * bumps);
  const bool odd = (bumps - 1) % 2 != 0;
  EXPECT_EQ(last.state, odd ? SyncState::RemindLater : SyncState::Declined);
  EXPECT_EQ(last.remote_url, "https://example.invalid/" + std::to_string(bumps - 1));
  const std::string text = slurp(file());
  const std::string start = std::string("{\"editor\": 1, \"sync\": {\n    \"state\": ") +
                            (odd ? "\"remind-later\"" : "\"declined\"") +
                            ",\n    \"paused_until\": \"x\",\n";
  EXPECT_TRUE(text.starts_with(start)) << text;
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

// A change given an earlier snapshot ends exactly as one without it, whatever became of the file
// in between: the snapshot saves work only where the bytes are the same.
TEST_F(SettingsStore, ChangeAfterASnapshotActsOnTheFileAsItIsNow) {
  struct Case {
    const char* name;
    std::optional<std::string> then;  // the file when the snapshot is taken; none: no file
    std::optional<std::string> now;   // the file when the change runs
  };
  const std::string plain = R"({"editor": 1, "sync": {"consecutive_failures": 3}})";
  const std::vector<Case> cases{
      {"unchanged", plain, plain},
      {"other members changed", plain,
       R"({"editor": [2, 3], "window": {"x": 1}, "sync": {"state": "declined"}})"},
      // Of the same length, so that only the bytes tell them apart.
      {"members moved", plain, R"({"sync": {"consecutive_failures": 3}, "editor": 1})"},
      {"not JSON now", plain, "{\"editor\": 1, \"sync\": {"},
      {"not decodable now", plain, R"({"sync": {"state": "paused"}})"},
      {"JSON only now", "{\"editor\": 1, \"sync\": {", plain},
      {"created since", std::nullopt, plain},
      {"removed since", plain, std::nullopt},
  };
  const auto change = [](SyncSettings& s) {
    ++s.consecutive_failures;
    s.state = SyncState::Failing;
  };
  const auto place = [&](const std::optional<std::string>& text) {
    std::error_code ignored;
    fs::remove(file(), ignored);
    if (text) spill(file(), *text);
  };
  const auto contents = [&] { return fs::exists(file()) ? slurp(file()) : std::string("none"); };
  // Its error, or none.
  const auto outcome = [](const tl::expected<void, IoError>& result) {
    return result ? std::optional<IoError>() : std::optional<IoError>(result.error());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.now);
    const std::optional<IoError> expected = outcome(change_sync_settings(change));
    const std::string expected_file = contents();

    place(c.then);
    const std::optional<SettingsSnapshot> snapshot = snapshot_settings();
    EXPECT_EQ(snapshot.has_value(), c.then == plain);  // the other files are no JSON, or none
    place(c.now);
    EXPECT_EQ(outcome(snapshot ? change_sync_settings_since(*snapshot, change)
                               : change_sync_settings(change)),
              expected);
    EXPECT_EQ(contents(), expected_file);
  }
}

}  // namespace

// For the POSIX test, which runs it under a small stack.
void nests_a_million_levels_for_test(const fs::path& file) { nests_a_million_levels(file); }

}  // namespace orvo::app_settings
