// The pull in what a user's ordinary day makes of a working copy, with real git: a stash that
// fails, a branch switched while the fetch runs, a force push, an unborn branch, signing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/git/git.h"
#include "common/os/path.h"
#include "common/sync/pull_internals.h"
#include "common/sync/status_index.h"
#include "common/sync/sync.h"
#include "common/sync_fixtures.h"
#include "sync_repos.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UserDay : public test::SyncRepos {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SyncRepos::SetUp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(make_work(work()));
  }

  fs::path work() const { return root() / "worktree"; }
  std::string head(const fs::path& dir) { return test::git_stdout(dir, {"rev-parse", "HEAD"}); }
  std::string subjects(const fs::path& dir, const std::string& rev = "HEAD") {
    return test::git_stdout(dir, {"log", "--format=%s", rev});
  }
  std::string stash_list() { return test::git_stdout(work(), {"stash", "list"}); }
  bool rebase_state() const {
    return fs::exists(work() / ".git" / "rebase-merge") ||
           fs::exists(work() / ".git" / "rebase-apply");
  }
};

// A stash that fails ends the pull as the stash's failure: nothing is rebased, the tree keeps
// what the stash could not take, and git's words name the file where git names one.
TEST_F(UserDay, AFailedStashEndsThePull) {
  struct Case {
    const char* name;
    bool lock_index;         // a lock on the index: git's stash fails without a word
    const char* untracked;   // an untracked file that a required clean filter refuses
    const char* named_file;  // in the words; empty: git names none
  };
  const Case cases[] = {
      {"index lock with an edit", true, "", ""},
      {"untracked file its filter refuses", false, "data.bad", "data.bad"},
  };
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path w = root() / (std::string("work-") + (c.lock_index ? "lock" : "filter"));
    ASSERT_NO_FATAL_FAILURE(make_work(w));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"reset", "-q", "--hard", "HEAD~1"}));
    const std::string before = test::git_stdout(w, {"rev-parse", "HEAD"});
    test::write_file(w / "seed.txt", "local edit\n");
    if (c.lock_index) test::write_file(w / ".git" / "index.lock", "");
    if (!std::string_view(c.untracked).empty()) {
      test::write_file(w / ".git" / "info" / "attributes", "*.bad filter=refuse\n");
      ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"config", "filter.refuse.clean", "false"}));
      ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"config", "filter.refuse.required", "true"}));
      test::write_file(w / c.untracked, "kept\n");
    }
    ASSERT_TRUE(app_settings::save_sync_settings({}));

    const PullReport report = pull_branch_report(branch_, w);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.failed_step, PullStep::Stash) << *report.error;
    EXPECT_TRUE(report.recorded);
    EXPECT_EQ(app_settings::load_sync_settings().consecutive_failures, 1u);
    EXPECT_EQ(test::git_stdout(w, {"rev-parse", "HEAD"}), before) << "rebased after the stash";
    EXPECT_EQ(test::read_normalized(w / "seed.txt"), "local edit\n");
    EXPECT_FALSE(fs::exists(w / ".git" / "rebase-merge"));
    if (!std::string_view(c.untracked).empty()) {
      EXPECT_EQ(test::read_normalized(w / c.untracked), "kept\n");
    }
    if (!std::string_view(c.named_file).empty()) {
      EXPECT_NE(git::describe(*report.error).find(c.named_file), std::string::npos)
          << git::describe(*report.error);
    }
    std::error_code ignored;
    fs::remove(w / ".git" / "index.lock", ignored);
  }
}

