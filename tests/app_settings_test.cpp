#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_settings_test.h"
#include "common/app_settings/file_io.h"
#include "common/app_settings/home_rules.h"

namespace orvo::app_settings {
namespace {

// ---- decoding the "sync" value ----

struct DecodeCase {
  std::string sync;                      // JSON text of the "sync" value
  std::optional<SyncSettings> expected;  // absent: decoding fails, the default record results
};

TEST_F(SettingsStore, DecodesTheSyncValue) {
  using S = SyncSettings;
  using enum SyncState;
  const SyncSettings full{
      Failing, "https://example.invalid/r.git", "t1", "t2", "t3", 7, 4294967295u, "t4", "", "t5"};
  // Every failing row also holds a valid "state", so a partly decoded record would show.
  const DecodeCase cases[] = {
      {R"({})", S{}},
      {R"({"state": "enabled"})", S{.state = Enabled}},
      {R"({"state": "unset"})", S{}},
      {R"({"state": "declined"})", S{.state = Declined}},
      {R"({"state": "remind-later"})", S{.state = RemindLater}},
      {R"({"state": "failing"})", S{.state = Failing}},
      {R"({"state": "Enabled", "recovered_aborts": 1})", std::nullopt},
      {R"({"state": "remind_later", "recovered_aborts": 1})", std::nullopt},
      {R"({"state": " enabled", "recovered_aborts": 1})", std::nullopt},
      {R"({"state": null, "recovered_aborts": 1})", std::nullopt},
      {R"({"state": 1, "recovered_aborts": 1})", std::nullopt},
      {R"({"state": {"declined": null}})", S{.state = Declined}},
      {R"({"state": {"declined": null, "declined": null}})", S{.state = Declined}},
      {R"({"state": {"declined": 1}, "recovered_aborts": 1})", std::nullopt},
      {R"({"state": {"declined": {}}, "recovered_aborts": 1})", std::nullopt},
      {R"({"state": {}, "recovered_aborts": 1})", std::nullopt},
      {R"({"state": {"declined": null, "enabled": null}, "recovered_aborts": 1})", std::nullopt},
      {R"({"state": {"Declined": null}, "recovered_aborts": 1})", std::nullopt},
      {R"({"state": ["declined"], "recovered_aborts": 1})", std::nullopt},
      {R"({"state": "enabled", "consecutive_failures": 0})", S{.state = Enabled}},
      {R"({"consecutive_failures": 4294967295})", S{.consecutive_failures = 4294967295u}},
      {R"({"state": "enabled", "consecutive_failures": -1})", std::nullopt},
      {R"({"state": "enabled", "consecutive_failures": -0})", std::nullopt},
      {R"({"state": "enabled", "consecutive_failures": 4294967296})", std::nullopt},
      {R"({"state": "enabled", "consecutive_failures": 18446744073709551616})", std::nullopt},
      {R"({"state": "enabled", "consecutive_failures": 2.5})", std::nullopt},
      {R"({"state": "enabled", "consecutive_failures": 1.0})", std::nullopt},
      {R"({"state": "enabled", "consecutive_failures": 1e2})", std::nullopt},
      {R"({"state": "enabled", "recovered_aborts": "3"})", std::nullopt},
      {R"({"state": "enabled", "recovered_aborts": null})", std::nullopt},
      {R"({"state": "enabled", "recovered_aborts": true})", std::nullopt},
      {R"({"remote_url": null, "acked_ts": "x"})", S{.acked_ts = "x"}},
      {R"({"last_failure_reason": ""})", S{.last_failure_reason = ""}},
      {R"({"remote_url": "gr\u00fc\u00df \ud83d\ude00"})",
       S{.remote_url = "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"}},
      {R"({"state": "enabled", "remote_url": 5})", std::nullopt},
      {R"({"state": "enabled", "next_retry_after_ts": false})", std::nullopt},
      {R"({"state": "enabled", "last_prompted_ts": ["x"]})", std::nullopt},
      {R"({"state": "enabled", "remind_after_ts": {}})", std::nullopt},
      {R"({"state": "enabled", "extra": [1, {"deep": true}]})", S{.state = Enabled}},
      {R"({"State": "bogus", "Remote_url": 1, "remote_url": "u"})", S{.remote_url = "u"}},
      {R"({"state": "enabled", "state": "declined"})", S{.state = Declined}},
      {R"({"recovered_aborts": "x", "recovered_aborts": 2})", S{.recovered_aborts = 2}},
      {R"({"state": "enabled", "state": 7})", std::nullopt},
      {R"({"state": "failing", "remote_url": "https://example.invalid/r.git",
           "last_prompted_ts": "t1", "remind_after_ts": "t2", "acked_ts": "t3",
           "consecutive_failures": 7, "recovered_aborts": 4294967295, "last_failure_ts": "t4",
           "last_failure_reason": "", "next_retry_after_ts": "t5"})",
       full},
      {R"(["enabled", "u", null])", S{.state = Enabled, .remote_url = "u"}},
      {R"([])", S{}},
      {R"([{"declined": null}])", S{.state = Declined}},
      {R"(["failing", "https://example.invalid/r.git", "t1", "t2", "t3", 7, 4294967295, "t4",
           "", "t5"])",
       full},
      {R"(["failing", "https://example.invalid/r.git", "t1", "t2", "t3", 7, 4294967295, "t4",
           "", "t5", null])",
       std::nullopt},
      {R"(["enabled", 5])", std::nullopt},
      {R"(["enabled", null, null, null, null, -1])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("enabled")", std::nullopt},
      {R"(3)", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.sync);
    const std::string content = R"({"sync": )" + c.sync + "}";
    EXPECT_EQ(load_from(content), c.expected.value_or(SyncSettings{}));
    EXPECT_EQ(slurp(file()), content) << "a load never changes the file";
  }
}

