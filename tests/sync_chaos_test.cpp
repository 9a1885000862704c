// Pulls cut short at random moments, with real git: each round gives the working copy a local
// commit, local edits and untracked files, and the remote a new commit; then one pull runs with a
// short limit that falls somewhere inside one chosen step (stash, fetch, rebase, or the abort of a
// rebase left unfinished), and one pull runs with the normal limits. That second pull must
// succeed, and afterwards no commit of either side and no stash entry is missing and no lock file
// is left in the git directory.
//
// How a cut lands inside a chosen step: during the cut pull a stand-in `git` comes first on the
// search path. It notes when each step starts and ends (a step that started and never ended is the
// one the limit cut), and for the chosen step it waits a moment before running the real git (so a
// limit above the other steps' times can still fall at the very start of the chosen one) with
// hooks that sleep in each reference transaction (git holds the ref locks from "prepared" on) and
// a content filter that sleeps on each file git checks out or hashes (under the index lock). A
// thread lists the git directory's locks all the while, so the summary can say which cuts hit git
// while it held one (to within about 2 ms: the kill's moment is taken as the step's start, as
// the thread saw it, plus the limit).
//
// A second test kills the host instead: a child process (sync_host) runs the pull with the normal
// limits through the same stand-in, and at a random moment of it the test kills the host and its
// git together (SIGKILL to each of the host's children's process groups while the host is
// stopped, then to the host), as a logout, the OOM killer or a power cut without the reboot do,
// or, in about half the rounds, the host alone (SIGKILL), whose gits then end by their
// parent-death signal. Then this process, a new host, pulls: the first or the second pull must
// succeed, with the same checks, and no step record of the dead host may stay.
//
// The seed is printed; ORVO_CHAOS_SEED=<n> replays a run (timing aside).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/env_edit.h"
#include "common/git/git_format.h"
#include "common/git/repository.h"
#include "common/os/env.h"
#include "common/os/file.h"
#include "common/os/machine.h"
#include "common/os/process.h"
#include "common/sync/lock_repair.h"
#include "common/sync/pull_internals.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 200;
constexpr int host_rounds = 30;
// The stand-in's wait before the chosen step's git: above what a step takes unslowed, so that
// the steps before the chosen one finish within any limit drawn.
constexpr auto start_delay = 100ms;

enum class Step { Stash, Fetch, Rebase, Abort };
constexpr std::array<Step, 4> all_steps = {Step::Stash, Step::Fetch, Step::Rebase, Step::Abort};
constexpr std::array<std::string_view, 4> step_names = {"stash", "fetch", "rebase", "abort"};
std::string_view name_of(Step step) { return step_names[static_cast<std::size_t>(step)]; }
std::size_t index_of(Step step) { return static_cast<std::size_t>(step); }

// The limit in `limits` of the gits of `step`'s kind.
template <class Limits>
auto& limit_of(Limits& limits, Step step) {
  switch (step) {
    case Step::Stash:
      return limits.stash;
    case Step::Fetch:
      return limits.fetch;
    case Step::Rebase:
      return limits.rebase;
    case Step::Abort:
      break;
  }
  return limits.abort;
}

// The cut pull's limits: `limit` for the chosen step's kind, the usual ones for the rest; without
// a limit, the usual ones throughout.
detail::PullLimits limits_for(Step step, std::optional<std::chrono::nanoseconds> limit) {
  detail::PullLimits limits;
  if (limit) limit_of(limits, step) = *limit;
  return limits;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

bool write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return static_cast<bool>(out);
}

void make_executable(const fs::path& path) {
  std::error_code error;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace, error);
  ASSERT_FALSE(error) << path << ": " << error.message();
}

// The parent process id in /proc/<pid>/stat (the field after the state, after the name's ')').
std::optional<pid_t> parent_of(const std::string& pid) {
  const auto stat = os::read_file("/proc/" + pid + "/stat");
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
  long parent = 0;
  const char* first = stat->data() + close + 4;
  const auto [end, error] = std::from_chars(first, stat->data() + stat->size(), parent);
  if (error != std::errc() || end == first) return std::nullopt;
  return static_cast<pid_t>(parent);
}

