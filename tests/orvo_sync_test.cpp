// The orvo-sync command as a user runs it: the built program, started as a child, against real
// repositories made here and the settings file of a temporary home.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/fake_git_path.h"
#include "common/os/path.h"
#include "common/os/process.h"
#include "common/scoped_env.h"
#include "common/sync/timestamp.h"
#include "common/sync_fixtures.h"
#include "common/temp_home.h"
#include "orvo_sync_run.h"
#include "sync_repos.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_settings::SyncSettings;
using app_settings::SyncState;

std::string in_seconds(std::chrono::seconds delay) {
  return sync::add_seconds_to_timestamp(sync::now_rfc3339(), delay);
}

// What a pull says of the user's edits it set aside in `entry`.
std::string set_aside(const std::string& entry) {
  return "your edits were set aside in " + entry + ": see them with 'git stash show -p " + entry +
         "', restore them with 'git stash apply " + entry + "'";
}

// Without git: what the command says of itself and of its record.
class CommandLine : public TempHome {};

TEST_F(CommandLine, HelpVersionAndUsageErrors) {
  const Outcome help = orvo_sync({"--help"});
  EXPECT_EQ(help.code, 0) << help;
  EXPECT_TRUE(help.out.starts_with("Usage: orvo-sync [-C DIR] pull [-b BRANCH] [--if-due] [-q]\n"))
      << help;
  // Every option, and every exit status, is told.
  for (const std::string_view told :
       {"--quiet", "--branch=BRANCH", "--porcelain[=v1]", "enable", "disable", "   0  ", "   1  ",
        "  64  ", "  70  ", "  73  ", "  75  "}) {
    EXPECT_NE(help.out.find(told), std::string::npos) << told;
  }
  EXPECT_EQ(orvo_sync({"pull", "-b", "main", "--help"}).out, help.out);
  EXPECT_EQ(orvo_sync({"-C", "x", "status", "-h"}).out, help.out);

  const Outcome version = orvo_sync({"--version"});
  EXPECT_EQ(version.code, 0) << version;
  EXPECT_EQ(version.out, std::string("orvo-sync ") + ORVO_VERSION + "\n");

  const std::vector<std::string> wrong[] = {{},
                                            {"frob"},
                                            {"-C", "x"},
                                            {"pull", "-x"},
                                            {"pull", "-qx"},
                                            {"pull", "-C"},
                                            {"pull", "-b"},
                                            {"pull", "--branch"},
                                            {"pull", "-b", ""},
                                            {"pull", "--branch="},
                                            {"pull", "--if-due=yes"},
                                            {"pull", "--frob"},
                                            {"pull", "--porcelain"},
                                            {"status", "--json"},
                                            {"status", "--porcelain=v2"},
                                            {"status", "-q"},
                                            {"enable", "-b", "main"},
                                            {"disable", "extra"},
                                            {"--version", "pull"},
                                            {"pull", "extra"},
                                            {"pull", "--", "extra"}};
  for (const auto& args : wrong) {
    const Outcome run = orvo_sync(args);
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(run.code, 64) << run;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("orvo-sync: ")) << run;
    EXPECT_TRUE(run.err.ends_with("\nTry 'orvo-sync --help'.\n")) << run;
  }
}

TEST_F(CommandLine, AHomeThatCannotBeCreatedIsToldWithItsPath) {
  write_file(root() / "plain", "x");
  const std::string home = os::path_to_utf8(root() / "plain" / "home");
  const ScopedEnv set("ORVO_HOME", home);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"},
                                               {"status", "--porcelain"},
                                               {"pull", "--if-due"},
                                               {"enable"},
                                               {"disable"}}) {
    const Outcome run = orvo_sync(args);
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(run.code, 73) << run;
    EXPECT_TRUE(run.err.starts_with("orvo-sync: Failed to create ORVO_HOME directory: ")) << run;
    EXPECT_TRUE(run.err.ends_with(" (" + home + ")\n")) << run;
    EXPECT_EQ(run.out, "");
  }
}

// No variable names a home at all: nothing to create, a setup the command cannot work in.
TEST_F(CommandLine, AHomeThatNoVariableNamesIsAnInternalError) {
  const ScopedEnv orvo_home("ORVO_HOME", std::nullopt);
  const ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  const ScopedEnv home("HOME", "relative");
  const ScopedEnv local("LOCALAPPDATA", std::nullopt);
  const ScopedEnv profile("USERPROFILE", std::nullopt);
  const Outcome run = orvo_sync({"status"});
  EXPECT_EQ(run.code, 70) << run;
  EXPECT_TRUE(run.err.starts_with("orvo-sync: ") &&
              run.err.find(" must be set") != std::string::npos)
      << run;
  EXPECT_EQ(run.out, "");
}

