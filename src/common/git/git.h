// The git command runner: runs the installed `git` once under a time limit.
//
// Protocol of one `run_git` call:
//   1. git is started with the caller's arguments, found on the executable search path, with the
//      environment and working directory of this process. A caller that means a repository passes
//      "-C" and its directory first. An argument holding a NUL byte, or (Windows) a command line
//      longer than the system takes (32,767 characters), starts nothing: `SpawnFailed`. Standard
//      output and error are piped; standard input is the null device, or a pipe for `input`.
//      On POSIX git leads a session of its own, without a controlling terminal (a prompt on the
//      terminal fails at once instead of stopping git), with every signal at its default action
//      and none blocked, whatever this process ignores or blocks.
//   2. One watchdog thread, started before the first byte of input is written, waits for the
//      stop signal, at most `limit` on the steady clock. If the limit expires first it marks the
//      run as timed out and asks git and every process git started (its process group) to end
//      with SIGTERM, so that git removes its lock files. Whatever is left gets SIGKILL once git
//      has ended and the pipes have closed, and after `kill_grace` at the latest. On Windows
//      the job of git and its processes is killed at once. A watchdog thread that cannot be
//      started (the system's limit on threads) is `SpawnFailed` with the thread library's
//      reason, after git and its process group or job have been killed and git reaped.
//   3. The calling thread writes `input` and reads both outputs at the same time, so a git that
//      reads nothing, or echoes, cannot hold it. Once git itself has exited it reads what is
//      there and waits at most os::Child::drain_time for the pipes to close: a process git
//      left behind holding them does not delay the result and, unless the limit expired, is not
//      killed. Then it sends the stop signal and joins the watchdog. The call never returns
//      before both have ended, and leaves no child of its own and no thread behind.
//   4. The result, checked in this order: an I/O failure of step 3 is `Io`; a kill is `Timeout`
//      (whatever git printed or returned); exit status 0 is the standard output, decoded as
//      UTF-8 (invalid sequences become U+FFFD) and trimmed of Unicode white space; any other exit
//      is `Nonzero` with the decoded, untrimmed standard error, and with the signal when one
//      ended git (POSIX) that was not the limit's kill.
//
// Nothing is thrown: every failure is a GitError. Runs on different threads are independent: no
// lock, no state outside the call.
//
// What the host process must not do (POSIX), since the runner waits for its own child by pid
// and signals git's process group while that child is unreaped:
//   - set SIGCHLD to SIG_IGN (or give it SA_NOCLDWAIT): the system then reaps git itself.
//     `run_git` finds this before starting git and returns `Io` with
//     std::errc::no_child_process, starting nothing; set while a run goes on, it ends the run
//     as `Io` with that error, and its kill could reach a process that took over git's pid;
//   - reap children it did not start, as waitpid(-1, ...) or wait() on another thread does: a
//     run whose git is reaped that way ends as `Io` (no_child_process), with the same risk.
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