// Kills the host and its git together: the host is stopped first so that it starts nothing
// more, then each child's process group (the stand-in, the git it runs, git's own children and
// hooks) and the child itself get SIGKILL, and the host last.
void kill_host_with_git(os::Child& host) {
  const auto pid = static_cast<pid_t>(host.pid());
  ::kill(pid, SIGSTOP);
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) == 0) continue;
    if (parent_of(name) != pid) continue;
    pid_t child = 0;
    std::from_chars(name.data(), name.data() + name.size(), child);
    // A child that has not yet made its own group is reached by its id.
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
  host.kill();
}

// When each step's start and end markers were first seen, and the git directory's locks over
// time (a new entry whenever the set changed). Runs one thread from construction to stop().
class Watcher {
 public:
  struct Change {
    Clock::time_point at;
    std::vector<fs::path> locks;
  };

  Watcher(fs::path git_dir, const fs::path& control) : git_dir_(std::move(git_dir)) {
    for (Step step : all_steps) {
      start_markers_[index_of(step)] = control / fmt::format("start-{}", name_of(step));
      end_markers_[index_of(step)] = control / fmt::format("end-{}", name_of(step));
    }
    thread_ = std::thread([this] { run(); });
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }

  // Valid after stop().
  std::optional<Clock::time_point> started(Step step) const { return started_[index_of(step)]; }
  std::optional<Clock::time_point> ended(Step step) const { return ended_[index_of(step)]; }
  // Every lock that a listing showed at some moment from `from` to `to`.
  std::vector<fs::path> locks_during(Clock::time_point from, Clock::time_point to) const {
    std::vector<fs::path> locks;
    for (std::size_t i = 0; i < changes_.size() && changes_[i].at <= to; ++i) {
      const bool in_force_at_from = i + 1 == changes_.size() || changes_[i + 1].at > from;
      if (changes_[i].at < from && !in_force_at_from) continue;
      locks.insert(locks.end(), changes_[i].locks.begin(), changes_[i].locks.end());
    }
    std::sort(locks.begin(), locks.end());
    locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
    return locks;
  }

 private:
  void look() {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < all_steps.size(); ++i) {
      std::error_code error;
      if (!started_[i] && fs::exists(start_markers_[i], error)) started_[i] = now;
      if (!ended_[i] && fs::exists(end_markers_[i], error)) ended_[i] = now;
    }
    LockSet locks = list_git_locks(git_dir_, git_dir_);
    if (changes_.empty() || changes_.back().locks != locks.paths) {
      changes_.push_back({now, std::move(locks.paths)});
    }
  }

  void run() {
    while (!stop_.load(std::memory_order_relaxed)) {
      look();
      std::this_thread::sleep_for(200us);
    }
    look();  // a step that ended just before the stop
  }

  fs::path git_dir_;
  std::array<fs::path, 4> start_markers_;
  std::array<fs::path, 4> end_markers_;
  std::array<std::optional<Clock::time_point>, 4> started_;
  std::array<std::optional<Clock::time_point>, 4> ended_;
  std::vector<Change> changes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct StepFigures {
  int chosen = 0;
  int cut = 0;
  int cut_holding_lock = 0;
  std::map<std::string, int> locks_hit;  // lock file, relative to the git directory
};

