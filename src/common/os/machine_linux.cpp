// Linux side of os/machine.h: /proc for processes and the boot.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/os/file.h"
#include "common/os/machine.h"

namespace orvo::os {
namespace {

std::optional<std::string> read_boot_id() {
  auto id = read_file("/proc/sys/kernel/random/boot_id");
  if (!id) return std::nullopt;
  while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
  return std::move(*id);
}

// The fields of /proc/<pid>/stat after the command name, which is in parentheses and may hold
// anything, so the text is split after the last ')'. Field 3 (the state) is then the first.
struct StatFields {
  char state = '?';
  std::string start_ticks;  // field 22
};

enum class Probe { Gone, Found, Unreadable };

Probe read_stat(std::uint32_t pid, StatFields& fields) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return Probe::Gone;
  }
  const auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return Probe::Gone;
    // No /proc to read, or not ours to read: ask the system whether the id is in use.
    const bool exists = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    return exists ? Probe::Unreadable : Probe::Gone;
  }
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return Probe::Unreadable;
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  for (int field = 3; field <= 22; ++field) {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return Probe::Unreadable;
    if (field == 3) fields.state = value[0];
    if (field == 22) fields.start_ticks = std::string(value);
    rest.remove_prefix(end);
  }
  return Probe::Found;
}

bool ended_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::string boot_id() { return read_boot_id().value_or(std::string()); }

std::string machine_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<std::string> process_identity(std::uint32_t pid) {
  StatFields fields;
  if (read_stat(pid, fields) != Probe::Found || ended_state(fields.state)) return std::nullopt;
  const auto boot = read_boot_id();
  if (!boot) return std::nullopt;
  return *boot + "/" + fields.start_ticks;
}

bool process_runs_as(std::uint32_t pid, std::string_view identity) {
  StatFields fields;
  switch (read_stat(pid, fields)) {
    case Probe::Gone:
      return false;
    case Probe::Unreadable:
      return true;
    case Probe::Found:
      break;
  }
  if (ended_state(fields.state)) return false;
  const auto boot = read_boot_id();
  if (!boot) return true;
  return identity == *boot + "/" + fields.start_ticks;
}

bool process_with_environment_runs(std::string_view entry) {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().native();
    std::uint32_t pid = 0;
    const auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || last != name.data() + name.size()) continue;
    const auto environment = read_file(it->path() / "environ");
    if (!environment) continue;  // gone, or another user's
    StatFields fields;
    if (read_stat(pid, fields) != Probe::Found || ended_state(fields.state)) continue;
    for (std::string_view rest(*environment); !rest.empty();) {
      const std::size_t end_of_entry = rest.find('\0');
      if (rest.substr(0, end_of_entry) == entry) return true;
      if (end_of_entry == std::string_view::npos) break;
      rest.remove_prefix(end_of_entry + 1);
    }
  }
  return false;
}

}  // namespace orvo::os
