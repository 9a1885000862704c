// The git runner against its floors: a run that ends in time against the bare start-and-wait of
// the same child; the kill at the limit; a 1 GiB standard output against `cat` reading the same
// flood through a pipe. Beside them, what a user might write instead: `popen` with a thread that
// reads, and python's `subprocess.run` with a timeout.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/git/git.h"
#include "common/os/hints.h"
#include "common/os/process.h"

namespace orvo::bench {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// What a branch query prints; the fake git starts, writes it and exits.
const std::vector<std::string> quick_args{"fake", "out=main\\n"};

// The time the runner gives git between asking it to stop and killing it.
constexpr double term_grace_ms = std::chrono::duration<double, std::milli>(git::kill_grace).count();
// Expiry to return, on top of that grace.
constexpr double expiry_goal_ms = 2;

// A grandchild that holds the pipes lives this long, so that a peer that waits for the end of
// the pipes ends too (in about this time).
constexpr int grandchild_ms = 1000;

// The shell command that runs git with `args` as popen would be handed it: the shell prints
// its pid, which becomes git's through exec, so that a user's code can kill git by it.
std::string popen_command(const std::vector<std::string>& args) {
  std::string command = "echo $$; exec git";
  for (const std::string& a : args) command += " '" + a + "'";
  return command;
}

// What a user might write instead of the runner: popen, a thread that reads standard output to
// its end, a wait for that thread bounded by the limit, and on expiry a SIGKILL to the pid.
// `spawn` receives the time popen itself took. Empty when popen failed.
struct PopenRun {
  bool timed_out = false;
  std::string out;
};
std::optional<PopenRun> popen_run(const std::string& command, std::chrono::nanoseconds limit,
                                  clock::duration* spawn = nullptr) {
  const auto start = clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (spawn) *spawn = clock::now() - start;
  if (pipe == nullptr) return std::nullopt;
  std::promise<pid_t> pid_promise;
  std::future<pid_t> pid = pid_promise.get_future();
  std::promise<std::string> out_promise;
  std::future<std::string> out = out_promise.get_future();
  std::thread reader([pipe, &pid_promise, &out_promise] {
    std::string text;
    char buffer[65536];
    bool pid_known = false;
    for (;;) {
      const ssize_t n = ::read(::fileno(pipe), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (const auto eol = text.find('\n'); !pid_known && eol != std::string::npos) {
        pid_known = true;
        pid_promise.set_value(static_cast<pid_t>(std::stol(text.substr(0, eol))));
        text.erase(0, eol + 1);
      }
    }
    if (!pid_known) pid_promise.set_value(0);
    out_promise.set_value(std::move(text));
  });
  PopenRun run;
  if (out.wait_for(limit) == std::future_status::timeout) {
    run.timed_out = true;
    if (const pid_t victim = pid.get(); victim > 0) ::kill(victim, SIGKILL);
  }
  run.out = out.get();
  reader.join();
  ::pclose(pipe);
  return run;
}

// Runs one of the python scripts below with `arguments`; each line it prints is one
// iteration's time in seconds. Empty (and `why` set) when it failed.
std::optional<std::vector<double>> python_times(const std::string& script,
                                                std::vector<std::string> arguments,
                                                std::string& why) {
  if (setup().python.empty()) {
    why = "no python3";
    return std::nullopt;
  }
  arguments.insert(arguments.begin(), {"-c", script});
  auto captured = run_bare(setup().python, arguments, &why);
  if (!captured) return std::nullopt;
  std::vector<double> times;
  std::istringstream lines(captured->out);
  for (double t = 0; lines >> t;) times.push_back(t);
  return times;
}

// subprocess.run as a user would call it: output captured, a limit, decoded and stripped.
constexpr const char* python_run_script = R"(import subprocess, sys, time
n = int(sys.argv[1]); args = sys.argv[2:]
for _ in range(n):
    start = time.perf_counter()
    done = subprocess.run(args, capture_output=True, timeout=30)
    out = done.stdout.decode("utf-8", "replace").strip()
    took = time.perf_counter() - start
    if done.returncode != 0 or out != "main":
        sys.exit(1)
    print(took)
)";

// subprocess.run(args, capture_output=True, timeout=limit), step by step as it runs them, timed
// from the return of its Popen, after which its limit begins: a start measured apart, and taken
// off, varies by more than the kill takes.
constexpr const char* python_expiry_script = R"(import subprocess, sys, time
n = int(sys.argv[1]); limit = float(sys.argv[2]); args = sys.argv[3:]
for _ in range(n):
    with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as p:
        start = time.perf_counter()
        try:
            p.communicate(timeout=limit)
            sys.exit(1)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    print(time.perf_counter() - start - limit)
)";