class SyncChaos : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) GTEST_SKIP() << "git not on PATH";
    ASSERT_TRUE(root_) << root_.error().message();
    guard_.emplace(root());
    ASSERT_NO_FATAL_FAILURE(test::init_bare_repo(remote()));
    ASSERT_NO_FATAL_FAILURE(test::clone_repo(remote(), seeder()));
    branch_ = test::current_branch(seeder());
    ASSERT_NO_FATAL_FAILURE(test::commit_file(seeder(), "edit.txt", "base\n", "seed commit"));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "origin", branch_}));
    ASSERT_NO_FATAL_FAILURE(test::clone_repo(remote(), work()));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), {"branch", "--unset-upstream"}));
    subjects_.push_back("seed commit");
    ASSERT_NO_FATAL_FAILURE(install_stand_in());

    const auto seed_text = os::get_env("ORVO_CHAOS_SEED");
    seed_ = std::random_device{}();
    if (seed_text) {
      const auto parsed =
          std::from_chars(seed_text->data(), seed_text->data() + seed_text->size(), seed_);
      ASSERT_TRUE(parsed.ec == std::errc{}) << "ORVO_CHAOS_SEED=" << *seed_text;
    }
    std::cout << "ORVO_CHAOS_SEED=" << seed_ << "\n";
    random_.seed(seed_);
  }
  void TearDown() override { guard_.reset(); }

  fs::path root() const { return root_->path(); }
  fs::path remote() const { return root() / "remote.git"; }
  fs::path seeder() const { return root() / "seeder"; }
  fs::path work() const { return root() / "work"; }
  fs::path control() const { return root() / "control"; }
  fs::path git_dir() const { return work() / ".git"; }

  void install_stand_in() {
    const std::string real_git = test::git_stdout(work(), {"--exec-path"}) + "/git";
    ASSERT_TRUE(fs::exists(real_git)) << real_git;
    fs::create_directories(control() / "bin");
    fs::create_directories(control() / "hooks");
    const std::string ctl = control().string();
    const fs::path stand_in = control() / "bin" / "git";
    ASSERT_TRUE(
        write_file(stand_in, fmt::format(R"(#!/bin/sh
# The cut pull's git: marks each step's start and end, and slows the chosen step.
ctl='{}'
sub=; next=; skip=
for a in "$@"; do
  if [ -n "$skip" ]; then skip=; continue; fi
  case "$a" in -C|-c) skip=1; continue ;; esac
  if [ -z "$sub" ]; then sub=$a; else next=$a; break; fi
done
case "$sub $next" in
  "stash "*|"fetch "*) step=$sub ;;
  "rebase --abort") step=abort ;;
  "rebase --"*) step=other-rebase ;;
  "rebase "*) step=rebase ;;
  *) step=other ;;
esac
read slow < "$ctl/slow"
: > "$ctl/start-$step"
# git runs in the background so that a SIGTERM or SIGHUP that ends this stand-in (its host gone:
# the parent-death signal) reaches git too, as it reaches a git that the host started itself.
# A background command's standard input is the null device unless given one: the stand-in's own.
exec 3<&0
child=
trap 'if [ -n "$child" ]; then kill -TERM $child 2>/dev/null; else exit 143; fi' TERM HUP
if [ "$step" = "$slow" ]; then
  # In the background too: a trap waits for a command in the foreground to end.
  sleep {} &
  wait $!
  '{}' -c core.hooksPath="$ctl/hooks" -c filter.chaos.clean='sleep 0.005; cat' \
    -c filter.chaos.smudge='sleep 0.005; cat' "$@" <&3 3<&- &
else
  '{}' "$@" <&3 3<&- &
