// A pull as a whole process in big working copies, beside `git pull --rebase --autostash -X
// theirs origin main` in the same run: 1,000, 10,000 and 100,000 tracked files, clean with
// nothing new; one new commit upstream and nothing local, on 4 and on 2 cores; 10 edits with one
// new commit upstream; 1,000 untracked files. With nothing new at 100,000 files, also beside its
// floor: the fetch alone and the check of the tree on the pull's copy of the index beside it,
// whichever takes longer, with the copy warm (as after a pull that changed nothing) and cold
// (the index changed since). Each repository is made once per run (git fast-import writes the
// files' commit) and put back into its starting state after each pull, outside the timing; each
// iteration is a pair, ours and its floor one right after the other.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/env_edit.h"
#include "common/os/path.h"
#include "common/os/process.h"

namespace orvo::bench {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> git_out(const fs::path& dir, std::vector<std::string> args,
                                   std::string& why) {
  args.insert(args.begin(), {"-C", os::path_to_utf8(dir)});
  auto run = run_bare("git", args, &why);
  if (!run) return std::nullopt;
  std::string out = std::move(run->out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string tracked_name(int i) { return fmt::format("d{:03}/f{:06}.txt", i / 1000, i); }

// A bare remote whose main holds `files` files, 1,000 to a folder, in one commit.
bool make_remote(const fs::path& remote, int files, std::string& why) {
  fs::create_directories(remote);
  if (!git_in(remote, {"init", "-q", "--bare", "--initial-branch=main"}, why)) return false;
  std::string stream =
      "commit refs/heads/main\ncommitter orvo-bench <orvo-bench@example.invalid> 1700000000 "
      "+0000\ndata 5\nfiles\n";
  for (int i = 0; i < files; ++i) {
    const std::string content = fmt::format("file {}\n", i);
    stream +=
        fmt::format("M 100644 inline {}\ndata {}\n{}", tracked_name(i), content.size(), content);
  }
  stream += "\n";
  const std::vector<std::string> args{"-C", os::path_to_utf8(remote), "fast-import", "--quiet"};
  auto child = os::Child::start("git", args, os::Input::Pipe);
  if (!child) {
    why = "cannot start git fast-import";
    return false;
  }
  auto done = child->communicate(stream);
  if (!done || !done->exit.success()) {
    why = "git fast-import failed: " + (done ? done->err : done.error().message());
    return false;
  }
  return true;
}

// A clone without upstream tracking, with an identity for the commits a rebase makes.
bool make_clone(const fs::path& remote, const fs::path& work, std::string& why) {
  const std::vector<std::string> clone{"clone", "-q", os::path_to_utf8(remote),
                                       os::path_to_utf8(work)};
  return run_bare("git", clone, &why) && git_in(work, {"branch", "--unset-upstream"}, why) &&
         git_in(work, {"config", "user.name", "orvo-bench"}, why) &&
         git_in(work, {"config", "user.email", "orvo-bench@example.invalid"}, why);
}

// One working copy and the way back to its starting state.
struct Scenario {
  fs::path work;
  std::string base;  // the commit HEAD and origin/main start at
  int edits = 0;     // tracked files changed before each pull
  int untracked = 0;
  bool rewind = false;       // put HEAD, the tracking ref and the stash back after each pull
  bool index_moved = false;  // the index changes before each pull (its copy goes cold)
  // With a new commit and nothing else: the index and the file the commit changes put back as
  // they were (the file with its time), then the index refreshed, as the fast-forward of a pull
  // leaves it: its record of the file matches the file again. The pull's copy of the index is
  // cold, as at every pull after one that wrote the index (which drops the copy).
  struct Exact {
    std::string index;
    std::string file;
    fs::file_time_type file_time;
  };
  std::shared_ptr<const Exact> exact;
};

bool restore(const Scenario& s, std::string& why) {
  if (s.exact) {
    const fs::path file = s.work / tracked_name(0);
    const fs::path index = s.work / ".git" / "index";
    std::error_code error;
    if (!git_in(s.work, {"update-ref", "refs/heads/main", s.base}, why) ||
        !write_text(file, s.exact->file) || !write_text(index, s.exact->index) ||
        !git_in(s.work, {"update-ref", "refs/remotes/origin/main", s.base}, why)) {
      return false;
    }
    fs::last_write_time(file, s.exact->file_time, error);
    if (error) {
      why = "cannot put the file's time back: " + error.message();
      return false;
    }
    // Writing the file changed its time of change, which no call can set back.
    return git_in(s.work, {"update-index", "-q", "--refresh"}, why);
  }
  if (s.rewind) {
    if (!git_in(s.work, {"reset", "-q", "--hard", s.base}, why) ||
        !git_in(s.work, {"update-ref", "refs/remotes/origin/main", s.base}, why) ||
        !git_in(s.work, {"stash", "clear"}, why)) {
      return false;
    }
  }
  if (s.index_moved) {
    // A file written again as it was: its times change, and so does the index's record of it.
    const fs::path file = s.work / tracked_name(0);
    if (!write_text(file, "file 0\n") ||
        !git_in(s.work, {"update-index", "-q", "--refresh"}, why)) {
      return false;
    }
  }
  for (int i = 0; i < s.edits; ++i) {
    if (!write_text(s.work / tracked_name(i * 97 + 1), fmt::format("edit {}\n", i))) return false;
  }
  if (s.untracked > 0) fs::create_directories(s.work / "new");
  for (int i = 0; i < s.untracked; ++i) {
    if (!write_text(s.work / "new" / fmt::format("u{:05}.txt", i), fmt::format("new {}\n", i))) {
      return false;
    }
  }
  return true;
}

enum class Kind { Clean, NewCommit, EditsAndNewCommit, Untracked, Warm, Cold };

// Made once per run and shared by our row and git's: both start every iteration from the
// same state.
std::optional<Scenario> scenario(int files, Kind kind, std::string& why) {
  static std::map<std::pair<int, Kind>, std::unique_ptr<Scenario>> made;
  auto& slot = made[{files, kind}];
  if (slot) return *slot;
  if (kind == Kind::Cold) {
    // The warm row's working copy, which no `git pull` touches either.
    auto warm = scenario(files, Kind::Warm, why);
    if (!warm) return std::nullopt;
    Scenario cold = *warm;
    cold.index_moved = true;
    slot = std::make_unique<Scenario>(cold);
    return cold;
  }
  const fs::path t = setup().root / fmt::format("scale-{}-{}", files, static_cast<int>(kind));
  fs::remove_all(t);
  if (!make_remote(t / "remote.git", files, why) ||
      !make_clone(t / "remote.git", t / "work", why)) {
    return std::nullopt;
  }
  Scenario s;
  s.work = t / "work";
  auto base = git_out(s.work, {"rev-parse", "HEAD"}, why);
  if (!base) return std::nullopt;
  s.base = *base;
  if (kind == Kind::EditsAndNewCommit || kind == Kind::NewCommit) {
    // The new commit changes a file that no edit touches; after the first pull its objects
    // are in the working copy, so later fetches move the ref without a transfer.
    const fs::path seeder = t / "seeder";
    if (!make_clone(t / "remote.git", seeder, why) ||
        !write_text(seeder / tracked_name(0), "upstream change\n") ||
        !git_in(seeder, {"commit", "-q", "-am", "upstream change"}, why) ||
        !git_in(seeder, {"push", "-q", "origin", "main"}, why)) {
      return std::nullopt;
    }
    fs::remove_all(seeder);
    if (!git_in(s.work, {"fetch", "-q", "origin", "main"}, why)) return std::nullopt;
    s.edits = kind == Kind::EditsAndNewCommit ? 10 : 0;
    s.rewind = true;
    if (kind == Kind::NewCommit) {
      // A second on, so that no entry is as new as the index that a status then writes.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      if (!git_in(s.work, {"update-index", "-q", "--really-refresh"}, why) ||
          !git_in(s.work, {"status", "--porcelain"}, why)) {
        return std::nullopt;
      }
      const fs::path file = s.work / tracked_name(0);
      const fs::path index = s.work / ".git" / "index";
      auto exact = std::make_shared<Scenario::Exact>();
      std::ifstream index_in(index, std::ios::binary);
      exact->index.assign(std::istreambuf_iterator<char>(index_in), {});
      std::ifstream file_in(file, std::ios::binary);
      exact->file.assign(std::istreambuf_iterator<char>(file_in), {});
      exact->file_time = fs::last_write_time(file);
      s.exact = std::move(exact);
    }
  } else if (kind == Kind::Untracked) {
    s.untracked = 1000;
    s.rewind = true;
  }
  if (!restore(s, why)) return std::nullopt;
  slot = std::make_unique<Scenario>(s);
  return s;
}

enum class Who { Ours, Git, Floor };

// The pull's copy of the index in `work`, made by a pull of ours when there is none yet.
std::optional<fs::path> status_copy(const fs::path& work, std::string& why) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code error;
    for (fs::directory_iterator it(work / ".git", error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("orvo-sync-status-index-") && !name.ends_with(".lock") &&
          !name.ends_with(".tmp")) {
        return it->path();
      }
    }
    const std::vector<std::string> pull{"main", os::path_to_utf8(work)};
    if (!run_bare(ORVO_BENCH_PULL_ONCE, pull, &why)) return std::nullopt;
  }
  why = "the pull made no copy of the index";
  return std::nullopt;
}

