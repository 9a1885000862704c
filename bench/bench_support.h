// What the benchmark programs share: the search paths they switch between, a temporary root,
// children started and awaited without the runner, and the table of figures printed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/os/process.h"

namespace orvo::bench {

// Set up once by main before any benchmark runs.
struct Setup {
  std::filesystem::path root;       // a fresh temporary directory, removed at the end
  std::filesystem::path fake_dir;   // holds the fake git, alone, named "git"
  std::filesystem::path flood_dir;  // holds the flood of text that is not UTF-8, named "git"
  std::string system_path;          // the search path this program was started with
  std::string python;               // the python3 interpreter's own path; empty without one
};
const Setup& setup();

// Makes `git` on the search path the fake, the flood that is not UTF-8, or the installed git.
void use_fake_git();
void use_flood_git();
void use_real_git();

// Starts `program` through the process layer and waits for it, with no limit and no watchdog:
// the floor that the runner is measured against. Empty when it could not be run or exited
// with a status other than 0; `why` then says what happened.
std::optional<os::Captured> run_bare(std::string_view program, std::span<const std::string> args,
                                     std::string* why = nullptr);

// run_bare of git with "-C <dir>" before `args`: whether it exited with 0.
bool git_in(const std::filesystem::path& dir, std::vector<std::string> args, std::string& why);

// Runs the calling thread, and the threads and children it starts while the scope lasts, on
// `cores` of the processors it may use (the first ones), as `taskset` would; gives them all back
// at the end. `ok()` is false when the system has fewer or refused, or `cores` is not above 0.
class OnCores {
 public:
  explicit OnCores(int cores);
  OnCores(const OnCores&) = delete;
  OnCores& operator=(const OnCores&) = delete;
  ~OnCores();
  bool ok() const { return ok_; }

 private:
  std::vector<int> before_;
  bool ok_ = false;
};

// Times `measured` and `floor` one right after the other, the floor first in every other call,
// and keeps the pair under `name` (the benchmark's) for the table: the machine's speed drifts by
// 10 % and more between one repetition and the next, and meets both halves of a pair alike. Each
// returns its seconds, or nothing when it failed; the pair's sum is returned, or nothing, and a
// pair with a failed half is not kept.
using Timed = std::function<std::optional<double>()>;
std::optional<double> time_pair(const std::string& name, const Timed& measured, const Timed& floor);

// Seconds that `run` took, or nothing when it returned false: a half of a pair.
template <class F>
std::optional<double> timed(F run) {
  const auto start = std::chrono::steady_clock::now();
  if (!run()) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One line of the final table: `measured` against `floor` (two benchmark names), or an
// absolute figure when `floor` is empty; or, when `paired`, the pairs that time_pair kept under
// the benchmark `measured`. Every member has an initializer, which keeps
// -Wmissing-field-initializers quiet for designated initializers that name a few.
struct Comparison {
  std::string title = {};
  std::string measured = {};
  std::string floor = {};
  std::string floor_title = {};
  // The highest ratio that meets the goal; without a floor, the highest figure (milliseconds
  // for a time, the counter's unit otherwise).
  double goal = 0;
  // Read from a counter of `measured` instead of its time: name of the counter, its unit.
  std::string counter = {};
  std::string unit = {};
  // Met when the figure is at least `goal` rather than at most.
  bool at_least = false;
  // The worst repetition instead of the median, for a goal that every run must meet.
  bool worst = false;
  // Shown as a ratio without a goal: where the project stands against what a user might pick.
  bool informative = false;
  // Both figures are the medians of their halves of the pairs, and the ratio the median of the
  // pairs' ratios.
  bool paired = false;
};
void add_comparison(Comparison comparison);

}  // namespace orvo::bench