TEST_F(CommandLine, StatusInWords) {
  struct Case {
    SyncSettings record;
    std::string expected;
  };
  const Case cases[] = {
      {SyncSettings{},
       "unset; no failures; no automatic pulls: run 'orvo-sync enable' to turn automatic pulls "
       "on"},
      {SyncSettings{.state = SyncState::RemindLater},
       "remind-later; no failures; no automatic pulls: run 'orvo-sync enable' to turn automatic "
       "pulls on"},
      {SyncSettings{.state = SyncState::Enabled}, "enabled; no failures; due now"},
      {SyncSettings{.state = SyncState::Enabled,
                    .consecutive_failures = 2,
                    .recovered_aborts = 1,
                    .last_failure_ts = "2025-03-01T15:48:21+01:00",
                    .last_failure_reason =
                        "nonzero: Rebasing (1/1)\rerror: could not apply 91b13b6... edit\n"
                        "hint: Resolve all conflicts manually\nCould not apply 91b13b6... edit",
                    .next_retry_after_ts = "2025-03-01T14:53:21Z"},
       "enabled; 2 failures in a row, last at 2025-03-01T14:48:21Z: git failed: could not apply "
       "91b13b6... edit; due now; 1 unfinished rebase repaired so far"},
      {SyncSettings{.state = SyncState::Failing,
                    .last_failure_ts = "2025-03-01T14:48:21Z",
                    .last_failure_reason = "remote-404"},
       "failing since 2025-03-01T14:48:21Z: the remote repository was not found; automatic "
       "pulls stay off until 'orvo-sync enable' turns them back on"},
      // A pull by hand succeeded since: the state stays, and says why it came.
      {SyncSettings{.state = SyncState::Failing},
       "failing since a pull found the remote repository missing; no failures; automatic pulls "
       "stay off until 'orvo-sync enable' turns them back on"},
      // ... and one failed for another reason.
      {SyncSettings{.state = SyncState::Failing,
                    .consecutive_failures = 1,
                    .last_failure_ts = "2025-03-01T14:48:21Z",
                    .last_failure_reason = "timeout"},
       "failing since a pull found the remote repository missing; 1 failure, last at "
       "2025-03-01T14:48:21Z: git took too long and was stopped; automatic pulls stay off until "
       "'orvo-sync enable' turns them back on"},
      {SyncSettings{.state = SyncState::Declined,
                    .consecutive_failures = 1,
                    .last_failure_ts = "yesterday",
                    .last_failure_reason = "timeout"},
       "declined; 1 failure, last at yesterday: git took too long and was stopped; no automatic "
       "pulls: run 'orvo-sync enable' to turn automatic pulls on"},
      {SyncSettings{.state = SyncState::Enabled,
                    .consecutive_failures = 3,
                    .last_failure_reason = "io: Invalid argument",
                    .next_retry_after_ts = in_seconds(2 * 86400s + 5 * 3600s + 1800s)},
       "enabled; 3 failures in a row: I/O error: Invalid argument; next try in 2 d 5 h"},
  };
  const std::string settings_line =
      "\nsettings file: " + os::path_to_utf8(app_settings::settings_path()) + "\n";
  for (const Case& c : cases) {
    ASSERT_TRUE(app_settings::save_sync_settings(c.record));
    const Outcome run = orvo_sync({"status"});
    EXPECT_EQ(run.code, 0) << run;
    EXPECT_EQ(run.out, c.expected + settings_line);
    EXPECT_EQ(run.err, "");
  }

  // A failure of today shows its time of day alone.
  const std::string now = sync::now_rfc3339();
  ASSERT_TRUE(app_settings::save_sync_settings(
      SyncSettings{.state = SyncState::Enabled,
                   .consecutive_failures = 1,
                   .last_failure_ts = now,
                   .last_failure_reason = "spawn-failed",
                   .next_retry_after_ts = sync::add_seconds_to_timestamp(now, 60s)}));
  const Outcome run = orvo_sync({"status"});
  ASSERT_TRUE(run.out.ends_with(settings_line)) << run;
  EXPECT_TRUE(std::regex_match(
      run.out.substr(0, run.out.size() - settings_line.size()),
      std::regex("enabled; 1 failure, last at (" + now + "|" + now.substr(11) +
                 "): git could not be started; next try in (1 min|[1-5]?[0-9] s)")))
      << run;
}

