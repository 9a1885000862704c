// What a pull guarantees, against real repositories: it acts on the repository directly inside
// the folder and on no other, writes no ref but the remote-tracking one of its branch, and
// clears rebase states that no abort can clear.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/fake_git_path.h"
#include "common/fatal.h"
#include "common/git/repository.h"
#include "common/os/path.h"
#include "common/scoped_env.h"
#include "common/sync/pull_internals.h"
#include "common/sync/refname.h"
#include "common/sync/sync.h"
#include "common/temp_home.h"
#include "sync_repos.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using app_settings::SyncSettings;
using test::SyncRepos;

class Guarantees : public SyncRepos {
 protected:
  // Marks the rebase stopped in `work` as a pull's, as the pull does before its own.
  static void mark_as_a_pulls(const fs::path& work) {
    ASSERT_NO_FATAL_FAILURE(
        test::write_file(work / ".git" / detail::rebase_marker,
                         detail::marker_text(git::read_rebase_state(work / ".git"))));
  }
};

TEST_F(Guarantees, LocalVariablesAreTheOnesGitNames) {
  const std::string printed = test::git_stdout(root(), {"rev-parse", "--local-env-vars"});
  std::set<std::string> from_git;
  for (std::size_t start = 0; start < printed.size();) {
    std::size_t end = printed.find('\n', start);
    if (end == std::string::npos) end = printed.size();
    from_git.insert(printed.substr(start, end - start));
    start = end + 1;
  }
  const auto ours = git::repository_local_variables();
  EXPECT_EQ(std::set<std::string>(ours.begin(), ours.end()), from_git);
}

// git must not search upwards from the folder: not when it has no ".git", not when its ".git"
// is no repository, not when the folder is reached through a link.
TEST_F(Guarantees, AFolderWithoutARepositoryChangesNothingAbove) {
  const fs::path outer = root() / "outer";
  ASSERT_NO_FATAL_FAILURE(make_work(outer));
  ASSERT_NO_FATAL_FAILURE(test::write_file(outer / "seed.txt", "outer edit\n"));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));
  enum class Folder { NoGit, EmptyGitDir, ThroughALink };
  for (const Folder kind : {Folder::NoGit, Folder::EmptyGitDir, Folder::ThroughALink}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const fs::path wc = outer / "projects" / ("wc" + std::to_string(static_cast<int>(kind)));
    fs::create_directories(wc);
    ASSERT_NO_FATAL_FAILURE(test::write_file(wc / "notes.txt", "untracked\n"));
    fs::path folder = wc;
    if (kind == Folder::EmptyGitDir) fs::create_directory(wc / ".git");
    if (kind == Folder::ThroughALink) {
      folder = root() / "link";
      std::error_code error;
      fs::create_directory_symlink(wc, folder, error);
      if (error) continue;  // no links here: nothing to show
    }
    const auto before = test::snapshot_tree(outer);

    const auto pulled = pull_branch(branch_, folder);
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(std::holds_alternative<git::Nonzero>(pulled.error())) << pulled.error();
    EXPECT_EQ(test::snapshot_tree(outer), before);
    EXPECT_FALSE(settings_written());
  }
}