// Seconds that git with `args` took to run and exit with 0; nothing when it failed.
std::optional<double> timed_git(const std::vector<std::string>& args, const os::Environment& env,
                                std::string& why) {
  const auto start = std::chrono::steady_clock::now();
  auto child = os::Child::start("git", args, os::Input::Null, env);
  if (!child) {
    why = "cannot start git";
    return std::nullopt;
  }
  auto done = child->communicate();
  const auto end = std::chrono::steady_clock::now();
  if (!done || !done->exit.success()) {
    why = "git failed: " + (done ? done->err : done.error().message());
    return std::nullopt;
  }
  return std::chrono::duration<double>(end - start).count();
}

// The floor of a pull with nothing new: its fetch alone and its check of the tree on the warm
// copy of the index beside it, each as the pull runs it, the longer of the two: both at once, as
// the pull must run them, so that they share the processors as they do there.
bool floor_iteration(const fs::path& work, double& seconds, std::string& why) {
  const auto copy = status_copy(work, why);
  if (!copy) return false;
  const std::string dir = os::path_to_utf8(work);
  const std::vector<std::string> fetch{"-C",
                                       dir,
                                       "fetch",
                                       "--no-tags",
                                       "--no-recurse-submodules",
                                       "--refmap=",
                                       "--end-of-options",
                                       "origin",
                                       "+refs/heads/main:refs/remotes/origin/main"};
  const std::vector<std::string> status{"-C",
                                        dir,
                                        "status",
                                        "--porcelain=v2",
                                        "-z",
                                        "--branch",
                                        "--no-ahead-behind",
                                        "--untracked-files=normal",
                                        "--ignore-submodules=none"};
  os::Environment with_copy;
  with_copy.set.emplace_back("GIT_INDEX_FILE", os::path_to_utf8(*copy));
  std::optional<double> checked;
  std::string check_why;
  std::thread beside([&] { checked = timed_git(status, with_copy, check_why); });
  const auto fetched = timed_git(fetch, {}, why);
  beside.join();
  if (!checked) why = check_why;
  if (!fetched || !checked) return false;
  seconds = std::max(*fetched, *checked);
  return true;
}

