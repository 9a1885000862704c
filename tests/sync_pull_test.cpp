// The pull against real repositories made here: a bare remote, a seeding clone that pushes,
// and the working clone under test. A fake git stands in only where real git cannot show the
// case (a time-out, a remote that reports a missing repository).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/fake_git_path.h"
#include "common/os/path.h"
#include "common/scoped_env.h"
#include "common/sync/pull_internals.h"
#include "common/sync/sync.h"
#include "common/sync/timestamp.h"
#include "common/sync_fixtures.h"
#include "common/temp_home.h"
#include "sync_repos.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_settings::SyncSettings;
using app_settings::SyncState;

// A working clone without upstream tracking, one commit behind nothing yet.
class Pull : public test::SyncRepos {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SyncRepos::SetUp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(make_work(work()));
  }

  fs::path work() const { return root() / "worktree"; }
  bool rebase_in_progress(const fs::path& git_dir) const {
    return fs::exists(git_dir / "rebase-merge") || fs::exists(git_dir / "rebase-apply");
  }
};

TEST_F(Pull, WorksWithoutUpstreamAndRecordsSuccess) {
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  ASSERT_FALSE(fs::exists(root() / "settings.json"));

  const auto pulled = pull_branch(branch_, work());
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(test::read_normalized(work() / "seed.txt"), "seed v2\n");
  EXPECT_TRUE(fs::exists(root() / "settings.json"));
  EXPECT_EQ(app_settings::load_sync_settings(), SyncSettings{});
}

// A store that refuses the write (its temporary file's name taken by a folder): the pull goes on
// and says that its outcome is not written down, never that it is.
TEST_F(Pull, AnOutcomeTheStoreRefusesIsNotCalledRecorded) {
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  fs::create_directories(root() / "settings.json.tmp" / "in the way");

  const PullReport report = pull_branch_report(branch_, work());
  ASSERT_TRUE(report.ok()) << *report.error;
  EXPECT_FALSE(report.recorded);
  EXPECT_TRUE(report.record_error.has_value());
  EXPECT_FALSE(fs::exists(root() / "settings.json"));
}

TEST_F(Pull, StashesChangesAndUntrackedFilesButNotIgnoredOnes) {
  ASSERT_NO_FATAL_FAILURE(commit(".gitignore", "*.log\n", "ignore logs"));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), {"pull", "origin", branch_}));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  std::ofstream(work() / "seed.txt", std::ios::binary) << "local edit\n";
  std::ofstream(work() / "untracked.txt", std::ios::binary) << "new\n";
  std::ofstream(work() / "build.log", std::ios::binary) << "ignored\n";

  const auto pulled = pull_branch(branch_, work());
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(test::read_normalized(work() / "seed.txt"), "seed v2\n");
  EXPECT_FALSE(fs::exists(work() / "untracked.txt"));
  EXPECT_EQ(test::read_normalized(work() / "build.log"), "ignored\n");
  // The changes wait in the stash; the pull never re-applies them.
  EXPECT_NE(test::git_stdout(work(), {"stash", "list"}), "");
  EXPECT_EQ(test::git_stdout(work(), {"show", "stash@{0}^3:untracked.txt"}), "new");
}

// A fetch that fails until someone changes the remote or origin is recorded with the back-off;
// one that may pass by itself (nothing listens, for now) records nothing.
TEST_F(Pull, FetchFailuresAreRecordedWhenTheyLast) {
  SyncSettings before;
  before.consecutive_failures = 2;
  before.last_failure_reason = "timeout";
  before.last_failure_ts = "2025-03-01T12:00:00Z";
  before.next_retry_after_ts = "2025-03-01T12:05:00Z";
  const fs::path plain = root() / "plain";
  fs::create_directories(plain);
  struct Case {
    const char* name;
    std::string branch;
    std::vector<std::string> origin;  // git remote arguments that make the case
    const char* reason_part;          // in the stored reason; empty: nothing recorded
  };
  const Case cases[] = {
      {"branch deleted on the remote", "no-such-branch", {}, "couldn't find remote ref"},
      {"URL naming nothing",
       branch_,
       {"set-url", "origin", os::path_to_utf8(root() / "gone.git")},
       "does not appear to be a git repository"},
      {"origin no repository",
       branch_,
       {"set-url", "origin", os::path_to_utf8(plain)},
       "does not appear to be a git repository"},
      {"nothing listens", branch_, {"set-url", "origin", "git://127.0.0.1:1/x.git"}, ""},
      {"origin removed", branch_, {"remove", "origin"}, "'origin' does not appear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app_settings::save_sync_settings(before));
    if (!c.origin.empty()) {
      std::vector<std::string> args = {"remote"};
      args.insert(args.end(), c.origin.begin(), c.origin.end());
      ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), args));
    }
    const PullReport report = pull_branch_report(c.branch, work());
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.failed_step, PullStep::Fetch);
    EXPECT_TRUE(std::holds_alternative<git::Nonzero>(*report.error)) << *report.error;
    const SyncSettings s = app_settings::load_sync_settings();
    if (std::string_view(c.reason_part).empty()) {
      EXPECT_FALSE(report.recorded);
      EXPECT_EQ(s, before);
      continue;
    }
    EXPECT_TRUE(report.recorded);
    EXPECT_EQ(s.state, before.state);
    EXPECT_EQ(s.consecutive_failures, 3u);
    ASSERT_TRUE(s.last_failure_reason && s.last_failure_ts && s.next_retry_after_ts);
    EXPECT_NE(s.last_failure_reason->find(c.reason_part), std::string::npos)
        << *s.last_failure_reason;
    EXPECT_EQ(*s.next_retry_after_ts, add_seconds_to_timestamp(*s.last_failure_ts, 900s));
  }
}