// What a remote or a settings file holds must not drive the terminal: a title, a cleared
// screen, colours, a C1 control that some terminals take as ESC [.
TEST_F(CommandLine, StatusInWordsEscapesControlCharacters) {
  struct Case {
    SyncSettings record;
    std::string expected;
  };
  const auto failed = [](std::string reason) {
    return SyncSettings{.last_failure_reason = std::move(reason)};
  };
  const std::string tail =
      "; no automatic pulls: run 'orvo-sync enable' to turn automatic pulls on\nsettings file: " +
      os::path_to_utf8(app_settings::settings_path()) + "\n";
  const Case cases[] = {
      {failed("nonzero: error: \x1b]0;pwned\x07title"),
       "unset; last failure: git failed: \\x1b]0;pwned\\x07title" + tail},
      {failed("nonzero: fatal: \x1b[2J\x1b[31mred\x1b[0m"),
       "unset; last failure: git failed: \\x1b[2J\\x1b[31mred\\x1b[0m" + tail},
      {failed("nonzero: fatal: \xc2\x9b"
              "31m \xc3\xa9t\xc3\xa9 \\ kept"),
       "unset; last failure: git failed: \\xc2\\x9b31m \xc3\xa9t\xc3\xa9 \\ kept" + tail},
      {failed("io: a\x7f\tb"), "unset; last failure: I/O error: a\\x7f\\tb" + tail},
      {failed("\x1b[5mown words\x1b[0m"), "unset; last failure: \\x1b[5mown words\\x1b[0m" + tail},
      {SyncSettings{.consecutive_failures = 1,
                    .last_failure_ts = "\x1b[2Jyesterday",
                    .last_failure_reason = "timeout"},
       "unset; 1 failure, last at \\x1b[2Jyesterday: git took too long and was stopped" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.expected));
    ASSERT_TRUE(app_settings::save_sync_settings(c.record));
    const Outcome run = orvo_sync({"status"});
    EXPECT_EQ(run.code, 0) << run;
    EXPECT_EQ(run.out, c.expected);
  }
  // The porcelain form writes a C1 control out as well.
  ASSERT_TRUE(
      app_settings::save_sync_settings(failed("nonzero: \xc2\x9b"
                                              "2J")));
  EXPECT_NE(orvo_sync({"status", "--porcelain"})
                .out.find("\nlast_failure_reason=nonzero: "
                          "\\xc2\\x9b2J\n"),
            std::string::npos);
}

TEST_F(CommandLine, StatusPorcelainIsEveryFieldAsAKeyValueLine) {
  ASSERT_TRUE(app_settings::save_sync_settings(
      SyncSettings{.state = SyncState::RemindLater,
                   .remote_url = "https://example.invalid/r.git",
                   .consecutive_failures = 2,
                   .recovered_aborts = 4294967295u,
                   .last_failure_ts = "2025-03-01T14:48:21Z",
                   .last_failure_reason = "nonzero: a\\b\nc\rd\te\x01",
                   .next_retry_after_ts = "2025-03-01T14:53:21Z"}));
  // A backslash is escaped too: a Windows path doubles its separators.
  std::string settings_file;
  for (const char c : os::path_to_utf8(app_settings::settings_path())) {
    settings_file += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  const Outcome run = orvo_sync({"status", "--porcelain"});
  EXPECT_EQ(run.code, 0) << run;
  EXPECT_EQ(run.out,
            "state=remind-later\n"
            "remote_url=https://example.invalid/r.git\n"
            "last_prompted_ts=\n"
            "remind_after_ts=\n"
            "acked_ts=\n"
            "consecutive_failures=2\n"
            "recovered_aborts=4294967295\n"
            "last_failure_ts=2025-03-01T14:48:21Z\n"
            "last_failure_reason=nonzero: a\\\\b\\nc\\rd\\te\\x01\n"
            "next_retry_after_ts=2025-03-01T14:53:21Z\n"
            "due=no\n"
            "next_attempt_in=0\n"
            "settings_file=" +
                settings_file + "\n");

  ASSERT_TRUE(app_settings::save_sync_settings(
      SyncSettings{.state = SyncState::Enabled, .next_retry_after_ts = in_seconds(600s)}));
  const Outcome later = orvo_sync({"status", "--porcelain"});
  EXPECT_NE(later.out.find("\ndue=no\nnext_attempt_in="), std::string::npos) << later;
  EXPECT_TRUE(std::regex_search(later.out, std::regex("\nnext_attempt_in=(600|59[0-9])\n")))
      << later;
}

// A working clone without upstream tracking, behind its remote by one commit.
class Command : public SyncRepos {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SyncRepos::SetUp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(make_work(work()));
    ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  }
  fs::path work() const { return root() / "work"; }
  std::string dir() const { return os::path_to_utf8(work()); }
};

