// The benchmark program's entry: sets up the search paths and the temporary root, runs the
// benchmarks with Google Benchmark's own command line, then prints each figure beside its floor
// from the same run, as a ratio against the goal.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "common/env_edit.h"
#include "common/os/env.h"
#include "common/os/path.h"

namespace orvo::bench {
namespace {

Setup the_setup;
std::vector<Comparison>& comparisons() {
  static std::vector<Comparison> all;
  return all;
}

struct Pair {
  double measured;
  double floor;
};
// Every pair timed, by benchmark; the benchmarks run one at a time.
std::map<std::string, std::vector<Pair>>& pairs() {
  static std::map<std::string, std::vector<Pair>> all;
  return all;
}

double median(std::vector<double> values) {
  const std::size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle),
                   values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  return (*std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle)) +
          upper) /
         2;
}

// The medians of a benchmark's pairs: the measured half, the floor, and their ratio.
struct PairFigures {
  double measured;
  double floor;
  double ratio;
  std::size_t count;
};
std::optional<PairFigures> pair_figures(const std::string& name) {
  const auto found = pairs().find(name);
  if (found == pairs().end() || found->second.empty()) return std::nullopt;
  std::vector<double> measured;
  std::vector<double> floor;
  std::vector<double> ratio;
  for (const Pair& pair : found->second) {
    measured.push_back(pair.measured);
    floor.push_back(pair.floor);
    ratio.push_back(pair.measured / pair.floor);
  }
  return PairFigures{median(measured), median(floor), median(ratio), found->second.size()};
}

void set_path(const std::string& value) {
  if (os::set_env("PATH", value)) throw std::runtime_error("cannot set PATH");
}

// Keeps the median of every benchmark (or its only run, without repetitions) for the table,
// and shows everything as the console reporter does.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed_[run.run_name.function_name] = run.error_message;
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run;
      } else if (run.run_type == Run::RT_Iteration) {
        singles_[run.run_name.function_name].push_back(run);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds per iteration, or the counter's value; empty when the benchmark did not run.
  std::optional<double> figure(const Comparison& c, const std::string& name) const {
    if (c.worst) {
      const auto single = singles_.find(name);
      if (single == singles_.end()) return std::nullopt;
      std::optional<double> worst;
      for (const Run& run : single->second) {
        const std::optional<double> value = value_of(run, c.counter);
        if (value && (!worst || (c.at_least ? *value < *worst : *value > *worst))) worst = value;
      }
      return worst;
    }
    const Run* run = nullptr;
    if (const auto it = medians_.find(name); it != medians_.end()) {
      run = &it->second;
    } else if (const auto single = singles_.find(name);
               single != singles_.end() && single->second.size() == 1) {
      run = &single->second.front();
    }
    if (run == nullptr) return std::nullopt;
    return value_of(*run, c.counter);
  }

  static std::optional<double> value_of(const Run& run, const std::string& counter) {
    if (!counter.empty()) {
      const auto c = run.counters.find(counter);
      if (c == run.counters.end()) return std::nullopt;
      return c->second.value;
    }
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
  }

  std::string failure(const std::string& name) const {
    const auto it = failed_.find(name);
    return it == failed_.end() ? std::string() : it->second;
  }

 private:
  std::map<std::string, Run> medians_;
  std::map<std::string, std::vector<Run>> singles_;
  std::map<std::string, std::string> failed_;
};

// The first line of a small system file, or "?".
std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  return std::getline(in, line) ? line : "?";
}

// The load averages over 1, 5 and 15 minutes.
std::string load_average() {
  const std::string line = first_line("/proc/loadavg");
  std::size_t end = 0;
  for (int fields = 0; fields < 3 && end != std::string::npos; ++fields) {
    end = line.find(' ', end + 1);
  }
  return line.substr(0, end);
}

std::string show_time(double seconds) {
  if (seconds >= 1) return fmt::format("{:.3f} s", seconds);
  if (seconds >= 1e-3) return fmt::format("{:.3f} ms", seconds * 1e3);
  return fmt::format("{:.1f} us", seconds * 1e6);
}