TEST_F(Pull, BranchNameIsNeverAnOption) {
  const fs::path witness = root() / "ran";
  const std::string branch = "--upload-pack=touch " + os::path_to_utf8(witness);
  const auto pulled = pull_branch(branch, work());
  EXPECT_FALSE(pulled);
  EXPECT_FALSE(fs::exists(witness)) << "git ran a command named in the branch";
}

TEST_F(Pull, ConflictLeavesARebaseThatTheNextPullAborts) {
  // The working clone deletes the file the remote changes: a conflict "theirs" cannot settle.
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), {"rm", "-q", "seed.txt"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), {"commit", "-q", "-m", "delete seed"}));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));

  const auto first = pull_branch(branch_, work());
  ASSERT_FALSE(first);
  EXPECT_TRUE(std::holds_alternative<git::Nonzero>(first.error())) << first.error();
  EXPECT_TRUE(rebase_in_progress(work() / ".git"));
  SyncSettings s = app_settings::load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 1u);
  EXPECT_EQ(s.recovered_aborts, 0u);
  ASSERT_TRUE(s.last_failure_reason);
  EXPECT_TRUE(s.last_failure_reason->starts_with("nonzero: ")) << *s.last_failure_reason;

  const auto second = pull_branch(branch_, work());
  EXPECT_FALSE(second);
  s = app_settings::load_sync_settings();
  EXPECT_EQ(s.recovered_aborts, 1u);
  EXPECT_EQ(s.consecutive_failures, 2u);
}

// The pull's rebase stops; the user finishes it by hand, then starts a rebase of their own that
// stops too. The pull's marker names its own rebase only: the user's is left as it is.
TEST_F(Pull, AMarkerOutlivingItsRebaseNeverTakesTheUsersOwn) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> by_hand;
  };
  const Case cases[] = {
      {"aborted", {{"rebase", "--abort"}}},
      {"resolved and continued",
       {{"rm", "-q"}, {"-c", "core.editor=true", "rebase", "--continue"}}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(round++);
    const fs::path w = root() / ("work" + n);
    ASSERT_NO_FATAL_FAILURE(commit("f" + n + ".txt", "v1\n", "f v1"));
    ASSERT_NO_FATAL_FAILURE(make_work(w));
    // A conflict that "theirs" cannot settle: the local commit deletes what the remote changes.
    ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"rm", "-q", "f" + n + ".txt"}));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"commit", "-q", "-m", "delete"}));
    ASSERT_NO_FATAL_FAILURE(commit("f" + n + ".txt", "v2\n", "f v2"));
    ASSERT_FALSE(pull_branch(branch_, w));
    ASSERT_TRUE(rebase_in_progress(w / ".git"));
    ASSERT_TRUE(fs::exists(w / ".git" / std::string(detail::rebase_marker)));
    for (std::vector<std::string> command : c.by_hand) {
      if (command[0] == "rm") command.push_back("f" + n + ".txt");
      ASSERT_NO_FATAL_FAILURE(test::git_checked(w, command));
    }
    ASSERT_FALSE(rebase_in_progress(w / ".git"));

    // The user's own rebase onto a branch of theirs, stopped on a conflict.
    ASSERT_NO_FATAL_FAILURE(test::commit_file(w, "u.txt", "base\n", "base"));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"branch", "side"}));
    ASSERT_NO_FATAL_FAILURE(test::commit_file(w, "u.txt", "mine\n", "mine"));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"checkout", "-q", "side"}));
    ASSERT_NO_FATAL_FAILURE(test::commit_file(w, "u.txt", "side\n", "side"));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"checkout", "-q", branch_}));
    EXPECT_NE(test::git_output(w, {"rebase", "side"}).exit.code, 0);
    ASSERT_TRUE(rebase_in_progress(w / ".git"));

    const PullReport report = pull_branch_report(branch_, w);
    EXPECT_EQ(report.error, git::GitError(git::InProgress{"rebase"}));
    EXPECT_FALSE(report.recovered_rebase);
    EXPECT_TRUE(rebase_in_progress(w / ".git")) << "the user's rebase was undone";
    EXPECT_FALSE(fs::exists(w / ".git" / std::string(detail::rebase_marker)));
  }
}

