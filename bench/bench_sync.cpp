// The sync engine and the settings store against their floors: pull_branch on a working copy
// without upstream tracking against its git commands run back to back (and, as whole
// processes, against `git pull`), a pull whose rebase fails against those commands and a bare
// save, each in pairs (time_pair); and the sync record's saves against reading, parsing and
// durably replacing the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "common/app_settings/app_settings.h"
#include "common/env_edit.h"
#include "common/git/git_format.h"
#include "common/os/path.h"
#include "common/sync/sync.h"

namespace orvo::bench {
namespace {

namespace fs = std::filesystem;

bool write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A remote, a seeding clone and a working clone one commit behind whose branch tracks nothing:
// the scenario of the integration test. Repeated pulls then find nothing new, so every
// iteration does the same work.
struct PullScenario {
  fs::path worktree;
  std::string branch;
  // The branch sits at its tracking ref's commit, which the pull tells from the ref files alone.
  bool at_tracking = false;
};
// With `refuse_rebase`, a pre-rebase hook makes every rebase fail, and leaves the working copy
// as it was. The first pull, which brings the newer commit, is made here.
std::optional<PullScenario> prepare_pull(const std::string& name, bool refuse_rebase,
                                         std::string& why) {
  const fs::path t = setup().root / name;
  fs::remove_all(t);
  const fs::path remote = t / "remote.git";
  const fs::path seeder = t / "seeder";
  const fs::path worktree = t / "worktree";
  fs::create_directories(remote);
  const std::vector<std::string> identity{"-c", "user.name=orvo-bench", "-c",
                                          "user.email=orvo-bench@example.invalid"};
  auto with_identity = [&](std::vector<std::string> args) {
    args.insert(args.begin(), identity.begin(), identity.end());
    return args;
  };
  if (!git_in(remote, {"init", "--bare", "--initial-branch=main"}, why)) return std::nullopt;
  if (!run_bare("git",
                std::vector<std::string>{"clone", "-q", os::path_to_utf8(remote),
                                         os::path_to_utf8(seeder)},
                &why)) {
    return std::nullopt;
  }
  if (!write_text(seeder / "seed.txt", "seed\n")) return std::nullopt;
  if (!git_in(seeder, {"add", "seed.txt"}, why)) return std::nullopt;
  if (!git_in(seeder, with_identity({"commit", "-q", "-m", "seed"}), why)) return std::nullopt;
  if (!git_in(seeder, {"push", "-q", "origin", "main"}, why)) return std::nullopt;
  if (!run_bare("git",
                std::vector<std::string>{"clone", "-q", os::path_to_utf8(remote),
                                         os::path_to_utf8(worktree)},
                &why)) {
    return std::nullopt;
  }
  if (!git_in(worktree, {"branch", "--unset-upstream"}, why)) return std::nullopt;
  if (!write_text(seeder / "seed.txt", "newer\n")) return std::nullopt;
  if (!git_in(seeder, with_identity({"commit", "-q", "-am", "newer"}), why)) return std::nullopt;
  if (!git_in(seeder, {"push", "-q", "origin", "main"}, why)) return std::nullopt;
  // The rebase replays the working copy's commits as this identity.
  if (!git_in(worktree, {"config", "user.name", "orvo-bench"}, why)) return std::nullopt;
  if (!git_in(worktree, {"config", "user.email", "orvo-bench@example.invalid"}, why)) {
    return std::nullopt;
  }
  if (refuse_rebase) {
    // A commit of its own, so that the pull must rebase rather than fast-forward.
    if (!write_text(worktree / "own.txt", "own\n") || !git_in(worktree, {"add", "own.txt"}, why) ||
        !git_in(worktree, {"commit", "-q", "-m", "own"}, why)) {
      return std::nullopt;
    }
    const fs::path hook = worktree / ".git" / "hooks" / "pre-rebase";
    if (!write_text(hook, "#!/bin/sh\necho 'the rebase is refused' >&2\nexit 1\n")) {
      why = "cannot write the pre-rebase hook";
      return std::nullopt;
    }
    fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  } else if (!git_in(worktree, {"fetch", "-q", "origin", "main"}, why) ||
             !git_in(worktree, {"rebase", "-q", "origin/main"}, why)) {
    return std::nullopt;
  }
  return PullScenario{worktree, "main", !refuse_rebase};
}

void set_home(const fs::path& home) {
  fs::create_directories(home);
  (void)os::set_env("ORVO_HOME", os::path_to_utf8(home));
}

// About 2 KB: the sync record among members that belong to other parts of the tool.
std::string settings_text() {
  using Json = nlohmann::ordered_json;
  Json doc = Json::object();
  doc["version"] = 3;
  doc["editor"] = {{"font_family", "Source Code Pro"},
                   {"font_size", 13},
                   {"tab_width", 4},
                   {"word_wrap", true},
                   {"theme", "solarized-light"},
                   {"rulers", {80, 100, 120}}};
  Json recent = Json::array();
  for (int i = 0; i < 12; ++i) {
    recent.push_back({{"path", fmt::format("/home/someone/work/project-{:02}/checkout", i)},
                      {"opened", fmt::format("2025-02-{:02}T09:{:02}:00Z", i + 1, i * 4)}});
  }
  doc["recent_projects"] = recent;
  doc["window"] = {{"x", 120}, {"y", 80}, {"width", 1440}, {"height", 900}, {"maximised", false}};
  doc["sync"] = {{"state", "enabled"},
                 {"remote_url", "https://example.invalid/team/notes.git"},
                 {"last_prompted_ts", "2025-01-30T10:00:00Z"},
                 {"remind_after_ts", nullptr},
                 {"acked_ts", "2025-01-30T10:01:12Z"},
                 {"consecutive_failures", 2},
                 {"recovered_aborts", 1},
                 {"last_failure_ts", "2025-02-01T08:15:00Z"},
                 {"last_failure_reason", "timeout"},
                 {"next_retry_after_ts", "2025-02-01T08:20:00Z"}};
  return doc.dump(2, ' ', false);
}

// The 2 KB file with a member of another part of the tool that makes it about 10 MB: a long
// history of opened files, much as a tool that keeps one writes it.
std::string big_settings_text() {
  std::string text = settings_text();
  std::string history = "\n  \"history\": [";
  for (int i = 0; history.size() < 10'000'000; ++i) {
    history += fmt::format(
        "{}\n    {{\n      \"path\": \"/home/someone/work/project-{:02}/src/module-{:05}.cpp\",\n"
        "      \"opened\": \"2025-02-{:02}T09:{:02}:00Z\",\n      \"line\": {},\n"
        "      \"pinned\": {},\n      \"note\": \"r\u00e9vision {} \u2014 \\\"draft\\\"\"\n    }}",
        i == 0 ? "" : ",", i % 40, i, i % 28 + 1, i % 60, i * 7 % 4000,
        i % 3 == 0 ? "true" : "false", i);
  }
  history += "\n  ],";
  text.insert(1, history);  // after the opening brace
  return text;
}

// A home directory of its own for each benchmark, holding the 2 KB file (or `big` one of about
// 10 MB); made the tool's home.
fs::path prepare_settings(const std::string& name, std::string& text, bool big = false) {
  const fs::path home = setup().root / name;
  fs::remove_all(home);
  set_home(home);
  text = big ? big_settings_text() : settings_text();
  write_text(home / "settings.json", text);
  return home / "settings.json";
}

std::optional<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The floor of a load: read the file and parse it.
std::optional<std::string> read_and_parse(const fs::path& path) {
  auto read = read_all(path);
  if (!read) return std::nullopt;
  auto parsed = nlohmann::ordered_json::parse(*read, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  benchmark::DoNotOptimize(parsed);
  return read;
}

// The floor of a save, as durable as the store's: read and parse, write the same text to a
// temporary file, flush it to the disk, rename it over the original, flush the directory.
bool floor_save(const fs::path& path) {
  const auto read = read_and_parse(path);
  if (!read) return false;
  const std::string temp = path.string() + ".floor.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, read->data(), read->size()) == static_cast<ssize_t>(read->size());
  const bool flushed = written && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !flushed || ::rename(temp.c_str(), path.c_str()) != 0) return false;
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool dir_flushed = ::fsync(dir) == 0;
  ::close(dir);
  return dir_flushed;
}

// The git commands of pull_branch as it runs them, without the recovery check and the record:
// the fetch with the status of the tree beside it (on the index itself: the pull's copy of it
// is the pull's own work), the count of new commits and of the branch's own; with none new, the
// check for a merge among its own (when it has any) that leaves the rebase out; with new ones
// and none of its own, the fast-forward; otherwise the checks before a rebase and the rebase.
// The tree is clean, so nothing is stashed. Fails when `rebase_fails` is wrong about the rebase.
bool pull_git_commands(const PullScenario& scenario, bool rebase_fails, std::string& why) {
  const std::string dir = os::path_to_utf8(scenario.worktree);
  const std::vector<std::string> status{"-C",
                                        dir,
                                        "status",
                                        "--porcelain=v2",
                                        "-z",
                                        "--branch",
                                        "--no-ahead-behind",
                                        "--untracked-files=normal",
                                        "--ignore-submodules=none"};
  const std::string& b = scenario.branch;
  const std::string tracking = "refs/remotes/origin/" + b;
  const std::vector<std::string> fetch{"-C",        dir,
                                       "fetch",     "--no-tags",
                                       "--refmap=", "--end-of-options",
                                       "origin",    "+refs/heads/" + b + ":" + tracking};
  const std::vector<std::string> count{"-C",           dir,       "rev-list",
                                       "--left-right", "--count", tracking + "...HEAD"};
  const std::vector<std::string> merges{
      "-C", dir, "rev-list", "--count", "--first-parent", "--merges", tracking + "..HEAD"};
  const std::vector<std::string> fast_forward{"-C",
                                              dir,
                                              "-c",
                                              "maintenance.auto=false",
                                              "merge",
                                              "--ff-only",
                                              "--no-stat",
                                              "--no-verify-signatures",
                                              "--no-autostash",
                                              "--quiet",
                                              tracking};
  const std::vector<std::string> rebase{"-C",     dir,  "-c",     "maintenance.auto=false",
                                        "rebase", "-X", "theirs", tracking};
  // The settings read before the fetch and the check: ssh's, which the fetch needs to never ask
  // a person, and the untracked cache's.
  const std::vector<std::string> ssh_settings{
      "-C",           dir,
      "config",       "-z",
      "--get-regexp", "^(core\\.sshcommand|ssh\\.variant|core\\.untrackedcache|core\\.hookspath)$"};
  std::thread beside([&] { (void)run_bare("git", status); });
  (void)run_bare("git", ssh_settings);  // fails with 1 when neither is set
  const bool fetched = run_bare("git", fetch, &why).has_value();
  beside.join();
  if (!fetched) return false;
  if (scenario.at_tracking) {
    if (rebase_fails) why = "nothing to rebase";
    return !rebase_fails;
  }
  const auto counted = run_bare("git", count, &why);
  if (!counted) return false;
  const bool nothing_new = counted->out.starts_with("0\t");
  const bool none_own = counted->out.ends_with("\t0\n");
  if (nothing_new) {
    bool flat = none_own;
    if (!flat) {
      const auto merged = run_bare("git", merges, &why);
      if (!merged) return false;
      flat = merged->out == "0\n";
    }
    if (flat) {
      if (rebase_fails) why = "nothing to rebase";
      return !rebase_fails;
    }
  }
  if (none_own) {
    const bool moved = run_bare("git", fast_forward, &why).has_value();
    if (!moved || rebase_fails) {
      if (rebase_fails) why = "a fast-forward, no rebase to fail";
      return false;
    }
    return true;
  }
  // Commits of the branch's own to replay: whether a force push took one out of the new
  // history (the fork point, each candidate against the new tip), whether the rebase would
  // sign, the tree once more, and the new files' paths, for ignored files in their way.
  const auto new_tip = run_bare(
      "git", std::vector<std::string>{"-C", dir, "rev-parse", "--verify", "--quiet", tracking});
  const auto fork = run_bare(
      "git", std::vector<std::string>{"-C", dir, "merge-base", "--fork-point", tracking, "HEAD"});
  if (new_tip && fork && fork->out != new_tip->out) {
    std::string candidate = fork->out;
    while (!candidate.empty() && candidate.back() == '\n') candidate.pop_back();
    std::string tip = new_tip->out;
    while (!tip.empty() && tip.back() == '\n') tip.pop_back();
    (void)run_bare(
        "git", std::vector<std::string>{"-C", dir, "rev-list", "--count", candidate, "^" + tip});
  }
  (void)run_bare("git", std::vector<std::string>{"-C", dir, "config", "--type=bool", "--get",
                                                 "commit.gpgSign"});
  (void)run_bare("git", status);
  (void)run_bare("git",
                 std::vector<std::string>{"-C", dir, "diff-tree", "-r", "-z", "--name-only",
                                          "--no-renames", "--diff-filter=A", "HEAD", tracking});
  const bool rebased = run_bare("git", rebase, &why).has_value();
  if (rebased == rebase_fails) {
    if (rebased) why = "the rebase did not fail";
    return false;
  }
  return true;
}

// A pull with nothing new in a working copy whose record the pull has written once (the first
// pull clears the failures the file holds), as every pull after a success finds it.
struct PulledCopy {
  PullScenario scenario;
  fs::path home;
};
std::optional<PulledCopy> pulled_copy(const std::string& name, bool big_settings,
                                      std::string& why) {
  auto scenario = prepare_pull(name, false, why);
  if (!scenario) return std::nullopt;
  std::string text;
  const fs::path home = prepare_settings(name + "-home", text, big_settings).parent_path();
  if (auto pulled = sync::pull_branch(scenario->branch, scenario->worktree); !pulled) {
    why = fmt::format("pull_branch failed: {}", pulled.error());
    return std::nullopt;
  }
  return PulledCopy{std::move(*scenario), home};
}

std::optional<double> timed_pull(const PulledCopy& copy, std::string& why) {
  set_home(copy.home);
  return timed([&] {
    auto pulled = sync::pull_branch(copy.scenario.branch, copy.scenario.worktree);
    if (!pulled) why = fmt::format("pull_branch failed: {}", pulled.error());
    return pulled.has_value();
  });
}

bool no_failure_recorded(const PulledCopy& copy) {
  set_home(copy.home);
  return app_settings::load_sync_settings().consecutive_failures == 0;
}

// pull_branch with nothing new beside its git commands run bare.
void pull_pull_branch(benchmark::State& state) {
  use_real_git();
  std::string why;
  const auto copy = pulled_copy("pull", false, why);
  const auto floor = copy ? prepare_pull("pull-floor", false, why) : std::nullopt;
  if (!floor) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    const auto seconds = time_pair(
        "pull_pull_branch", [&] { return timed_pull(*copy, why); },
        [&] { return timed([&] { return pull_git_commands(*floor, false, why); }); });
    if (!seconds) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(*seconds);
  }
  if (!no_failure_recorded(*copy)) state.SkipWithError("the pull recorded a failure");
}

// The same pull with a 10 MB settings file beside one with the 2 KB file.
void pull_big_settings(benchmark::State& state) {
  use_real_git();
  std::string why;
  const auto big = pulled_copy("pull-big", true, why);
  const auto small = big ? pulled_copy("pull-small", false, why) : std::nullopt;
  if (!small) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    const auto seconds = time_pair(
        "pull_big_settings", [&] { return timed_pull(*big, why); },
        [&] { return timed_pull(*small, why); });
    if (!seconds) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(*seconds);
  }
  if (!no_failure_recorded(*big) || !no_failure_recorded(*small)) {
    state.SkipWithError("a pull recorded a failure");
  }
}