TEST_F(SettingsStore, LoadFallsBackToDefaultForUnusableDocuments) {
  const std::string enabled = R"({"sync": {"state": "enabled"}})";
  struct Case {
    std::string content;
    bool usable;
  };
  const Case cases[] = {
      {enabled, true},
      {" \t\r\n" + enabled + "\n\n ", true},
      {R"({"other": 1, "sync": {"state": "enabled"}, "more": [null]})", true},
      {"", false},
      {"   \n", false},
      {"not json", false},
      {R"({"sync": {"state": "enabled"})", false},
      {enabled + " x", false},
      {enabled + enabled, false},
      {enabled + std::string("\0", 1), false},
      {enabled + std::string("\0", 1) + R"(, "more": 1})", false},
      {"\xEF\xBB\xBF" + enabled, true},  // Windows editors write a byte order mark
      {R"({"sync": {"state": "enabled", "remote_url": "a)"
       "\xFF"
       R"("}})",
       false},
      {R"({"other": ")"
       "\xC0\xAF"
       R"(", "sync": {"state": "enabled"}})",
       false},
      {R"([{"sync": {"state": "enabled"}}])", false},
      {R"({"nested": {"sync": {"state": "enabled"}}})", false},
      {R"({"Sync": {"state": "enabled"}})", false},
      {R"("sync")", false},
      {R"(["enabled"])", false},  // the array form is for the "sync" value only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    EXPECT_EQ(load_from(c.content),
              c.usable ? SyncSettings{.state = SyncState::Enabled} : SyncSettings{});
  }
}

// ---- the settings file ----

