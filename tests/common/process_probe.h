// What the runner tests ask the system about processes, ours and others: one file per platform
// (process_probe_linux.cpp, process_probe_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/os/process.h"

namespace orvo::test {

// How many runs a test that repeats runs to find a leak makes: a process start costs about a
// millisecond on Linux, 150 ms under Wine.
extern const int repeated_runs;

// Whether every one of these processes has ended, allowing up to 30 s for a loaded system to
// finish a kill. An ended process that is only kept for its exit status (a zombie, a handle
// still open) counts as ended on Windows, as running on POSIX until it is reaped.
bool processes_ended(std::span<const std::uint32_t> pids);

// Whether this process is running now (POSIX: exists and is not a zombie).
bool process_running(std::uint32_t pid);

// What this process holds that a run could leak: open descriptors or handles, and threads.
struct ResourceUse {
  std::size_t handles = 0;
  std::size_t threads = 0;
  friend bool operator==(const ResourceUse&, const ResourceUse&) = default;
};
ResourceUse resource_use();

// How many handles the system's own libraries may add for good during a test's runs, whatever
// their number: on Windows the thread library of the C runtime makes an event the first time
// one of its long-lived locks is contended, which depends on timing. None on Linux.
extern const std::size_t handles_made_once;

// Whether this process has a child, running or (POSIX) not yet reaped.
bool has_child_processes();

// The exit that a child ended by kill_by_pid reports: no code after a signal; on Windows the
// code that TerminateProcess was given.
os::Exit exit_after_kill_by_pid();

}  // namespace orvo::test