// `orvo-sync status` as a whole process, with the 10 MB file, beside `cat` of the file.
void status_big_settings(benchmark::State& state, bool ours) {
  use_real_git();  // the benchmark before may have left the fake's folder as the only one
  std::string text;
  const fs::path path = prepare_settings(ours ? "status-big" : "status-big-cat", text, true);
  const std::string program = ours ? ORVO_BENCH_ORVO_SYNC : "cat";
  if (program.empty()) {
    state.SkipWithError("the command is not built (ORVO_BUILD_TOOLS=OFF)");
    return;
  }
  const std::vector<std::string> args =
      ours ? std::vector<std::string>{"status"} : std::vector<std::string>{path.string()};
  std::string why;
  for (auto _ : state) {
    const auto run = run_bare(program, args, &why);
    if (!run) {
      state.SkipWithError(why.c_str());
      break;
    }
    if (ours && run->out.find("enabled") == std::string::npos) {
      state.SkipWithError(("status did not read the record: " + run->out).c_str());
      break;
    }
  }
}
void status_big_ours(benchmark::State& state) { status_big_settings(state, true); }
void status_big_cat(benchmark::State& state) { status_big_settings(state, false); }

// A pull whose rebase fails, recorded, beside its git commands and a durable save of the file.
void pull_failing(benchmark::State& state) {
  use_real_git();
  std::string why;
  const auto scenario = prepare_pull("pull-failing", true, why);
  const auto floor = scenario ? prepare_pull("pull-failing-floor", true, why) : std::nullopt;
  if (!floor) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::string text;
  const fs::path floor_settings = prepare_settings("pull-failing-floor-home", text);
  prepare_settings("pull-failing-home", text);
  const std::uint32_t failures_before = app_settings::load_sync_settings().consecutive_failures;
  const auto failing_pull = [&] {
    if (!sync::pull_branch(scenario->branch, scenario->worktree)) return true;
    why = "the pull did not fail";
    return false;
  };
  const auto floor_commands = [&] {
    if (!pull_git_commands(*floor, true, why)) return false;
    if (floor_save(floor_settings)) return true;
    why = "cannot replace the settings file";
    return false;
  };
  for (auto _ : state) {
    const auto seconds = time_pair(
        "pull_failing", [&] { return timed(failing_pull); }, [&] { return timed(floor_commands); });
    if (!seconds) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(*seconds);
  }
  // Every failure counted: the record changed, and was written, each time.
  const std::uint32_t failures = app_settings::load_sync_settings().consecutive_failures;
  if (failures - failures_before != state.iterations()) {
    state.SkipWithError("not every failed pull was recorded");
  }
}