TEST_F(SettingsStore, MissingFileLoadsDefaultAndSaveCreatesIt) {
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_TRUE(fs::is_directory(home())) << "a load creates the home directory";
  EXPECT_TRUE(fs::is_empty(home())) << "but never a file, the lock file neither";
  // Nothing stored is no fault: the default record is what there is.
  EXPECT_EQ(read_sync_settings(), SyncSettings{});
  for (const char* nothing : {R"({"editor": 1})", R"({"sync": null})"}) {
    spill(file(), nothing);
    EXPECT_EQ(read_sync_settings(), SyncSettings{}) << nothing;
  }
  fs::remove(file());

  const SyncSettings saved{
      SyncState::RemindLater, "u\"\\\n\x01 \xC3\xA9", std::nullopt, "", "t", 4294967295u, 1,
      std::nullopt,           "remote-404",           std::nullopt};
  ASSERT_TRUE(succeeded(save_sync_settings(saved)));
  EXPECT_EQ(load_sync_settings(), saved);
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(SettingsStore, WritesTheExactLayout) {
  ASSERT_TRUE(succeeded(save_sync_settings({})));
  EXPECT_EQ(slurp(file()), default_file);

  // A file in this layout, as an earlier save wrote it, comes out in the layout again.
  spill(file(),
        "{\n"
        "  \"b\": [],\n"
        "  \"a\": {},\n"
        "  \"n\": [\n"
        "    1,\n"
        "    {\n"
        "      \"x\": \"\xC3\xA9\\t\"\n"
        "    }\n"
        "  ],\n"
        "  \"sync\": null,\n"
        "  \"z\": \"last\"\n"
        "}");
  const SyncSettings record{.state = SyncState::Failing,
                            .consecutive_failures = 3,
                            .last_failure_ts = "2025-03-01T12:00:00Z",
                            .last_failure_reason = "remote-404"};
  ASSERT_TRUE(succeeded(save_sync_settings(record)));
  EXPECT_EQ(slurp(file()),
            "{\n"
            "  \"b\": [],\n"
            "  \"a\": {},\n"
            "  \"n\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"\xC3\xA9\\t\"\n"
            "    }\n"
            "  ],\n"
            "  \"sync\": {\n"
            "    \"state\": \"failing\",\n"
            "    \"remote_url\": null,\n"
            "    \"last_prompted_ts\": null,\n"
            "    \"remind_after_ts\": null,\n"
            "    \"acked_ts\": null,\n"
            "    \"consecutive_failures\": 3,\n"
            "    \"recovered_aborts\": 0,\n"
            "    \"last_failure_ts\": \"2025-03-01T12:00:00Z\",\n"
            "    \"last_failure_reason\": \"remote-404\",\n"
            "    \"next_retry_after_ts\": null\n"
            "  },\n"
            "  \"z\": \"last\"\n"
            "}");
}

TEST_F(SettingsStore, SaveKeepsOtherMembersAndPlacesSync) {
  struct Case {
    std::string before;
    std::string after;  // with S for the written "sync" object
  };
  const Case cases[] = {
      // "sync" keeps its place, with the new value (members it does not know: see
      // SaveKeepsForeignMembersOfSyncAndTheLineEnds).
      {R"({"z": 1, "sync": {"state": "enabled"}, "a": "x"})", R"({"z": 1, "sync": S, "a": "x"})"},
      // Missing "sync" is added last, spaced like the member before it.
      {R"({"z": 1, "a": "x"})", R"({"z": 1, "a": "x", "sync": S})"},
      {R"({"z":1,"a":"x"} )", R"({"z":1,"a":"x", "sync": S} )"},
      {"{\n    \"a\": 1\n}", "{\n    \"a\": 1,\n  \"sync\": S\n}"},
      {R"({})", "{\n  \"sync\": S\n}"},
      {" { \n } \n", " {\n  \"sync\": S\n} \n"},
      // A repeated name stays as written; the record goes where the first "sync" stood and the
      // later ones go, with the separator in front of them.
      {R"({"a": 1, "sync": 5, "b": 2, "a": 3, "sync": 6})",
       R"({"a": 1, "sync": S, "b": 2, "a": 3})"},
      {R"({"sync": 5 , "sync": 6,"sync":7, "b": 2})", R"({"sync": S, "b": 2})"},
      // Numbers keep their text, whatever the library would make of them.
      {R"({"big": 18446744073709551615, "neg": -9223372036854775808, "f": 0.50, "e": 1E2})",
       R"({"big": 18446744073709551615, "neg": -9223372036854775808, "f": 0.50, "e": 1E2, "sync": S})"},
      // Names with escapes are read unescaped: this one is "sync".
      {R"({"\u0073ync": 1, "x": "\"sync\": 2"})", R"({"\u0073ync": S, "x": "\"sync\": 2"})"},
  };
  const SyncSettings record{.state = SyncState::Declined, .recovered_aborts = 2};
  const std::string record_text =
      "{\n"
      "    \"state\": \"declined\",\n"
      "    \"remote_url\": null,\n"
      "    \"last_prompted_ts\": null,\n"
      "    \"remind_after_ts\": null,\n"
      "    \"acked_ts\": null,\n"
      "    \"consecutive_failures\": 0,\n"
      "    \"recovered_aborts\": 2,\n"
      "    \"last_failure_ts\": null,\n"
      "    \"last_failure_reason\": null,\n"
      "    \"next_retry_after_ts\": null\n"
      "  }";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    spill(file(), c.before);
    ASSERT_TRUE(succeeded(save_sync_settings(record)));
    std::string expected = c.after;
    expected.replace(expected.find(": S") + 2, 1, record_text);
    EXPECT_EQ(slurp(file()), expected);
    EXPECT_EQ(load_sync_settings(), record);
  }
}