// An environment inherited from a git hook points at another repository B; the pull of A must
// neither read nor write B.
TEST_F(Guarantees, InheritedRepositoryVariablesAreIgnored) {
  const fs::path other = root() / "other";
  ASSERT_NO_FATAL_FAILURE(make_work(other));
  ASSERT_NO_FATAL_FAILURE(test::write_file(other / "seed.txt", "B's edit\n"));
  ASSERT_NO_FATAL_FAILURE(test::write_file(other / "b-untracked.txt", "B's file\n"));
  const std::string b = os::path_to_utf8(other);
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"GIT_DIR", b + "/.git"}},
      {{"GIT_WORK_TREE", b}},
      {{"GIT_INDEX_FILE", b + "/.git/index"}},
      {{"GIT_DIR", b + "/.git"}, {"GIT_WORK_TREE", b}, {"GIT_INDEX_FILE", b + "/.git/index"}},
      {{"GIT_COMMON_DIR", b + "/.git"}},
      {{"GIT_OBJECT_DIRECTORY", b + "/.git/objects"}},
  };
  int n = 0;
  for (const auto& variables : cases) {
    SCOPED_TRACE(variables.front().first + " (" + std::to_string(variables.size()) + ")");
    const fs::path work = root() / ("work" + std::to_string(n));
    ASSERT_NO_FATAL_FAILURE(make_work(work));
    ASSERT_NO_FATAL_FAILURE(test::write_file(work / "local.txt", "A's untracked\n"));
    const std::string content = "seed " + std::to_string(++n) + "\n";
    ASSERT_NO_FATAL_FAILURE(commit("seed.txt", content, "seed " + std::to_string(n)));
    const auto other_before = test::snapshot_tree(other);

    tl::expected<void, git::GitError> pulled;
    {
      std::vector<std::unique_ptr<test::ScopedEnv>> env;
      env.reserve(variables.size());
      for (const auto& [name, value] : variables) {
        env.push_back(std::make_unique<test::ScopedEnv>(name, value));
      }
      pulled = pull_branch(branch_, work);
    }
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(test::read_normalized(work / "seed.txt"), content);
    EXPECT_FALSE(fs::exists(work / "local.txt"));  // A's own file went into A's stash
    EXPECT_EQ(test::git_stdout(work, {"show", "stash@{0}^3:local.txt"}), "A's untracked");
    EXPECT_EQ(test::snapshot_tree(other), other_before);
    EXPECT_EQ(app_settings::load_sync_settings(), SyncSettings{});
  }
}

TEST_F(Guarantees, BranchNamesFollowGitsRules) {
  const std::string names[] = {"main",
                               "feature/x",
                               "a@b",
                               "@",
                               "@@",
                               "x/HEAD",
                               "HEAD/x",
                               "caf\xc3\xa9",
                               "a.b",
                               "a-",
                               "_",
                               "HEAD",
                               "-x",
                               "--upload-pack=x",
                               "",
                               "a..b",
                               "a.lock",
                               "a/b.lock",
                               "a.lock/b",
                               ".a",
                               "a/.b",
                               "a/",
                               "/a",
                               "a//b",
                               "a.",
                               "a/.",
                               "a@{b",
                               "@{-1}",
                               "a b",
                               "a~1",
                               "a^",
                               "a:b",
                               "a?",
                               "a[",
                               "a\\b",
                               "a\tb",
                               "a\x7f",
                               "a\x01",
                               "*",
                               "main*",
                               "+main:refs/heads/feature",
                               "refs/heads/x",
                               "a{b",
                               "a}b",
                               "a@",
                               "{@"};
  for (const std::string& name : names) {
    const bool by_git =
        test::git_output(root(), {"check-ref-format", "--branch", name}).exit.success();
    EXPECT_EQ(is_valid_branch_name(name), by_git) << '"' << name << '"';
  }
  EXPECT_FALSE(is_valid_branch_name(std::string("ma\0in", 5)));
}

TEST_F(Guarantees, AnInvalidBranchRunsNothing) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"branch", "feature"}));
  ASSERT_NO_FATAL_FAILURE(test::write_file(work / "local.txt", "untracked\n"));
  // A marker that any recovery would act on, so that any git run shows in the snapshot.
  fs::create_directories(work / ".git" / "rebase-merge");
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));
  const auto before = test::snapshot_tree(work);
  const std::string names[] = {"+" + branch_ + ":refs/heads/feature",
                               "HEAD",
                               "*",
                               branch_ + "*",
                               "refs/heads/*:refs/heads/*",
                               "-" + branch_,
                               "",
                               "a..b",
                               std::string("ma\0in", 5)};
  for (const std::string& name : names) {
    const auto pulled = pull_branch(name, work);
    ASSERT_FALSE(pulled) << name;
    EXPECT_EQ(pulled.error(),
              git::GitError(git::Io{std::make_error_code(std::errc::invalid_argument)}));
    EXPECT_EQ(test::snapshot_tree(work), before) << name;
  }
  EXPECT_FALSE(settings_written());
}