// An untracked folder that holds a repository of its own is nothing the stash can take: pulls
// make no entry for it, neither one that holds nothing nor the same one again.
TEST_F(UserDay, ANestedRepositoryAddsNoStashEntries) {
  struct Case {
    const char* name;
    const char* nested;  // where the nested repository is
    bool upstream_new;   // origin has a commit the working copy lacks
    bool edit;           // and a tracked file is changed: one entry, for the edit
  };
  const Case cases[] = {
      {"nested, nothing new", "sub", false, false},
      {"nested, a new commit", "sub", true, false},
      {"nested in an untracked folder, a new commit", "tools/sub", true, false},
      {"nested with an edit", "sub", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path w = root() / ("nested-" + std::to_string(n++));
    ASSERT_NO_FATAL_FAILURE(make_work(w));
    const fs::path nested = w / c.nested;
    fs::create_directories(nested);
    ASSERT_NO_FATAL_FAILURE(test::git_checked(nested, {"init", "-q"}));
    ASSERT_NO_FATAL_FAILURE((void)test::commit_file(nested, "own.txt", "own\n", "its own"));
    if (c.upstream_new) {
      ASSERT_NO_FATAL_FAILURE(commit("up.txt", "up " + std::to_string(n) + "\n", "upstream"));
    }
    if (c.edit) test::write_file(w / "seed.txt", "local edit\n");

    for (int pull = 0; pull < 2; ++pull) {
      const PullReport report = pull_branch_report(branch_, w);
      ASSERT_TRUE(report.ok()) << *report.error;
      EXPECT_EQ(report.stash_commit.has_value(), c.edit && pull == 0);
    }
    const std::string entries = test::git_stdout(w, {"stash", "list"});
    EXPECT_EQ(entries.empty() ? 0 : std::count(entries.begin(), entries.end(), '\n') + 1,
              c.edit ? 1 : 0)
        << entries;
    EXPECT_EQ(test::read_normalized(nested / "own.txt"), "own\n");
  }
}

// A pull that writes the index leaves no copy of the old one behind: one copy at most.
TEST_F(UserDay, OneCopyOfTheIndexAtMost) {
  const auto copies = [this] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work() / ".git")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(status_index_prefix)) names.push_back(name);
    }
    return names;
  };
  ASSERT_TRUE(pull_branch_report(branch_, work()).ok());
  const auto first = copies();
  ASSERT_EQ(first.size(), 1u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed " + std::to_string(i) + "\n", "change"));
    test::write_file(work() / "untracked.txt", "new\n");  // a stash, and a rebase
    ASSERT_TRUE(pull_branch_report(branch_, work()).ok());
    const auto now = copies();
    EXPECT_LE(now.size(), 1u);
    if (!now.empty()) {
      EXPECT_NE(now, first);
    }
  }
  ASSERT_TRUE(pull_branch_report(branch_, work()).ok());
  EXPECT_EQ(copies().size(), 1u);
}

// A stash cut at its limit says which untracked files it was taking, the largest first, and what
// keeps them out; the record says it too.
TEST_F(UserDay, ACutStashNamesTheLargestUntrackedFiles) {
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  test::write_file(work() / "big.iso", std::string(std::size_t{3} * 1024 * 1024, 'x'));
  test::write_file(work() / "medium.bin", std::string(2048, 'x'));
  test::write_file(work() / "small.txt", "small\n");
  test::write_file(work() / "tiny.txt", "t");
  const PullReport report = detail::pull_branch_report(branch_, work(), {.stash = 0s});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.failed_step, PullStep::Stash);
  EXPECT_EQ(*report.error, git::GitError(git::Timeout{}));
  const std::string& advice = report.advice;
  EXPECT_NE(advice.find("big.iso (3.0 MB), medium.bin (2.0 KB), small.txt (6 bytes)"),
            std::string::npos)
      << advice;
  EXPECT_EQ(advice.find("tiny.txt"), std::string::npos) << advice;
  EXPECT_NE(advice.find(".gitignore"), std::string::npos) << advice;
  const auto s = app_settings::load_sync_settings();
  ASSERT_TRUE(s.last_failure_reason);
  EXPECT_EQ(*s.last_failure_reason, "timeout: " + advice);
}