// A pull that carries work: before each iteration (outside the timing) the remote gains a
// commit and the working copy a commit, an edit and an untracked file; then the pull's fetch,
// stash and rebase run, with core.fsync set to `fsync` (empty: git's default, which flushes no
// loose object and no ref). What the pull's own setting costs where it writes something.
void pull_work(benchmark::State& state, const std::string& name, const std::string& fsync) {
  use_real_git();
  std::string why;
  const auto scenario = prepare_pull(name, false, why);
  if (!scenario) {
    state.SkipWithError(why.c_str());
    return;
  }
  const fs::path& work = scenario->worktree;
  const fs::path seeder = work.parent_path() / "seeder";
  const std::string dir = os::path_to_utf8(work);
  std::vector<std::string> setting;
  if (!fsync.empty()) setting = {"-c", "core.fsync=" + fsync};
  const auto command = [&](std::vector<std::string> args) {
    args.insert(args.begin(), setting.begin(), setting.end());
    args.insert(args.begin(), {"-C", dir});
    return args;
  };
  const auto fetch = command({"fetch", "--no-tags", "--refmap=", "--end-of-options", "origin",
                              "+refs/heads/main:refs/remotes/origin/main"});
  const auto stash = command({"stash", "--include-untracked"});
  const auto rebase = command({"rebase", "-X", "theirs", "refs/remotes/origin/main"});
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++n;
    const bool prepared =
        write_text(seeder / fmt::format("remote-{}.txt", n), "r\n") &&
        git_in(seeder, {"add", "."}, why) &&
        git_in(seeder,
               {"-c", "user.name=orvo-bench", "-c", "user.email=orvo-bench@example.invalid",
                "commit", "-q", "-m", "remote"},
               why) &&
        git_in(seeder, {"push", "-q", "origin", "main"}, why) &&
        write_text(work / fmt::format("local-{}.txt", n), "l\n") &&
        git_in(work, {"add", "."}, why) && git_in(work, {"commit", "-q", "-m", "local"}, why) &&
        write_text(work / fmt::format("local-{}.txt", n), "edited\n") &&
        write_text(work / fmt::format("untracked-{}.txt", n), "u\n");
    state.ResumeTiming();
    if (!prepared || !run_bare("git", fetch, &why) || !run_bare("git", stash, &why) ||
        !run_bare("git", rebase, &why)) {
      state.SkipWithError(why.c_str());
      break;
    }
  }
}