// After the pull, origin/<branch> is the remote's branch, whatever remote.origin.fetch says, and
// no other ref moved but the checked-out branch and the stash; no tag came along.
TEST_F(Guarantees, TheFetchWritesOnlyTheRemoteTrackingRef) {
  ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"checkout", "-q", "-b", "dev"}));
  ASSERT_NO_FATAL_FAILURE(commit("dev.txt", "dev 1\n", "dev 1"));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"tag", "v1"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "-q", "origin", "v1"}));

  struct Case {
    std::string name;
    std::vector<std::string> clone;         // extra clone options
    std::vector<std::string> fetch_config;  // remote.origin.fetch afterwards; empty keeps it
  };
  const Case cases[] = {
      {"single-branch", {"--single-branch", "--branch", branch_}, {}},
      {"stale origin/dev", {}, {"+refs/heads/" + branch_ + ":refs/remotes/origin/" + branch_}},
      {"fetch into local branches", {}, {"+refs/heads/*:refs/heads/mirror/*"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = root() / ("work" + std::to_string(n++));
    std::vector<std::string> clone{"clone", "-q"};
    clone.insert(clone.end(), c.clone.begin(), c.clone.end());
    clone.insert(clone.end(), {os::path_to_utf8(remote()), os::path_to_utf8(work)});
    ASSERT_NO_FATAL_FAILURE(test::git_checked(root(), clone));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"tag", "-d", "v1"}));  // a clone takes it
    for (const std::string& refspec : c.fetch_config) {
      ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"config", "remote.origin.fetch", refspec}));
    }
    // The remote's dev moves on, past what the clone saw.
    ASSERT_NO_FATAL_FAILURE(commit("dev.txt", "dev " + std::to_string(n + 1) + "\n", "dev"));
    const std::string remote_dev = test::git_stdout(remote(), {"rev-parse", "refs/heads/dev"});
    const std::string current = "refs/heads/" + test::current_branch(work);
    auto before = refs(work);

    const auto pulled = pull_branch("dev", work);
    ASSERT_TRUE(pulled) << pulled.error();
    auto after = refs(work);
    EXPECT_EQ(after["refs/remotes/origin/dev"], remote_dev);
    EXPECT_EQ(after[current], remote_dev);  // the clone had nothing of its own
    EXPECT_EQ(test::read_normalized(work / "dev.txt"), "dev " + std::to_string(n + 1) + "\n");
    for (const std::string& moved : {std::string("refs/remotes/origin/dev"), current}) {
      before.erase(moved);
      after.erase(moved);
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(app_settings::load_sync_settings(), SyncSettings{});
  }
}