// The user checks out another branch while the fetch runs (here the remote's side does it, as
// it serves the fetch): neither branch moves, nothing is set aside, and the words say why.
TEST_F(UserDay, ABranchSwitchedDuringTheFetchStopsThePull) {
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), {"branch", "feature"}));
  ASSERT_NO_FATAL_FAILURE((void)test::commit_file(work(), "mine.txt", "mine\n", "my commit"));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  const fs::path serve = root() / "serve.sh";
  test::write_file(serve, "#!/bin/sh\ngit -C '" + os::path_to_utf8(work()) +
                              "' checkout -q feature || exit 1\nexec git upload-pack \"$@\"\n");
  fs::permissions(serve, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(
      test::git_checked(work(), {"config", "remote.origin.uploadpack", os::path_to_utf8(serve)}));
  test::write_file(work() / "untracked.txt", "mine too\n");
  const auto refs_before = refs(work());

  const PullReport report = pull_branch_report(branch_, work());
  if (!report.ok() && report.failed_step == PullStep::Fetch) {
    GTEST_SKIP() << "this git cannot run a script as its upload-pack: " << *report.error;
  }
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.failed_step, PullStep::Stash);
  EXPECT_FALSE(report.recorded);
  EXPECT_EQ(test::current_branch(work()), "feature");
  auto refs_after = refs(work());
  auto expected = refs_before;
  for (const std::string& fetched :
       std::vector<std::string>{"refs/remotes/origin/" + branch_, "refs/remotes/origin/HEAD"}) {
    refs_after.erase(fetched);  // the fetch did its work
    expected.erase(fetched);
  }
  EXPECT_EQ(refs_after, expected);
  EXPECT_EQ(stash_list(), "");
  EXPECT_EQ(test::read_normalized(work() / "untracked.txt"), "mine too\n");
  const std::string words = git::describe(*report.error);
  EXPECT_NE(words.find(branch_ + " was checked out when the pull started and feature is now"),
            std::string::npos)
      << words;
}

// After upstream took a commit out of its history by a force push, the pull replays only the
// user's own commits, as `git pull --rebase` does; the commit taken out does not come back.
TEST_F(UserDay, AForcePushIsNotUndone) {
  struct Case {
    const char* name;
    bool own_commit;     // the user has a commit of their own on top
    bool upstream_next;  // upstream has a new commit in place of the one taken out
    bool no_reflog;      // the working copy keeps no reflogs: the tip before the fetch tells
    const char* expected;
    bool packed = false;  // ... read from packed-refs, the tracking ref's file being gone
  };
  const Case cases[] = {
      {"own commit over the new history", true, true, false, "mine\nreplacement\nseed commit"},
      {"own commit, commit only taken out", true, false, false, "mine\nseed commit"},
      {"nothing of the user's", false, true, false, "replacement\nseed commit"},
      {"commit only taken out", false, false, false, "seed commit"},
      {"own commit, no reflog", true, true, true, "mine\nreplacement\nseed commit"},
      {"own commit, no reflog, packed refs", true, true, true, "mine\nreplacement\nseed commit",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path w = root() / ("force-" + std::to_string(n++));
    ASSERT_NO_FATAL_FAILURE(make_work(w));
    if (c.no_reflog) {
      ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"config", "core.logAllRefUpdates", "false"}));
      fs::remove_all(w / ".git" / "logs");
    }
    const std::string seed = test::git_stdout(seeder(), {"rev-parse", "HEAD"});
    ASSERT_NO_FATAL_FAILURE(commit("secret.txt", "leaked\n", "leaked secret"));
    ASSERT_TRUE(pull_branch_report(branch_, w).ok());
    ASSERT_EQ(test::read_normalized(w / "secret.txt"), "leaked\n");
    if (c.own_commit) {
      ASSERT_NO_FATAL_FAILURE((void)test::commit_file(w, "mine.txt", "mine\n", "mine"));
    }
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"reset", "-q", "--hard", seed}));
    if (c.upstream_next) {
      ASSERT_NO_FATAL_FAILURE(
          (void)test::commit_file(seeder(), "other.txt", "other\n", "replacement"));
    }
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "-q", "-f", "origin", "HEAD"}));
    if (c.packed) {
      ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"pack-refs", "--all"}));
      ASSERT_FALSE(fs::exists(w / ".git" / "refs" / "remotes" / "origin" / branch_));
    }

    const PullReport report = pull_branch_report(branch_, w);
    ASSERT_TRUE(report.ok()) << *report.error;
    EXPECT_EQ(subjects(w), c.expected);
    EXPECT_FALSE(fs::exists(w / "secret.txt"));
    EXPECT_EQ(test::git_stdout(w, {"status", "--porcelain"}), "");
    // The seeder goes back to the seed for the next case.
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"reset", "-q", "--hard", seed}));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "-q", "-f", "origin", "HEAD"}));
  }
}

