// The git command runner: runs the installed `git` once under a time limit.
//
// Protocol of one `run_git` call:
//   1. git is started with the caller's arguments, found on the executable search path, with the
//      environment and working directory of this process. A caller that means a repository passes
//      "-C" and its directory first. Standard output and error are piped; standard input is the
//      null device, or a pipe that receives `input` and is then closed.
//   2. One watchdog thread waits for the stop signal, at most `limit` on the steady clock. If the
//      limit expires first it marks the run as timed out and kills git together with every
//      process git started (its process group on POSIX, its job on Windows).
//   3. The calling thread reads both outputs to their end and waits for git's exit, then sends
//      the stop signal and joins the watchdog. The call never returns before both have ended,
//      and leaves no child and no thread behind.
//   4. The result, checked in this order: an I/O failure of step 3 is `Io`; a kill is `Timeout`
//      (whatever git printed or returned); exit status 0 is the standard output, decoded as
//      UTF-8 (invalid sequences become U+FFFD) and trimmed of Unicode white space; any other exit
//      is `Nonzero` with the decoded, untrimmed standard error.
//
// Runs on different threads are independent: no lock, no state outside the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace orvo::git {

// git could not be started (not found, not executable, no pipes). The reason is not kept.
struct SpawnFailed {
  friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
};
// The limit expired and git was killed; anything it printed is dropped.
struct Timeout {
  friend bool operator==(const Timeout&, const Timeout&) = default;
};
// git exited with a status other than success. Named stderr_text because `stderr` is a macro
// in some C runtimes.
struct Nonzero {
  std::string stderr_text;  // the whole standard error, decoded, not trimmed
  friend bool operator==(const Nonzero&, const Nonzero&) = default;
};
// Reading git's output or waiting for its exit failed.
struct Io {
  std::error_code error;
  friend bool operator==(const Io&, const Io&) = default;
};

using GitError = std::variant<SpawnFailed, Timeout, Nonzero, Io>;

// `limit` below zero counts as zero; a limit too large for a deadline on the steady clock
// (std::chrono::nanoseconds::max(), for one) means no limit.
tl::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                            std::optional<std::string_view> input,
                                            std::chrono::nanoseconds limit);
// The same for a braced list: run_git({"--version"}, std::nullopt, 5s).
tl::expected<std::string, GitError> run_git(std::initializer_list<std::string> args,
                                            std::optional<std::string_view> input,
                                            std::chrono::nanoseconds limit);

// Terminates the process with this identifier, and nothing else; reports nothing. The runner
// itself does not use it: its watchdog holds the child, not its number, so it can never reach a
// process that has taken over a reused identifier.
void kill_by_pid(std::uint32_t pid);

// GoogleTest and other streams print the diagnostic form below.
std::ostream& operator<<(std::ostream& out, const GitError& error);

}  // namespace orvo::git

// Diagnostic form: `SpawnFailed`, `Timeout`, `Nonzero { stderr: "..." }` (escaped), `Io(...)`.
template <>
struct fmt::formatter<orvo::git::GitError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const orvo::git::GitError& error,
                                       fmt::format_context& ctx) const;
};