// Rebase states an abort can never clear are dropped with "--quit", HEAD, branch and tree left
// as they were; a sound state is aborted; a sound state whose abort fails is left for later.
TEST_F(Guarantees, RecoveryClearsStatesNoAbortCanClear) {
  enum class State { Empty, HeadNameOnly, OrigHeadNotAnId, OntoNotACommit, Conflict };
  struct Case {
    State state;
    std::string marker;
  };
  std::vector<Case> cases;
  for (const char* marker : {"rebase-merge", "rebase-apply"}) {
    for (State s :
         {State::Empty, State::HeadNameOnly, State::OrigHeadNotAnId, State::OntoNotACommit}) {
      cases.push_back({s, marker});
    }
  }
  cases.push_back({State::Conflict, "rebase-merge"});  // a pull never leaves "rebase-apply"
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker + " state " + std::to_string(static_cast<int>(c.state)));
    const fs::path work = root() / ("work" + std::to_string(n++));
    ASSERT_NO_FATAL_FAILURE(make_work(work));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"rm", "-q", "seed.txt"}));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"commit", "-q", "-m", "delete seed"}));
    const std::string head = test::git_stdout(work, {"rev-parse", "HEAD"});
    const std::string blob = test::git_stdout(work, {"rev-parse", "HEAD~1:seed.txt"});
    // The remote changes the file that the working clone deleted: a conflict.
    ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed " + std::to_string(n) + "\n", "seed"));
    const fs::path state = work / ".git" / c.marker;
    if (c.state == State::Conflict) {
      ASSERT_FALSE(pull_branch(branch_, work));  // the pull's own rebase stops
    } else {
      fs::create_directories(state);
      if (c.state != State::Empty) {
        ASSERT_NO_FATAL_FAILURE(
            test::write_file(state / "head-name", "refs/heads/" + branch_ + "\n"));
      }
      if (c.state == State::OrigHeadNotAnId || c.state == State::OntoNotACommit) {
        ASSERT_NO_FATAL_FAILURE(test::write_file(
            state / "onto", (c.state == State::OntoNotACommit ? blob : head) + "\n"));
        ASSERT_NO_FATAL_FAILURE(test::write_file(
            state / "orig-head", (c.state == State::OrigHeadNotAnId ? "zzzz" : head) + "\n"));
      }
    }
    ASSERT_TRUE(fs::exists(state));
    ASSERT_NO_FATAL_FAILURE(test::write_file(work / "local.txt", "untracked\n"));
    const std::string status = test::git_stdout(work, {"status", "--porcelain"});

    recover_interrupted_rebase(work);
    EXPECT_FALSE(fs::exists(state));
    EXPECT_EQ(test::git_stdout(work, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
    EXPECT_EQ(test::git_stdout(work, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(test::git_stdout(work, {"status", "--porcelain"}),
              c.state == State::Conflict ? "?? local.txt" : status);
    EXPECT_EQ(app_settings::load_sync_settings().recovered_aborts, static_cast<unsigned>(n));
  }
}

// In a SHA-256 repository, 40 hex digits are no object id, though git takes them as an
// abbreviation: such an "onto" can never be aborted, and the state is dropped.
TEST_F(Guarantees, ObjectIdsHaveTheRepositorysLength) {
  const fs::path work = root() / "sha256";
  ASSERT_NO_FATAL_FAILURE(test::git_checked(
      root(), {"init", "-q", "--object-format=sha256", "-b", "main", os::path_to_utf8(work)}));
  ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "f.txt", "f\n", "first"));
  const std::string head = test::git_stdout(work, {"rev-parse", "HEAD"});
  ASSERT_EQ(head.size(), 64u);
  const fs::path state = work / ".git" / "rebase-merge";
  fs::create_directories(state);
  ASSERT_NO_FATAL_FAILURE(test::write_file(state / "head-name", "refs/heads/main\n"));
  ASSERT_NO_FATAL_FAILURE(test::write_file(state / "onto", head.substr(0, 40) + "\n"));
  ASSERT_NO_FATAL_FAILURE(test::write_file(state / "orig-head", head + "\n"));
  ASSERT_NO_FATAL_FAILURE(mark_as_a_pulls(work));

  recover_interrupted_rebase(work);
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(test::git_stdout(work, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(test::git_stdout(work, {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

TEST_F(Guarantees, ASoundStateWhoseAbortFailsIsLeft) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"rm", "-q", "seed.txt"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"commit", "-q", "-m", "delete seed"}));
  const std::string head = test::git_stdout(work, {"rev-parse", "HEAD"});
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"fetch", "-q", "origin"}));
  ASSERT_NE(test::git_output(work, {"rebase", "origin/" + branch_}).exit.code, 0);
  mark_as_a_pulls(work);
  // Someone else's git holds the index: the abort cannot write it.
  ASSERT_NO_FATAL_FAILURE(test::write_file(work / ".git" / "index.lock", ""));

  recover_interrupted_rebase(work);
  EXPECT_TRUE(fs::exists(work / ".git" / "rebase-merge"));
  EXPECT_EQ(app_settings::load_sync_settings().recovered_aborts, 1u);

  fs::remove(work / ".git" / "index.lock");
  recover_interrupted_rebase(work);
  EXPECT_FALSE(fs::exists(work / ".git" / "rebase-merge"));
  EXPECT_EQ(test::git_stdout(work, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
  EXPECT_EQ(test::git_stdout(work, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(app_settings::load_sync_settings().recovered_aborts, 2u);
}

// A pick cut short after writing a file it adds, before the index: the abort refuses to
// overwrite the untracked file. The recovery stashes it and aborts; the file is in the stash.
TEST_F(Guarantees, AnAbortBlockedByAnUntrackedFileGoesThrough) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "added.txt", "added\n", "add a file"));
  ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "seed.txt", "ours\n", "ours"));
  const std::string head = test::git_stdout(work, {"rev-parse", "HEAD"});
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "theirs\n", "theirs"));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"fetch", "-q", "origin"}));
  ASSERT_NE(test::git_output(work, {"rebase", "origin/" + branch_}).exit.code, 0);
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"add", "seed.txt"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"rm", "-q", "--cached", "added.txt"}));
  mark_as_a_pulls(work);
  ASSERT_NE(test::git_output(work, {"rebase", "--abort"}).exit.code, 0) << "no blocked abort";

  recover_interrupted_rebase(work);
  EXPECT_FALSE(fs::exists(work / ".git" / "rebase-merge"));
  EXPECT_EQ(test::git_stdout(work, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
  EXPECT_EQ(test::git_stdout(work, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(test::git_stdout(work, {"show", "stash@{0}^3:added.txt"}), "added");
  EXPECT_EQ(app_settings::load_sync_settings().recovered_aborts, 1u);
}

// The user's own operation in progress: the pull changes nothing in the working copy (its
// files and its git directory alike), fails naming the operation, and records that failure.
TEST_F(Guarantees, TheUsersOwnOperationIsLeftAsItIs) {
  constexpr bool windows = std::is_same_v<fs::path::value_type, wchar_t>;
  struct Case {
    std::string operation;
    std::vector<std::vector<std::string>> commands;  // the last one is expected to stop
  };
  std::vector<Case> cases = {
      {"merge", {{"merge", "-q", "other"}}},
      {"cherry-pick", {{"cherry-pick", "other"}}},
      {"cherry-pick", {{"cherry-pick", "other~1", "other"}}},  // a series: "sequencer/"
      {"revert", {{"revert", "--no-edit", "HEAD~1"}}},
      {"rebase", {{"rebase", "--merge", "other"}}},
      {"rebase", {{"rebase", "--apply", "other"}}},
      {"am",
       {{"format-patch", "-q", "-1", "other", "-o", "../patches"},
        {"am", "../patches/0001-theirs-2.patch"}}},
  };
  if (!windows) {
    // git bisect is a shell script, and the Windows test build's git has no shell.
    cases.push_back({"bisect", {{"bisect", "start", "HEAD", "HEAD~2"}}});
    // The user's "git rebase -i", stopped at an "edit", a commit amended, an edit not committed.
    cases.push_back({"rebase",
                     {{"-c", "sequence.editor=sed -i 1s/^pick/edit/", "rebase", "-i", "HEAD~1"},
                      {"commit", "-q", "--amend", "-m", "amended"}}});
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " #" + std::to_string(n));
    const fs::path work = root() / ("work" + std::to_string(n++));
    ASSERT_NO_FATAL_FAILURE(make_work(work));
    // "other" and the checked-out branch both change seed.txt twice: every command conflicts.
    ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"branch", "other"}));
    ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "seed.txt", "ours 1\n", "ours 1"));
    ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "seed.txt", "ours 2\n", "ours 2"));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"checkout", "-q", "other"}));
    ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "seed.txt", "theirs 1\n", "theirs 1"));
    ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "seed.txt", "theirs 2\n", "theirs 2"));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"checkout", "-q", branch_}));
    for (const auto& command : c.commands) (void)test::git_output(work, command);
    ASSERT_NO_FATAL_FAILURE(test::write_file(work / "notes.txt", "the user's notes\n"));
    ASSERT_NO_FATAL_FAILURE(commit("remote.txt", "remote " + std::to_string(n) + "\n", "remote"));
    const auto before = test::snapshot_tree(work);
    const SyncSettings recorded = app_settings::load_sync_settings();

    const PullReport report = pull_branch_report(branch_, work);
    EXPECT_EQ(report.failed_step, PullStep::Recovery);
    EXPECT_EQ(report.error, git::GitError(git::InProgress{c.operation}));
    EXPECT_FALSE(report.recovered_rebase);
    // The pull's own lock file stays, empty, as a lock of flock's does.
    auto after = test::snapshot_tree(work);
    // The snapshot names entries with the platform's separator.
    const std::string lock = os::path_to_utf8(fs::path(".git") / detail::pull_lock);
    EXPECT_EQ(after[lock], "");
    after.erase(lock);
    EXPECT_TRUE(after == before);
    const SyncSettings s = app_settings::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, recorded.consecutive_failures + 1);
    EXPECT_EQ(s.last_failure_reason, "in-progress: " + c.operation);
    EXPECT_EQ(s.recovered_aborts, 0u);
  }
}