TEST_F(SettingsStore, SaveReplacesUnusableContentAndKeepsItBeside) {
  const std::string cases[] = {
      "",
      "{\"a\": 1",
      "[1, 2]",
      "\"text\"",
      "{\"a\": \"\xFF\"}",
      "{\"a\": 1} {}",
      std::string("{\"a\": 1}\0, \"b\": 2}", 16),
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE(testing::PrintToString(content));
    spill(file(), content);
    // Told as what it is, and a change (a pull's bookkeeping) leaves it; only a save replaces it.
    EXPECT_EQ(read_sync_settings(), tl::unexpected(ReadError{ReadFault::NotJson, {}}));
    bool changed = false;
    const tl::expected<void, IoError> change =
        change_sync_settings([&](SyncSettings&) { changed = true; });
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().error, std::errc::operation_canceled);
    EXPECT_FALSE(changed);
    EXPECT_EQ(slurp(file()), content);
    ASSERT_TRUE(succeeded(save_sync_settings({})));
    EXPECT_EQ(slurp(file()), default_file);
    if (content.empty()) {
      EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}))
          << "nothing to keep";
    } else {
      EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock",
                                                            "settings.json.unreadable"}));
      EXPECT_EQ(slurp(home() / "settings.json.unreadable"), content);
      fs::remove(home() / "settings.json.unreadable");
    }
  }
}

TEST_F(SettingsStore, SaveRefusesTextThatIsNotUtf8AndWritesNothing) {
  spill(file(), R"({"keep": true})");
  const tl::expected<void, IoError> result =
      save_sync_settings({.remote_url = std::string("bad \xFF byte")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, std::errc::illegal_byte_sequence);
  EXPECT_FALSE(result.error().message.empty()) << "carries the JSON writer's message";
  EXPECT_EQ(slurp(file()), R"({"keep": true})");
}

TEST_F(SettingsStore, DirectoryAtTheSettingsPathIsNeitherReadNorReplaced) {
  spill(file() / "inside", "x");
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  const tl::expected<SyncSettings, ReadError> read = read_sync_settings();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().fault, ReadFault::CannotRead);
  EXPECT_EQ(read.error().error, std::errc::is_a_directory);
  const tl::expected<void, IoError> result = save_sync_settings({.state = SyncState::Enabled});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, std::errc::is_a_directory);
  // A read that fails is no missing file: a change never sees a default record for it.
  bool changed = false;
  const tl::expected<void, IoError> change =
      change_sync_settings([&](SyncSettings&) { changed = true; });
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().error, std::errc::is_a_directory);
  EXPECT_FALSE(changed);
  EXPECT_EQ(names_in(file()), std::vector<std::string>{"inside"});
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(SettingsStore, HomeThatIsARegularFileFailsTheSave) {
  spill(root() / "plain", "x");
  const ScopedEnv plain_home("ORVO_HOME", os::path_to_utf8(root() / "plain"));
  EXPECT_EQ(app_home_dir(), root() / "plain");
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_FALSE(save_sync_settings({}));
  EXPECT_EQ(slurp(root() / "plain"), "x");
}

