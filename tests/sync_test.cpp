#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <string>

#include "common/app_settings/app_settings.h"
#include "common/fake_git_path.h"
#include "common/os/path.h"
#include "common/sync/failure.h"
#include "common/sync/schedule.h"
#include "common/sync/sync.h"
#include "common/sync/timestamp.h"
#include "common/temp_dir.h"
#include "common/temp_home.h"
#include "common/test_lock.h"
#include "common/text/utf8.h"

namespace orvo::sync {
namespace {

using namespace std::chrono_literals;
using app_settings::SyncSettings;
using app_settings::SyncState;
namespace fs = std::filesystem;

constexpr std::uint32_t max_count = std::numeric_limits<std::uint32_t>::max();

TEST(RetryBackoff, FollowsTheLadderAndCaps) {
  const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {
      {0, 60s},    {1, 300s},   {2, 900s},   {3, 3600s},
      {4, 21600s}, {5, 86400s}, {6, 86400s}, {max_count, 86400s}};
  for (const auto& [step, delay] : cases) EXPECT_EQ(retry_backoff(step), delay) << step;
}

TEST(IsRemote404, FindsTheMarksAnywhereCaseSensitively) {
  const std::pair<std::string_view, bool> cases[] = {
      {"remote: Repository not found.\nfatal: repository 'x' not found\n", true},
      {"fatal: unable to access 'https://h/x/': The requested URL returned error: 404\n", true},
      {"error: commit 4040abc does not apply", true},  // "404" inside a commit id counts too
      {"remote: Repository disabled", true},
      {"fatal: repository not found", false},  // lower-case r is none of the marks
      {"remote: repository gone", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_remote_404(text), expected) << text;
}

// The fetch's rule is narrower: a remote's stray "404" must not turn sync off.
TEST(FetchSaysRemoteMissing, TakesOnlyWhatSaysSo) {
  const std::pair<std::string_view, bool> cases[] = {
      {"fatal: repository 'https://h/x/' not found\n", true},
      {"remote: Repository not found.\n", true},
      {"error: 404 Not Found\n", true},
      {"error: 404", true},
      {"fatal: repository 'https://h/x/'\n not found\n", false},  // the two halves on two lines
      {"error: 4040abc does not apply\n", false},
      {"ssh: connect to host h port 404: Connection refused\n", false},
      {"error: commit 4040abc does not apply", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(fetch_says_remote_missing(text), expected) << text;
  }
}

// Texts as git 2.39 (with curl 7.88) and OpenSSH 9.2 print them.
TEST(FetchNeedsPerson, TellsCredentialFailuresFromOnesThatPass) {
  constexpr std::string_view ssh_tail =
      "fatal: Could not read from remote repository.\n\nPlease make sure you have the correct "
      "access rights\nand the repository exists.\n";
  const std::pair<std::string, bool> cases[] = {
      // No credentials and nobody to ask.
      {"fatal: could not read Username for 'http://127.0.0.1:8080': terminal prompts disabled\n",
       true},
      {"fatal: could not read Username for 'https://h.example': No such device or address\n", true},
      {"fatal: could not read Password for 'https://alice@h.example': terminal prompts "
       "disabled\n",
       true},
      // Credentials refused.
      {"fatal: Authentication failed for 'http://127.0.0.1:8080/team/repo.git/'\n", true},
      {"remote: HTTP Basic: Access denied\nfatal: Authentication failed for 'https://h/x.git/'\n",
       true},
      {"fatal: unable to access 'http://127.0.0.1:8080/x.git/': The requested URL returned "
       "error: 403\n",
       true},
      {"fatal: unable to access 'https://h/x.git/': The requested URL returned error: 401\n", true},
      {"fatal: unable to access 'https://h/x.git/': The requested URL returned error: 403 "
       "Forbidden\n",
       true},
      {"git@h.example: Permission denied (publickey).\r\n" + std::string(ssh_tail), true},
      {"alice@h.example: Permission denied (publickey,password).\r\n" + std::string(ssh_tail),
       true},
      {"Host key verification failed.\r\n" + std::string(ssh_tail), true},
      // Failures that pass by themselves, or that no credential mends.
      {"fatal: unable to access 'http://nohost.invalid/x.git/': Could not resolve host: "
       "nohost.invalid\n",
       false},
      {"fatal: unable to access 'http://127.0.0.1:40403/x.git/': Failed to connect to 127.0.0.1 "
       "port 40403 after 0 ms: Couldn't connect to server\n",
       false},
      {"fatal: unable to access 'https://h/x.git/': Failed to connect to h port 443 after 130000 "
       "ms: Connection timed out\n",
       false},
      {"fatal: unable to access 'https://h/x.git/': Operation timed out after 30000 milliseconds "
       "with 0 out of 0 bytes received\n",
       false},
      {"ssh: connect to host 127.0.0.1 port 9: Connection refused\r\n" + std::string(ssh_tail),
       false},
      {"ssh: Could not resolve hostname nohost.invalid: Name or service not known\r\n" +
           std::string(ssh_tail),
       false},
      {"ssh: connect to host h port 22: Network is unreachable\r\n" + std::string(ssh_tail), false},
      {"fatal: unable to connect to 127.0.0.1:\n127.0.0.1[0: 127.0.0.1]: errno=Connection "
       "refused\n",
       false},
      {"fatal: unable to access 'https://h/x.git/': The requested URL returned error: 500\n",
       false},
      {"fatal: unable to access 'https://h/x.git/': The requested URL returned error: 4031\n",
       false},
      {"error: cannot open .git/FETCH_HEAD: Permission denied\n", false},
      {"remote: Repository not found.\nfatal: repository 'https://h/x.git/' not found\n", false},
      {"fatal: authentication failed", false},  // the marks are case-sensitive
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(fetch_needs_person(text), expected) << text;
  }
}

// Texts as git 2.39 prints them; the transient ones are the same as fetch_needs_person's.
TEST(FetchNeverPasses, TellsLastingFetchFailuresFromOnesThatPass) {
  constexpr std::string_view tail =
      "fatal: Could not read from remote repository.\n\nPlease make sure you have the correct "
      "access rights\nand the repository exists.\n";
  const std::pair<std::string, bool> cases[] = {
      {"fatal: couldn't find remote ref feature\n", true},
      {"fatal: '/srv/gone.git' does not appear to be a git repository\n" + std::string(tail), true},
      {"fatal: 'origin' does not appear to be a git repository\n" + std::string(tail), true},
      {"fatal: unable to find remote helper for 'htps'\n", true},
      {"ssh: Could not resolve hostname nohost.invalid: Name or service not known\r\n" +
           std::string(tail),
       false},
      {"fatal: unable to access 'http://127.0.0.1:40403/x.git/': Failed to connect to 127.0.0.1 "
       "port 40403 after 0 ms: Couldn't connect to server\n",
       false},
      {"fatal: unable to access 'https://h/x.git/': The requested URL returned error: 502\n",
       false},
      {"fatal: Couldn't find remote ref feature\n", false},  // case-sensitive
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(fetch_never_passes(text), expected) << text;
  }
}

TEST(Timestamps, AddSecondsParsesRfc3339AndWritesUtc) {
  struct Case {
    std::string_view input;
    std::chrono::seconds delay;
    std::string_view expected;
  };
  const Case cases[] = {
      {"2025-01-31T08:15:00+02:00", 60s, "2025-01-31T06:16:00Z"},
      {"2025-01-31T08:15:00Z", 86400s, "2025-02-01T08:15:00Z"},
      {"2025-01-31t08:15:00z", 0s, "2025-01-31T08:15:00Z"},
      {"2025-01-31T08:15:00.999999Z", 1s, "2025-01-31T08:15:01Z"},  // fraction dropped
      {"2025-01-01T00:30:00+01:00", 0s, "2024-12-31T23:30:00Z"},
      {"2024-12-31T22:00:00-05:30", 0s, "2025-01-01T03:30:00Z"},
      {"2024-02-29T23:59:59-00:00", 1s, "2024-03-01T00:00:00Z"},
      {"2016-12-31T23:59:60Z", 0s, "2017-01-01T00:00:00Z"},  // leap second
      // Not RFC 3339: returned unchanged.
      {"not a timestamp", 60s, "not a timestamp"},
      {"", 60s, ""},
      {"2025-02-29T00:00:00Z", 60s, "2025-02-29T00:00:00Z"},
      {"2025-13-01T00:00:00Z", 60s, "2025-13-01T00:00:00Z"},
      {"2025-01-31T24:00:00Z", 60s, "2025-01-31T24:00:00Z"},
      {"2025-01-31T08:15:00", 60s, "2025-01-31T08:15:00"},
      {"2025-01-31 08:15:00Z", 60s, "2025-01-31 08:15:00Z"},
      {"2025-01-31T08:15:00.Z", 60s, "2025-01-31T08:15:00.Z"},
      {"2025-01-31T08:15:00+24:00", 60s, "2025-01-31T08:15:00+24:00"},
      {"2025-01-31T08:15:00+0200", 60s, "2025-01-31T08:15:00+0200"},
      {"2025-01-31T08:15:00Z ", 60s, "2025-01-31T08:15:00Z "},
      {"25-01-31T08:15:00Z", 60s, "25-01-31T08:15:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add_seconds_to_timestamp(c.input, c.delay), c.expected) << c.input;
  }
}

TEST(Timestamps, ParseGivesTheInstantInUtc) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  const sys_seconds base = sys_days{2025y / January / 31} + 8h + 15min;
  const std::pair<std::string_view, std::optional<sys_seconds>> cases[] = {
      {"2025-01-31T08:15:00Z", base},
      {"2025-01-31t08:15:00z", base},
      {"2025-01-31T10:15:00+02:00", base},
      {"2025-01-31T02:45:00-05:30", base},
      {"2025-01-31T08:15:00.999Z", base},  // the fraction is dropped, not rounded
      {"2016-12-31T23:59:60Z", sys_days{2017y / January / 1} + 0s},
      {"2025-01-31T08:15:00", std::nullopt},
      {" 2025-01-31T08:15:00Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_timestamp(text), expected) << text;
}

TEST(Schedule, DueOnlyWhenEnabledAndTheRetryTimeHasCome) {
  using namespace std::chrono;
  using enum SyncState;
  const sys_seconds now = sys_days{2025y / March / 1} + 12h;
  const sys_seconds later = now + 55s;
  struct Case {
    SyncState state;
    std::optional<std::string> retry;
    std::optional<sys_seconds> next;
    bool due;
  };
  const Case cases[] = {
      {Enabled, std::nullopt, std::nullopt, true},
      {Enabled, "2025-03-01T12:00:55Z", later, false},
      {Enabled, "2025-03-01T13:00:55+01:00", later, false},  // any offset
      {Enabled, "2025-03-01T12:00:00Z", now, true},          // due at the very second
      {Enabled, "2025-03-01T11:59:59Z", now - 1s, true},
      // A retry time that does not parse holds nothing to wait for.
      {Enabled, "soon", std::nullopt, true},
      {Enabled, "", std::nullopt, true},
      // Only an opt-in pulls on a timer, whatever the retry time says.
      {Unset, std::nullopt, std::nullopt, false},
      {RemindLater, std::nullopt, std::nullopt, false},
      {Declined, "2025-03-01T11:00:00Z", now - 1h, false},
      {Failing, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const SyncSettings s{.state = c.state, .next_retry_after_ts = c.retry};
    SCOPED_TRACE(std::string(app_settings::to_text(c.state)) + " " + c.retry.value_or("(absent)"));
    EXPECT_EQ(next_attempt(s), c.next);
    EXPECT_EQ(is_due(s, now), c.due);
  }
}

TEST(Timestamps, NowIsUtcWholeSeconds) {
  const std::string now = now_rfc3339();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
  EXPECT_EQ(add_seconds_to_timestamp(now, 0s), now);
}

TEST(RedactUrlCredentials, HidesUserInformationOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"fatal: unable to access 'https://bob:s3cr3t@example.invalid/r.git/': 403",
       "fatal: unable to access 'https://***@example.invalid/r.git/': 403"},
      {"https://ghp_token@host.invalid/x and http://u:p@h2.invalid:8080/y",
       "https://***@host.invalid/x and http://***@h2.invalid:8080/y"},
      {"remote: https://host.invalid/path@not-userinfo",
       "remote: https://host.invalid/path@not-userinfo"},
      {"ssh://git@host.invalid/r", "ssh://***@host.invalid/r"},
      {"git@host.invalid:r.git stays", "git@host.invalid:r.git stays"},
      {"://@x and https://", "://@x and https://"},
      {"no url at all", "no url at all"},
      // A password with a '/': the user information still ends at the '@'.
      {"fatal: 'http://alice:s3c/ret@host.invalid/repo' failed",
       "fatal: 'http://***@host.invalid/repo' failed"},
      {"https://alice:a/b/c@host.invalid/team@2024/x", "https://***@host.invalid/team@2024/x"},
      {"http://alice:/ret@h.invalid/r", "http://***@h.invalid/r"},
      // A host and a port of digits: the '@' belongs to the path.
      {"https://host.invalid:8080/team@2024/x", "https://host.invalid:8080/team@2024/x"},
      {"https://host.invalid/team@2024/x", "https://host.invalid/team@2024/x"},
      // No '@' after the slash: nothing to mask.
      {"https://alice:s3c/ret and more", "https://alice:s3c/ret and more"},
      // A "://" inside a password that was masked starts no URL of its own.
      {"http://a:b/x://c:d/y@h.invalid/", "http://***@h.invalid/"},
      // URLs whose passwords share one end: each is masked up to it.
      {"a://b:c/d e://f:g/h@i", "a://b:c/d e://***@i"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact_url_credentials(text), expected);
  }
}

TEST(BoundedReason, KeepsStartAndEndOnCharacterBoundaries) {
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += unit;
    return text;
  };
  const std::string cases[] = {
      repeat("a", reason_limit + 1),
      repeat("\xc3\xa9", reason_limit),          // 2-byte characters
      repeat("\xe6\x9c\xa8", reason_limit),      // 3-byte
      repeat("\xf0\x9f\x98\x80", reason_limit),  // 4-byte
      "start " + repeat("a://b:c/", 1 << 17) + "\nfatal: the end",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 16));
    const std::string cut = bounded_reason(text);
    EXPECT_LE(cut.size(), reason_limit);
    EXPECT_TRUE(text::is_valid_utf8(cut));
    const std::regex mark("\n\\[([0-9]+) bytes cut\\]\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(cut, found, mark));
    const std::string head = found.prefix();
    const std::string tail = found.suffix();
    EXPECT_TRUE(text.starts_with(head));
    EXPECT_TRUE(text.ends_with(tail));
    EXPECT_GT(head.size(), reason_limit / 2);
    EXPECT_FALSE(tail.empty());
    EXPECT_EQ(head.size() + std::stoull(found[1]) + tail.size(), text.size());
  }
  for (const std::string& fits : {std::string(), std::string("x"), repeat("a", reason_limit)}) {
    EXPECT_EQ(bounded_reason(fits), fits);
  }
}

// A fresh home directory for the settings file, and ORVO_HOME pointing at it.
class WithHome : public test::TempHome {
 protected:
  fs::path settings_file() const { return home() / "settings.json"; }
};

using Result = tl::expected<std::string, git::GitError>;
const Result failed_rebase =
    tl::unexpected(git::GitError(git::Nonzero{"error: could not apply\n"}));

TEST_F(WithHome, OrdinaryFailuresClimbTheLadder) {
  const std::chrono::seconds expected_delays[] = {60s, 300s, 900s, 3600s, 21600s, 86400s, 86400s};
  std::uint32_t count = 0;
  for (const auto delay : expected_delays) {
    record_sync_outcome(failed_rebase);
    const SyncSettings s = app_settings::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, ++count);
    ASSERT_TRUE(s.last_failure_ts && s.next_retry_after_ts);
    EXPECT_EQ(*s.next_retry_after_ts, add_seconds_to_timestamp(*s.last_failure_ts, delay));
    EXPECT_EQ(s.state, SyncState::Unset);
    EXPECT_EQ(s.last_failure_reason, "nonzero: error: could not apply");
  }
}

// A record this version cannot decode (a newer state text, a counter edited by hand) loads as
// the default; the bookkeeping must not write that default over what is stored.
TEST_F(WithHome, BookkeepingLeavesARecordItCannotDecodeAlone) {
  const std::string stored[] = {
      "{\n  \"sync\": {\"state\": \"paused\", \"remote_url\": \"https://h.invalid/r\"}\n}",
      "{\"other\": 1, \"sync\": {\"consecutive_failures\": -1, \"acked_ts\": \"x\"}}",
  };
  for (const std::string& text : stored) {
    SCOPED_TRACE(text);
    std::ofstream(settings_file(), std::ios::binary) << text;
    record_sync_outcome(failed_rebase);
    record_sync_outcome(Result("ok"));
    bump_recovered_aborts();
    std::ifstream in(settings_file(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
}

TEST_F(WithHome, CountSaturates) {
  SyncSettings start;
  start.consecutive_failures = max_count;
  ASSERT_TRUE(app_settings::save_sync_settings(start));
  record_sync_outcome(tl::unexpected(git::GitError(git::Timeout{})));
  const SyncSettings s = app_settings::load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, max_count);
  EXPECT_EQ(s.last_failure_reason, "timeout");
  EXPECT_EQ(*s.next_retry_after_ts, add_seconds_to_timestamp(*s.last_failure_ts, 86400s));
}

TEST_F(WithHome, ReasonTexts) {
  const std::pair<git::GitError, std::string> cases[] = {
      {git::SpawnFailed{}, "spawn-failed"},
      {git::Timeout{}, "timeout"},
      {git::Nonzero{""}, "nonzero: "},
      {git::Nonzero{"\nfatal: couldn't find remote ref x\n\n"},
       "nonzero: fatal: couldn't find remote ref x"},
      {git::Nonzero{"  a\n  b  \n"}, "nonzero: a\n  b"},
      {git::Nonzero{"fatal: unable to access 'https://u:pw@h.invalid/': 403\n"},
       "nonzero: fatal: unable to access 'https://***@h.invalid/': 403"},
      // A git ended by a signal: the signal, then whatever it had printed.
      {git::Nonzero{"", 9}, "signal: 9"},
      {git::Nonzero{"\n \n", 15}, "signal: 15"},
      {git::Nonzero{"error: https://u:pw@h.invalid/ gone\n", 9},
       "signal: 9: error: https://***@h.invalid/ gone"},
      {git::InProgress{"cherry-pick"}, "in-progress: cherry-pick"},
      {git::Io{std::make_error_code(std::errc::broken_pipe)},
       "io: " + std::make_error_code(std::errc::broken_pipe).message()},
  };
  for (const auto& [error, reason] : cases) {
    record_sync_outcome(tl::unexpected(error));
    EXPECT_EQ(app_settings::load_sync_settings().last_failure_reason, reason);
  }
}

// A remote may print megabytes that the redaction reads whole: its time is linear (it was
// quadratic: half an hour for 3 MB), and what is stored is bounded.
TEST_F(WithHome, AHugeErrorOutputIsRecordedQuicklyAndBounded) {
  std::string hostile = "user@host: Permission denied (publickey).\n";
  while (hostile.size() < (std::size_t{3} << 20)) hostile += "a://b:c/";
  hostile += "\nfatal: Could not read from remote repository.\n";
  const auto started = std::chrono::steady_clock::now();
  record_sync_outcome(tl::unexpected(git::GitError(git::Nonzero{hostile})));
  // Generous for a loaded machine and a sanitizer build; the quadratic form took minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const auto reason = app_settings::load_sync_settings().last_failure_reason;
  ASSERT_TRUE(reason);
  EXPECT_LE(reason->size(), reason_limit);
  EXPECT_TRUE(reason->starts_with("nonzero: user@host: Permission denied (publickey).\na://b:c/"));
  EXPECT_TRUE(reason->ends_with("\nfatal: Could not read from remote repository."));
  EXPECT_LT(fs::file_size(settings_file()), 2 * reason_limit);
}

TEST_F(WithHome, SuccessClearsFailuresAndKeepsTheRest) {
  SyncSettings start;
  start.state = SyncState::Failing;
  start.remote_url = "https://example.invalid/r.git";
  start.acked_ts = "2025-01-01T00:00:00Z";
  start.consecutive_failures = 4;
  start.recovered_aborts = 2;
  start.last_failure_ts = "2025-01-02T00:00:00Z";
  start.last_failure_reason = "timeout";
  start.next_retry_after_ts = "2025-01-02T06:00:00Z";
  ASSERT_TRUE(app_settings::save_sync_settings(start));

  record_sync_outcome(Result("ok"));
  SyncSettings expected = start;
  expected.consecutive_failures = 0;
  expected.last_failure_ts.reset();
  expected.last_failure_reason.reset();
  expected.next_retry_after_ts.reset();
  EXPECT_EQ(app_settings::load_sync_settings(), expected);
}

TEST_F(WithHome, MissingRemoteSetsFailingAndKeepsCountAndRetry) {
  SyncSettings start;
  start.consecutive_failures = 3;
  start.next_retry_after_ts = "2025-01-02T06:00:00Z";
  ASSERT_TRUE(app_settings::save_sync_settings(start));

  record_sync_outcome(
      tl::unexpected(git::GitError(git::Nonzero{"remote: Repository not found.\n"})));
  const SyncSettings s = app_settings::load_sync_settings();
  EXPECT_EQ(s.state, SyncState::Failing);
  EXPECT_EQ(s.last_failure_reason, "remote-404");
  EXPECT_TRUE(s.last_failure_ts);
  EXPECT_EQ(s.consecutive_failures, 3u);
  EXPECT_EQ(s.next_retry_after_ts, "2025-01-02T06:00:00Z");
}

TEST_F(WithHome, FirstOutcomeCreatesTheFileAndAnUnwritableOneIsIgnored) {
  record_sync_outcome(Result(""));
  ASSERT_TRUE(fs::exists(settings_file()));
  EXPECT_EQ(app_settings::load_sync_settings(), SyncSettings{});

  fs::remove(settings_file());
  fs::create_directory(settings_file());  // no save can succeed now
  record_sync_outcome(failed_rebase);
  bump_recovered_aborts();
  EXPECT_TRUE(fs::is_directory(settings_file()));
}

// A working copy's ".git" as a file, pointing at git directories made here.
class GitFile : public WithHome {
 protected:
  void write_git_file(std::string_view content) {
    std::ofstream(work() / ".git", std::ios::binary) << content;
  }
  fs::path work() const { return home() / "work"; }
  fs::path marked() const { return home() / "marked"; }
  fs::path plain() const { return home() / "plain"; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WithHome::SetUp());
    fs::create_directories(work());
    fs::create_directories(marked() / "rebase-merge");
    fs::create_directories(plain());
  }
};

TEST_F(GitFile, ReadsTheFileAsGitDoes) {
  const std::string m = os::path_to_utf8(marked());
  const std::string p = os::path_to_utf8(plain());
  const std::pair<std::string, bool> cases[] = {
      {"gitdir: " + m + "\n", true},
      {"gitdir: " + m, true},
      {"gitdir: " + m + "\r\n", true},
      {"gitdir: " + m + "\n\r\n\n", true},                  // every line end at the end goes
      {"gitdir: " + m + std::string("\0junk\n", 6), true},  // git reads the path up to a NUL
      {"gitdir: ../marked\n", true},  // relative to the working copy, as git reads it
      {"gitdir:" + m + "\n", false},  // the space belongs to the prefix
      {"  gitdir: " + m + "\n", false},
      {"gitdir:  " + m + "\n", false},  // white space is part of the name
      {"gitdir: /nowhere\ngitdir: " + m + "\n", false},
      {"gitdir: " + m + "\ngitdir: " + p + "\n", false},  // the rest is one path, with a line feed
      {"GITDIR: " + m + "\n", false},
      {"x gitdir: " + m + "\n", false},
      {"gitdir: " + p + "\n", false},
      {"gitdir: " + m + "\xff\n", false},  // not UTF-8: the file is not read
      {"gitdir: \n", false},
      {"", false},
  };
  for (const auto& [content, expected] : cases) {
    write_git_file(content);
    EXPECT_EQ(gitfile_rebase_in_progress(work()), expected) << content;
  }
  fs::remove(work() / ".git");
  fs::create_directories(work() / ".git" / "rebase-merge");
  EXPECT_FALSE(gitfile_rebase_in_progress(work())) << "a .git directory is not a .git file";
}

TEST_F(GitFile, RebaseInProgressLooksInTheGitDirectoryAndThroughTheFile) {
  EXPECT_FALSE(rebase_in_progress(work())) << "no .git at all";
  write_git_file("gitdir: " + os::path_to_utf8(marked()) + "\n");
  EXPECT_TRUE(rebase_in_progress(work()));
  write_git_file("gitdir: " + os::path_to_utf8(plain()) + "\n");
  EXPECT_FALSE(rebase_in_progress(work()));
  fs::remove(work() / ".git");
  for (const std::string_view marker : {"rebase-merge", "rebase-apply"}) {
    fs::create_directories(work() / ".git" / marker);
    EXPECT_TRUE(rebase_in_progress(work())) << marker;
    EXPECT_FALSE(gitfile_rebase_in_progress(work())) << marker;
    fs::remove(work() / ".git" / marker);
  }
  EXPECT_FALSE(rebase_in_progress(work())) << "a .git directory without a marker";
}

// Without git nothing of the tree can be kept, so nothing is undone or counted: the state stays
// for a later pull.
TEST_F(GitFile, RecoveryWithoutGitUndoesNothing) {
  test::SearchPathScope path(test::SearchPathScope::Git::Missing);
  recover_interrupted_rebase(work());  // no .git at all: nothing happens
  EXPECT_FALSE(fs::exists(settings_file()));

  write_git_file("gitdir: " + os::path_to_utf8(marked()) + "\n");
  recover_interrupted_rebase(work());
  EXPECT_TRUE(fs::exists(marked() / "rebase-merge"));
  EXPECT_EQ(app_settings::load_sync_settings().recovered_aborts, 0u);

  fs::remove(work() / ".git");
  fs::create_directories(work() / ".git" / "rebase-apply");
  recover_interrupted_rebase(work());
  EXPECT_TRUE(fs::exists(work() / ".git" / "rebase-apply"));
  EXPECT_EQ(app_settings::load_sync_settings().recovered_aborts, 0u);
}

TEST_F(WithHome, RecoveredAbortsSaturate) {
  SyncSettings full;
  full.recovered_aborts = max_count - 1;
  ASSERT_TRUE(app_settings::save_sync_settings(full));
  bump_recovered_aborts();
  EXPECT_EQ(app_settings::load_sync_settings().recovered_aborts, max_count);
  bump_recovered_aborts();
  EXPECT_EQ(app_settings::load_sync_settings().recovered_aborts, max_count);
}

}  // namespace
}  // namespace orvo::sync