// A clone of an empty origin: once origin has commits, the branch becomes origin/<branch>, as
// `git pull` makes it. A file of the user's in the way of one of origin's is never overwritten.
TEST_F(UserDay, AnUnbornBranchBecomesTheRemoteOne) {
  struct Case {
    const char* name;
    const char* in_the_way;  // a file of the user's where origin has one; empty: none
    const char* exclude;     // what info/exclude names
  };
  const Case cases[] = {
      {"nothing in the way", "", ""},
      {"untracked file in the way", "seed.txt", ""},
      {"ignored file in the way", "seed.txt", "seed.txt\n"},
      {"ignored folder in the way", "seed.txt/own.txt", "seed.txt/\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path empty = root() / ("empty-" + std::to_string(n) + ".git");
    const fs::path w = root() / ("unborn-" + std::to_string(n++));
    ASSERT_NO_FATAL_FAILURE(test::init_bare_repo(empty));
    ASSERT_NO_FATAL_FAILURE(test::clone_repo(empty, w));
    ASSERT_NO_FATAL_FAILURE(
        test::git_checked(w, {"symbolic-ref", "HEAD", "refs/heads/" + branch_}));
    test::write_file(w / ".git" / "info" / "exclude", c.exclude);
    const bool blocked = !std::string_view(c.in_the_way).empty();
    if (blocked) {
      fs::create_directories((w / c.in_the_way).parent_path());
      test::write_file(w / c.in_the_way, "the user's\n");
    }
    ASSERT_NO_FATAL_FAILURE(
        test::git_checked(seeder(), {"push", "-q", os::path_to_utf8(empty), "HEAD:" + branch_}));

    const PullReport report = pull_branch_report(branch_, w);
    if (blocked) {
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(test::read_normalized(w / c.in_the_way), "the user's\n");
      EXPECT_FALSE(test::git_output(w, {"rev-parse", "--verify", "-q", "HEAD"}).exit.success());
      EXPECT_EQ(app_settings::load_sync_settings().consecutive_failures, 1u);
      ASSERT_TRUE(app_settings::save_sync_settings({}));
      continue;
    }
    ASSERT_TRUE(report.ok()) << *report.error;
    EXPECT_EQ(report.pulled_commits, 1u);
    EXPECT_EQ(test::git_stdout(w, {"rev-parse", "HEAD"}),
              test::git_stdout(seeder(), {"rev-parse", "HEAD"}));
    EXPECT_EQ(test::current_branch(w), branch_);
    EXPECT_EQ(test::read_normalized(w / "seed.txt"), "seed\n");
    EXPECT_EQ(test::git_stdout(w, {"status", "--porcelain"}), "");
    // And the next pull is an ordinary one.
    ASSERT_TRUE(pull_branch_report(branch_, w).ok());
  }
}

// An ignored file where origin's new commits bring a file of that name: git's checkout would
// overwrite it. It is kept in a stash entry of its own, and origin's file takes its place.
TEST_F(UserDay, AnIgnoredFileInTheWayIsKept) {
  struct Case {
    const char* name;
    const char* exclude;  // what info/exclude names
    const char* user;     // the user's ignored file
    const char* origin;   // the file origin starts to track
    const char* kept;     // the path the pull names as kept
  };
  const Case cases[] = {
      {"same name", ".env\n", ".env", ".env", ".env"},
      {"a file where origin has a folder", "conf\n", "conf", "conf/app.cfg", "conf"},
      {"a folder where origin has a file", "cache/\n", "cache/local.bin", "cache", "cache"},
      {"in a folder of its own", "local.cfg\n", "etc/local.cfg", "etc/local.cfg", "etc/local.cfg"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path w = root() / ("ignored-" + std::to_string(n++));
    ASSERT_NO_FATAL_FAILURE(make_work(w));
    test::write_file(w / ".git" / "info" / "exclude", c.exclude);
    fs::create_directories((w / c.user).parent_path());
    test::write_file(w / c.user, "the user's\n");
    test::write_file(w / "seed.txt", "local edit\n");
    const std::string seed = test::git_stdout(seeder(), {"rev-parse", "HEAD"});
    fs::create_directories((seeder() / c.origin).parent_path());
    ASSERT_NO_FATAL_FAILURE(commit(c.origin, "origin's\n", "track it"));

    const PullReport report = pull_branch_report(branch_, w);
    ASSERT_TRUE(report.ok()) << *report.error;
    EXPECT_EQ(test::read_normalized(w / c.origin), "origin's\n");
    EXPECT_EQ(report.kept_ignored, std::vector<std::string>{c.kept});
    ASSERT_TRUE(report.kept_ignored_commit);
    ASSERT_TRUE(report.stash_commit);
    EXPECT_NE(*report.kept_ignored_commit, *report.stash_commit);
    // The user's file is in the entry's untracked part, the edit in the pull's own entry.
    EXPECT_EQ(test::git_stdout(w, {"show", *report.kept_ignored_commit + "^3:" + c.user}),
              "the user's");
    EXPECT_EQ(test::git_stdout(w, {"show", *report.stash_commit + ":seed.txt"}), "local edit");
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"reset", "-q", "--hard", seed}));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "-q", "-f", "origin", "HEAD"}));
  }
}

