// Windows side of os/machine.h: process creation times.
#include <windows.h>

#include <filesystem>
#include <string>

#include "common/os/machine.h"
#include "common/os/path.h"
#include "common/os/unique_handle.h"

namespace orvo::os {
namespace {

enum class Probe { Gone, Found, Unreadable };

Probe probe(std::uint32_t pid, std::string& identity) {
  const UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, DWORD{pid}));
  // Refused access means that the process is there, owned by someone else.
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED ? Probe::Unreadable : Probe::Gone;
  // A process that has ended stays while a handle to it is open: it counts as ended.
  if (::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return Probe::Gone;
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    return Probe::Unreadable;
  }
  // The creation time, in 100 ns units since 1601, is the same for no two processes that share
  // an id, in this boot or any other.
  const std::uint64_t ticks = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  identity = std::to_string(ticks);
  return Probe::Found;
}

}  // namespace

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

std::string machine_name() {
  std::wstring name(256, L'\0');
  auto size = static_cast<DWORD>(name.size());
  if (!::GetComputerNameExW(ComputerNameDnsFullyQualified, name.data(), &size)) return {};
  name.resize(size);
  return path_to_utf8(std::filesystem::path(name));
}

std::optional<std::string> process_identity(std::uint32_t pid) {
  std::string identity;
  if (probe(pid, identity) != Probe::Found) return std::nullopt;
  return identity;
}

bool process_runs_as(std::uint32_t pid, std::string_view identity) {
  std::string now;
  switch (probe(pid, now)) {
    case Probe::Gone:
      return false;
    case Probe::Unreadable:
      return true;
    case Probe::Found:
      break;
  }
  return now == identity;
}

std::string boot_id() { return {}; }

bool process_with_environment_runs(std::string_view) {
  // A runner's children live in its job, which is killed when the runner's last handle to it
  // closes: as the runner dies, whatever the way.
  return false;
}

}  // namespace orvo::os