// One pull of `who` (or its floor) from the scenario's starting state, which is then put back
// outside the timing: its seconds, or nothing when it failed.
std::optional<double> pull_once(const Scenario& s, Who who, std::string& why) {
  const std::string dir = os::path_to_utf8(s.work);
  std::optional<double> seconds;
  if (who == Who::Floor) {
    double floor = 0;
    if (floor_iteration(s.work, floor, why)) seconds = floor;
  } else {
    const std::vector<std::string> ours_args{"main", dir};
    const std::vector<std::string> git_args{"-C", dir,      "pull",   "--rebase", "--autostash",
                                            "-X", "theirs", "origin", "main"};
    seconds = timed([&] {
      return who == Who::Ours ? run_bare(ORVO_BENCH_PULL_ONCE, ours_args, &why).has_value()
                              : run_bare("git", git_args, &why).has_value();
    });
  }
  if (!seconds || !restore(s, why)) return std::nullopt;
  return seconds;
}

// Ours and its floor in pairs, each from the same starting state.
void pull_scale(benchmark::State& state, const std::string& name, int files, Kind kind, Who floor,
                int cores) {
  use_real_git();
  std::string why;
  const auto s = scenario(files, kind, why);
  if (!s) {
    state.SkipWithError(why.c_str());
    return;
  }
  const OnCores on_cores(cores);
  if (cores > 0 && !on_cores.ok()) {
    state.SkipWithError(fmt::format("cannot run on {} cores", cores).c_str());
    return;
  }
  const fs::path home = setup().root / "scale-home";
  fs::create_directories(home);
  (void)os::set_env("ORVO_HOME", os::path_to_utf8(home));
  // Another row may have left the working copy as its own iterations leave it. A warm copy is
  // one that a pull of ours has just read.
  bool ready = restore(*s, why);
  if (ready && kind == Kind::Warm) ready = status_copy(s->work, why).has_value();
  if (ready && kind == Kind::Warm) ready = pull_once(*s, Who::Ours, why).has_value();
  if (!ready) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    const auto seconds = time_pair(
        name, [&] { return pull_once(*s, Who::Ours, why); },
        [&] { return pull_once(*s, floor, why); });
    if (!seconds) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(*seconds);
  }
}

