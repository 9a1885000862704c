// A host process of the runner that is hostile in one way, for the runner tests: run_git with the
// git found on PATH (the tests' fake one), from a process that
//   signals      ignores and blocks SIGTERM, SIGINT, SIGHUP and more, as GUI hosts and daemons do;
//   terminal     has a controlling terminal (a pseudo-terminal it made);
//   few-threads  may start no thread beyond those it has (RLIMIT_NPROC, as an unprivileged user
//                of its own; needs root to become one, else it prints "skip: ..." and exits 0).
// It prints what it saw, one "key: value" line each, and exits 0; 1 when it could not set up.
//   hold DIR main|thread   runs a git that writes its pid to DIR/pid and, on SIGTERM, removes
//                DIR/lock, then sleeps for a minute, on the main thread or another one; for a
//                test that ends this host meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/git/git.h"
#include "common/git/git_format.h"

namespace {

using namespace std::chrono_literals;
using orvo::git::run_git;

void say(std::string_view key, std::string_view value) {
  std::fputs(fmt::format("{}: {}\n", key, value).c_str(), stdout);
}

std::string shown(const tl::expected<std::string, orvo::git::GitError>& result) {
  if (result) return fmt::format("ok {:?}", *result);
  return fmt::format("{}", result.error());
}

int hostile_signals() {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE}) {
    if (::signal(signal, SIG_IGN) == SIG_ERR) return 1;
  }
  sigset_t blocked;
  ::sigemptyset(&blocked);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR2, SIGALRM})
    ::sigaddset(&blocked, signal);
  if (::sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) return 1;
  say("child", shown(run_git({"fake", "signals"}, std::nullopt, 30s)));
  const auto start = std::chrono::steady_clock::now();
  const auto result = run_git({"fake", "sleep-ms=30000"}, std::nullopt, 200ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  say("limited", shown(result));
  say("elapsed-ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return 0;
}

int terminal() {
  // A session of its own, where the runner has not already made this process lead one. A
  // process group leader cannot start a session: a child of it can.
  if (::getsid(0) != ::getpid() && ::setsid() < 0) {
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid > 0) {
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
      return WEXITSTATUS(status);
    }
    if (::setsid() < 0) return 1;
  }
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 1;
  const char* name = ::ptsname(master);
  // Opened without O_NOCTTY by a session leader that has none: it becomes our terminal.
  const int slave = name == nullptr ? -1 : ::open(name, O_RDWR);
  if (slave < 0) return 1;
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  say("host", tty >= 0 ? "tty" : "no tty");
  if (tty >= 0) ::close(tty);
  say("child", shown(run_git({"fake", "tty"}, std::nullopt, 30s)));
  // The terminal stays open: closing it would hang it up, and its SIGHUP end this process.
  std::fflush(stdout);
  return 0;
}

// The number of threads of this process.
std::optional<rlim_t> own_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return std::nullopt;
}

int few_threads() {
  if (::geteuid() != 0) {
    say("skip", "only root can become a user of its own, whose processes alone count");
    return 0;
  }
  // A user that runs nothing else here, so that the limit counts this process alone.
  constexpr uid_t alone = 64917;
  // git, from a folder the new user may enter and own: a copy of the fake git, made while this
  // process may still read the build tree (which may lie in a folder of its owner's alone).
  char folder[] = "/tmp/orvo-host-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::filesystem::path copy = std::filesystem::path(folder) / "git";
  std::error_code error;
  std::filesystem::copy_file(ORVO_FAKE_GIT, copy, error);
  if (error || ::chown(folder, alone, alone) != 0 || ::chmod(folder, 0700) != 0 ||
      ::chmod(copy.c_str(), 0755) != 0 || ::setenv("PATH", folder, 1) != 0) {
    std::filesystem::remove_all(folder, error);
    return 1;
  }
  if (::setgid(alone) != 0 || ::setuid(alone) != 0) return 1;
  const std::optional<rlim_t> threads = own_threads();
  rlimit old{};
  if (!threads || ::getrlimit(RLIMIT_NPROC, &old) != 0) return 1;
  // Room for git and not one thread more.
  rlimit few = old;
  few.rlim_cur = *threads + 1;
  if (::setrlimit(RLIMIT_NPROC, &few) != 0) return 1;
  const auto result = run_git({"fake", "sleep-ms=30000"}, std::nullopt, 30s);
  ::setrlimit(RLIMIT_NPROC, &old);
  say("result", shown(result));
  if (!result) {
    if (const auto* failed = std::get_if<orvo::git::SpawnFailed>(&result.error())) {
      say("reason", failed->reason == std::errc::resource_unavailable_try_again
                        ? "EAGAIN"
                        : failed->reason.message());
    }
  }
  const bool children = ::waitpid(-1, nullptr, WNOHANG) >= 0 || errno != ECHILD;
  say("children", children ? "some" : "none");
  std::filesystem::remove_all(folder, error);
  return 0;
}

int hold(const std::filesystem::path& dir, std::string_view where) {
  const auto run = [dir] {
    // The handler first: the test kills the host as soon as the pid is there.
    (void)run_git({"fake", "term-removes=" + (dir / "lock").string(),
                   "pid-file=" + (dir / "pid").string(), "sleep-ms=60000"},
                  std::nullopt, 120s);
  };
  if (where == "thread") {
    std::thread(run).join();
  } else {
    run();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "signals") return hostile_signals();
  if (what == "terminal") return terminal();
  if (what == "few-threads") return few_threads();
  if (what == "hold" && argc == 4) return hold(argv[2], argv[3]);
  std::fputs("usage: runner_host signals|terminal|few-threads|hold DIR main|thread\n", stderr);
  return 1;
}