TEST_F(Pull, RecoversThroughALinkedWorktree) {
  const fs::path linked = root() / "linked";
  ASSERT_NO_FATAL_FAILURE(
      test::git_checked(work(), {"worktree", "add", "-q", "-b", "side", os::path_to_utf8(linked)}));
  ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(linked, {"rm", "-q", "seed.txt"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(linked, {"commit", "-q", "-m", "delete seed"}));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  // A rebase stopped on a conflict inside the linked worktree, started by a pull.
  ASSERT_FALSE(pull_branch(branch_, linked));
  ASSERT_TRUE(gitfile_rebase_in_progress(linked));

  recover_interrupted_rebase(linked);
  EXPECT_FALSE(gitfile_rebase_in_progress(linked));
  EXPECT_EQ(test::read_normalized(linked / "seed.txt"), "");  // back to its own commit
  EXPECT_EQ(app_settings::load_sync_settings().recovered_aborts, 1u);
}

TEST_F(Pull, RecoversThroughASubmoduleRelativeGitdir) {
  const auto added = test::git_output(work(), {"-c", "protocol.file.allow=always", "submodule",
                                               "add", "-q", os::path_to_utf8(remote()), "sub"});
  // git submodule is a shell script: the Windows test build's git has no shell to run it.
  if (!added.exit.success() &&
      added.err.find("this sh runs simple commands only") != std::string::npos) {
    GTEST_SKIP() << "git submodule is a shell script, and this git has no shell: " << added.err;
  }
  ASSERT_TRUE(added.exit.success()) << "git submodule add failed: " << added.err;
  const fs::path sub = work() / "sub";
  ASSERT_NO_FATAL_FAILURE(test::git_checked(sub, {"config", "user.email", "x@example.invalid"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(sub, {"config", "user.name", "orvo-test"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(sub, {"rm", "-q", "seed.txt"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(sub, {"commit", "-q", "-m", "delete seed"}));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  ASSERT_FALSE(pull_branch(branch_, sub));  // stops on the conflict
  // git writes the submodule's gitdir relative to the submodule's own directory.
  ASSERT_TRUE(test::read_normalized(sub / ".git").starts_with("gitdir: ../"));

  ASSERT_TRUE(gitfile_rebase_in_progress(sub));
  recover_interrupted_rebase(sub);
  EXPECT_FALSE(gitfile_rebase_in_progress(sub));
  EXPECT_EQ(app_settings::load_sync_settings().recovered_aborts, 1u);
}

// The engine against a fake git, where a real one cannot show the case.
// The fake's HEAD is the branch "main", as a clone's would be.
class PullWithFake : public test::TempHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempHome::SetUp());
    head_.emplace("FAKE_GIT_SYMBOLIC_REF", "out=refs/heads/main");
  }
  void TearDown() override { head_.reset(); }

 private:
  std::optional<test::ScopedEnv> head_;
};

// The rebase never talks to the remote: whatever it prints, its failure is an ordinary one.
TEST_F(PullWithFake, ARebaseFailureIsNeverAMissingRemote) {
  test::SearchPathScope path(test::SearchPathScope::Git::Fake);
  const test::ScopedEnv rebase("FAKE_GIT_REBASE",
                               "err=remote:\\sRepository\\snot\\sfound.\\n exit=128");
  const auto pulled = pull_branch("main", root());
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), git::GitError(git::Nonzero{"remote: Repository not found.\n"}));
  const SyncSettings s = app_settings::load_sync_settings();
  EXPECT_EQ(s.state, SyncState::Unset);
  EXPECT_EQ(s.last_failure_reason, "nonzero: remote: Repository not found.");
  EXPECT_EQ(s.consecutive_failures, 1u);
}

// Only a fetch can see that the remote is gone; it records that as such, a failure that lasts as
// an ordinary one, and nothing else it fails on.
TEST_F(PullWithFake, AFetchRecordsAMissingRemoteAndLastingFailures) {
  test::SearchPathScope path(test::SearchPathScope::Git::Fake);
  SyncSettings before;
  before.consecutive_failures = 2;
  before.last_failure_reason = "timeout";
  before.last_failure_ts = "2025-03-01T12:00:00Z";
  before.next_retry_after_ts = "2025-03-01T12:05:00Z";
  enum class Kept { Nothing, Missing, Lasting };
  const std::pair<std::string_view, Kept> cases[] = {
      {"fatal: repository 'https://h.invalid/x.git/' not found\n", Kept::Missing},
      {"remote: Repository not found.\nfatal: Could not read from remote repository.\n",
       Kept::Missing},
      {"fatal: unable to access 'https://h.invalid/x/': The requested URL returned error: 404\n",
       Kept::Missing},
      {"error: 404 Not Found\n", Kept::Missing},
      {"fatal: unable to access 'http://127.0.0.1:18404/x/': Failed to connect to 127.0.0.1 port "
       "18404 after 0 ms: Couldn't connect to server\n",
       Kept::Nothing},
      {"fatal: couldn't find remote ref refs/heads/404\n", Kept::Lasting},
      {"error: 4040 objects missing\nfatal: repository is gone at 14:04:04\n", Kept::Nothing},
      {"fatal: repository 'x' does not exist\n", Kept::Nothing},
      {"", Kept::Nothing},
  };
  for (const auto& [error_text, kept] : cases) {
    SCOPED_TRACE(error_text);
    ASSERT_TRUE(app_settings::save_sync_settings(before));
    std::string directive = "exit=128";
    if (!error_text.empty()) {
      std::string escaped;
      for (const char c : error_text) {
        escaped += c == ' '    ? std::string("\\s")
                   : c == '\n' ? std::string("\\n")
                               : std::string(1, c);
      }
      directive = "err=" + escaped + " exit=128";
    }
    const test::ScopedEnv fetch("FAKE_GIT_FETCH", directive);
    const auto pulled = pull_branch("main", root());
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error(), git::GitError(git::Nonzero{std::string(error_text)}));
    SyncSettings expected = before;
    const SyncSettings s = app_settings::load_sync_settings();
    if (kept == Kept::Lasting) {
      EXPECT_EQ(s.consecutive_failures, 3u);
      EXPECT_EQ(s.last_failure_reason,
                "nonzero: " + std::string(error_text.substr(0, error_text.size() - 1)));
      continue;
    }
    if (kept == Kept::Missing) {
      expected.state = SyncState::Failing;
      expected.last_failure_reason = "remote-404";
      ASSERT_TRUE(s.last_failure_ts);
      EXPECT_NE(*s.last_failure_ts, *before.last_failure_ts);
      expected.last_failure_ts = s.last_failure_ts;
    }
    EXPECT_EQ(s, expected);
  }
}

// A step past its limit ends the pull as a recorded Timeout; a stash cut short may have taken
// part of the tree, so no rebase runs after it.
TEST_F(PullWithFake, AStepPastItsLimitIsARecordedTimeout) {
  test::SearchPathScope path(test::SearchPathScope::Git::Fake);
  using namespace std::chrono_literals;
  const fs::path rebase_ran = root() / "rebase-ran";
  for (const PullStep step : {PullStep::Stash, PullStep::Rebase}) {
    SCOPED_TRACE(step == PullStep::Stash ? "stash" : "rebase");
    fs::remove(rebase_ran);
    ASSERT_TRUE(app_settings::save_sync_settings(SyncSettings{}));
    const bool stash = step == PullStep::Stash;
    const test::ScopedEnv stash_env("FAKE_GIT_STASH", stash ? "sleep-ms=120000" : "exit=0");
    const test::ScopedEnv rebase_env("FAKE_GIT_REBASE", "pid-file=" + os::path_to_utf8(rebase_ran) +
                                                            (stash ? "" : " sleep-ms=120000"));
    // The sleeper's step alone is cut short; the quick ones keep their usual limits, which they
    // meet even where starting a process is slow (Wine on a loaded machine). The rebase's
    // stand-in lives long enough there to write the file that shows it ran.
    detail::PullLimits limits;
    if (stash) {
      limits.stash = 200ms;
    } else {
      limits.rebase = 2s;
    }
    const PullReport report = detail::pull_branch_report("main", root(), limits);
    EXPECT_EQ(report.failed_step, step);
    EXPECT_EQ(report.error, git::GitError(git::Timeout{}));
    EXPECT_TRUE(report.recorded);
    EXPECT_EQ(fs::exists(rebase_ran), !stash);
    const SyncSettings s = app_settings::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 1u);
    EXPECT_EQ(s.last_failure_reason, "timeout");
    EXPECT_TRUE(s.next_retry_after_ts);
  }
}

TEST_F(PullWithFake, MissingGitEndsAtTheFetchAndRecordsNothing) {
  test::SearchPathScope path(test::SearchPathScope::Git::Missing);
  const auto pulled = pull_branch("main", root());
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), git::GitError(git::SpawnFailed{}));
  EXPECT_FALSE(fs::exists(root() / "settings.json"));
}

}  // namespace
}  // namespace orvo::sync