TEST_F(Command, PullSaysWhatItDid) {
  ASSERT_NO_FATAL_FAILURE(commit("other.txt", "other\n", "second commit"));
  write_file(work() / "seed.txt", "local edit\n");
  const Outcome pulled = orvo_sync({"pull", "-C", dir()});
  EXPECT_EQ(pulled.code, 0) << pulled;
  EXPECT_EQ(pulled.out, "pulled 2 commits; " + set_aside("stash@{0}") + "\n");
  EXPECT_EQ(pulled.err, "");
  EXPECT_EQ(read_normalized(work() / "seed.txt"), "seed v2\n");
  EXPECT_EQ(git_stdout(work(), {"show", "stash@{0}:seed.txt"}), "local edit");
  // The entry names what made it, so that it stands out from the user's own.
  EXPECT_EQ(git_stdout(work(), {"stash", "list", "--format=%s"}),
            "On " + branch_ + ": orvo-sync: set aside before pulling " + branch_);
  // The commands the words give work as given.
  EXPECT_NE(git_stdout(work(), {"stash", "show", "-p", "stash@{0}"}).find("+local edit"),
            std::string::npos);

  const Outcome again = orvo_sync({"pull", "-C", dir(), "-b", branch_});
  EXPECT_EQ(again.code, 0) << again;
  EXPECT_EQ(again.out, "already up to date\n");

  ASSERT_NO_FATAL_FAILURE(commit("third.txt", "third\n", "third commit"));
  write_file(work() / "new.txt", "untracked\n");
  const Outcome quiet = orvo_sync({"pull", "-q", "-C", dir()});
  EXPECT_EQ(quiet.code, 0) << quiet;
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_EQ(read_normalized(work() / "third.txt"), "third\n");
  // The older entry moved down the list; the new one is on top.
  EXPECT_EQ(git_stdout(work(), {"show", "stash@{1}:seed.txt"}), "local edit");
}

// An ignored file where origin now has one is kept in a stash entry of its own, which the words
// name.
TEST_F(Command, PullNamesWhereItKeptAnIgnoredFile) {
  write_file(work() / ".git" / "info" / "exclude", ".env\n");
  write_file(work() / ".env", "the user's\n");
  ASSERT_NO_FATAL_FAILURE(commit(".env", "origin's\n", "track .env"));
  const Outcome pulled = orvo_sync({"pull", "-C", dir()});
  EXPECT_EQ(pulled.code, 0) << pulled;
  EXPECT_EQ(pulled.out, "pulled 2 commits; ignored files where origin/" + branch_ +
                            " now has files were kept in stash@{0}: .env\n");
  EXPECT_EQ(git_stdout(work(), {"show", "stash@{0}^3:.env"}), "the user's");
  EXPECT_EQ(read_normalized(work() / ".env"), "origin's\n");
}

TEST_F(Command, PullTakesTheCurrentFolderAndItsBranch) {
  const fs::path before = fs::current_path();
  fs::current_path(work());
  const Outcome pulled = orvo_sync({"pull"});
  fs::current_path(before);
  EXPECT_EQ(pulled.code, 0) << pulled;
  EXPECT_EQ(pulled.out, "pulled 1 commit\n");
  EXPECT_EQ(read_normalized(work() / "seed.txt"), "seed v2\n");
}

TEST_F(Command, AFolderNameBeyondAsciiReachesThePull) {
  const fs::path other = root() / fs::path(u8"w\u00f6rk \u6728");
  ASSERT_NO_FATAL_FAILURE(make_work(other));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v3\n", "seed commit v3"));
  write_file(other / "seed.txt", "local edit\n");
  const Outcome run = orvo_sync({"pull", "-C", os::path_to_utf8(other)});
  EXPECT_EQ(run.code, 0) << run;
  EXPECT_EQ(run.out, "pulled 1 commit; " + set_aside("stash@{0}") + "\n");
  EXPECT_EQ(read_normalized(other / "seed.txt"), "seed v3\n");
}

TEST_F(Command, IfDueSkipsUnlessTheRecordSaysSo) {
  struct Case {
    SyncSettings record;
    std::string says;  // a regular expression
  };
  const Case skipped[] = {
      {SyncSettings{},
       "not due: sync is unset; run 'orvo-sync enable' to turn automatic pulls "
       "on\n"},
      {SyncSettings{.state = SyncState::Declined},
       "not due: sync is declined; run 'orvo-sync enable' to turn automatic pulls on\n"},
      {SyncSettings{.state = SyncState::RemindLater},
       "not due: sync is remind-later; run 'orvo-sync enable' to turn automatic pulls on\n"},
      {SyncSettings{.state = SyncState::Enabled, .next_retry_after_ts = in_seconds(600s)},
       "not due: next try in (10 min|9 min [0-5]?[0-9] s)\n"},
  };
  for (const Case& c : skipped) {
    ASSERT_TRUE(app_settings::save_sync_settings(c.record));
    const Outcome run = orvo_sync({"pull", "--if-due", "-C", dir()});
    EXPECT_EQ(run.code, 75) << run;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.says))) << run;
    EXPECT_EQ(run.err, "");
    const Outcome quiet = orvo_sync({"pull", "--if-due", "-q", "-C", dir()});
    EXPECT_EQ(quiet.code, 75) << quiet;
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_EQ(app_settings::load_sync_settings(), c.record) << "a skipped pull wrote the record";
    EXPECT_EQ(read_normalized(work() / "seed.txt"), "seed\n") << "a skipped pull pulled";
  }

  const SyncSettings due{.state = SyncState::Enabled,
                         .consecutive_failures = 1,
                         .last_failure_ts = in_seconds(-61s),
                         .last_failure_reason = "timeout",
                         .next_retry_after_ts = in_seconds(-1s)};
  ASSERT_TRUE(app_settings::save_sync_settings(due));
  const Outcome run = orvo_sync({"pull", "--if-due", "-C", dir()});
  EXPECT_EQ(run.code, 0) << run;
  EXPECT_EQ(run.out, "pulled 1 commit\n");
  EXPECT_EQ(app_settings::load_sync_settings(), SyncSettings{.state = SyncState::Enabled});
}

