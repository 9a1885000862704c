// run_git: starts git, holds it to its limit from a watchdog thread, and makes its end a result.
#include "common/git/git.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/ostream.h>

#include "common/git/git_format.h"
#include "common/git/run_options.h"
#include "common/os/hints.h"
#include "common/os/output_buffer.h"
#include "common/os/process.h"
#include "common/os/signal.h"
#include "common/text/utf8.h"

namespace orvo::git {
namespace {

// The one-shot stop signal between a run and its watchdog.
class StopSignal {
 public:
  // `while_waiting` runs under the lock, and only when the watchdog is inside `wait`: it cannot
  // leave before the lock is released, so its thread is still there to act on.
  template <typename F>
  void send(F&& while_waiting) {
    {
      std::lock_guard lock(mutex_);
      sent_ = true;
      if (waiting_) while_waiting();
    }
    cv_.notify_one();
  }
  // Ends a wait that `cut_short` allows before its deadline, as if the deadline had come.
  void cut() {
    {
      std::lock_guard lock(mutex_);
      cut_ = true;
    }
    cv_.notify_one();
  }
  // Whether `cut` was called.
  bool was_cut() {
    std::lock_guard lock(mutex_);
    return cut_;
  }
  // True when the signal came before the deadline (or a cut, where `cut_short`); no deadline
  // waits for the signal alone.
  bool wait(std::optional<std::chrono::steady_clock::time_point> deadline, bool cut_short) {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    const auto ends = [&] { return sent_ || (cut_short && cut_); };
    if (deadline) {
      cv_.wait_until(lock, *deadline, ends);
    } else {
      cv_.wait(lock, ends);
    }
    waiting_ = false;
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool sent_ = false;
  bool cut_ = false;
  bool waiting_ = false;
};

std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::nanoseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  if (limit < std::chrono::nanoseconds::zero()) limit = std::chrono::nanoseconds::zero();
  if (limit > clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<clock::duration>(limit);
}

// Waits for the stop signal until `cap`, or until `quiet` has passed since `last_output`
// (which the reading thread moves on). True when the run is to be cut.
bool quiet_or_cap(StopSignal& stop, const os::OutputStamp& last_output,
                  std::optional<std::chrono::steady_clock::time_point> cap,
                  std::chrono::nanoseconds quiet) {
  using clock = std::chrono::steady_clock;
  const auto quiet_span = std::chrono::duration_cast<clock::duration>(
      std::clamp(quiet, std::chrono::nanoseconds::zero(),
                 std::chrono::nanoseconds(std::chrono::hours(24 * 365))));
  for (;;) {
    const clock::time_point last{clock::duration(last_output.load(std::memory_order_relaxed))};
    const clock::time_point quiet_end = last + quiet_span;
    const auto deadline = cap && *cap < quiet_end ? *cap : quiet_end;
    if (stop.wait(deadline, true)) return false;
    if (stop.was_cut()) return true;
    const auto now = clock::now();
    if (cap && now >= *cap) return true;
    const clock::time_point latest{clock::duration(last_output.load(std::memory_order_relaxed))};
    if (now - latest >= quiet_span) return true;
  }
}

// Decodes in place when the bytes are valid UTF-8, which is the usual case: no copy. `known`:
// they were found to be while they were read.
std::string decode(std::string&& bytes, bool known = false) {
  if (known || text::is_valid_utf8(bytes)) return std::move(bytes);
  // Sized exactly, and a large one in large pages, before it is filled.
  std::string out = os::reserved_text(text::decoded_utf8_size(bytes));
  text::append_decoded_utf8(bytes, out);
  return out;
}

std::string trimmed(std::string&& text) {
  const std::string_view kept = text::trim_white_space(text);
  const auto front = static_cast<std::size_t>(kept.data() - text.data());
  text.resize(front + kept.size());
  text.erase(0, front);
  return std::move(text);
}

// The line of git's error output that says what went wrong, or empty: see describe().
std::string_view telling_line(std::string_view err) {
  std::string_view last;
  while (!err.empty()) {
    const std::size_t end = err.find('\n');
    std::string_view line = err.substr(0, end);
    err = end == std::string_view::npos ? std::string_view() : err.substr(end + 1);
    line = text::trim_white_space(line);  // a CR LF's carriage return goes first
    if (const std::size_t cr = line.rfind('\r'); cr != std::string_view::npos) {
      line = text::trim_white_space(line.substr(cr + 1));
    }
    if (line.empty() || line.starts_with("hint:")) continue;
    for (const std::string_view prefix : {"fatal:", "error:"}) {
      if (line.starts_with(prefix)) return text::trim_white_space(line.substr(prefix.size()));
    }
    last = line;
  }
  return last;
}

// `env` after the changes that keep a person out of the run. git asks for credentials through
// GIT_ASKPASS, then core.askPass, then SSH_ASKPASS, then the terminal: the first two are how a
// host hands git stored credentials on purpose and stay; SSH_ASKPASS is the desktop session's
// dialog and goes, and the terminal is refused. git for Windows asks whether to try again when
// another program holds a file it must replace, through the program GIT_ASK_YESNO names (a GUI
// sets it for what it starts): it goes too, and without it and a terminal git answers no. ssh
// and the credential manager get the same word of their own. What `env` sets comes later, so
// it wins.
os::Environment unattended(const os::Environment& env) {
  os::Environment out;
  out.unset.emplace_back("SSH_ASKPASS");
  out.unset.emplace_back("GIT_ASK_YESNO");
  out.unset.insert(out.unset.end(), env.unset.begin(), env.unset.end());
  out.set = {
      {"GIT_TERMINAL_PROMPT", "0"}, {"SSH_ASKPASS_REQUIRE", "never"}, {"GCM_INTERACTIVE", "never"}};
  out.set.insert(out.set.end(), env.set.begin(), env.set.end());
  return out;
}

}  // namespace

std::string describe(const GitError& error) {
  struct Words {
    std::string operator()(const SpawnFailed& e) const {
      if (!e.reason) return "git could not be started";
      return "git could not be started: " + e.reason.message();
    }
    std::string operator()(const Timeout&) const { return "git took too long and was stopped"; }
    std::string operator()(const Nonzero& e) const {
      std::string words = "git failed";
      if (e.signal) {
        words = fmt::format("git was ended by signal {}", *e.signal);
        if (const std::string name = os::signal_description(*e.signal); !name.empty()) {
          words += " (" + name + ")";
        }
      }
      if (const std::string_view line = telling_line(e.stderr_text); !line.empty()) {
        words += ": ";
        words += line;
      }
      return words;
    }
    std::string operator()(const Io& e) const { return "I/O error: " + e.error.message(); }
    std::string operator()(const InProgress& e) const {
      return "a git " + e.operation + " is in progress in the working copy";
    }
    std::string operator()(const AnotherPull&) const {
      return "another pull of this working copy is running";
    }
  };
  return std::visit(Words{}, error);
}

tl::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                            std::optional<std::string_view> input,
                                            std::chrono::nanoseconds limit) {
  RunOptions as_it_is;
  as_it_is.unattended = false;
  return run_git(args, input, limit, as_it_is);
}

tl::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                            std::optional<std::string_view> input,
                                            std::chrono::nanoseconds limit,
                                            const RunOptions& options) {
  if (const std::error_code error = os::children_waitable()) {
    return tl::unexpected(Io{error});
  }
  // A run stopped before it starts ends as one stopped at once would: nothing to kill.
  if (options.stop.stop_requested()) return tl::unexpected(Timeout{});
  auto child = os::Child::start("git", args, input ? os::Input::Pipe : os::Input::Null,
                                options.unattended ? unattended(options.env) : options.env);
  if (!child) return tl::unexpected(SpawnFailed{child.error()});

  StopSignal stop;
  std::atomic<bool> timed_out{false};
  os::OutputStamp last_output{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::thread watchdog;
  try {
    // The deadline is taken inside the thread: the limit counts from when the watchdog waits,
    // which is before the first byte of input is written.
    watchdog =
        std::thread([&stop, &timed_out, &child, &last_output, limit, quiet = options.quiet_limit] {
          if (!quiet) {
            if (stop.wait(deadline_after(limit), true)) return;
          } else if (!quiet_or_cap(stop, last_output, deadline_after(limit), *quiet)) {
            return;
          }
          timed_out.store(true, std::memory_order_relaxed);
          child->terminate();
          if (stop.wait(deadline_after(kill_grace), false)) return;
          child->kill();
        });
  } catch (const std::system_error& e) {
    // No limit could hold git: it is killed and reaped here, so nothing outlives the failure.
    child->kill();
    { os::Child ended = std::move(*child); }
    return tl::unexpected(SpawnFailed{e.code()});
  }

  if (options.on_start) options.on_start(child->pid());
  // A stop from another thread ends the watchdog's first wait early; it acts as at the limit.
  const auto cut = [&stop] { stop.cut(); };
  const std::stop_callback on_stop(options.stop, cut);
  // Failing to feed git is not the run's failure; git decides what a short input means.
  auto captured = child->communicate(input.value_or(std::string_view()),
                                     options.quiet_limit ? &last_output : nullptr);
  // Woken where it last waited, the watchdog would run on a processor that has gone idle and
  // drag this thread after it at the join; bound to ours, its one wake-up costs a switch.
  stop.send([&watchdog] { os::bind_to_current_processor(watchdog); });
  watchdog.join();

  if (!captured) return tl::unexpected(Io{captured.error()});
  // The join orders this load after the watchdog's store.
  if (timed_out.load(std::memory_order_relaxed)) {
    // git has ended; its group is still reserved, as git is not yet reaped. Whatever of it
    // outlived SIGTERM and did not hold the pipes ends here.
    child->kill();
    return tl::unexpected(Timeout{});
  }
  if (captured->exit.success()) {
    return trimmed(decode(std::move(captured->out), captured->out_utf8));
  }
  return tl::unexpected(Nonzero{decode(std::move(captured->err)), captured->exit.signal});
}

tl::expected<std::string, GitError> run_git(std::initializer_list<std::string> args,
                                            std::optional<std::string_view> input,
                                            std::chrono::nanoseconds limit) {
  return run_git(std::span<const std::string>(args.begin(), args.size()), input, limit);
}

void kill_by_pid(std::uint32_t pid) { os::kill_by_pid(pid); }

std::ostream& operator<<(std::ostream& out, const GitError& error) {
  return out << fmt::format("{}", error);
}

}  // namespace orvo::git

