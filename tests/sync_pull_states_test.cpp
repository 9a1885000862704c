// The pull leaves out a stash that could only find nothing to save and a rebase that could only
// find the branch up to date; these states show that it ends exactly as the pull that always
// stashes and rebases.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/scoped_env.h"
#include "common/sync/sync.h"
#include "common/sync_fixtures.h"
#include "sync_repos.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using app_settings::SyncSettings;
using app_settings::SyncState;

// A pull may leave out a stash of a clean tree and a rebase that could only find the branch up to
// date, and moves a branch with no commit of its own by a fast-forward. Each state is made
// twice, by copying the working copy: the pull runs in one, the steps it has always run (stash,
// fetch, rebase) in the other, with fixed commit dates so that equal work gives equal ids. Both
// must end with the same refs, reflogs, stash, index, tree and record; only HEAD's reflog after a
// fast-forward differs in its wording and in the rebase's detour through a detached HEAD at the
// new tip (two lines of the same commit), so there its commits are compared, once each in a row.
// Each state is pulled cold
// and warm: after a pull of the clean tree, whose check left its copy of the index with the
// untracked cache, which must see every change made since.
struct PullState {
  const char* name;
  bool upstream_commit = false;    // the remote has a commit the working copy lacks
  bool upstream_seed = false;      // ... which changes the file that edits and touches change
  bool edit = false;               // a tracked file is changed, not committed
  bool untracked = false;          // a file git does not know
  bool local_commit = false;       // the working copy has a commit of its own
  bool local_merge = false;        // ... and a merge above it, which a rebase would flatten
  bool detached = false;           // HEAD names a commit, not the branch
  bool other_branch = false;       // HEAD is another branch
  bool stale_rebase_head = false;  // REBASE_HEAD left by a rebase dropped with "--quit"
  bool staged = false;             // a change in the index only, the file as committed
  bool ignored = false;            // a file that info/exclude names, in a folder of its own
  bool untracked_folder = false;   // a new folder holding a file git does not know
  bool empty_folder = false;       // a new folder with nothing in it
  bool touched = false;            // a tracked file rewritten as it was: only its times differ
  bool index_lock = false;         // a lock on the index that nobody holds
  bool exclude_dropped = false;    // info/exclude stops naming an ignored folder
};

void PrintTo(const PullState& state, std::ostream* out) { *out << state.name; }