// A failed pull's words and exit status: 1 when it needs a person, 64 for a branch name that
// cannot be one, 75 when it may pass by itself.
TEST_F(Command, FailedPullsSayWhichStepAndWhyAndWhetherToWait) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of stderr, or its start when `prefix`
    bool prefix = false;
  };
  const auto check = [](const Case& c) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome run = orvo_sync(c.args);
    EXPECT_EQ(run.code, c.code) << run;
    EXPECT_EQ(run.out, "");
    if (c.prefix) {
      EXPECT_TRUE(run.err.starts_with(c.err)) << run;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
  };
  const Case attached[] = {
      {{"pull", "-C", dir(), "-b", "no-such-branch"},
       1,
       "orvo-sync: fetching 'no-such-branch' from origin failed: git failed: couldn't find "
       "remote ref refs/heads/no-such-branch\n"},
      {{"pull", "-C", dir(), "-b", "two..dots"},
       64,
       "orvo-sync: 'two..dots' is not a valid branch name\n"},
      {{"pull", "-C", dir(), "--branch=HEAD"},
       64,
       "orvo-sync: 'HEAD' is not a valid branch name\n"},
      {{"pull", "-C", os::path_to_utf8(root() / "no-repo")},
       1,
       "orvo-sync: cannot tell the branch checked out in ",
       true},
  };
  for (const Case& c : attached) check(c);
  EXPECT_EQ(read_normalized(work() / "seed.txt"), "seed\n");

  // Nothing listens on port 1 of the loopback: the remote cannot be reached, for now.
  const std::string url = git_stdout(work(), {"remote", "get-url", "origin"});
  ASSERT_NO_FATAL_FAILURE(
      git_checked(work(), {"remote", "set-url", "origin", "git://127.0.0.1:1/remote.git"}));
  check({{"pull", "-C", dir()},
         75,
         "orvo-sync: fetching '" + branch_ + "' from origin failed: git failed: ",
         true});
  ASSERT_NO_FATAL_FAILURE(git_checked(work(), {"remote", "set-url", "origin", url}));

  ASSERT_NO_FATAL_FAILURE(git_checked(work(), {"checkout", "-q", "--detach"}));
  const Case detached[] = {
      {{"pull", "-C", dir()},
       1,
       "orvo-sync: HEAD is detached; check out the branch to sync it, or name it with -b\n"},
      {{"pull", "-C", dir(), "-b", branch_},
       1,
       "orvo-sync: HEAD is detached; check out " + branch_ + " to sync it\n"},
  };
  for (const Case& c : detached) check(c);
  EXPECT_EQ(read_normalized(work() / "seed.txt"), "seed\n");
}

// git's habits: options before or after the command's name, clustered, glued to their value or
// after '=', relative -C after -C, and "--" to end them.
TEST_F(Command, OptionsAreTakenAsGitTakesThem) {
  const std::string parent = os::path_to_utf8(root());
  const std::vector<std::string> forms[] = {
      {"-C", dir(), "pull"},
      {"-C" + dir(), "pull"},
      {"pull", "--branch=" + branch_, "-C", dir()},
      {"pull", "--branch", branch_, "-C", dir(), "--"},
      {"-C", parent, "-C", "work", "pull", "-b" + branch_},
      {"pull", "-C", dir()},
      {"pull", "-qC", dir()},
      {"-qC", dir(), "pull", "--quiet"},
      {"pull", "-qb", branch_, "-C", dir()},
  };
  int n = 3;
  // The first pull also takes the commit that the fixture made.
  std::string pulled = "pulled 2 commits\n";
  for (const auto& args : forms) {
    SCOPED_TRACE(testing::PrintToString(args));
    const std::string content = "seed v" + std::to_string(n++) + "\n";
    ASSERT_NO_FATAL_FAILURE(commit("seed.txt", content, "next commit"));
    const Outcome run = orvo_sync(args);
    EXPECT_EQ(run.code, 0) << run;
    const bool quiet = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a == "--quiet" || a.starts_with("-q");
    });
    EXPECT_EQ(run.out, quiet ? "" : pulled);
    pulled = "pulled 1 commit\n";
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_normalized(work() / "seed.txt"), content);
  }
}