fi
child=$!
wait $child; rc=$?
while kill -0 $child 2>/dev/null; do wait $child; rc=$?; done
: > "$ctl/end-$step"
exit $rc
)",
                                         ctl, start_delay.count() / 1000.0, real_git, real_git)));
    ASSERT_NO_FATAL_FAILURE(make_executable(stand_in));
    // A reference transaction holds its ref locks from "prepared" until "committed" or
    // "aborted"; the rebase's checkout runs post-checkout between its index and ref updates.
    for (const char* hook : {"reference-transaction", "post-checkout"}) {
      const fs::path path = control() / "hooks" / hook;
      ASSERT_TRUE(write_file(path, "#!/bin/sh\ncat > /dev/null\nsleep 0.01\n"));
      ASSERT_NO_FATAL_FAILURE(make_executable(path));
    }
    // Checkouts and the hashing of changed files hold the index lock: a filter that sleeps there
    // (set only for the slowed step; without its settings git ignores the attribute).
    ASSERT_TRUE(write_file(git_dir() / "info" / "attributes", "*.txt filter=chaos\n"));
  }

  std::vector<std::string> stash_entries() {
    const auto listed = test::git_output(work(), {"stash", "list", "--format=%H"});
    EXPECT_TRUE(listed.exit.success()) << listed.err;
    return split_lines(listed.out);
  }

  // One round's changes on both sides. For the abort, the working copy is then left in the
  // middle of a rebase, as a pull's cut or conflicted rebase leaves it.
  void prepare(int round, Step step) {
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"fetch", "-q", "origin"}));
    ASSERT_NO_FATAL_FAILURE(
        test::git_checked(seeder(), {"reset", "-q", "--hard", "origin/" + branch_}));
    const std::string remote_subject = fmt::format("remote {}", round);
    ASSERT_NO_FATAL_FAILURE(
        test::commit_file(seeder(), fmt::format("remote-{}.txt", round), "r\n", remote_subject));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder(), {"push", "-q", "origin", branch_}));
    subjects_.push_back(remote_subject);

    const std::string local_subject = fmt::format("local {}", round);
    ASSERT_NO_FATAL_FAILURE(
        test::commit_file(work(), fmt::format("local-{}.txt", round), "l\n", local_subject));
    subjects_.push_back(local_subject);

    stash_before_ = stash_entries();
    edit_ = fmt::format("edit of round {}\n", round);
    untracked_ = {fmt::format("untracked-{}.txt", round)};
    ASSERT_TRUE(write_file(work() / "edit.txt", edit_));
    ASSERT_TRUE(write_file(work() / untracked_[0], "u\n"));
    if (step != Step::Abort) return;

    ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), {"stash", "push", "-q", "-u"}));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), {"fetch", "-q", "origin", branch_}));
    const auto stopped =
        test::git_output(work(), {"rebase", "-q", "--exec", "false", "origin/" + branch_});
    ASSERT_FALSE(stopped.exit.success()) << "the rebase was meant to stop";
    ASSERT_TRUE(fs::exists(git_dir() / "rebase-merge")) << stopped.err;
    // As a pull marks its own rebase: the pull repairs no other.
    ASSERT_TRUE(write_file(git_dir() / detail::rebase_marker,
                           detail::marker_text(git::read_rebase_state(git_dir()))));
    untracked_.push_back(fmt::format("untracked-during-rebase-{}.txt", round));
    ASSERT_TRUE(write_file(work() / untracked_[1], "u\n"));
  }

  // The pull with a short limit. `limit` of nothing runs the stand-in without a cut, to measure.
  // Returns the watcher's record.
  std::unique_ptr<Watcher> cut_pull(Step slow, std::optional<std::chrono::nanoseconds> limit) {
    std::error_code error;
    for (std::string_view name : step_names) {
      fs::remove(control() / fmt::format("start-{}", name), error);
      fs::remove(control() / fmt::format("end-{}", name), error);
    }
    EXPECT_TRUE(write_file(control() / "slow", fmt::format("{}\n", name_of(slow))));
    const std::optional<std::string> path = os::get_env("PATH");
    EXPECT_FALSE(
        os::set_env("PATH", (control() / "bin").string() + (path ? ":" + *path : std::string())));
    auto watcher = std::make_unique<Watcher>(git_dir(), control());
    (void)detail::pull_branch(branch_, work(),
                              limits_for(slow, limit));  // cut short: any result will do
    watcher->stop();
    EXPECT_FALSE(path ? os::set_env("PATH", *path) : os::unset_env("PATH"));
    return watcher;
  }

  // What a failed pull left, for the failure message.
  std::string diagnosis() {
    std::string text;
    if (!left_by_cut_.empty()) {
      text += "the cut left a rebase, with this status:\n" + left_by_cut_ + "now:\n";
    }
    for (const char* marker : {"rebase-merge", "rebase-apply"}) {
      std::error_code error;
      for (fs::directory_iterator it(git_dir() / marker, error), end; !error && it != end;
           it.increment(error)) {
        text += fmt::format("{}/{}\n", marker, it->path().filename().string());
      }
    }
    for (const fs::path& lock : list_git_locks(git_dir(), git_dir()).paths) {
      text += fmt::format("lock {}\n", lock.string());
    }
    const auto abort = test::git_output(work(), {"rebase", "--abort"});
    text += fmt::format("git rebase --abort: {}\n", abort.err);
    return text;
  }

  // The invariants after the pull without a cut.
  void check_nothing_lost(const std::string& context) {
    // No lock file anywhere in the git directory, and no rebase left.
    std::vector<std::string> locks;
    std::error_code error;
    for (fs::recursive_directory_iterator it(git_dir(), error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().extension() == ".lock") {
        locks.push_back(it->path().lexically_relative(git_dir()).string());
      }
    }
    EXPECT_TRUE(locks.empty()) << context << "locks left: " << fmt::format("{}", locks);
    std::vector<std::string> left;
    for (fs::directory_iterator it(git_dir(), error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename().string().starts_with("orvo-step-")) {
        const auto content = os::read_file(it->path());
        left.push_back(it->path().filename().string() + " holding " +
                       fmt::format("{:?}", content ? *content : std::string("?")));
      }
    }
    // A stash's temporary index goes with its git; temporary object and pack files may stay
    // (nothing proves them a step's own rather than a user's git's; git's gc clears them).
    for (fs::directory_iterator it(git_dir(), error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename().string().starts_with("index.stash.")) {
        left.push_back(it->path().filename().string());
      }
    }
    EXPECT_TRUE(left.empty()) << context
                              << "records or temporary indexes left: " << fmt::format("{}", left);
    EXPECT_FALSE(fs::exists(git_dir() / "rebase-merge")) << context;
    EXPECT_FALSE(fs::exists(git_dir() / "rebase-apply")) << context;

    // Every commit of both sides, each once, and the branch on top of the remote's.
    std::vector<std::string> subjects =
        split_lines(test::git_stdout(work(), {"log", "--format=%s", "HEAD"}));
    std::sort(subjects.begin(), subjects.end());
    std::vector<std::string> expected = subjects_;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(subjects, expected) << context;
    EXPECT_TRUE(
        test::git_output(work(), {"merge-base", "--is-ancestor", "origin/" + branch_, "HEAD"})
            .exit.success())
        << context;

    // Every earlier stash entry still there, and this round's changes in the new ones.
    const std::vector<std::string> stash = stash_entries();
    ASSERT_GE(stash.size(), stash_before_.size()) << context;
    const std::size_t added = stash.size() - stash_before_.size();
    EXPECT_TRUE(std::equal(stash_before_.begin(), stash_before_.end(), stash.begin() + added))
        << context << "earlier stash entries changed";
    const auto in_new_entry = [&](const std::string& object, const std::string& content) {
      for (std::size_t i = 0; i < added; ++i) {
        const auto shown = test::git_output(work(), {"cat-file", "-p", stash[i] + object});
        if (shown.exit.success() && shown.out == content) return true;
      }
      return false;
    };
    EXPECT_TRUE(in_new_entry(":edit.txt", edit_)) << context << "the edit is in no stash entry";
    for (const std::string& file : untracked_) {
      EXPECT_TRUE(in_new_entry("^3:" + file, "u\n")) << context << file << " in no stash entry";
    }
  }

  // One round: changes, the cut pull, the pull without a cut, the checks, and the working
  // copy's commits pushed so the next rebase replays one commit, not all of them.
  void round(int round, Step step, std::optional<std::chrono::nanoseconds> limit,
             std::unique_ptr<Watcher>& watcher) {
    ASSERT_NO_FATAL_FAILURE(prepare(round, step));
    watcher = cut_pull(step, limit);
    // What the next pull's recovery finds, for a failure message.
    left_by_cut_.clear();
    if (fs::exists(git_dir() / "rebase-merge") || fs::exists(git_dir() / "rebase-apply")) {
      left_by_cut_ = test::git_output(work(), {"status", "--porcelain", "-uall"}).out;
    }
    const std::string context = fmt::format(
        "seed {}, round {}, step {}, limit {} us: ", seed_, round, name_of(step),
        limit ? std::chrono::duration_cast<std::chrono::microseconds>(*limit).count() : -1);
    const auto pulled = detail::pull_branch(branch_, work(), detail::PullLimits{});
    ASSERT_TRUE(pulled) << context << "the pull after the cut failed: " << pulled.error() << "\n"
                        << diagnosis();
    ASSERT_NO_FATAL_FAILURE(check_nothing_lost(context));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), {"push", "-q", "origin", "HEAD:" + branch_}));
  }

  // A pull by a host of its own, through the stand-in with `slow` slowed; killed with its git
  // after `kill_after`, or left to finish when that is absent. Returns how long the host ran and
  // whether it was killed before it ended by itself.
  std::pair<std::chrono::nanoseconds, bool> host_pull(
      Step slow, std::optional<std::chrono::nanoseconds> kill_after, bool host_only = false) {
    EXPECT_TRUE(write_file(control() / "slow", fmt::format("{}\n", name_of(slow))));
    const std::optional<std::string> path = os::get_env("PATH");
    os::Environment env;
    env.set.emplace_back("PATH",
                         (control() / "bin").string() + (path ? ":" + *path : std::string()));
    const std::vector<std::string> args = {branch_, work().string()};
    const Clock::time_point started = Clock::now();
    auto host = os::Child::start(ORVO_SYNC_HOST, args, os::Input::Null, env);
    EXPECT_TRUE(host) << host.error().message();
    if (!host) return {};
    bool killed = false;
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      // A host that has ended by now is not killed: its exit is still unreaped, so this asks
      // whether it is a zombie.
      const auto stat = os::read_file("/proc/" + std::to_string(host->pid()) + "/stat");
      const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
      killed = close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
      // The host alone (its gits lead sessions of their own) ends them with its parent-death
      // signal; the host and its gits together is a logout, the OOM killer, a power cut.
      if (killed && host_only) host->kill();
      if (killed && !host_only) kill_host_with_git(*host);
    }
    const auto ended = host->communicate();
    EXPECT_TRUE(ended) << ended.error().message();
    if (ended && !kill_after) {
      EXPECT_TRUE(ended->exit.success()) << ended->err;
    }
    return {Clock::now() - started, killed};
  }

  // One round with a host killed at `kill_after` (or not at all); then up to two pulls here.
  void host_round(int round, Step step, std::optional<std::chrono::nanoseconds> kill_after,
                  std::chrono::nanoseconds& took, bool& killed, bool& second_pull,
                  bool host_only = false) {
    ASSERT_NO_FATAL_FAILURE(prepare(round, step));
    std::tie(took, killed) = host_pull(step, kill_after, host_only);
    // What the dead host left, for the summary.
    left_locks_ = list_git_locks(git_dir(), git_dir()).paths.size();
    left_records_ = 0;
    std::error_code error;
    for (fs::directory_iterator it(git_dir(), error), end; !error && it != end;
         it.increment(error)) {
      left_records_ += it->path().filename().string().starts_with("orvo-step-") ? 1 : 0;
    }
    // The repair takes what a dead step left once nothing of that step runs: processes its
    // git started may outlive it a while on a loaded machine (seconds at most).
    const auto deadline = Clock::now() + 20s;
    for (fs::directory_iterator it(git_dir(), error), end; !error && it != end;
         it.increment(error)) {
      if (!it->path().filename().string().starts_with("orvo-step-")) continue;
      const std::string entry = step_environment_entry(it->path());
      while (os::process_with_environment_runs(entry) && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
    }
    const std::string context = fmt::format(
        "seed {}, host round {}, step {}, {} killed after {} us: ", seed_, round, name_of(step),
        host_only ? "the host alone" : "the host with its git",
        kill_after ? std::chrono::duration_cast<std::chrono::microseconds>(*kill_after).count()
                   : -1);
    auto pulled = detail::pull_branch(branch_, work(), detail::PullLimits{});
    second_pull = !pulled;
    if (!pulled) {
      const std::string first = fmt::format("{}", pulled.error());
      first_failures_.push_back(fmt::format("round {}, {}: {}", round, name_of(step), first));
      pulled = detail::pull_branch(branch_, work(), detail::PullLimits{});
      ASSERT_TRUE(pulled) << context << "two pulls after the kill failed: " << first << "; "
                          << pulled.error() << "\n"
                          << diagnosis();
    }
    ASSERT_NO_FATAL_FAILURE(check_nothing_lost(context));
    ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), {"push", "-q", "origin", "HEAD:" + branch_}));
  }

  // A lock's name in the git directory, a process id in it as "<pid>".
  std::string lock_kind(const fs::path& lock) const {
    const std::string name = lock.lexically_relative(git_dir()).generic_string();
    std::string kind;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(name[i])) == 0) {
        kind += name[i];
      } else if (i == 0 || std::isdigit(static_cast<unsigned char>(name[i - 1])) == 0) {
        kind += "<pid>";
      }
    }
    return kind;
  }

  std::unique_lock<std::mutex> lock_ = test::lock_process("env");
  tl::expected<test::TempDir, std::error_code> root_ = test::TempDir::make("orvo-chaos");
  std::optional<test::HomeEnvGuard> guard_;
  std::string branch_;
  std::uint64_t seed_ = 0;
  std::mt19937_64 random_;
  std::vector<std::string> subjects_;  // every commit either side made
  std::vector<std::string> stash_before_;
  std::string edit_;
  std::vector<std::string> untracked_;
  std::string left_by_cut_;
  std::vector<std::string> first_failures_;  // why a first pull after a killed host failed
  std::size_t left_locks_ = 0;
  std::size_t left_records_ = 0;
};