fmt::format_context::iterator fmt::formatter<orvo::git::GitError>::format(
    const orvo::git::GitError& error, fmt::format_context& ctx) const {
  using namespace orvo::git;
  struct Visitor {
    fmt::format_context& ctx;
    auto operator()(const SpawnFailed&) const { return fmt::format_to(ctx.out(), "SpawnFailed"); }
    auto operator()(const Timeout&) const { return fmt::format_to(ctx.out(), "Timeout"); }
    auto operator()(const Nonzero& e) const {
      if (e.signal) {
        return fmt::format_to(ctx.out(), "Nonzero {{ stderr: {:?}, signal: {} }}", e.stderr_text,
                              *e.signal);
      }
      return fmt::format_to(ctx.out(), "Nonzero {{ stderr: {:?} }}", e.stderr_text);
    }
    auto operator()(const Io& e) const {
      return fmt::format_to(ctx.out(), "Io({}:{} {:?})", e.error.category().name(), e.error.value(),
                            e.error.message());
    }
    auto operator()(const InProgress& e) const {
      return fmt::format_to(ctx.out(), "InProgress {{ operation: {:?} }}", e.operation);
    }
    auto operator()(const AnotherPull&) const { return fmt::format_to(ctx.out(), "AnotherPull"); }
  };
  return std::visit(Visitor{ctx}, error);
}