// A remote that answers through ssh prints what it likes on git's standard error.
TEST_F(Command, TheRemotesEscapeSequencesReachNoTerminal) {
  ASSERT_NO_FATAL_FAILURE(
      git_checked(work(), {"remote", "set-url", "origin", "ssh://example.invalid/r.git"}));
  const os::Environment env{
      .unset = {},
      .set = {{"GIT_SSH", os::path_to_utf8(fake_git_program())},
              {"GIT_SSH_VARIANT", "simple"},
              {"FAKE_GIT",
               "err=error:\\s\\x1b]0;pwned\\x07\\x1b[2J\\x1b[31mPermission\\sdenied\\s"
               "(publickey).\\xc2\\x9b0m\\n exit=255"}}};
  const std::string escaped =
      "git failed: \\x1b]0;pwned\\x07\\x1b[2J\\x1b[31mPermission denied (publickey).\\xc2\\x9b0m";
  const Outcome pulled = orvo_sync({"pull", "-C", dir()}, env);
  EXPECT_EQ(pulled.code, 1) << pulled;
  EXPECT_EQ(pulled.err,
            "orvo-sync: fetching '" + branch_ + "' from origin failed: " + escaped + "\n");
  // The fetch needed a person, so it was recorded; the record in words is escaped too.
  const Outcome status = orvo_sync({"status"});
  EXPECT_NE(status.out.find(": " + escaped + "; no automatic pulls"), std::string::npos) << status;
  for (const Outcome* run : {&pulled, &status}) {
    EXPECT_EQ((run->out + run->err).find_first_of("\x1b\x07"), std::string::npos) << *run;
  }
}

// Inside a git hook, GIT_DIR names the hook's repository: the command's own reading of the
// branch checked out must not see it, nor must any git of the pull.
TEST_F(Command, TheCallersGitDirNamesNothing) {
  const fs::path elsewhere = root() / "elsewhere";
  ASSERT_NO_FATAL_FAILURE(make_work(elsewhere));
  ASSERT_NO_FATAL_FAILURE(git_checked(elsewhere, {"checkout", "-q", "-b", "hooked"}));
  const std::string hooked = git_stdout(elsewhere, {"rev-parse", "HEAD"});
  const os::Environment env{.unset = {},
                            .set = {{"GIT_DIR", os::path_to_utf8(elsewhere / ".git")},
                                    {"GIT_WORK_TREE", os::path_to_utf8(elsewhere)}}};
  const Outcome pulled = orvo_sync({"pull", "-C", dir()}, env);
  EXPECT_EQ(pulled.code, 0) << pulled;
  EXPECT_EQ(pulled.out, "pulled 1 commit\n");
  EXPECT_EQ(read_normalized(work() / "seed.txt"), "seed v2\n");
  EXPECT_EQ(current_branch(work()), branch_);
  EXPECT_EQ(git_stdout(elsewhere, {"rev-parse", "HEAD"}), hooked);
  EXPECT_EQ(current_branch(elsewhere), "hooked");

  // The entry of the stash is found in the working copy's list too, not in the hook's.
  ASSERT_NO_FATAL_FAILURE(commit("other.txt", "other\n", "second commit"));
  write_file(work() / "seed.txt", "local edit\n");
  write_file(elsewhere / "seed.txt", "hook's edit\n");
  ASSERT_NO_FATAL_FAILURE(git_checked(elsewhere, {"stash", "-q"}));
  write_file(elsewhere / "seed.txt", "hook's edit 2\n");
  ASSERT_NO_FATAL_FAILURE(git_checked(elsewhere, {"stash", "-q"}));
  const Outcome stashed = orvo_sync({"pull", "-C", dir()}, env);
  EXPECT_EQ(stashed.code, 0) << stashed;
  EXPECT_EQ(stashed.out, "pulled 1 commit; " + set_aside("stash@{0}") + "\n");
}