// The pull's rebase stops on a conflict; the user then edits a tracked file and adds one. The
// next pull's abort resets the tree, but both are kept in the stash list first.
TEST_F(Guarantees, TheRecoveryLosesNothing) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(commit("g.txt", "g\n", "add g"));
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "seed.txt", "local\n", "local change"));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"rm", "-q", "seed.txt"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"commit", "-q", "-m", "delete seed"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "-q", "origin", "HEAD"}));
  ASSERT_FALSE(pull_branch(branch_, work));
  ASSERT_TRUE(fs::exists(work / ".git" / "rebase-merge"));
  ASSERT_NO_FATAL_FAILURE(test::write_file(work / "g.txt", "the user's edit\n"));
  ASSERT_NO_FATAL_FAILURE(test::write_file(work / "notes.txt", "the user's notes\n"));
  // A user with no identity, whom git refuses to guess: the snapshot is made all the same.
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"config", "--unset", "user.name"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"config", "--unset", "user.email"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"config", "user.useConfigOnly", "true"}));
  const fs::path no_config = root() / "no-config";
  fs::create_directories(no_config);
  const test::ScopedEnv home("HOME", os::path_to_utf8(no_config));
  const test::ScopedEnv xdg("XDG_CONFIG_HOME", os::path_to_utf8(no_config));
  const test::ScopedEnv system("GIT_CONFIG_NOSYSTEM", "1");

  const PullReport report = pull_branch_report(branch_, work);
  EXPECT_TRUE(report.recovered_rebase);
  EXPECT_FALSE(fs::exists(work / ".git" / detail::rebase_marker) &&
               !fs::exists(work / ".git" / "rebase-merge"));
  // Every byte of both is in some entry of the stash list.
  const std::string list = test::git_stdout(work, {"stash", "list", "--format=%H %s"});
  bool edit_kept = false;
  bool notes_kept = false;
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    const std::string id = list.substr(start, 40);
    start = end + 1;
    for (const std::string& tree : {id, id + "^3"}) {
      edit_kept |= test::git_output(work, {"show", tree + ":g.txt"}).out == "the user's edit\n";
      notes_kept |=
          test::git_output(work, {"show", tree + ":notes.txt"}).out == "the user's notes\n";
    }
  }
  EXPECT_TRUE(edit_kept) << list;
  EXPECT_TRUE(notes_kept) << list;
  EXPECT_NE(list.find("orvo-sync: kept before undoing the rebase"), std::string::npos) << list;
  // The entry is one that git's own stash commands take.
  EXPECT_TRUE(test::git_output(work, {"stash", "show", "stash@{1}"}).exit.success());
}