// A branch with no commit of its own is moved on without losing what the user has going in
// the git directory: a merge not yet committed stops the pull and stays, a prepared squash
// message stays, and a file whose times changed without an edit (the stat that git keeps for
// it no longer matches) is no reason to stop.
TEST_F(UserDay, AFastForwardKeepsWhatTheUserHasGoing) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> user;  // the user's gits before the pull
    bool touch = false;                          // seed.txt's times move, its bytes stay
    const char* kept = nullptr;                  // a file of the git directory that stays
    bool moves = true;                           // the pull moves the branch
  };
  // "side" holds an empty commit that the branch lacks.
  const Case cases[] = {
      {"a merge not concluded",
       {{"merge", "-q", "--no-commit", "--no-ff", "-s", "ours", "side"}},
       false,
       "MERGE_HEAD",
       false},
      {"a squash prepared", {{"merge", "-q", "--squash", "side"}}, false, "SQUASH_MSG"},
      {"a file touched", {}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path w = root() / ("pending-" + std::to_string(n++));
    ASSERT_NO_FATAL_FAILURE(make_work(w));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"commit", "-q", "--allow-empty", "-m", "own"}));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"branch", "side"}));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"reset", "-q", "--hard", "HEAD~1"}));
    for (const auto& args : c.user) ASSERT_NO_FATAL_FAILURE(test::git_checked(w, args));
    if (c.touch) {
      // The stat git keeps is refreshed first, as after the user's own `git status`.
      ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"update-index", "-q", "--refresh"}));
      fs::last_write_time(w / "seed.txt",
                          fs::last_write_time(w / "seed.txt") - std::chrono::hours(1));
    }
    const std::string before = head(w);
    const std::string seed = head(seeder());
    ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));

    const PullReport report = pull_branch_report(branch_, w);
    EXPECT_EQ(report.ok(), c.moves) << (report.error ? git::describe(*report.error) : "");
    EXPECT_EQ(head(w), c.moves ? head(seeder()) : before);
    EXPECT_EQ(test::read_normalized(w / "seed.txt"), c.moves ? "seed v2\n" : "seed\n");
    if (c.kept) {
      EXPECT_TRUE(fs::exists(w / ".git" / c.kept));
    }
    EXPECT_FALSE(report.stash_commit);
    EXPECT_EQ(test::git_stdout(w, {"stash", "list"}), "");
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"reset", "-q", "--hard", seed}));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "-q", "-f", "origin", "HEAD"}));
  }
}