class PullStates : public test::SyncRepos,
                   public testing::WithParamInterface<std::tuple<PullState, bool>> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SyncRepos::SetUp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(make_work(work()));
  }

  fs::path work() const { return root() / "worktree"; }

  // What a pull may change, as text that two equal outcomes share.
  std::string outcome(const fs::path& dir, bool fast_forward = false) {
    std::string out;
    const auto add = [&](const std::vector<std::string>& args) {
      const auto run = test::git_output(dir, args);
      out += "git";
      for (const std::string& arg : args) out += " " + arg;
      out += " -> " + std::to_string(run.exit.code.value_or(-1)) + "\n" + run.out + "\n";
    };
    add({"symbolic-ref", "-q", "HEAD"});
    add({"rev-parse", "HEAD"});
    add({"for-each-ref", "--format=%(refname) %(objectname)"});
    if (fast_forward) {
      std::istringstream ids(test::git_output(dir, {"log", "-g", "--format=%H", "HEAD"}).out);
      std::string last;
      out += "HEAD's reflog:";
      for (std::string id; std::getline(ids, id);) {
        if (id != last) out += " " + id;
        last = id;
      }
      out += "\n";
    } else {
      add({"log", "-g", "--format=%H %gs", "HEAD"});
    }
    add({"log", "-g", "--format=%H %gs", "refs/stash"});
    add({"status", "--porcelain=v1", "-uall", "--ignored"});
    add({"ls-files", "-s"});
    for (const char* file : {"ORIG_HEAD", "REBASE_HEAD", "AUTO_MERGE"}) {
      out.append(file).append(" ").append(test::read_normalized(dir / ".git" / file)).append("\n");
    }
    for (const auto& [path, content] : test::snapshot_tree(dir)) {
      if (!path.starts_with(".git")) out.append(path).append(": ").append(content).append("\n");
    }
    return out;
  }

  // What is there before the warm pull.
  void make_earlier_state(const PullState& state) {
    if (state.exclude_dropped) {
      test::write_file(work() / ".git" / "info" / "exclude", "build/\n");
      fs::create_directories(work() / "build");
      test::write_file(work() / "build" / "out.o", "object\n");
    }
  }

  void make_state(const PullState& state) {
    const fs::path w = work();
    if (state.exclude_dropped) test::write_file(w / ".git" / "info" / "exclude", "");
    if (state.local_commit) {
      ASSERT_NO_FATAL_FAILURE((void)test::commit_file(w, "local.txt", "local\n", "local commit"));
    }
    if (state.local_merge) {
      ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"checkout", "-q", "-b", "side", "HEAD~1"}));
      ASSERT_NO_FATAL_FAILURE((void)test::commit_file(w, "side.txt", "side\n", "side commit"));
      ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"checkout", "-q", branch_}));
      ASSERT_NO_FATAL_FAILURE(test::git_checked(
          w, {"-c", "user.email=" + std::string(test::test_email), "-c", "user.name=orvo-test",
              "merge", "-q", "--no-ff", "--no-edit", "side"}));
    }
    if (state.detached) {
      ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"checkout", "-q", "--detach"}));
    }
    if (state.other_branch) {
      ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"checkout", "-q", "-b", "other"}));
    }
    if (state.upstream_commit) {
      ASSERT_NO_FATAL_FAILURE(state.upstream_seed
                                  ? commit("seed.txt", "upstream\n", "upstream commit")
                                  : commit("up.txt", "up\n", "upstream commit"));
    }
    if (state.stale_rebase_head) {
      test::write_file(w / ".git" / "REBASE_HEAD",
                       test::git_stdout(w, {"rev-parse", "HEAD"}) + "\n");
    }
    if (state.staged) {
      test::write_file(w / "seed.txt", "staged\n");
      ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"add", "seed.txt"}));
      test::write_file(w / "seed.txt", "seed\n");
    }
    if (state.ignored) {
      test::write_file(w / ".git" / "info" / "exclude", "build/\n");
      fs::create_directories(w / "build");
      test::write_file(w / "build" / "out.o", "object\n");
    }
    if (state.untracked_folder) {
      fs::create_directories(w / "notes");
      test::write_file(w / "notes" / "todo.txt", "todo\n");
    }
    if (state.empty_folder) fs::create_directories(w / "empty");
    if (state.touched) {
      test::write_file(w / "seed.txt", "seed\n");
      fs::last_write_time(w / "seed.txt",
                          fs::last_write_time(w / "seed.txt") + std::chrono::hours(1));
    }
    if (state.index_lock) test::write_file(w / ".git" / "index.lock", "");
    if (state.edit) test::write_file(w / "seed.txt", "local edit\n");
    if (state.untracked) test::write_file(w / "untracked.txt", "new\n");
  }
};