// A fetch that fails leaves the tree exactly as it was: nothing is set aside before it.
TEST_F(Guarantees, AFailedFetchLeavesTheTreeAsItWas) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  ASSERT_NO_FATAL_FAILURE(test::write_file(work / "seed.txt", "edit\n"));
  ASSERT_NO_FATAL_FAILURE(test::write_file(work / "notes.txt", "notes\n"));
  ASSERT_NO_FATAL_FAILURE(
      test::git_checked(work, {"remote", "set-url", "origin", os::path_to_utf8(root() / "gone")}));
  // The working tree and the index; git's own FETCH_HEAD is written by any fetch.
  const auto tree = [&] {
    auto files = test::snapshot_tree(work);
    std::erase_if(files, [](const auto& entry) {
      return entry.first.starts_with(".git") && !entry.first.ends_with("index");
    });
    return files;
  };
  const auto before = tree();
  const PullReport report = pull_branch_report(branch_, work);
  EXPECT_EQ(report.failed_step, PullStep::Fetch);
  EXPECT_FALSE(report.stash_commit);
  EXPECT_TRUE(tree() == before);
  EXPECT_EQ(test::git_stdout(work, {"stash", "list"}), "");
}

// A home that cannot be made stops the pull before any git has run.
TEST_F(Guarantees, AHomeThatCannotBeMadeStopsThePullFirst) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  ASSERT_NO_FATAL_FAILURE(test::write_file(work / "notes.txt", "notes\n"));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));
  ASSERT_NO_FATAL_FAILURE(test::write_file(root() / "a-file", ""));
  const auto before = test::snapshot_tree(work);
  {
    const test::ScopedEnv home("ORVO_HOME", os::path_to_utf8(root() / "a-file" / "home"));
    EXPECT_THROW((void)pull_branch(branch_, work), FatalError);
  }
  EXPECT_TRUE(test::snapshot_tree(work) == before);
}