TEST_F(SettingsStore, ConcurrentSavesLeaveOneWholeRecordAndNoTemporaryFiles) {
  constexpr std::uint32_t threads = 4, saves = 25;
  std::vector<std::thread> savers;
  std::vector<int> failures(threads, 0);
  for (std::uint32_t t = 0; t < threads; ++t) {
    savers.emplace_back([t, &failures] {
      for (std::uint32_t i = 0; i < saves; ++i) {
        // Every record's two counters agree and are not 0, so a mix of two records, or a torn
        // file read as the default record, would show.
        const std::uint32_t n = t * saves + i + 1;
        if (!save_sync_settings({.consecutive_failures = n, .recovered_aborts = n})) ++failures[t];
      }
    });
  }
  for (std::thread& saver : savers) saver.join();
  EXPECT_EQ(failures, std::vector<int>(threads, 0));
  const SyncSettings last = load_sync_settings();
  EXPECT_EQ(last.consecutive_failures, last.recovered_aborts);
  EXPECT_GE(last.consecutive_failures, 1u);
  EXPECT_LE(last.consecutive_failures, threads * saves);
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(SettingsStore, FailedReplaceRemovesItsTemporaryFile) {
  // rename() cannot put a file over a non-empty directory.
  spill(root() / "target" / "inside", "x");
  const std::error_code error = replace_file_atomically(root() / "target", "new");
  EXPECT_TRUE(error);
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"target"}));
  EXPECT_EQ(slurp(root() / "target" / "inside"), "x");
}

TEST_F(SettingsStore, OrvoHomeIsCreatedAndReturnedVerbatim) {
  const std::string nested = os::path_to_utf8(root() / "a" / "b" / "c") + "/";
  const ScopedEnv var("ORVO_HOME", nested);
  EXPECT_EQ(os::path_to_utf8(app_home_dir()), nested) << "not normalised";
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(settings_path(), fs::path(nested) / "settings.json");

  spill(fs::path(nested) / "mine", "x");
  EXPECT_EQ(os::path_to_utf8(app_home_dir()), nested);
  EXPECT_EQ(names_in(nested), std::vector<std::string>{"mine"}) << "an existing one is untouched";
}

TEST_F(SettingsStore, OrvoHomeNamingARegularFileIsReturned) {
  spill(root() / "plain", "x");
  const ScopedEnv var("ORVO_HOME", os::path_to_utf8(root() / "plain"));
  EXPECT_EQ(app_home_dir(), root() / "plain");
}

TEST_F(SettingsStore, EmptyOrUnsetOrvoHomeUsesTheDefault) {
  // Both platforms' first choice, so the default is the same wherever the test runs.
  const ScopedEnv data("XDG_DATA_HOME", os::path_to_utf8(root() / "data"));
  const ScopedEnv local("LOCALAPPDATA", os::path_to_utf8(root() / "data"));
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    const ScopedEnv var("ORVO_HOME", value);
    EXPECT_EQ(default_home_dir(), root() / "data" / "orvo");
    EXPECT_EQ(app_home_dir(), root() / "data" / "orvo");
    EXPECT_TRUE(fs::is_directory(root() / "data" / "orvo"));
  }
}

TEST_F(SettingsStore, UncreatableHomeIsFatalNamingItsSource) {
  spill(root() / "plain", "x");
  {
    const ScopedEnv var("ORVO_HOME", os::path_to_utf8(root() / "plain" / "sub"));
    const std::string text = fatal_text([] { app_home_dir(); });
    EXPECT_TRUE(text.starts_with("Failed to create ORVO_HOME directory: ")) << text;
    EXPECT_TRUE(fatal_text([] { load_sync_settings(); }).starts_with("Failed to create ORVO"));
  }
  {
    const ScopedEnv var("ORVO_HOME", std::nullopt);
    const ScopedEnv data("XDG_DATA_HOME", os::path_to_utf8(root() / "plain"));
    const ScopedEnv local("LOCALAPPDATA", os::path_to_utf8(root() / "plain"));
    const std::string text = fatal_text([] { app_home_dir(); });
    EXPECT_TRUE(text.starts_with("Failed to create orvo home directory: ")) << text;
  }
}