TEST_P(PullStates, EndAsTheFullPullEnds) {
  const auto& [state, warm] = GetParam();
  // The tracking ref is up to date before the pull, as after any earlier one.
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), {"fetch", "-q", "origin"}));
  make_earlier_state(state);
  if (warm) {
    ASSERT_TRUE(pull_branch_report(branch_, work()).ok());
  }
  ASSERT_NO_FATAL_FAILURE(make_state(state));
  const fs::path reference = root() / "reference";
  fs::copy(work(), reference, fs::copy_options::recursive);
  const test::ScopedEnv author_date("GIT_AUTHOR_DATE", "2026-01-02T03:04:05Z");
  const test::ScopedEnv committer_date("GIT_COMMITTER_DATE", "2026-01-02T03:04:05Z");

  // Only a locked index stops the reference's stash; any other failure is the fixture's own
  // (a git that could not start), never an outcome to compare with.
  const auto set_aside =
      test::git_output(reference, {"stash", "push", "--include-untracked", "-m",
                                   "orvo-sync: set aside before pulling " + branch_});
  ASSERT_TRUE(set_aside.exit.success() || state.index_lock)
      << "the reference's stash failed: " << set_aside.err;
  ASSERT_NO_FATAL_FAILURE(
      test::git_checked(reference, {"fetch", "--no-tags", "--refmap=", "--end-of-options", "origin",
                                    "+refs/heads/" + branch_ + ":refs/remotes/origin/" + branch_}));
  const bool rebased =
      test::git_output(reference, {"rebase", "-X", "theirs", "refs/remotes/origin/" + branch_})
          .exit.success();

  SyncSettings before;
  before.state = SyncState::Enabled;
  before.consecutive_failures = 3;
  before.last_failure_reason = "timeout";
  before.last_failure_ts = "2025-03-01T12:00:00Z";
  before.next_retry_after_ts = "2025-03-01T12:05:00Z";
  ASSERT_TRUE(app_settings::save_sync_settings(before));
  const std::string untouched = outcome(work());
  const PullReport report = pull_branch_report(branch_, work());

  // Every state here is one the rebase accepts; its success is what the record must show.
  ASSERT_TRUE(rebased);
  if (state.detached) {
    // A rebase on a detached HEAD moves no branch: the pull fails before it sets anything
    // aside, and counts the failure, where the bare steps "succeed" on a branch that never
    // moves.
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(report.failed_step, PullStep::Recovery);
    EXPECT_EQ(outcome(work()), untouched);
    EXPECT_EQ(app_settings::load_sync_settings().consecutive_failures, 4u);
    return;
  }
  if (state.index_lock) {
    // The stash cannot take the index: it fails, and a stash that failed ends the pull, where
    // the bare steps go on as if it had found nothing to save.
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(report.failed_step, PullStep::Stash);
    EXPECT_EQ(outcome(work()), untouched);
    EXPECT_EQ(app_settings::load_sync_settings().consecutive_failures, 4u);
    return;
  }
  EXPECT_TRUE(report.ok());
  EXPECT_TRUE(report.recorded);
  // A branch without commits of its own that the remote moved on.
  const bool fast_forward =
      state.upstream_commit && !state.local_commit && !state.stale_rebase_head;
  EXPECT_EQ(outcome(work(), fast_forward), outcome(reference, fast_forward));
  SyncSettings expected = before;
  expected.consecutive_failures = 0;
  expected.last_failure_reason.reset();
  expected.last_failure_ts.reset();
  expected.next_retry_after_ts.reset();
  EXPECT_EQ(app_settings::load_sync_settings(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    , PullStates,
    testing::Combine(
        testing::Values(
            PullState{.name = "clean_nothing_new"},
            PullState{.name = "clean_new_commit", .upstream_commit = true},
            PullState{.name = "edit_nothing_new", .edit = true},
            PullState{.name = "edit_new_commit", .upstream_commit = true, .edit = true},
            PullState{.name = "untracked_nothing_new", .untracked = true},
            PullState{.name = "local_commit_ahead", .local_commit = true},
            PullState{.name = "local_commit_and_new_commit",
                      .upstream_commit = true,
                      .local_commit = true},
            PullState{.name = "local_merge_ahead", .local_commit = true, .local_merge = true},
            PullState{.name = "detached_head", .detached = true},
            PullState{.name = "stale_rebase_head", .stale_rebase_head = true},
            PullState{.name = "other_branch_ahead", .local_commit = true, .other_branch = true},
            PullState{.name = "staged_nothing_new", .staged = true},
            PullState{.name = "staged_new_commit", .upstream_commit = true, .staged = true},
            PullState{.name = "ignored_nothing_new", .ignored = true},
            PullState{.name = "untracked_folder_nothing_new", .untracked_folder = true},
            PullState{.name = "empty_folder_nothing_new", .empty_folder = true},
            PullState{.name = "touched_nothing_new", .touched = true},
            PullState{.name = "index_lock_nothing_new", .index_lock = true},
            PullState{.name = "exclude_dropped_nothing_new", .exclude_dropped = true},
            PullState{.name = "untracked_new_commit", .upstream_commit = true, .untracked = true},
            PullState{.name = "edit_seed_changed_upstream",
                      .upstream_commit = true,
                      .upstream_seed = true,
                      .edit = true},
            PullState{.name = "touched_seed_changed_upstream",
                      .upstream_commit = true,
                      .upstream_seed = true,
                      .touched = true},
            PullState{.name = "ignored_new_commit", .upstream_commit = true, .ignored = true},
            PullState{.name = "untracked_folder_new_commit",
                      .upstream_commit = true,
                      .untracked_folder = true},
            PullState{.name = "stale_rebase_head_new_commit",
                      .upstream_commit = true,
                      .stale_rebase_head = true},
            PullState{.name = "exclude_dropped_new_commit",
                      .upstream_commit = true,
                      .exclude_dropped = true}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<PullState, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_warm" : "");
    });

// The pull of a clean tree adds nothing to the index that the user's git did not put there: an
// untracked cache, once added, makes the user's git warn after the folder is moved.
class CleanPull : public test::SyncRepos {};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(CleanPull, AddsNoUntrackedCache) {
  if (IsSkipped()) return;
  const fs::path w = root() / "worktree";
  ASSERT_NO_FATAL_FAILURE(make_work(w));

  EXPECT_TRUE(pull_branch_report(branch_, w).ok());
  EXPECT_TRUE(pull_branch_report(branch_, w).ok());
  // The extension's signature; no path in this index holds it.
  EXPECT_EQ(read_bytes(w / ".git" / "index").find("UNTR"), std::string::npos);

  const fs::path moved = root() / "moved";
  fs::rename(w, moved);
  const auto status = test::git_output(moved, {"status", "--porcelain"});
  EXPECT_TRUE(status.exit.success());
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err, "");
}

// The pull's copy of the index in `work`'s git directory; empty when there is none.
fs::path status_copy(const fs::path& work) {
  for (const auto& entry : fs::directory_iterator(work / ".git")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("orvo-sync-status-index-") && !name.ends_with(".lock")) {
      return entry.path();
    }
  }
  return {};
}