void pull_work_default(benchmark::State& state) { pull_work(state, "pull-work-default", ""); }
void pull_work_committed(benchmark::State& state) {
  pull_work(state, "pull-work-committed", "committed");
}
void pull_work_added(benchmark::State& state) { pull_work(state, "pull-work-added", "added"); }

// Ours as a whole process beside what a user would run instead, `git pull`.
void pull_process(benchmark::State& state) {
  use_real_git();
  std::string why;
  const auto scenario = prepare_pull("pull-process-ours", false, why);
  const auto theirs = scenario ? prepare_pull("pull-process-git", false, why) : std::nullopt;
  if (!theirs) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::string text;
  prepare_settings("pull-process-home", text);
  const std::vector<std::string> pull{scenario->branch, os::path_to_utf8(scenario->worktree)};
  const std::vector<std::string> git_pull{"-C",          os::path_to_utf8(theirs->worktree),
                                          "pull",        "--rebase",
                                          "--autostash", "-X",
                                          "theirs",      "origin",
                                          theirs->branch};
  // As above: the file's failures are cleared once, before the timing.
  if (!run_bare(ORVO_BENCH_PULL_ONCE, pull, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    const auto seconds = time_pair(
        "pull_process",
        [&] {
          return timed([&] { return run_bare(ORVO_BENCH_PULL_ONCE, pull, &why).has_value(); });
        },
        [&] { return timed([&] { return run_bare("git", git_pull, &why).has_value(); }); });
    if (!seconds) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(*seconds);
  }
}

// Reading and parsing twice: what a load and a save that changes nothing must do at least.
void settings_floor_read_twice(benchmark::State& state) {
  std::string text;
  const fs::path path = prepare_settings("settings-read-twice", text);
  for (auto _ : state) {
    if (!read_and_parse(path) || !read_and_parse(path)) {
      state.SkipWithError("cannot read the settings file");
      break;
    }
  }
}

// A save whose record differs from the file's every time, beside the floor's save of a file of
// its own: both flush to the disk, whose speed moves from one moment to the next.
void settings_save_changed(benchmark::State& state) {
  std::string text;
  const fs::path floor_path = prepare_settings("settings-floor-save", text);
  const fs::path path = prepare_settings("settings-save-changed", text);  // the home now
  app_settings::SyncSettings settings = app_settings::load_sync_settings();
  if (!settings.remote_url) {
    state.SkipWithError("the record did not load");
    return;
  }
  std::string why;
  for (auto _ : state) {
    const auto seconds = time_pair(
        "settings_save_changed",
        [&] {
          return timed([&] {
            ++settings.consecutive_failures;
            if (app_settings::save_sync_settings(settings)) return true;
            why = "the record did not save";
            return false;
          });
        },
        [&] {
          return timed([&] {
            if (floor_save(floor_path)) return true;
            why = "cannot replace the settings file";
            return false;
          });
        });
    if (!seconds) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(*seconds);
  }
  if (app_settings::load_sync_settings() != settings) {
    state.SkipWithError("the last save is not in the file");
  }
}

// The file's identity and time of change: a save that replaced the file, even with the same
// bytes, changes both.
std::optional<std::pair<ino_t, timespec>> file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_ino, info.st_mtim};
}

