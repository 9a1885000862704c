// The platform process layer: start a program with pipes, collect its output, wait, terminate.
// One implementation per platform (process_posix.cpp, process_windows.cpp); nothing here knows
// about time limits, which belong to the runner above it. The test fixtures use it directly for
// their unlimited runs.
#pragma once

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

namespace orvo::git::process {

enum class Input {
  Null,  // the null device: a read sees end of input at once
  Pipe,  // a pipe the caller writes with `write_input`
};

// Changes to the environment a child starts with, applied over this process's own: every
// name in `unset` is removed, then every pair in `set` is set (names compared as the
// platform compares them: exactly on POSIX, ignoring ASCII case on Windows).
struct Environment {
  std::vector<std::string> unset;
  std::vector<std::pair<std::string, std::string>> set;
};

struct Exit {
  // The exit code when the program ended by itself; absent when a signal ended it.
  std::optional<int> code;
  bool success() const { return code == 0; }
};

struct Captured {
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
  Exit exit;
};

// A started child. It is the root of its own process group (POSIX) or job (Windows), so that
// `terminate` reaches the processes it starts too. The child is not released to the system
// (reaped, or its handle closed) before the Child ends, so its identifier cannot be reused while
// anything here may still signal it. Ending a Child kills what is left of it and releases it.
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

  // Writes all of `bytes` to standard input, then closes it so the child sees the end. A write
  // to a child that has stopped reading fails with an error (never a signal to this process).
  std::error_code write_input(std::string_view bytes);

  // Reads standard output and standard error to their end at once, then waits for the exit.
  // Call once. After `terminate` it stops reading as soon as the child itself has ended, even
  // if a process the child started still holds the pipes.
  tl::expected<Captured, std::error_code> communicate();

  // Kills the child and every process of its group or job. Safe to call from another thread
  // while `communicate` runs, and any number of times, as long as the Child lives.
  void terminate() const;

  struct State;

 private:
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvo::git::process