TEST_F(Command, AConflictIsToldAndTheNextPullFindsTheBranchOfTheStoppedRebase) {
  // The working clone deletes the file the remote changes: a conflict "theirs" cannot settle.
  ASSERT_NO_FATAL_FAILURE(git_checked(work(), {"rm", "-q", "seed.txt"}));
  ASSERT_NO_FATAL_FAILURE(git_checked(work(), {"commit", "-q", "-m", "delete seed"}));
  const std::string local = git_stdout(work(), {"rev-parse", "--short", "HEAD"});

  const std::string expected_error = "orvo-sync: rebasing onto origin/" + branch_ +
                                     " failed: git failed: could not apply " + local +
                                     "... delete seed\n";
  const Outcome first = orvo_sync({"pull", "-C", dir()});
  EXPECT_EQ(first.code, 1) << first;
  EXPECT_EQ(first.err, expected_error);

  // The stopped rebase has detached HEAD; the command still pulls the branch it was on.
  const Outcome second = orvo_sync({"pull", "-C", dir()});
  EXPECT_EQ(second.code, 1) << second;
  EXPECT_EQ(second.err, expected_error);

  const Outcome status = orvo_sync({"status"});
  const std::string first_line = status.out.substr(0, status.out.find('\n'));
  EXPECT_TRUE(std::regex_match(
      first_line, std::regex("unset; 2 failures in a row, last at [0-9:TZ-]+: git failed: could "
                             "not apply " +
                             local +
                             "\\.\\.\\. delete seed; no automatic pulls: run 'orvo-sync "
                             "enable' to turn automatic pulls on; 1 unfinished rebase repaired "
                             "so far")))
      << status;
  // Once the remote deletes the file too, the local commit is no conflict any more.
  ASSERT_NO_FATAL_FAILURE(git_checked(seeder(), {"rm", "-q", "seed.txt"}));
  ASSERT_NO_FATAL_FAILURE(git_checked(seeder(), {"commit", "-q", "-m", "remote delete"}));
  ASSERT_NO_FATAL_FAILURE(git_checked(seeder(), {"push", "-q", "origin", "HEAD"}));
  const Outcome third = orvo_sync({"pull", "-C", dir()});
  EXPECT_EQ(third.code, 0) << third;
  EXPECT_EQ(third.out, "aborted the rebase an earlier pull left unfinished; pulled 2 commits\n");
  EXPECT_EQ(current_branch(work()), branch_);
}

TEST_F(Command, IfDueOnAFailingRecordNeedsAPersonAndSaysHowToGoOn) {
  const SyncSettings failing{.state = SyncState::Failing,
                             .last_failure_ts = "2025-03-01T14:48:21Z",
                             .last_failure_reason = "remote-404"};
  ASSERT_TRUE(app_settings::save_sync_settings(failing));
  const std::string said =
      "orvo-sync: not pulling: sync is failing since 2025-03-01T14:48:21Z: the remote repository "
      "was not found; automatic pulls stay off until 'orvo-sync enable' turns them back on\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pull", "--if-due", "-C", dir()},
        {"pull", "--if-due", "-qC", dir()}}) {
    const Outcome run = orvo_sync(args);
    EXPECT_EQ(run.code, 1) << run;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, said) << "-q keeps what needs a person";
  }
  EXPECT_EQ(app_settings::load_sync_settings(), failing);
  EXPECT_EQ(read_normalized(work() / "seed.txt"), "seed\n");

  const Outcome enabled = orvo_sync({"enable"});
  EXPECT_EQ(enabled.code, 0) << enabled;
  const Outcome pulled = orvo_sync({"pull", "--if-due", "-C", dir()});
  EXPECT_EQ(pulled.code, 0) << pulled;
  EXPECT_EQ(read_normalized(work() / "seed.txt"), "seed v2\n");
}

