// POSIX side of os/process.h: only generic POSIX code here (poll, waitid); what goes beyond
// POSIX (the start itself, pipes) is behind spawn.h and pipe.h.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os/error.h"
#include "common/os/output_buffer.h"
#include "common/os/pipe.h"
#include "common/os/process.h"
#include "common/os/process_checks.h"
#include "common/os/program_search.h"
#include "common/os/spawn.h"
#include "common/os/unique_fd.h"

extern char** environ;

namespace orvo::os {
namespace {

using os::last_error;
using os::UniqueFd;

// A large output crosses a default pipe 64 KiB at a time, each a wake-up of both sides; a
// wider pipe cuts that sixteen-fold. Only outputs past this size pay for the wider pipe.
constexpr std::size_t widen_after = std::size_t{1} << 20;

// The child's environment: this process's entries minus the names that `env` removes or sets,
// then the pairs it sets. Names are compared exactly, as getenv does.
class EnvironmentBlock {
 public:
  explicit EnvironmentBlock(const Environment& env) {
    if (env.unset.empty() && env.set.empty()) return;
    const auto changed = [&env](std::string_view name) {
      for (const std::string& n : env.unset) {
        if (n == name) return true;
      }
      for (const auto& pair : env.set) {
        if (pair.first == name) return true;
      }
      return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!changed(text.substr(0, text.find('=')))) pointers_.push_back(*entry);
    }
    for (auto pair = env.set.begin(); pair != env.set.end(); ++pair) {
      const std::string& name = pair->first;
      // A later pair for the same name replaces this one.
      if (std::any_of(pair + 1, env.set.end(), [&](const auto& p) { return p.first == name; })) {
        continue;
      }
      std::string& entry = added_.emplace_back(name);
      entry += '=';
      entry += pair->second;
    }
    for (std::string& entry : added_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;

  char** get() { return pointers_.empty() ? environ : pointers_.data(); }

 private:
  std::vector<std::string> added_;
  std::vector<char*> pointers_;  // into environ and added_
};

// The program as posix_spawnp would find it, but never in the current folder: a name with a
// '/' is taken as it is; otherwise the first executable regular file of that name in an absolute
// folder of this process's PATH (the system's default path when PATH is unset).
tl::expected<std::string, std::error_code> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing here sets it
  const std::vector<std::string> folders =
      posix_path_folders(path != nullptr ? path : "/bin:/usr/bin");
  int error = ENOENT;
  for (const std::string& folder : folders) {
    std::string candidate = folder;
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    error = EACCES;
  }
  return tl::unexpected(std::error_code(error, std::generic_category()));
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
  // `terminate` and `kill` write here to wake `communicate` out of a read that a surviving
  // grandchild could otherwise keep open for ever: `terminating` or `killed` below.
  Pipe wake;
};

tl::expected<Child, std::error_code> Child::start(std::string_view program,
                                                  std::span<const std::string> args, Input input,
                                                  const Environment& env) {
  if (!startable(args, env)) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto state = std::make_unique<State>();
  auto out = make_pipe(PipeKind::FromChild);
  if (!out) return tl::unexpected(out.error());
  auto err = make_pipe(PipeKind::FromChild);
  if (!err) return tl::unexpected(err.error());
  // Non-blocking, so that `kill` never waits on a full wake pipe.
  auto wake = make_pipe(PipeKind::Wake);
  if (!wake) return tl::unexpected(wake.error());
  Pipe in;
  if (input == Input::Pipe) {
    // Our end writes what fits without blocking: `communicate` writes while it reads.
    auto made = make_pipe(PipeKind::ToChild);
    if (!made) return tl::unexpected(made.error());
    in = std::move(*made);
  }

  const std::string name(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // A session of its own: no controlling terminal, so no read of one can stop git or its
  // helpers (ssh, credential prompts), and a Ctrl-C or hang-up there reaches us, not them. It
  // also leads its own process group, whose id is its pid, so a kill reaches git's helpers too.
  // Every signal at its default and none blocked, whatever this process ignores or blocks:
  // git's SIGTERM handler removes its lock files. It ends with the thread that started it.
  EnvironmentBlock environment(env);
  const auto found = find_program(name);
  if (!found) return tl::unexpected(found.error());
  const SpawnRequest request{.path = found->c_str(),
                             .argv = argv.data(),
                             .envp = environment.get(),
                             .in = input == Input::Pipe ? in.read.get() : -1,
                             .out = out->write.get(),
                             .err = err->write.get()};
  const auto spawned = spawn_child(request);
  if (!spawned) return tl::unexpected(std::error_code(spawned.error(), std::generic_category()));
  state->pid = *spawned;

  state->in = std::move(in.write);
  state->out = std::move(out->read);
  state->err = std::move(err->read);
  state->wake = std::move(*wake);
  return Child(std::move(state));
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (!state_ || state_->pid <= 0) return;
  siginfo_t info{};
  info.si_pid = 0;
  // Still running (communicate was never reached or failed): end it before reaping.
  if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == 0) {
    kill();
  }
  int status = 0;
  while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::uint32_t Child::pid() const { return static_cast<std::uint32_t>(state_->pid); }

namespace {

constexpr char terminating = 1;
constexpr char killed = 2;

// How often `communicate` looks whether the child has exited while its pipes stay open: POSIX
// has no descriptor for a child's exit. Only a run whose pipes outlive the child waits for it.
constexpr auto exit_check_interval = std::chrono::milliseconds(10);

// The exit of a child that may still run, without reaping it.
tl::expected<std::optional<Exit>, std::error_code> exit_if_ended(pid_t pid, bool block) {
  siginfo_t info{};
  info.si_pid = 0;
  const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, options) != 0) {
    if (errno != EINTR) return tl::unexpected(last_error());
  }
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return Exit{info.si_status, std::nullopt};
  return Exit{std::nullopt, info.si_status};  // CLD_KILLED or CLD_DUMPED: the signal
}

// A write to a pipe whose reader is gone raises SIGPIPE in the writing thread. Blocked for the
// scope, and a SIGPIPE that our writes caused is taken back, so only EPIPE reports the failure.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    ::sigemptyset(&pipe_only_);
    ::sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_mask_);
  }
  ~SigpipeBlock() {
    if (broke_ && !was_pending_) {
      const timespec no_wait{0, 0};
      while (::sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void broke() { broke_ = true; }

 private:
  sigset_t pipe_only_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool broke_ = false;
};

using Clock = std::chrono::steady_clock;

// One `communicate`: the descriptors it polls and what it has learnt between two polls. Each
// step below is one thing the loop reacts to.
class Exchange {
 public:
  Exchange(Child::State& s, std::string_view input, OutputStamp* last_output)
      : s_(s),
        input_(input),
        last_output_(last_output),
        fds_{{s.out.get(), POLLIN, 0},
             {s.err.get(), POLLIN, 0},
             {s.wake.read.get(), POLLIN, 0},
             {s.in.get(), POLLOUT, 0}} {
    // Only a run with input writes; the others keep their signal mask as it is.
    if (s.in.valid()) sigpipe_.emplace();
    if (input_.empty()) close_input();
  }

  bool outputs_open() const { return open_ > 0; }

  // Looks whether the child has exited, once per exit_check_interval until it has. From its own
  // exit on, the pipes get drain_time more; not after `terminate`, whose wait is for the pipes.
  std::error_code look_for_exit(Clock::time_point now) {
    if (exit_ || now < next_check_) return {};
    auto ended = exit_if_ended(s_.pid, false);
    if (!ended) return ended.error();
    exit_ = *ended;
    next_check_ = now + exit_check_interval;
    if (exit_) {
      close_input();
      if (!terminating_) drain_until_ = now + Child::drain_time;
    }
    return {};
  }

  // True once the drain time is over: a helper of git's holds the pipes.
  bool drained(Clock::time_point now) const { return drain_until_ && now >= *drain_until_; }

  // Waits for the next thing to react to: a descriptor, the end of the drain time or the next
  // look for the exit. EINTR is reported as no error and nothing ready.
  std::error_code poll(Clock::time_point now) {
    const auto until = drain_until_ ? *drain_until_
                       : exit_      ? Clock::time_point::max()
                                    : next_check_;
    int timeout = -1;
    if (until != Clock::time_point::max()) {
      // Rounded up, so a wake-up never comes before its time and spins.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    }
    if (::poll(fds_, 4, timeout) >= 0) return {};
    if (errno == EINTR) {
      for (pollfd& fd : fds_) fd.revents = 0;
      return {};
    }
    return last_error();
  }

  // Takes the wake-ups of `terminate` and `kill`. True after `kill`: what is left is a
  // grandchild's, and the exchange ends.
  bool woken_by_kill() {
    if (fds_[Wake].revents == 0) return false;
    char bytes[16];
    ssize_t n = 0;
    bool hard = false;
    while ((n = ::read(fds_[Wake].fd, bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < n; ++i) hard = hard || bytes[i] == killed;
    }
    if (hard) return true;
    terminating_ = true;
    drain_until_.reset();
    close_input();
    return false;
  }

  // Writes what the pipe takes of the input.
  void write_input() {
    if (fds_[In].fd < 0 || fds_[In].revents == 0) return;
    const ssize_t n = ::write(fds_[In].fd, input_.data(), input_.size());
    if (n >= 0) {
      input_.remove_prefix(static_cast<std::size_t>(n));
      if (input_.empty()) close_input();
    } else if (errno != EINTR && errno != EAGAIN) {
      if (errno == EPIPE) sigpipe_->broke();
      close_input();  // the child stopped reading: the rest is dropped
    }
  }

  // Reads what is there of each output; an output at its end is closed.
  std::error_code read_outputs() {
    for (int i = Out; i <= Err; ++i) {
      if (fds_[i].revents == 0) continue;
      const std::span<char> space = buffers_[i].space();
      const ssize_t n = ::read(fds_[i].fd, space.data(), space.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return last_error();
      }
      if (n == 0) {
        fds_[i].fd = -1;
        --open_;
      } else {
        buffers_[i].commit(static_cast<std::size_t>(n));
        if (last_output_ != nullptr) {
          last_output_->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        }
        if (!widened_[i] && buffers_[i].size() >= widen_after) {
          widened_[i] = true;
          widen_pipe(i == Out ? s_.out : s_.err);
        }
      }
    }
    return {};
  }

  // Closes our ends and takes the child's exit.
  tl::expected<Captured, std::error_code> finish() {
    close_input();
    s_.out.reset();
    s_.err.reset();
    if (!exit_) {
      // The pipes closed, as they do when a process exits; its exit follows at once. The kill of
      // a watchdog bounds this wait too.
      auto ended = exit_if_ended(s_.pid, true);
      if (!ended) return tl::unexpected(ended.error());
      exit_ = *ended;
    }
    const bool utf8 = buffers_[Out].known_utf8();
    return Captured{buffers_[Out].take(), buffers_[Err].take(), *exit_, utf8};
  }

 private:
  enum { Out, Err, Wake, In };

  void close_input() {
    s_.in.reset();
    fds_[In].fd = -1;  // poll skips negative descriptors
  }

  Child::State& s_;
  std::string_view input_;  // what is still to write
  OutputStamp* last_output_;
  std::optional<SigpipeBlock> sigpipe_;
  pollfd fds_[4];
  OutputBuffer buffers_[2];
  bool widened_[2] = {false, false};
  int open_ = 2;              // outputs not yet at their end
  bool terminating_ = false;  // `terminate` was asked
  std::optional<Exit> exit_;
  std::optional<Clock::time_point> drain_until_;
  Clock::time_point next_check_ = Clock::now() + exit_check_interval;
};

}  // namespace

tl::expected<Captured, std::error_code> Child::communicate(std::string_view input,
                                                           OutputStamp* last_output) {
  Exchange exchange(*state_, input, last_output);
  while (exchange.outputs_open()) {
    const auto now = Clock::now();
    if (const std::error_code error = exchange.look_for_exit(now)) return tl::unexpected(error);
    if (exchange.drained(now)) break;
    if (const std::error_code error = exchange.poll(now)) return tl::unexpected(error);
    if (exchange.woken_by_kill()) break;
    exchange.write_input();
    if (const std::error_code error = exchange.read_outputs()) return tl::unexpected(error);
  }
  return exchange.finish();
}

std::error_code children_waitable() {
  struct sigaction action {};
  if (::sigaction(SIGCHLD, nullptr, &action) != 0) return last_error();
  // Either makes the system reap our children itself: no exit status, and a pid that is free
  // for reuse while we may still signal it.
  if (action.sa_handler == SIG_IGN || (action.sa_flags & SA_NOCLDWAIT) != 0) {
    return std::make_error_code(std::errc::no_child_process);
  }
  return {};
}

void Child::terminate() const {
  // The group id is the child's pid, reserved until the destructor reaps the child.
  ::kill(-state_->pid, SIGTERM);
  // A full pipe already holds a wake-up; nothing to retry then.
  while (::write(state_->wake.write.get(), &terminating, 1) < 0 && errno == EINTR) {
  }
}

void Child::kill() const {
  ::kill(-state_->pid, SIGKILL);
  while (::write(state_->wake.write.get(), &killed, 1) < 0 && errno == EINTR) {
  }
}

namespace {

// The pid_t of an identifier that names one process: 0 and values that turn negative as a pid_t
// would name process groups, ours among them.
std::optional<pid_t> single_process(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

void kill_by_pid(std::uint32_t pid) {
  if (const std::optional<pid_t> one = single_process(pid)) ::kill(*one, SIGKILL);
}

bool process_alive(std::uint64_t pid) {
  const std::optional<pid_t> one = single_process(pid);
  // Signal 0 checks for the process without sending anything.
  return one && (::kill(*one, 0) == 0 || errno == EPERM);
}

}  // namespace orvo::os