TEST_F(SyncChaos, EveryPullAfterACutSucceedsAndLosesNothing) {
  const Clock::time_point began = Clock::now();
  int round_number = 0;

  // How long each chosen step takes when slowed and not cut: the limits are drawn below that.
  std::array<std::chrono::nanoseconds, 4> spans{};
  for (Step step : all_steps) {
    std::unique_ptr<Watcher> watcher;
    round(round_number++, step, std::nullopt, watcher);
    ASSERT_FALSE(HasFailure()) << "while measuring the " << name_of(step);
    ASSERT_TRUE(watcher->started(step) && watcher->ended(step)) << name_of(step);
    spans[index_of(step)] = *watcher->ended(step) - *watcher->started(step);
    std::cout << fmt::format(
        "{} slowed: {} ms\n", name_of(step),
        std::chrono::duration_cast<std::chrono::milliseconds>(spans[index_of(step)]).count());
  }

  std::array<StepFigures, 4> figures;
  int uncut = 0;
  for (int i = 0; i < rounds; ++i) {
    const Step step = all_steps[std::uniform_int_distribution<std::size_t>(0, 3)(random_)];
    const auto span = spans[index_of(step)];
    const std::chrono::nanoseconds limit(
        std::uniform_int_distribution<std::int64_t>(start_delay / 1ns, span / 1ns)(random_));
    ++figures[index_of(step)].chosen;
    std::unique_ptr<Watcher> watcher;
    round(round_number++, step, limit, watcher);
    ASSERT_FALSE(HasFailure()) << "stopped after " << i << " of " << rounds << " cut rounds";

    bool any_cut = false;
    for (Step s : all_steps) {
      const auto started = watcher->started(s);
      if (!started || watcher->ended(s)) continue;
      any_cut = true;
      StepFigures& f = figures[index_of(s)];
      ++f.cut;
      // The kill comes up to about 1.5 ms before this estimate (the watchdog's clock starts
      // before the stand-in marks the start), and a git stopped with SIGTERM removes its locks
      // at once: so the locks of the last 2 ms before it count.
      const detail::PullLimits limits = limits_for(step, limit);
      const auto kill = *started + limit_of(limits, s);
      const auto locks = watcher->locks_during(kill - 2ms, kill);
      if (!locks.empty()) ++f.cut_holding_lock;
      for (const fs::path& lock : locks) ++f.locks_hit[lock_kind(lock)];
    }
    if (!any_cut) ++uncut;
  }

  const auto seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::cout << fmt::format("seed {}: {} rounds with a cut limit, {} s\n", seed_, rounds, seconds);
  std::cout << "step    chosen  cut  cut while git held a lock  locks held at the cut\n";
  for (Step s : all_steps) {
    const StepFigures& f = figures[index_of(s)];
    std::cout << fmt::format("{:<7} {:>6} {:>4} {:>26}  {}\n", name_of(s), f.chosen, f.cut,
                             f.cut_holding_lock, f.locks_hit);
  }
  std::cout << fmt::format("limit past the end of every step (no cut): {}\n", uncut);
}