// enable and disable change the state alone: the rest of the record and of the file stay.
TEST_F(CommandLine, EnableAndDisableChangeTheStateAlone) {
  struct Case {
    SyncState before;
    std::string command;
    SyncState after;
    std::string says;
  };
  const Case cases[] = {
      {SyncState::Unset, "enable", SyncState::Enabled,
       "sync enabled (it was unset); 'orvo-sync pull --if-due' pulls when the record says it is "
       "due\n"},
      {SyncState::Failing, "enable", SyncState::Enabled,
       "sync enabled (it was failing since 2025-03-01T14:48:21Z: the remote repository was not "
       "found); 'orvo-sync pull --if-due' pulls when the record says it is due\n"},
      {SyncState::Declined, "enable", SyncState::Enabled,
       "sync enabled (it was declined); 'orvo-sync pull --if-due' pulls when the record says it "
       "is due\n"},
      {SyncState::Enabled, "enable", SyncState::Enabled, "sync was enabled already\n"},
      {SyncState::Enabled, "disable", SyncState::Declined,
       "sync declined (it was enabled); 'orvo-sync pull --if-due' skips until 'orvo-sync "
       "enable'\n"},
      {SyncState::RemindLater, "disable", SyncState::Declined,
       "sync declined (it was remind-later); 'orvo-sync pull --if-due' skips until 'orvo-sync "
       "enable'\n"},
      {SyncState::Declined, "disable", SyncState::Declined, "sync was declined already\n"},
  };
  const fs::path file = app_settings::settings_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " from " + std::string(app_settings::to_text(c.before)));
    SyncSettings record{.state = c.before,
                        .remote_url = "u",
                        .consecutive_failures = 2,
                        .recovered_aborts = 3,
                        .last_failure_ts = "2025-03-01T14:48:21Z",
                        .last_failure_reason = "remote-404"};
    write_file(file, R"({"editor": {"font": 12}})");
    ASSERT_TRUE(app_settings::save_sync_settings(record));
    const Outcome run = orvo_sync({c.command});
    EXPECT_EQ(run.code, 0) << run;
    EXPECT_EQ(run.out, c.says);
    EXPECT_EQ(run.err, "");
    record.state = c.after;
    EXPECT_EQ(app_settings::load_sync_settings(), record);
    EXPECT_TRUE(read_normalized(file).starts_with("{\"editor\": {\"font\": 12},"))
        << read_normalized(file);

    ASSERT_TRUE(app_settings::save_sync_settings({.state = c.before}));
    const Outcome quiet = orvo_sync({c.command, "-q"});
    EXPECT_EQ(quiet.code, 0) << quiet;
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_EQ(app_settings::load_sync_settings().state, c.after);
  }
}

// A settings file that is there but cannot be read, or whose record does not decode: told by
// every command, never taken for the default record, and never written over by a pull.
TEST_F(Command, ARecordThatCannotBeReadIsToldAndLeftAsItIs) {
  struct Case {
    std::string name;
    std::string content;  // empty with `directory`: a folder in the file's place
    bool directory;
    std::string words;  // what follows "the settings file <path>" or names the member
  };
  const std::string file = os::path_to_utf8(app_settings::settings_path());
  const std::string not_json = "the settings file " + file +
                               " is not JSON with an object at the top (cut short, or a slip in "
                               "an edit); mend it, or move it away to start afresh";
  const Case cases[] = {
      {"cut short", R"({"editor": 1, "sync": {"state": "enabled")", false, not_json},
      {"empty", "", false, not_json},
      {"misspelt state", R"({"editor": 1, "sync": {"state": "enabeld"}})", false,
       "the \"sync\" member of the settings file " + file +
           " does not decode (a state or value this version does not know); mend it by hand"},
      {"a folder", "", true, "the settings file " + file + " cannot be read: "},
  };
  int n = 3;
  std::string pulled_content = "seed\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = app_settings::settings_path();
    fs::remove_all(path);
    if (c.directory) {
      fs::create_directory(path);
    } else {
      write_file(path, c.content);
    }
    struct Run {
      std::vector<std::string> args;
      std::string before;  // what comes before the words
    };
    const Run runs[] = {
        {{"status"}, ""},
        {{"status", "--porcelain"}, ""},
        {{"pull", "--if-due", "-C", dir()}, "cannot tell whether a pull is due: "},
        {{"pull", "--if-due", "-q", "-C", dir()}, "cannot tell whether a pull is due: "},
        {{"enable"}, "sync was not enabled: "},
        {{"disable", "-q"}, "sync was not disabled: "},
    };
    for (const Run& r : runs) {
      SCOPED_TRACE(testing::PrintToString(r.args));
      const Outcome run = orvo_sync(r.args);
      EXPECT_EQ(run.code, 1) << run;
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(run.err.starts_with("orvo-sync: " + r.before + c.words)) << run;
    }
    EXPECT_EQ(read_normalized(work() / "seed.txt"), pulled_content)
        << "a pull not known to be due ran";

    // A pull by hand runs; its outcome goes unrecorded, and it says so.
    const std::string content = "seed v" + std::to_string(n++) + "\n";
    ASSERT_NO_FATAL_FAILURE(commit("seed.txt", content, "next commit"));
    const Outcome pulled = orvo_sync({"pull", "-q", "-C", dir()});
    EXPECT_EQ(pulled.code, 0) << pulled;
    EXPECT_EQ(pulled.out, "");
    EXPECT_TRUE(
        pulled.err.starts_with("orvo-sync: the outcome of this pull was not recorded: " + c.words))
        << pulled;
    EXPECT_EQ(read_normalized(work() / "seed.txt"), content);
    pulled_content = content;

    if (c.directory) {
      EXPECT_TRUE(fs::is_directory(path));
    } else {
      EXPECT_EQ(read_normalized(path), c.content) << "the file was written over";
    }
    EXPECT_FALSE(fs::exists(fs::path(path) += ".unreadable")) << "nothing was replaced";
  }
}

}  // namespace
}  // namespace orvo::test
