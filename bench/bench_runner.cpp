// The git runner against its floors: a run that ends in time against the bare start-and-wait of
// the same child; the kill at the limit; a 1 GiB standard output against `cat` reading the same
// flood through a pipe.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/git/git.h"
#include "common/git/process.h"

namespace orvo::bench {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// What a branch query prints; the fake git starts, writes it and exits.
const std::vector<std::string> quick_args{"fake", "out=main\\n"};

void runner_start_and_wait(benchmark::State& state) {
  use_fake_git();
  std::string why;
  for (auto _ : state) {
    auto captured = run_bare("git", quick_args, &why);
    if (!captured) {
      state.SkipWithError(why.c_str());
      break;
    }
    benchmark::DoNotOptimize(captured);
  }
}

void runner_run_git(benchmark::State& state) {
  use_fake_git();
  for (auto _ : state) {
    auto result = git::run_git(quick_args, std::nullopt, 30s);
    if (result != "main") {
      state.SkipWithError("run_git did not return the fake's output");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}

// The limit starts when the watchdog begins to wait, after git has been started, so the elapsed
// time less the limit bounds the time from the expiry to the return from above, by the time it
// takes to start git. That start is measured on its own, with the same child, just before each
// run, and taken off too: what remains still holds the watchdog's start.
void expiry_to_return(benchmark::State& state, const std::vector<std::string>& args) {
  use_fake_git();
  constexpr auto limit = 20ms;
  double upper_bound_sum = 0;
  for (auto _ : state) {
    const auto spawn_start = clock::now();
    auto started = git::process::Child::start("git", args, git::process::Input::Null);
    const auto spawn = clock::now() - spawn_start;
    if (!started) {
      state.SkipWithError("cannot start the fake git");
      break;
    }
    started->terminate();
    { git::process::Child ended = std::move(*started); }

    const auto start = clock::now();
    auto result = git::run_git(args, std::nullopt, limit);
    const auto elapsed = clock::now() - start;
    if (result.has_value() || !std::holds_alternative<git::Timeout>(result.error())) {
      state.SkipWithError("the run did not time out");
      break;
    }
    upper_bound_sum += std::chrono::duration<double, std::milli>(elapsed - limit).count();
    state.SetIterationTime(std::chrono::duration<double>(elapsed - limit - spawn).count());
  }
  state.counters["elapsed_less_limit_ms"] =
      upper_bound_sum /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void kill_git_alone(benchmark::State& state) {
  expiry_to_return(state, {"fake", "sleep-ms=30000"});
}

void kill_with_grandchild(benchmark::State& state) {
  expiry_to_return(state, {"fake", "grandchild-ms=30000", "sleep-ms=30000"});
}

constexpr std::size_t flood_bytes = std::size_t{1} << 30;
// The chunks, the joined text and some room.
constexpr std::size_t warm_bytes = 2 * flood_bytes + (flood_bytes >> 2);

// Resident set size and its peak, in bytes, from /proc/self/status.
struct Memory {
  std::size_t resident = 0;
  std::size_t peak = 0;
};
Memory memory() {
  Memory m;
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> kib) m.resident = kib << 10;
    if (key == "VmHWM:" && status >> kib) m.peak = kib << 10;
  }
  return m;
}

// In a virtual machine whose guest hands free memory back to the host, the first touch of such
// memory costs the host's fault: about a second per GiB on the machine of the README's table,
// against a tenth of that for memory touched moments before. Touching and freeing what a run
// will use, before each timed run, measures the program rather than the host.
void warm_memory(std::size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return;
  // In large pages, as the runner's buffers will want them.
  (void)::madvise(block, bytes, MADV_HUGEPAGE);
  std::memset(block, 1, bytes);
  ::munmap(block, bytes);
}

// Lets the peak start again from the current resident set size.
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

void output_cat(benchmark::State& state) {
  use_fake_git();
  // The same flood from the same program, read by cat through a pipe and thrown away.
  const std::string pipeline =
      "git fake out-bytes=" + std::to_string(flood_bytes) + " | /bin/cat >/dev/null";
  const std::vector<std::string> args{"-c", pipeline};
  std::string why;
  for (auto _ : state) {
    state.PauseTiming();
    warm_memory(warm_bytes);
    state.ResumeTiming();
    if (!run_bare("/bin/sh", args, &why)) {
      state.SkipWithError(why.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flood_bytes));
}

void output_run_git(benchmark::State& state) {
  use_fake_git();
  const std::vector<std::string> args{"fake", "out-bytes=" + std::to_string(flood_bytes)};
  double worst_peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    warm_memory(warm_bytes);
    const bool peak_known = reset_peak();
    const Memory before = memory();
    state.ResumeTiming();

    auto result = git::run_git(args, std::nullopt, 300s);

    state.PauseTiming();
    const Memory after = memory();
    if (!result || result->size() != flood_bytes) {
      state.SkipWithError("run_git did not return the whole flood");
      break;
    }
    if (peak_known) {
      worst_peak = std::max(worst_peak, double(after.peak - before.resident) / flood_bytes);
    }
    result = std::string();  // freed outside the timing
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flood_bytes));
  state.counters["peak_ratio"] = worst_peak;
}

BENCHMARK(runner_start_and_wait)->UseRealTime()->MinTime(0.3);
BENCHMARK(runner_run_git)->UseRealTime()->MinTime(0.3);
BENCHMARK(kill_git_alone)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
BENCHMARK(kill_with_grandchild)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
BENCHMARK(output_cat)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(output_run_git)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

const bool registered = [] {
  add_comparison({.title = "run_git, child ends in time",
                  .measured = "runner_run_git",
                  .floor = "runner_start_and_wait",
                  .floor_title = "start and wait",
                  .goal = 1.15});
  add_comparison(
      {.title = "limit's expiry to return, git alone", .measured = "kill_git_alone", .goal = 2});
  add_comparison({.title = "limit's expiry to return, a grandchild holds the pipes",
                  .measured = "kill_with_grandchild",
                  .goal = 2});
  add_comparison({.title = "1 GiB standard output, throughput",
                  .measured = "output_run_git",
                  .floor = "output_cat",
                  .floor_title = "cat through a pipe",
                  .goal = 1.0,
                  .counter = "bytes_per_second",
                  .unit = "GiB/s",
                  .at_least = true});
  add_comparison({.title = "1 GiB standard output, peak memory / output size",
                  .measured = "output_run_git",
                  .goal = 1.25,
                  .counter = "peak_ratio",
                  .unit = "x",
                  .worst = true});
  return true;
}();

}  // namespace
}  // namespace orvo::bench