TEST_F(SyncChaos, EveryPullAfterAKilledHostSucceedsWithinTwoAndLosesNothing) {
  const Clock::time_point began = Clock::now();
  int round_number = 0;
  std::array<std::chrono::nanoseconds, 4> spans{};
  for (Step step : all_steps) {
    bool killed = false;
    bool second = false;
    host_round(round_number++, step, std::nullopt, spans[index_of(step)], killed, second);
    ASSERT_FALSE(HasFailure()) << "while measuring the host's pull with the " << name_of(step);
    std::cout << fmt::format(
        "host pull, {} slowed: {} ms\n", name_of(step),
        std::chrono::duration_cast<std::chrono::milliseconds>(spans[index_of(step)]).count());
  }
  int killed_rounds = 0;
  int host_only_rounds = 0;
  int second_pulls = 0;
  int left_lock_rounds = 0;
  int left_record_rounds = 0;
  for (int i = 0; i < host_rounds; ++i) {
    const Step step = all_steps[std::uniform_int_distribution<std::size_t>(0, 3)(random_)];
    const std::chrono::nanoseconds kill_after(
        std::uniform_int_distribution<std::int64_t>(0, spans[index_of(step)] / 1ns)(random_));
    std::chrono::nanoseconds took{};
    bool killed = false;
    bool second = false;
    const bool host_only = std::bernoulli_distribution(0.5)(random_);
    host_round(round_number++, step, kill_after, took, killed, second, host_only);
    host_only_rounds += killed && host_only ? 1 : 0;
    ASSERT_FALSE(HasFailure()) << "stopped after " << i << " of " << host_rounds << " host rounds";
    killed_rounds += killed ? 1 : 0;
    second_pulls += second ? 1 : 0;
    left_lock_rounds += left_locks_ > 0 ? 1 : 0;
    left_record_rounds += left_records_ > 0 ? 1 : 0;
  }
  const auto seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::cout << fmt::format(
      "seed {}: {} host rounds, {} s; host killed mid-pull: {} (alone: {}), leaving a lock: {}, "
      "leaving a step record: {}; first pull after failed: {}\n",
      seed_, host_rounds, seconds, killed_rounds, host_only_rounds, left_lock_rounds,
      left_record_rounds, second_pulls);
  for (const std::string& failure : first_failures_) std::cout << failure << "\n";
}

