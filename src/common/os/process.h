// The platform process layer: start a program with pipes, collect its output, wait, terminate,
// kill. One implementation per platform (process_posix.cpp, process_windows.cpp); nothing here
// knows about time limits, which belong to the runner above it. The test fixtures use it directly
// for their unlimited runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace orvo::os {

enum class Input {
  Null,  // the null device: a read sees end of input at once
  Pipe,  // a pipe that `communicate` writes
};

// Changes to the environment a child starts with, applied over this process's own: every
// name in `unset` is removed, then every pair in `set` is set, the last pair winning where a
// name comes twice (names compared as the platform compares them: exactly on POSIX, ignoring
// ASCII case on Windows).
struct Environment {
  std::vector<std::string> unset;
  std::vector<std::pair<std::string, std::string>> set;
};

struct Exit {
  // The exit code when the program ended by itself; absent when a signal ended it.
  std::optional<int> code;
  // The signal that ended it (POSIX); absent when it ended by itself, and always on Windows.
  std::optional<int> signal = std::nullopt;
  bool success() const { return code == 0; }
  friend bool operator==(const Exit&, const Exit&) = default;
};

// When a child's output last came, as a count of the steady clock (see Child::communicate).
using OutputStamp = std::atomic<std::chrono::steady_clock::rep>;

struct Captured {
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
  Exit exit;
  // Whether `out` was found to be well-formed UTF-8 while it was read; false when it is not, or
  // when it was not checked.
  bool out_utf8 = false;
};

// A started child. It is the root of its own process group (POSIX) or job (Windows), so that
// `terminate` and `kill` reach the processes it starts too. On POSIX it also leads a session of its
// own, without a controlling terminal, and starts with every signal at its default action and none
// blocked, whatever this process ignores or blocks. On Linux it gets SIGTERM when the thread that
// started it ends (the host killed, say): a Child is waited for on the thread that started it.
// (On Windows the job ends with this process.) The child is not released to the system
// (reaped, or its handle closed) before the Child ends, so its identifier cannot be reused while
// anything here may still signal it. Ending a Child kills it and its group or job if it still
// runs, then releases it; after it ended by itself, a process it left behind is left alone.
class Child {
 public:
  // Starts `program`, found by the platform's program search on the executable search path,
  // with `args` as its arguments (the program name is added in front). Standard output and
  // standard error are pipes; standard input as `input` says. Nothing else is inherited. The
  // environment is this process's own with the changes of `env`.
  static tl::expected<Child, std::error_code> start(std::string_view program,
                                                    std::span<const std::string> args, Input input,
                                                    const Environment& env = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  std::uint32_t pid() const;

  // How long `communicate` still reads after the child has exited by itself while a process
  // it started keeps the pipes open. What the child wrote is in the pipe by then; helpers that
  // end with it close their ends within a scheduler delay, and one left running in the
  // background never does, so each millisecond beyond the first few is pure delay for such a
  // run. 100 ms covers those delays on a loaded machine.
  static constexpr std::chrono::milliseconds drain_time{100};

  // Writes `input` to standard input (when it is a pipe) and closes it, while it reads standard
  // output and standard error, so that neither side can block the other; a write that fails
  // drops the rest of the input, silently. Then takes the child's exit. Call once. It returns
  // when the child has exited and both outputs are at their end, and earlier:
  // - when the child has exited by itself and a process it started holds the pipes for
  //   `drain_time` more: the child's own exit counts, and that process is left alone;
  // - after `kill`, as soon as the child itself has ended.
  // After `terminate`, it waits for the child's exit and for the pipes to close (its helpers
  // ending too), until `kill` ends the wait.
  //
  // `last_output`, when given, is where it notes when output last came: the steady clock's count
  // at each read that brought bytes (relaxed stores), for a watcher on another thread.
  tl::expected<Captured, std::error_code> communicate(std::string_view input = {},
                                                      OutputStamp* last_output = nullptr);

  // Asks the child and every process of its group to end (SIGTERM), so that git removes its
  // lock files on the way out. On Windows, where no such request exists, it is `kill`.
  void terminate() const;

  // Kills the child and every process of its group or job (SIGKILL). Safe to call from another
  // thread while `communicate` runs, and any number of times, as long as the Child lives; so is
  // `terminate`.
  void kill() const;

  struct State;

 private:
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Kills the process with this identifier, and nothing else: never a process group, so 0 and
// identifiers that name a group on POSIX do nothing. Reports nothing.
void kill_by_pid(std::uint32_t pid);

// Whether a process with this identifier is running now; one that exists but belongs to another
// user counts as running. As for kill_by_pid, 0 and identifiers that would name a group on POSIX
// name no process.
bool process_alive(std::uint64_t pid);

// Whether this process can wait for the children it starts: not when SIGCHLD is ignored or
// carries SA_NOCLDWAIT (POSIX), since the system then reaps them itself. An error names why.
std::error_code children_waitable();

}  // namespace orvo::os