TEST_F(SettingsStore, ToTextIsTheTextTheStoreReadsAndWrites) {
  using enum SyncState;
  const std::pair<SyncState, std::string_view> cases[] = {{Unset, "unset"},
                                                          {Enabled, "enabled"},
                                                          {Declined, "declined"},
                                                          {RemindLater, "remind-later"},
                                                          {Failing, "failing"}};
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(to_text(state), text);
    EXPECT_EQ(load_from(fmt::format(R"({{"sync": {{"state": "{}", "recovered_aborts": 1}}}})",
                                    to_text(state)))
                  .state,
              state)
        << text;
    ASSERT_TRUE(save_sync_settings(SyncSettings{.state = state}));
    const auto saved = nlohmann::json::parse(test::read_normalized(file()));
    EXPECT_EQ(saved["sync"]["state"], std::string(text));
  }
}

// ---- the default location rules, with the environment passed in ----

struct RuleCase {
  std::map<std::string, std::string, std::less<>> env;
  std::optional<fs::path> expected;  // absent: a fatal error
};

EnvLookup lookup_in(const std::map<std::string, std::string, std::less<>>& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DefaultHome, WindowsRule) {
  const fs::path local = "C:\\Users\\u\\AppData\\Local";
  const fs::path profile = "C:\\Users\\u";
  const RuleCase cases[] = {
      {{{"LOCALAPPDATA", local.string()}}, local / "orvo"},
      {{{"LOCALAPPDATA", local.string()}, {"USERPROFILE", "X:\\other"}}, local / "orvo"},
      {{{"LOCALAPPDATA", ""}, {"USERPROFILE", profile.string()}},
       profile / "AppData" / "Local" / "orvo"},
      {{{"USERPROFILE", profile.string()}}, profile / "AppData" / "Local" / "orvo"},
      {{{"USERPROFILE", ""}}, fs::path("AppData") / "Local" / "orvo"},
      {{{"LOCALAPPDATA", ""}, {"USERPROFILE", ""}}, fs::path("AppData") / "Local" / "orvo"},
      {{}, std::nullopt},
      {{{"LOCALAPPDATA", ""}}, std::nullopt},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    if (c.expected) {
      EXPECT_EQ(windows_default_home(lookup_in(c.env)), *c.expected);
    } else {
      const std::string text = fatal_text([&] { windows_default_home(lookup_in(c.env)); });
      EXPECT_TRUE(text.starts_with("LOCALAPPDATA or USERPROFILE must be set on Windows: ")) << text;
    }
  }
  // A base that ends in a separator gets no second one.
  const std::map<std::string, std::string, std::less<>> trailing{{"LOCALAPPDATA", "D:/data/"}};
  EXPECT_EQ(windows_default_home(lookup_in(trailing)).generic_string(), "D:/data/orvo");
}

TEST(DefaultHome, PosixRule) {
  if (!fs::path("/home/u").is_absolute()) GTEST_SKIP() << "POSIX paths are not absolute here";
  const RuleCase cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, fs::path("/x/data") / "orvo"},
      {{{"XDG_DATA_HOME", "/x/data/"}}, fs::path("/x/data/orvo")},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}},
       fs::path("/home/u") / ".local" / "share" / "orvo"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       fs::path("/home/u") / ".local" / "share" / "orvo"},
      {{{"HOME", "/home/u"}}, fs::path("/home/u") / ".local" / "share" / "orvo"},
      {{}, std::nullopt},
      {{{"HOME", ""}}, std::nullopt},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "relative"}}, std::nullopt},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    if (c.expected) {
      EXPECT_EQ(posix_default_home(lookup_in(c.env)), *c.expected);
    } else {
      const std::string text = fatal_text([&] { posix_default_home(lookup_in(c.env)); });
      EXPECT_TRUE(text.starts_with("XDG_DATA_HOME or HOME must be set to an absolute path: "))
          << text;
    }
  }
}

}  // namespace
}  // namespace orvo::app_settings
