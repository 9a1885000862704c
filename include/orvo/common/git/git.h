// The git command runner: runs the installed `git` once under a time limit.
//
// What a caller can rely on:
// - git is found on PATH (absolute entries only) and runs with this process's environment and
//   folder; a caller that means a repository passes "-C" and its folder first. An argument with
//   a NUL byte, or a Windows command line over 32,767 characters, starts nothing (SpawnFailed).
// - git runs unattended: stdin is the null device (or a pipe for `input`), no controlling
//   terminal (POSIX: a session of its own, every signal at its default), so a prompt fails at
//   once instead of waiting for a person.
// - The limit holds for git and everything it started: at the limit SIGTERM to its process
//   group, so git removes its lock files, and SIGKILL after `kill_grace`; on Windows the job is
//   killed at once. Both outputs are read while input is written, so a git that fills a pipe or
//   reads nothing never holds the caller. A process git left holding the pipes does not delay
//   the result.
// - The call returns only after git has ended and its watchdog thread is joined: nothing of the
//   run outlives it. Nothing is thrown; runs on different threads share nothing.
// - Result: `Io` for a failed read or wait, then `Timeout` for a kill, then git's stdout (UTF-8
//   decoded, U+FFFD for invalid bytes, trimmed) on exit 0, else `Nonzero` with its stderr.
//
// POSIX hosts must not set SIGCHLD to SIG_IGN (found before git starts: Io no_child_process) or
// reap children they did not start: the runner waits for its own child by pid, and a child
// reaped by someone else ends the run as Io, with a kill that could reach a reused pid.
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

#include <tl/expected.hpp>

#include "../export.h"

namespace orvo::git {

// git could not be started (not found, not executable, no pipes, an argument it cannot take), or
// no watchdog thread could be started to hold it to its limit.
// `reason` is the system's error where there is one, for a caller's log; it takes no part in
// comparisons or in the diagnostic form.
struct SpawnFailed {
  std::error_code reason;
  friend bool operator==(const SpawnFailed&, const SpawnFailed&) { return true; }
};
// The limit expired and git was killed; anything it printed is dropped.
struct Timeout {
  friend bool operator==(const Timeout&, const Timeout&) = default;
};
// git exited with a status other than success. Named stderr_text because `stderr` is a macro
// in some C runtimes.
struct Nonzero {
  std::string stderr_text;  // the whole standard error, decoded, not trimmed
  // The signal that ended git (POSIX); absent when git exited by itself with a status.
  std::optional<int> signal = std::nullopt;
  friend bool operator==(const Nonzero&, const Nonzero&) = default;
};
// Reading git's output or waiting for its exit failed.
struct Io {
  std::error_code error;
  friend bool operator==(const Io&, const Io&) = default;
};

// Not a result of run_git: the sync engine found the user's own git operation in progress in
// the working copy ("rebase", "merge", "cherry-pick", "revert", "am", "bisect") and changed
// nothing. `operation` is one of those words.
struct InProgress {
  std::string operation;
  friend bool operator==(const InProgress&, const InProgress&) = default;
};

// Not a result of run_git: another pull of the same working copy (in this process or another)
// held it for longer than a pull waits; this one changed nothing.
struct AnotherPull {
  friend bool operator==(const AnotherPull&, const AnotherPull&) = default;
};

using GitError = std::variant<SpawnFailed, Timeout, Nonzero, Io, InProgress, AnotherPull>;

// How long git and its processes have between SIGTERM and SIGKILL after the limit (POSIX).
// git's SIGTERM handler only removes its lock and temporary files and ends: well under a
// millisecond of work, a few with a cold disk cache, tens when a loaded machine delays the
// process. Half a second covers that many times over and still ends a run that ignores
// SIGTERM soon after its limit, whichever limit the caller chose.
inline constexpr std::chrono::milliseconds kill_grace{500};

// `limit` below zero counts as zero; a limit too large for a deadline on the steady clock
// (std::chrono::nanoseconds::max(), for one) means no limit.
ORVO_COMMON_EXPORT tl::expected<std::string, GitError> run_git(
    std::span<const std::string> args, std::optional<std::string_view> input,
    std::chrono::nanoseconds limit);
// The same for a braced list: run_git({"--version"}, std::nullopt, 5s).
ORVO_COMMON_EXPORT tl::expected<std::string, GitError> run_git(
    std::initializer_list<std::string> args, std::optional<std::string_view> input,
    std::chrono::nanoseconds limit);

// Terminates the process with this identifier, and nothing else; reports nothing. The runner
// itself does not use it: its watchdog holds the child, not its number, so it can never reach a
// process that has taken over a reused identifier.
ORVO_COMMON_EXPORT void kill_by_pid(std::uint32_t pid);

// One line for a person, in English, without a line feed; the line a command or a dialog shows.
//   SpawnFailed  "git could not be started: <the reason's message>" (without ": ..." when the
//                reason is empty)
//   Timeout      "git took too long and was stopped"
//   Nonzero      "git failed: <line>", or "git failed" when git printed nothing that counts; with
//                a signal "git was ended by signal <n> (<the system's name for it>)", then
//                ": <line>" when there is one. <line> is git's first line that starts with
//                "fatal:" or "error:" (git prints the cause before its consequences), without
//                that prefix; failing that, its last line that counts. Lines that count: what a
//                carriage return left visible (progress overwrites itself), without white space
//                at either end, neither empty nor a "hint:".
//   Io           "I/O error: <the error's message>"
//   InProgress   "a git <operation> is in progress in the working copy"
//   AnotherPull  "another pull of this working copy is running"
// Knows nothing of what was run: a caller adds that context. The texts may change between
// versions; programs compare the variants instead.
ORVO_COMMON_EXPORT std::string describe(const GitError& error);

// The diagnostic form, for GoogleTest and other streams: `SpawnFailed`, `Timeout`,
// `Nonzero { stderr: "..." }` (escaped; a signal adds `, signal: N`), `Io(...)`,
// `InProgress { operation: "..." }`, `AnotherPull`. common/git/git_format.h gives fmt the same
// form.
ORVO_COMMON_EXPORT std::ostream& operator<<(std::ostream& out, const GitError& error);

}  // namespace orvo::git