// The copy keeps git's untracked cache, which spares the check a read of every folder, unless
// the user turned the cache off; the user's index never gets one. The first check of an index
// reads the user's index and only makes the copy (it is most often the index's last check); the
// copy's own checks give it the cache.
TEST_F(CleanPull, TheCopyKeepsTheUntrackedCacheUnlessTheUserTurnedItOff) {
  if (IsSkipped()) return;
  struct Case {
    const char* setting;  // core.untrackedCache; null: unset
    int cached_from;      // the first pull after which the copy holds the cache; 9: none
  };
  const Case cases[] = {{nullptr, 1}, {"true", 1}, {"keep", 1}, {"false", 9}, {"No", 9}, {"0", 9}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
    const fs::path w = root() / ("worktree" + std::to_string(++n));
    ASSERT_NO_FATAL_FAILURE(make_work(w));
    if (c.setting != nullptr) {
      ASSERT_NO_FATAL_FAILURE(test::git_checked(w, {"config", "core.untrackedCache", c.setting}));
    }
    for (int pull = 0; pull < 3; ++pull) {
      ASSERT_TRUE(pull_branch_report(branch_, w).ok());
      const fs::path copy = status_copy(w);
      ASSERT_FALSE(copy.empty());
      EXPECT_EQ(read_bytes(copy).find("UNTR") != std::string::npos, pull >= c.cached_from)
          << "pull " << pull;
    }
    EXPECT_EQ(read_bytes(w / ".git" / "index").find("UNTR"), std::string::npos);
  }
}

// A copy of the index that git cannot read (a power cut while it was written, say) costs one
// stash and is made again; it never hides what the tree holds.
TEST_F(CleanPull, AnUnreadableCopyIsMadeAgain) {
  if (IsSkipped()) return;
  const fs::path w = root() / "worktree";
  ASSERT_NO_FATAL_FAILURE(make_work(w));
  ASSERT_TRUE(pull_branch_report(branch_, w).ok());
  const auto copies = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(w / ".git")) {
      if (entry.path().filename().string().starts_with("orvo-sync-status-index-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  };
  ASSERT_EQ(copies().size(), 1u);
  const fs::path copy = copies().front();
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << "DIRC";

  test::write_file(w / "notes.txt", "mine\n");
  const PullReport after_damage = pull_branch_report(branch_, w);
  EXPECT_TRUE(after_damage.ok());
  EXPECT_TRUE(after_damage.stash_commit);
  EXPECT_FALSE(fs::exists(w / "notes.txt"));

  test::write_file(w / "later.txt", "mine too\n");
  EXPECT_TRUE(pull_branch_report(branch_, w).stash_commit);  // a new copy is made and read
  EXPECT_TRUE(pull_branch_report(branch_, w).ok());
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_GT(fs::file_size(copies().front()), 4u);
}

}  // namespace
}  // namespace orvo::sync