bool same_identity(const std::optional<std::pair<ino_t, timespec>>& a,
                   const std::optional<std::pair<ino_t, timespec>>& b) {
  return a && b && a->first == b->first && a->second.tv_sec == b->second.tv_sec &&
         a->second.tv_nsec == b->second.tv_nsec;
}

void settings_load_and_save(benchmark::State& state) {
  std::string text;
  const fs::path path = prepare_settings("settings-load-save", text);
  const auto before = file_identity(path);
  for (auto _ : state) {
    app_settings::SyncSettings settings = app_settings::load_sync_settings();
    if (!settings.remote_url) {
      state.SkipWithError("the record did not load");
      break;
    }
    if (!app_settings::save_sync_settings(settings)) {
      state.SkipWithError("the record did not save");
      break;
    }
  }
  // Nothing was written: the file is the one prepared, neither replaced nor touched.
  if (read_all(path) != text || !same_identity(before, file_identity(path))) {
    state.SkipWithError("the save wrote the file");
  }
}

// A pair takes the time of both halves: 1.6 s of pairs is 0.8 s of each.
BENCHMARK(pull_pull_branch)->UseManualTime()->MinTime(1.6)->Unit(benchmark::kMillisecond);
BENCHMARK(pull_big_settings)->UseManualTime()->MinTime(1.6)->Unit(benchmark::kMillisecond);
BENCHMARK(status_big_ours)->UseRealTime()->MinTime(0.3)->Unit(benchmark::kMillisecond);
BENCHMARK(status_big_cat)->UseRealTime()->MinTime(0.3)->Unit(benchmark::kMillisecond);
BENCHMARK(pull_failing)->UseManualTime()->MinTime(1.6)->Unit(benchmark::kMillisecond);
BENCHMARK(pull_work_default)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(pull_work_committed)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(pull_work_added)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(pull_process)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(settings_floor_read_twice)->UseRealTime()->MinTime(0.3);
BENCHMARK(settings_save_changed)->UseManualTime()->MinTime(0.6);
BENCHMARK(settings_load_and_save)->UseRealTime()->MinTime(0.3);