// A user's rebase.updateRefs would move other branches that point into the rebased commits.
TEST_F(Guarantees, NoOtherBranchMovesWhateverTheSettings) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "local.txt", "1\n", "local 1"));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"branch", "backup"}));
  ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "local.txt", "2\n", "local 2"));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"config", "rebase.updateRefs", "true"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"config", "submodule.recurse", "true"}));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"config", "rebase.autoStash", "true"}));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));
  const std::string backup = test::git_stdout(work, {"rev-parse", "backup"});
  const auto pulled = pull_branch(branch_, work);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(test::read_normalized(work / "seed.txt"), "seed v2\n");
  EXPECT_EQ(test::git_stdout(work, {"rev-parse", "backup"}), backup);
}

// A lock of the branch that stays (a git killed while it held it, or a git still at work): an
// abort would leave HEAD detached and exit 0, and every later pull would then "succeed" on a
// branch that never moves. The pull fails instead, the state stays repairable, and once the lock
// is gone the pulls heal.
TEST_F(Guarantees, ABranchLockNeverGivesAFrozenSuccess) {
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  const fs::path lock = work / ".git" / "refs" / "heads" / (branch_ + ".lock");
  for (const bool mid_rebase : {false, true}) {
    SCOPED_TRACE(mid_rebase ? "a rebase of a pull stopped" : "no rebase");
    if (mid_rebase) {
      ASSERT_NO_FATAL_FAILURE(test::commit_file(work, "seed.txt", "local\n", "local change"));
      ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"rm", "-q", "seed.txt"}));
      ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"commit", "-q", "-m", "delete"}));
      ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "-q", "origin", "HEAD"}));
      ASSERT_FALSE(pull_branch(branch_, work));
      ASSERT_TRUE(fs::exists(work / ".git" / "rebase-merge"));
    } else {
      ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed v2"));
    }
    ASSERT_NO_FATAL_FAILURE(test::write_file(lock, ""));
    const std::string head = test::read_normalized(work / ".git" / "HEAD");
    for (int i = 0; i < 2; ++i) {
      const PullReport report = pull_branch_report(branch_, work);
      EXPECT_FALSE(report.ok());
      // Left as it is, and named.
      EXPECT_EQ(report.error,
                git::GitError(git::Nonzero{"fatal: a lock that another program holds or left: " +
                                           os::path_to_utf8(lock) + "\n"}));
      EXPECT_EQ(test::read_normalized(work / ".git" / "HEAD"), head);
    }
    EXPECT_EQ(app_settings::load_sync_settings().consecutive_failures, mid_rebase ? 3u : 2u);
    fs::remove(lock);
    if (mid_rebase) {
      // The remote's side wins again: the local commit changes a file the remote deleted.
      ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "local\n", "restore seed"));
    }
    const auto healed = pull_branch(branch_, work);
    ASSERT_TRUE(healed) << healed.error();
    EXPECT_EQ(test::git_stdout(work, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
    EXPECT_TRUE(test::git_output(work, {"merge-base", "--is-ancestor", "origin/" + branch_, "HEAD"})
                    .exit.success());
    EXPECT_EQ(app_settings::load_sync_settings().consecutive_failures, 0u);
  }
}

// Where a name cannot reach git as it is (Windows: an unpaired surrogate), nothing runs.
class UnrepresentableFolder : public test::TempHome {};

TEST_F(UnrepresentableFolder, RunsNothing) {
  if constexpr (!std::is_same_v<fs::path::value_type, wchar_t>) {
    GTEST_SKIP() << "every POSIX name reaches git as its bytes";
  } else {
    test::SearchPathScope path(test::SearchPathScope::Git::Fake);
    const std::wstring name{L'c', L'a', L'f', static_cast<wchar_t>(0xD800)};
    const fs::path folder = root() / fs::path(name);
    std::error_code error;  // whether the folder can exist does not matter: nothing may run
    fs::create_directories(folder / ".git" / "rebase-merge", error);
    const test::ScopedEnv fake("FAKE_GIT", "exit=7");
    const auto pulled = pull_branch("main", folder);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error(),
              git::GitError(git::Io{std::make_error_code(std::errc::illegal_byte_sequence)}));
    EXPECT_FALSE(fs::exists(root() / "settings.json"));
  }
}

}  // namespace
}  // namespace orvo::sync