std::string show(double value, const Comparison& c) {
  if (c.counter.empty()) return show_time(value);
  if (c.unit == "GiB/s") return fmt::format("{:.2f} GiB/s", value / double(1ull << 30));
  return fmt::format("{:.3f}{}", value, c.unit);
}

void print_table(const TableReporter& reporter, std::chrono::system_clock::time_point started,
                 const std::string& load_before) {
  utsname host{};
  ::uname(&host);
  std::printf(
      "\nFigures are medians over the repetitions (peak memory: the worst one); absolute times "
      "vary between machines. Rows without a goal set the project beside what a user might "
      "pick instead.\n");
  std::printf("%s\n",
              fmt::format("Run {:%Y-%m-%d %H:%M} UTC on {} ({} {}), {} cores.",
                          fmt::gmtime(std::chrono::system_clock::to_time_t(started)), host.nodename,
                          host.sysname, host.release, std::thread::hardware_concurrency())
                  .c_str());
  std::printf("%s\n", fmt::format("Load average (1, 5, 15 min) before: {}; after: {}. Transparent "
                                  "huge pages: {}.",
                                  load_before, load_average(),
                                  first_line("/sys/kernel/mm/transparent_hugepage/enabled"))
                          .c_str());
  std::printf("\n| What | Measured | Floor | Ratio | Goal | Met |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::vector<std::string> met_goals;
  std::vector<std::string> missed_goals;
  std::vector<std::string> not_run;
  for (const Comparison& c : comparisons()) {
    const auto paired = c.paired ? pair_figures(c.measured) : std::nullopt;
    std::optional<double> measured;
    std::optional<double> floor;
    if (c.paired) {
      if (paired) {
        measured = paired->measured;
        floor = paired->floor;
      }
    } else {
      measured = reporter.figure(c, c.measured);
      floor = c.floor.empty() ? std::optional<double>(1.0) : reporter.figure(c, c.floor);
    }
    if (!measured || !floor) {
      std::string why = reporter.failure(c.measured);
      if (why.empty()) why = reporter.failure(c.floor);
      if (why.empty()) {
        std::printf("| %s | - | - | - | - | not run |\n", c.title.c_str());
        if (!c.informative) not_run.push_back(c.title);
        continue;
      }
      std::printf("| %s | - | - | - | - | failed: %s |\n", c.title.c_str(), why.c_str());
      if (!c.informative) missed_goals.push_back(c.title + " (failed: " + why + ")");
      continue;
    }
    std::string floor_text = "-";
    std::string ratio_text = "-";
    std::string goal_text = "-";
    double judged = *measured;
    if (paired) {
      judged = paired->ratio;
      floor_text = show(*floor, c) + " (" + c.floor_title + "; " +
                   fmt::format("{} pairs", paired->count) + ")";
      ratio_text = fmt::format("{:.3f}x", judged);
      if (!c.informative) goal_text = fmt::format("<= {:.2f}x", c.goal);
    } else if (!c.floor.empty()) {
      judged = *measured / *floor;
      floor_text = show(*floor, c) + " (" + c.floor_title + ")";
      ratio_text = fmt::format("{:.3f}x", judged);
      if (!c.informative) goal_text = fmt::format("{} {:.2f}x", c.at_least ? ">=" : "<=", c.goal);
    } else if (c.counter.empty()) {
      judged = *measured * 1e3;
      if (!c.informative) goal_text = fmt::format("{} {} ms", c.at_least ? ">=" : "<=", c.goal);
    } else if (!c.informative) {
      goal_text = fmt::format("{} {}{}", c.at_least ? ">=" : "<=", c.goal, c.unit);
    }
    std::string met_text = "-";
    if (!c.informative) {
      const bool met = c.at_least ? judged >= c.goal : judged <= c.goal;
      (met ? met_goals : missed_goals).push_back(c.title);
      met_text = met ? "yes" : "NO";
    }
    std::printf("| %s | %s | %s | %s | %s | %s |\n", c.title.c_str(), show(*measured, c).c_str(),
                floor_text.c_str(), ratio_text.c_str(), goal_text.c_str(), met_text.c_str());
  }
  std::printf("\nGoals met: %zu of %zu%s.\n", met_goals.size(),
              met_goals.size() + missed_goals.size(), not_run.empty() ? "" : " that ran");
  for (const std::string& title : met_goals) std::printf("  met:    %s\n", title.c_str());
  for (const std::string& title : missed_goals) std::printf("  MISSED: %s\n", title.c_str());
  for (const std::string& title : not_run) std::printf("  not run: %s\n", title.c_str());
}

}  // namespace

