// Linux side of process_probe.h: /proc for what this process holds, waitpid for its children.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/process_probe.h"

namespace orvo::test {
namespace {

std::size_t count_entries(const char* dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

bool ended(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

const std::size_t handles_made_once = 0;
const int repeated_runs = 1000;

bool processes_ended(std::span<const std::uint32_t> pids) {
  // Orphans are reaped by init shortly after the kill; allow for that.
  for (int i = 0; i < 600; ++i) {
    bool all = true;
    for (const std::uint32_t pid : pids) all = all && ended(pid);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool process_running(std::uint32_t pid) {
  // The third field of /proc/PID/stat is the state; Z is a zombie, X a dying process.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

ResourceUse resource_use() {
  return {count_entries("/proc/self/fd"), count_entries("/proc/self/task")};
}

bool has_child_processes() { return !(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD); }

os::Exit exit_after_kill_by_pid() { return {std::nullopt, SIGKILL}; }

}  // namespace orvo::test
