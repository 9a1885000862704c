// Linux side of fake_git/platform.h: POSIX calls, and /proc/self/exe to start a copy of itself.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "fake_git/platform.h"

extern char** environ;

namespace fake_git {

void write_all(int stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(stream, bytes.data(), bytes.size());
    if (n <= 0) std::_Exit(120);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t read_input(std::span<char> buffer) {
  const ssize_t n = ::read(0, buffer.data(), buffer.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

void ignore_termination() {
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
}

namespace {
// Set once before the handler is installed; only read by it.
std::string removed_on_term;

extern "C" void remove_and_end(int signal) {
  ::unlink(removed_on_term.c_str());
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}
}  // namespace

void remove_on_termination(const std::filesystem::path& path) {
  removed_on_term = path.string();
  ::signal(SIGTERM, remove_and_end);
}

std::optional<std::uint32_t> start_copy(const std::vector<std::string>& directives) {
  std::string fake = "fake";
  std::string name = "fake_git";
  std::vector<char*> argv{name.data(), fake.data()};
  for (const std::string& d : directives) argv.push_back(const_cast<char*>(d.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(pid);
}

std::vector<std::string> stray_handles() {
  std::vector<std::string> found;
  for (int fd = 3; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) found.push_back(std::to_string(fd));
  }
  return found;
}

void end_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(122);  // a signal whose default is to go on
}

std::string signal_report() {
  std::string ignored = "ignored:";
  std::string blocked = "blocked:";
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored += " " + std::to_string(signal);
    }
    if (::sigismember(&mask, signal) == 1) blocked += " " + std::to_string(signal);
  }
  return ignored + "\n" + blocked + "\n";
}

bool has_terminal() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::filesystem::path path_from_utf8(const std::string& text) { return text; }

}  // namespace fake_git

int main(int argc, char** argv) {
  return fake_git::fake_git_main(std::vector<std::string>(argv + 1, argv + argc));
}