// A user's commit that takes the index's lock while the fetch runs (after the pull saw a clean
// tree) and keeps it in its editor: the fast-forward leaves that lock as it is and moves nothing.
TEST_F(UserDay, AFastForwardLeavesTheLockOfAUsersCommit) {
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));
  const fs::path lock = work() / ".git" / "index.lock";
  const fs::path serve = root() / "serve.sh";
  // Late enough that the pull's look at the tree has found it clean.
  test::write_file(serve, "#!/bin/sh\nsleep 0.5; printf 'the commit\\n' > '" +
                              os::path_to_utf8(lock) +
                              "' || exit 1\nexec git upload-pack \"$@\"\n");
  fs::permissions(serve, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(
      test::git_checked(work(), {"config", "remote.origin.uploadpack", os::path_to_utf8(serve)}));
  const std::string before = head(work());

  const PullReport report = pull_branch_report(branch_, work());
  if (!report.ok() && report.failed_step == PullStep::Fetch) {
    GTEST_SKIP() << "this git cannot run a script as its upload-pack: " << *report.error;
  }
  EXPECT_FALSE(report.ok());
  EXPECT_EQ(test::read_normalized(lock), "the commit\n");
  EXPECT_FALSE(fs::exists(work() / ".git" / "index.lock.lock"));
  EXPECT_EQ(head(work()), before);
  EXPECT_EQ(test::read_normalized(work() / "seed.txt"), "seed\n");
  EXPECT_EQ(stash_list(), "");
}

// With commit.gpgSign on, no signing program runs from the background: a pull that would replay
// the user's commits stops before the rebase and says what to do; one that has none to replay
// goes on. The signer here is a program that does not exist, so a signature tried fails the pull.
TEST_F(UserDay, SigningStopsThePullBeforeItsRebase) {
  struct Case {
    const char* name;
    bool own_commit;
  };
  const Case cases[] = {{"own commit to replay", true}, {"nothing to replay", false}};
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path w = root() / ("signing-" + std::to_string(n++));
    ASSERT_NO_FATAL_FAILURE(make_work(w));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"reset", "-q", "--hard", "HEAD~1"}));
    if (c.own_commit) {
      ASSERT_NO_FATAL_FAILURE((void)test::commit_file(w, "mine.txt", "mine\n", "mine"));
    }
    ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"config", "commit.gpgSign", "true"}));
    ASSERT_NO_FATAL_FAILURE(
        test::git_checked(w, {"config", "gpg.program", os::path_to_utf8(root() / "no-signer")}));
    test::write_file(w / "edit.txt", "untracked\n");
    const std::string before = test::git_stdout(w, {"rev-parse", "HEAD"});
    ASSERT_TRUE(app_settings::save_sync_settings({}));

    const PullReport report = pull_branch_report(branch_, w);
    if (!c.own_commit) {
      ASSERT_TRUE(report.ok()) << *report.error;
      EXPECT_EQ(subjects(w), "seed commit v2\nseed commit");
      continue;
    }
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.failed_step, PullStep::Rebase);
    EXPECT_TRUE(report.recorded);
    EXPECT_EQ(test::git_stdout(w, {"rev-parse", "HEAD"}), before);
    EXPECT_FALSE(fs::exists(w / ".git" / "rebase-merge"));
    // Stopped before anything was set aside.
    EXPECT_EQ(test::read_normalized(w / "edit.txt"), "untracked\n");
    EXPECT_NE(git::describe(*report.error).find("commit.gpgSign"), std::string::npos);
    const auto s = app_settings::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 1u);
    ASSERT_TRUE(s.last_failure_reason);
    EXPECT_NE(s.last_failure_reason->find("commit.gpgSign"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvo::sync