void runner_popen(benchmark::State& state) {
  use_fake_git();
  const std::string command = popen_command(quick_args);
  for (auto _ : state) {
    auto run = popen_run(command, 30s);
    if (!run || run->timed_out || run->out != "main\n") {
      state.SkipWithError("popen did not return the fake's output");
      break;
    }
    benchmark::DoNotOptimize(run);
  }
}

// Iterations given up front, each taking the time python measured for one call.
void replay(benchmark::State& state, const std::optional<std::vector<double>>& times,
            const std::string& why) {
  const auto wanted = static_cast<std::size_t>(state.max_iterations);
  if (!times || times->size() != wanted) {
    state.SkipWithError(times ? "python printed too few times" : why.c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime((*times)[i++]);
}

void runner_python(benchmark::State& state) {
  use_fake_git();
  std::vector<std::string> arguments{std::to_string(state.max_iterations), "git"};
  arguments.insert(arguments.end(), quick_args.begin(), quick_args.end());
  std::string why;
  replay(state, python_times(python_run_script, arguments, why), why);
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

// run_git beside the bare start and wait, in pairs: the goal's row.
void runner_run_git_paired(benchmark::State& state) {
  use_fake_git();
  std::string why;
  for (auto _ : state) {
    const auto seconds = time_pair(
        "runner_run_git_paired",
        [&] {
          return timed([&] {
            if (git::run_git(quick_args, std::nullopt, 30s) == "main") return true;
            why = "run_git did not return the fake's output";
            return false;
          });
        },
        [&] { return timed([&] { return run_bare("git", quick_args, &why).has_value(); }); });
    if (!seconds) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(*seconds);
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
    auto started = os::Child::start("git", args, os::Input::Null);
    const auto spawn = clock::now() - spawn_start;
    if (!started) {
      state.SkipWithError("cannot start the fake git");
      break;
    }
    started->kill();
    { os::Child ended = std::move(*started); }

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

const std::vector<std::string> sleeper{"fake", "sleep-ms=30000"};
const std::vector<std::string> with_grandchild{
    "fake", "grandchild-ms=" + std::to_string(grandchild_ms), "sleep-ms=30000"};
const std::vector<std::string> ignoring_term{"fake", "ignore-term", "sleep-ms=30000"};

void kill_git_alone(benchmark::State& state) { expiry_to_return(state, sleeper); }
void kill_with_grandchild(benchmark::State& state) { expiry_to_return(state, with_grandchild); }
void kill_ignoring_term(benchmark::State& state) { expiry_to_return(state, ignoring_term); }

// The same expiry through popen_run, less the time its own popen took.
void popen_expiry(benchmark::State& state, const std::vector<std::string>& args) {
  use_fake_git();
  constexpr auto limit = 20ms;
  const std::string command = popen_command(args);
  for (auto _ : state) {
    clock::duration spawn{};
    const auto start = clock::now();
    auto run = popen_run(command, limit, &spawn);
    const auto elapsed = clock::now() - start;
    if (!run || !run->timed_out) {
      state.SkipWithError("the popen run did not time out");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed - limit - spawn).count());
  }
}

void kill_git_alone_popen(benchmark::State& state) { popen_expiry(state, sleeper); }
void kill_with_grandchild_popen(benchmark::State& state) { popen_expiry(state, with_grandchild); }
void kill_ignoring_term_popen(benchmark::State& state) { popen_expiry(state, ignoring_term); }

void python_expiry(benchmark::State& state, const std::vector<std::string>& args) {
  use_fake_git();
  std::vector<std::string> arguments{std::to_string(state.max_iterations), "0.02", "git"};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::string why;
  replay(state, python_times(python_expiry_script, arguments, why), why);
}

void kill_git_alone_python(benchmark::State& state) { python_expiry(state, sleeper); }
void kill_with_grandchild_python(benchmark::State& state) { python_expiry(state, with_grandchild); }
void kill_ignoring_term_python(benchmark::State& state) { python_expiry(state, ignoring_term); }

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

// Page faults and context switches of this process and of the children it has waited for:
// what a slow run of the 1 GiB rows differs in.
struct Usage {
  double minor_faults = 0;
  double major_faults = 0;
  double voluntary_switches = 0;
  double involuntary_switches = 0;
};
Usage usage() {
  Usage u;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage r{};
    if (::getrusage(who, &r) != 0) continue;
    u.minor_faults += static_cast<double>(r.ru_minflt);
    u.major_faults += static_cast<double>(r.ru_majflt);
    u.voluntary_switches += static_cast<double>(r.ru_nvcsw);
    u.involuntary_switches += static_cast<double>(r.ru_nivcsw);
  }
  return u;
}

// Adds the usage since `before` to the counters (averaged over the iterations).
void count_usage(benchmark::State& state, const Usage& before, Usage& sum) {
  const Usage now = usage();
  sum.minor_faults += now.minor_faults - before.minor_faults;
  sum.major_faults += now.major_faults - before.major_faults;
  sum.voluntary_switches += now.voluntary_switches - before.voluntary_switches;
  sum.involuntary_switches += now.involuntary_switches - before.involuntary_switches;
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["minflt"] = sum.minor_faults / n;
  state.counters["majflt"] = sum.major_faults / n;
  state.counters["vcsw"] = sum.voluntary_switches / n;
  state.counters["ivcsw"] = sum.involuntary_switches / n;
}

void output_cat(benchmark::State& state) {
  use_fake_git();
  // The same flood from the same program, read by cat through a pipe and thrown away.
  const std::string pipeline =
      "git fake out-bytes=" + std::to_string(flood_bytes) + " | /bin/cat >/dev/null";
  const std::vector<std::string> args{"-c", pipeline};
  std::string why;
  Usage sum;
  for (auto _ : state) {
    state.PauseTiming();
    warm_memory(warm_bytes);
    const Usage before = usage();
    state.ResumeTiming();
    if (!run_bare("/bin/sh", args, &why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.PauseTiming();
    count_usage(state, before, sum);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flood_bytes));
}

// The process layer's own start-and-wait reading the same flood into memory: what run_git adds
// on top is the watchdog, the check that the text is UTF-8 and the trim.
void output_start_and_wait(benchmark::State& state) {
  use_fake_git();
  const std::vector<std::string> args{"fake", "out-bytes=" + std::to_string(flood_bytes)};
  std::string why;
  Usage sum;
  for (auto _ : state) {
    state.PauseTiming();
    warm_memory(warm_bytes);
    const Usage before = usage();
    state.ResumeTiming();
    auto captured = run_bare("git", args, &why);
    state.PauseTiming();
    count_usage(state, before, sum);
    if (!captured || captured->out.size() != flood_bytes) {
      state.SkipWithError(captured ? "the flood came back short" : why.c_str());
      break;
    }
    captured.reset();  // freed outside the timing
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flood_bytes));
}

// The floor of a reader that returns the whole output: the same flood through a pipe into one
// buffer of its final size, known beforehand, whose pages the reads touch once (in large
// pages, as the runner asks for its own buffers), from a pipe as wide as the runner's.
void output_one_buffer(benchmark::State& state) {
  use_fake_git();
  const std::string command = "git fake out-bytes=" + std::to_string(flood_bytes);
  Usage sum;
  for (auto _ : state) {
    state.PauseTiming();
    warm_memory(warm_bytes);
    const Usage before = usage();
    state.ResumeTiming();
    const std::unique_ptr<char[]> buffer(new char[flood_bytes]);
    os::prefer_large_pages(buffer.get(), flood_bytes);
    FILE* pipe = ::popen(command.c_str(), "r");
    std::size_t got = 0;
    if (pipe != nullptr) {
      (void)::fcntl(::fileno(pipe), F_SETPIPE_SZ, 1 << 20);
      for (;;) {
        const ssize_t n = ::read(::fileno(pipe), buffer.get() + got,
                                 std::min<std::size_t>(flood_bytes - got, std::size_t{1} << 20));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == flood_bytes) break;
      }
    }
    const bool ended = pipe != nullptr && ::pclose(pipe) == 0;
    benchmark::DoNotOptimize(buffer.get());
    state.PauseTiming();
    count_usage(state, before, sum);
    if (!ended || got != flood_bytes) {
      state.SkipWithError("the flood did not come through whole");
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flood_bytes));
}

// run_git reading the whole flood of `git` (the fake's, or the one that is not UTF-8, whose
// decoded text is `expected_size` long).
void read_flood(benchmark::State& state, std::size_t expected_size) {
  const std::vector<std::string> args{"fake", "out-bytes=" + std::to_string(flood_bytes)};
  double worst_peak = 0;
  Usage sum;
  for (auto _ : state) {
    state.PauseTiming();
    warm_memory(warm_bytes);
    const bool peak_known = reset_peak();
    const Memory before = memory();
    const Usage used_before = usage();
    state.ResumeTiming();

    auto result = git::run_git(args, std::nullopt, 300s);

    state.PauseTiming();
    const Memory after = memory();
    count_usage(state, used_before, sum);
    if (!result || result->size() != expected_size) {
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

void output_run_git(benchmark::State& state) {
  use_fake_git();
  read_flood(state, flood_bytes);
}

// One byte 0xFF in every 4 KiB, each replaced by U+FFFD (three bytes); the last line feed is
// trimmed.
void output_run_git_not_utf8(benchmark::State& state) {
  use_flood_git();
  read_flood(state, flood_bytes + 2 * (flood_bytes / 4096) - 1);
}

BENCHMARK(runner_run_git)->UseRealTime()->MinTime(0.3);
BENCHMARK(runner_run_git_paired)->UseManualTime()->MinTime(0.6);
BENCHMARK(runner_popen)->UseRealTime()->MinTime(0.3);
BENCHMARK(runner_python)->UseManualTime()->Iterations(100);
BENCHMARK(kill_git_alone)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
BENCHMARK(kill_with_grandchild)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
BENCHMARK(kill_ignoring_term)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
BENCHMARK(kill_git_alone_popen)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
// Each run waits for the grandchild's end: a few are enough.
BENCHMARK(kill_with_grandchild_popen)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(kill_ignoring_term_popen)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
BENCHMARK(kill_git_alone_python)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
BENCHMARK(kill_with_grandchild_python)
    ->UseManualTime()
    ->Iterations(25)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(kill_ignoring_term_python)
    ->UseManualTime()
    ->Iterations(25)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(output_cat)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(output_start_and_wait)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(output_one_buffer)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(output_run_git)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(output_run_git_not_utf8)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The expiry rows: ours against its goal, then beside each peer.
void add_expiry(const std::string& what, const std::string& name, double goal_ms) {
  add_comparison({.title = "limit's expiry to return, " + what, .measured = name, .goal = goal_ms});
  add_comparison({.title = "  the same against popen + reader thread + kill",
                  .measured = name,
                  .floor = name + "_popen",
                  .floor_title = "popen",
                  .informative = true});
  add_comparison({.title = "  the same against python subprocess.run(timeout=)",
                  .measured = name,
                  .floor = name + "_python",
                  .floor_title = "python",
                  .informative = true});
}

const bool registered = [] {
  add_comparison({.title = "run_git, child ends in time",
                  .measured = "runner_run_git_paired",
                  .floor_title = "start and wait",
                  .goal = 1.15,
                  .paired = true});
  add_comparison({.title = "  the same against popen + reader thread",
                  .measured = "runner_run_git",
                  .floor = "runner_popen",
                  .floor_title = "popen",
                  .informative = true});
  add_comparison({.title = "  the same against python subprocess.run(timeout=30)",
                  .measured = "runner_run_git",
                  .floor = "runner_python",
                  .floor_title = "python",
                  .informative = true});
  add_expiry("git alone", "kill_git_alone", expiry_goal_ms);
  add_expiry(fmt::format("a grandchild holds the pipes for {} ms", grandchild_ms),
             "kill_with_grandchild", expiry_goal_ms);
  add_expiry(fmt::format("git ignores SIGTERM (goal: a grace of {} ms + {} ms)", term_grace_ms,
                         expiry_goal_ms),
             "kill_ignoring_term", term_grace_ms + expiry_goal_ms);
  // Held to 1.1x of the time of a reader that keeps the output in one buffer of its final size.
  add_comparison({.title = "1 GiB standard output, throughput",
                  .measured = "output_run_git",
                  .floor = "output_one_buffer",
                  .floor_title = "read into one buffer of the final size",
                  .goal = 1 / 1.1,
                  .counter = "bytes_per_second",
                  .unit = "GiB/s",
                  .at_least = true});
  add_comparison({.title = "  the same against cat through a pipe, which keeps nothing",
                  .measured = "output_run_git",
                  .floor = "output_cat",
                  .floor_title = "cat through a pipe",
                  .counter = "bytes_per_second",
                  .unit = "GiB/s",
                  .at_least = true,
                  .informative = true});
  add_comparison({.title = "  the same against start and wait, read into memory",
                  .measured = "output_run_git",
                  .floor = "output_start_and_wait",
                  .floor_title = "start and wait",
                  .counter = "bytes_per_second",
                  .unit = "GiB/s",
                  .at_least = true,
                  .informative = true});
  add_comparison({.title = "1 GiB standard output, peak memory / output size",
                  .measured = "output_run_git",
                  .goal = 1.1,
                  .counter = "peak_ratio",
                  .unit = "x",
                  .worst = true});
  add_comparison({.title = "1 GiB not UTF-8 (0xFF every 4 KiB), peak memory / output size",
                  .measured = "output_run_git_not_utf8",
                  .goal = 2.1,
                  .counter = "peak_ratio",
                  .unit = "x",
                  .worst = true});
  add_comparison({.title = "1 GiB not UTF-8, throughput",
                  .measured = "output_run_git_not_utf8",
                  .floor = "output_cat",
                  .floor_title = "cat of valid text",
                  .counter = "bytes_per_second",
                  .unit = "GiB/s",
                  .informative = true});
  return true;
}();

}  // namespace
}  // namespace orvo::bench