const Setup& setup() { return the_setup; }

void use_fake_git() { set_path(os::path_to_utf8(the_setup.fake_dir)); }
void use_flood_git() { set_path(os::path_to_utf8(the_setup.flood_dir)); }
void use_real_git() { set_path(the_setup.system_path); }

void add_comparison(Comparison comparison) { comparisons().push_back(std::move(comparison)); }

std::optional<double> time_pair(const std::string& name, const Timed& measured,
                                const Timed& floor) {
  std::vector<Pair>& kept = pairs()[name];
  const bool floor_first = kept.size() % 2 == 1;
  std::optional<double> first = floor_first ? floor() : measured();
  if (!first) return std::nullopt;
  std::optional<double> second = floor_first ? measured() : floor();
  if (!second) return std::nullopt;
  if (floor_first) std::swap(first, second);
  kept.push_back({*first, *second});
  return *first + *second;
}

std::optional<os::Captured> run_bare(std::string_view program, std::span<const std::string> args,
                                     std::string* why) {
  auto child = os::Child::start(program, args, os::Input::Null);
  if (!child) {
    if (why) *why = fmt::format("cannot start {}: {}", program, child.error().message());
    return std::nullopt;
  }
  auto captured = child->communicate();
  if (!captured) {
    if (why) *why = fmt::format("{} failed: {}", program, captured.error().message());
    return std::nullopt;
  }
  if (!captured->exit.success()) {
    if (why)
      *why = fmt::format("{} exited with {}: {}", program, captured->exit.code.value_or(-1),
                         captured->err);
    return std::nullopt;
  }
  return std::move(*captured);
}

OnCores::OnCores(int cores) {
  if (cores <= 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) before_.push_back(cpu);
  }
  if (static_cast<int>(before_.size()) < cores) return;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int i = 0; i < cores; ++i) CPU_SET(before_[static_cast<std::size_t>(i)], &chosen);
  ok_ = ::sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

OnCores::~OnCores() {
  if (!ok_) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : before_) CPU_SET(cpu, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

bool git_in(const std::filesystem::path& dir, std::vector<std::string> args, std::string& why) {
  args.insert(args.begin(), {"-C", os::path_to_utf8(dir)});
  return run_bare("git", args, &why).has_value();
}

}  // namespace orvo::bench

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using orvo::bench::the_setup;
  const auto started = std::chrono::system_clock::now();

  the_setup.root = fs::temp_directory_path() / fmt::format("orvo-bench-{}", ::getpid());
  fs::create_directories(the_setup.root);
  the_setup.fake_dir = the_setup.root / "fake-path";
  fs::create_directories(the_setup.fake_dir);
  fs::copy_file(ORVO_FAKE_GIT, the_setup.fake_dir / "git");
  the_setup.flood_dir = the_setup.root / "flood-path";
  fs::create_directories(the_setup.flood_dir);
  fs::copy_file(ORVO_BENCH_FLOOD, the_setup.flood_dir / "git");
  the_setup.system_path = orvo::os::get_env("PATH").value_or("/usr/bin:/bin");
  // The interpreter itself rather than a wrapper on the search path, which the fake git's
  // search path would hide.
  const std::vector<std::string> ask{"-c", "import sys; print(sys.executable)"};
  if (auto found = orvo::bench::run_bare("python3", ask)) {
    std::string& python = found->out;
    while (!python.empty() && (python.back() == '\n' || python.back() == '\r')) python.pop_back();
    the_setup.python = python;
  }

  const std::string load_before = orvo::bench::load_average();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orvo::bench::TableReporter reporter;
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  // A --benchmark_filter that matches nothing is a mistake in the command, not an empty result.
  if (ran != 0) orvo::bench::print_table(reporter, started, load_before);
  benchmark::Shutdown();

  std::error_code ignored;
  fs::remove_all(the_setup.root, ignored);
  return ran == 0 ? 1 : 0;
}
