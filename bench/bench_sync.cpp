// The sync engine and the settings store against their floors: pull_branch on a working copy
// without upstream tracking against its three git commands run back to back, and a load and a
// save of the sync record against reading, parsing and atomically replacing the same text.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/app_settings/app_settings.h"
#include "common/os/env.h"
#include "common/sync/sync.h"

namespace orvo::bench {
namespace {

namespace fs = std::filesystem;

bool git_in(const fs::path& dir, std::vector<std::string> args, std::string& why) {
  args.insert(args.begin(), {"-C", os::path_to_utf8(dir)});
  return run_bare("git", args, &why).has_value();
}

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
};
std::optional<PullScenario> prepare_pull(std::string& why) {
  const fs::path t = setup().root / "pull";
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
  return PullScenario{worktree, "main"};
}

void set_home(const fs::path& home) {
  fs::create_directories(home);
  (void)os::set_env("ORVO_HOME", os::path_to_utf8(home));
}

void pull_three_git_commands(benchmark::State& state) {
  use_real_git();
  std::string why;
  const auto scenario = prepare_pull(why);
  if (!scenario) {
    state.SkipWithError(why.c_str());
    return;
  }
  // The command lines of the pull, as it gives them to git.
  const std::string dir = os::path_to_utf8(scenario->worktree);
  const std::vector<std::string> stash{"-C", dir, "stash", "--include-untracked"};
  const std::string& b = scenario->branch;
  const std::vector<std::string> fetch{
      "-C",        dir,
      "fetch",     "--no-tags",
      "--refmap=", "--end-of-options",
      "origin",    "+refs/heads/" + b + ":refs/remotes/origin/" + b};
  const std::vector<std::string> rebase{"-C", dir,      "rebase",
                                        "-X", "theirs", "refs/remotes/origin/" + b};
  for (auto _ : state) {
    (void)run_bare("git", stash);
    if (!run_bare("git", fetch, &why) || !run_bare("git", rebase, &why)) {
      state.SkipWithError(why.c_str());
      break;
    }
  }
}

void pull_pull_branch(benchmark::State& state) {
  use_real_git();
  std::string why;
  const auto scenario = prepare_pull(why);
  if (!scenario) {
    state.SkipWithError(why.c_str());
    return;
  }
  set_home(setup().root / "pull-home");
  for (auto _ : state) {
    if (auto pulled = sync::pull_branch(scenario->branch, scenario->worktree); !pulled) {
      state.SkipWithError(fmt::format("pull_branch failed: {}", pulled.error()).c_str());
      break;
    }
  }
  if (app_settings::load_sync_settings().consecutive_failures != 0) {
    state.SkipWithError("the pull recorded a failure");
  }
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

fs::path prepare_settings(std::string& text) {
  const fs::path home = setup().root / "settings-home";
  fs::remove_all(home);
  set_home(home);
  text = settings_text();
  write_text(home / "settings.json", text);
  return home / "settings.json";
}

std::optional<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Read, parse, write to a temporary file, flush to the disk, rename over the original.
void settings_floor(benchmark::State& state) {
  std::string text;
  const fs::path path = prepare_settings(text);
  const std::string temp = path.string() + ".floor.tmp";
  for (auto _ : state) {
    const auto read = read_all(path);
    auto parsed = nlohmann::ordered_json::parse(read.value_or(""), nullptr, false);
    if (!read || parsed.is_discarded()) {
      state.SkipWithError("cannot read the settings file");
      break;
    }
    benchmark::DoNotOptimize(parsed);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const bool written =
        fd >= 0 && ::write(fd, read->data(), read->size()) == static_cast<ssize_t>(read->size());
    const bool flushed = written && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!flushed || ::rename(temp.c_str(), path.c_str()) != 0) {
      state.SkipWithError("cannot replace the settings file");
      break;
    }
  }
}

void settings_load_and_save(benchmark::State& state) {
  std::string text;
  const fs::path path = prepare_settings(text);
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
  // The file written is the file read: same members, same layout.
  if (read_all(path) != text) state.SkipWithError("the save changed the file");
}

BENCHMARK(pull_three_git_commands)->UseRealTime()->MinTime(0.8)->Unit(benchmark::kMillisecond);
BENCHMARK(pull_pull_branch)->UseRealTime()->MinTime(0.8)->Unit(benchmark::kMillisecond);
BENCHMARK(settings_floor)->UseRealTime()->MinTime(0.3);
BENCHMARK(settings_load_and_save)->UseRealTime()->MinTime(0.3);

const bool registered = [] {
  add_comparison({.title = "pull_branch, no upstream, nothing new",
                  .measured = "pull_pull_branch",
                  .floor = "pull_three_git_commands",
                  .floor_title = "its three git commands",
                  .goal = 1.05});
  add_comparison({.title = "load + save of the sync record, 2 KB file",
                  .measured = "settings_load_and_save",
                  .floor = "settings_floor",
                  .floor_title = "read, parse, write, flush, rename",
                  .goal = 1.2});
  return true;
}();

}  // namespace
}  // namespace orvo::bench
