// POSIX side of git/process.h: only generic POSIX code here (posix_spawn, poll, waitid); what
// goes beyond POSIX is behind process_extras.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/output_buffer.h"
#include "common/git/process.h"
#include "common/git/process_checks.h"
#include "common/git/process_extras.h"
#include "common/os/error.h"
#include "common/os/unique_fd.h"

extern char** environ;

namespace orvo::git::process {
namespace {

using os::last_error;
using os::UniqueFd;

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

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

}  // namespace

struct Child::State {
  pid_t pid = -1;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
  // `stop` and `terminate` write here to wake `communicate` out of a read that a surviving
  // grandchild could otherwise keep open for ever: `stopping` or `killed` below.
  Pipe wake;
};

tl::expected<Child, std::error_code> Child::start(std::string_view program,
                                                  std::span<const std::string> args, Input input,
                                                  const Environment& env) {
  if (!startable(args, env)) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto state = std::make_unique<State>();
  auto out = make_pipe();
  if (!out) return tl::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return tl::unexpected(err.error());
  // Non-blocking, so that `terminate` never waits on a full wake pipe.
  auto wake = make_pipe(O_NONBLOCK);
  if (!wake) return tl::unexpected(wake.error());
  Pipe in;
  if (input == Input::Pipe) {
    auto made = make_pipe();
    if (!made) return tl::unexpected(made.error());
    in = std::move(*made);
    // Our end only: `communicate` writes what fits while it reads. The child's end is a
    // description of its own and stays blocking.
    const int flags = ::fcntl(in.write.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in.write.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return tl::unexpected(last_error());
    }
  }

  SpawnActions actions;
  int rc = input == Input::Pipe
               ? ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO)
               : ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                                    O_RDONLY, 0);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
  if (rc == 0) rc = add_close_from(actions.get(), STDERR_FILENO + 1);

  // A session of its own: no controlling terminal, so no read of one can stop git or its
  // helpers (ssh, credential prompts), and a Ctrl-C or hang-up there reaches us, not them. It
  // also leads its own process group, whose id is its pid, so a kill reaches git's helpers too.
  // Every signal at its default and none blocked, whatever this process ignores or blocks:
  // git's SIGTERM handler removes its lock files.
  SpawnAttributes attributes;
  sigset_t no_signals;
  sigset_t every_signal;
  ::sigemptyset(&no_signals);
  ::sigfillset(&every_signal);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        attributes.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &every_signal);
  if (rc != 0) return tl::unexpected(std::error_code(rc, std::generic_category()));

  const std::string name(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  EnvironmentBlock environment(env);
  rc = ::posix_spawnp(&state->pid, name.c_str(), actions.get(), attributes.get(), argv.data(),
                      environment.get());
  if (rc != 0) return tl::unexpected(std::error_code(rc, std::generic_category()));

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
    terminate();
  }
  int status = 0;
  while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::uint32_t Child::pid() const { return static_cast<std::uint32_t>(state_->pid); }

namespace {

constexpr char stopping = 1;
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

}  // namespace

tl::expected<Captured, std::error_code> Child::communicate(std::string_view input) {
  using clock = std::chrono::steady_clock;
  State& s = *state_;
  // Only a run with input writes; the others keep their signal mask as it is.
  std::optional<SigpipeBlock> sigpipe;
  if (s.in.valid()) sigpipe.emplace();
  OutputBuffer buffers[2];
  enum { Out, Err, Wake, In };
  pollfd fds[4] = {{s.out.get(), POLLIN, 0},
                   {s.err.get(), POLLIN, 0},
                   {s.wake.read.get(), POLLIN, 0},
                   {s.in.get(), POLLOUT, 0}};
  const auto close_input = [&] {
    s.in.reset();
    fds[In].fd = -1;  // poll skips negative descriptors
  };
  if (input.empty()) close_input();
  bool widened[2] = {false, false};
  int open = 2;
  bool stop_asked = false;
  std::optional<Exit> exit;
  std::optional<clock::time_point> drain_until;
  auto next_check = clock::now() + exit_check_interval;
  while (open > 0) {
    const auto now = clock::now();
    if (!exit && now >= next_check) {
      auto ended = exit_if_ended(s.pid, false);
      if (!ended) return tl::unexpected(ended.error());
      exit = *ended;
      next_check = now + exit_check_interval;
      if (exit) {
        close_input();
        if (!stop_asked) drain_until = now + drain_time;
      }
    }
    if (drain_until && now >= *drain_until) break;  // a helper of git's holds the pipes
    const auto until = drain_until ? *drain_until : exit ? clock::time_point::max() : next_check;
    int timeout = -1;
    if (until != clock::time_point::max()) {
      // Rounded up, so a wake-up never comes before its time and spins.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    }
    const int ready = ::poll(fds, 4, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (fds[Wake].revents != 0) {
      char bytes[16];
      ssize_t n = 0;
      bool hard = false;
      while ((n = ::read(fds[Wake].fd, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) hard = hard || bytes[i] == killed;
      }
      if (hard) break;  // what is left is a grandchild's
      stop_asked = true;
      drain_until.reset();
      close_input();
    }
    if (fds[In].fd >= 0 && fds[In].revents != 0) {
      const ssize_t n = ::write(fds[In].fd, input.data(), input.size());
      if (n >= 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
        if (input.empty()) close_input();
      } else if (errno != EINTR && errno != EAGAIN) {
        if (errno == EPIPE) sigpipe->broke();
        close_input();  // the child stopped reading: the rest is dropped
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const std::span<char> space = buffers[i].space();
      const ssize_t n = ::read(fds[i].fd, space.data(), space.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return tl::unexpected(last_error());
      }
      if (n == 0) {
        fds[i].fd = -1;
        --open;
      } else {
        buffers[i].commit(static_cast<std::size_t>(n));
        if (!widened[i] && buffers[i].size() >= widen_after) {
          widened[i] = true;
          widen_pipe(fds[i].fd);
        }
      }
    }
  }
  close_input();
  s.out.reset();
  s.err.reset();
  if (!exit) {
    // The pipes closed, as they do when a process exits; its exit follows at once. The kill of
    // a watchdog bounds this wait too.
    auto ended = exit_if_ended(s.pid, true);
    if (!ended) return tl::unexpected(ended.error());
    exit = *ended;
  }
  return Captured{buffers[0].take(), buffers[1].take(), *exit};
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

void Child::stop() const {
  // The group id is the child's pid, reserved until the destructor reaps the child.
  ::kill(-state_->pid, SIGTERM);
  // A full pipe already holds a wake-up; nothing to retry then.
  while (::write(state_->wake.write.get(), &stopping, 1) < 0 && errno == EINTR) {
  }
}

void Child::terminate() const {
  ::kill(-state_->pid, SIGKILL);
  while (::write(state_->wake.write.get(), &killed, 1) < 0 && errno == EINTR) {
  }
}

void kill_by_pid(std::uint32_t pid) {
  // 0 and values that turn negative as a pid_t would name process groups, ours among them.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace orvo::git::process