const bool registered = [] {
  add_comparison({.title = "pull_branch, no upstream, nothing new",
                  .measured = "pull_pull_branch",
                  .floor_title = "its git commands",
                  .goal = 1.05,
                  .paired = true});
  add_comparison({.title = "  the same, a 10 MB settings.json",
                  .measured = "pull_big_settings",
                  .floor_title = "the same, 2 KB",
                  .goal = 1.5,
                  .paired = true});
  add_comparison({.title = "orvo-sync status, a 10 MB settings.json",
                  .measured = "status_big_ours",
                  .floor = "status_big_cat",
                  .floor_title = "cat of the file",
                  .goal = 3.0});
  add_comparison({.title = "pull_branch whose rebase fails, recorded",
                  .measured = "pull_failing",
                  .floor_title = "its git commands + the floor's save",
                  .goal = 1.05,
                  .paired = true});
  add_comparison({.title = "a pull that carries work, core.fsync=committed (the pull's)",
                  .measured = "pull_work_committed",
                  .floor = "pull_work_default",
                  .floor_title = "the same, git's default",
                  .informative = true});
  add_comparison({.title = "  the same, core.fsync=added (the index too)",
                  .measured = "pull_work_added",
                  .floor = "pull_work_default",
                  .floor_title = "the same, git's default",
                  .informative = true});
  add_comparison({.title = "a pull as a whole process, nothing new",
                  .measured = "pull_process",
                  .floor_title = "git pull --rebase --autostash -X theirs",
                  .goal = 1.0,
                  .paired = true});
  add_comparison({.title = "save of a changed sync record, 2 KB file",
                  .measured = "settings_save_changed",
                  .floor_title = "read, parse, write, fsync, rename, fsync dir",
                  .goal = 1.2,
                  .paired = true});
  add_comparison({.title = "load + save that changes nothing, 2 KB file",
                  .measured = "settings_load_and_save",
                  .floor = "settings_floor_read_twice",
                  .floor_title = "read and parse, twice",
                  .goal = 1.1});
  return true;
}();

}  // namespace
}  // namespace orvo::bench