struct Row {
  const char* name;
  const char* title;
  int files;
  Kind kind;
  int iterations;  // pairs per repetition
  double goal;     // 0: a row without a goal
  int cores = 0;   // 0: all the machine has
  Who floor = Who::Git;
};

constexpr const char* git_pull = "git pull --rebase --autostash -X theirs";
constexpr const char* floor_title = "fetch alone, status on the copy beside it: the longer";

const Row rows[] = {
    {"clean_1k", "a pull as a whole process, 1,000 tracked files, clean, nothing new", 1000,
     Kind::Clean, 10, 0},
    {"clean_10k", "the same, 10,000 tracked files", 10000, Kind::Clean, 10, 1.2},
    {"clean_100k", "the same, 100,000 tracked files", 100000, Kind::Clean, 4, 1.2},
    {"new_1k_c4", "1,000 tracked files, 1 new commit, nothing local, 4 cores", 1000,
     Kind::NewCommit, 10, 1.0, 4},
    {"new_10k_c4", "the same, 10,000 tracked files, 4 cores", 10000, Kind::NewCommit, 6, 1.0, 4},
    {"new_100k_c4", "the same, 100,000 tracked files, 4 cores", 100000, Kind::NewCommit, 3, 1.0, 4},
    {"new_1k_c2", "the same, 1,000 tracked files, 2 cores", 1000, Kind::NewCommit, 10, 1.2, 2},
    {"new_10k_c2", "the same, 10,000 tracked files, 2 cores", 10000, Kind::NewCommit, 6, 1.2, 2},
    {"new_100k_c2", "the same, 100,000 tracked files, 2 cores", 100000, Kind::NewCommit, 3, 1.2, 2},
    {"warm_100k_c4", "100,000 tracked files, nothing new, warm copy of the index, 4 cores", 100000,
     Kind::Warm, 4, 1.1, 4, Who::Floor},
    {"warm_100k_c2", "the same, 2 cores", 100000, Kind::Warm, 4, 1.1, 2, Who::Floor},
    {"cold_100k_c4", "the same, cold copy (the index changed since), 4 cores", 100000, Kind::Cold,
     3, 0, 4, Who::Floor},
    {"edits_10k", "10,000 tracked files, 10 edits, 1 new commit", 10000, Kind::EditsAndNewCommit, 4,
     0},
    {"edits_100k", "100,000 tracked files, 10 edits, 1 new commit", 100000, Kind::EditsAndNewCommit,
     2, 0},
    {"untracked_1k", "1,000 tracked files, 1,000 untracked (ours stashes them, git pull not)", 1000,
     Kind::Untracked, 4, 0},
};

const bool registered = [] {
  for (const Row& row : rows) {
    const std::string name = fmt::format("pull_scale_{}", row.name);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [row, name](benchmark::State& state) {
                                   pull_scale(state, name, row.files, row.kind, row.floor,
                                              row.cores);
                                 })
        ->UseManualTime()
        ->Iterations(row.iterations)
        ->Unit(benchmark::kMillisecond);
    add_comparison({.title = row.title,
                    .measured = name,
                    .floor_title = row.floor == Who::Git ? git_pull : floor_title,
                    .goal = row.goal,
                    .informative = row.goal == 0,
                    .paired = true});
  }
  return true;
}();

}  // namespace
}  // namespace orvo::bench