// A stash cut at its limit while it streams a large untracked file into a pack: its locks and
// its temporary index ("index.stash.<its pid>", as large as the index) go. The temporary pack it
// was writing may stay: nothing proves it the stash's rather than a user's fetch beside it, and
// git's gc clears it.
TEST_F(SyncChaos, AStashCutWhilePackingLeavesNoLockAndNoTemporaryIndex) {
  ASSERT_NO_FATAL_FAILURE(test::git_checked(work(), {"config", "core.bigFileThreshold", "1k"}));
  std::string big(std::size_t{64} << 20, '\0');
  std::mt19937_64 bytes(seed_);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const std::uint64_t word = bytes();
    std::memcpy(big.data() + i, &word, 8);
  }
  ASSERT_TRUE(write_file(work() / "big.bin", big));
  big = {};

  const fs::path pack_dir = git_dir() / "objects" / "pack";
  const auto temporary_packs = [&] {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(pack_dir, error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("tmp_")) found.push_back(name);
    }
    return found;
  };
  std::atomic<bool> stop{false};
  std::atomic<bool> seen{false};
  std::thread watcher([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (!temporary_packs().empty()) seen.store(true, std::memory_order_relaxed);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Packing 64 MiB of noise takes seconds.
  (void)detail::pull_branch(branch_, work(), {.stash = 300ms});
  stop.store(true, std::memory_order_relaxed);
  watcher.join();
  ASSERT_TRUE(seen.load()) << "the stash never wrote a temporary pack";
  ASSERT_TRUE(stash_entries().empty()) << "the stash finished within its limit";
  std::vector<std::string> indexes;
  std::error_code error;
  for (fs::directory_iterator it(git_dir(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("index.stash.")) indexes.push_back(name);
  }
  EXPECT_EQ(indexes, std::vector<std::string>{});
  EXPECT_TRUE(list_git_locks(git_dir(), git_dir()).paths.empty());
}

}  // namespace
}  // namespace orvo::sync
