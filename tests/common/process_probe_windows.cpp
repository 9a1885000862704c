// Windows side of process_probe.h: process handles and the Tool Help snapshots.
#include <windows.h>

// After windows.h, which it builds on.
#include <tlhelp32.h>

#include <chrono>
#include <cstdint>

#include "common/process_probe.h"

namespace orvo::test {
namespace {

// Calls `visit` with each entry of a fresh snapshot of `kind` (processes or threads).
template <typename Entry, typename Visit>
void for_each_entry(DWORD kind, BOOL (*first)(HANDLE, Entry*), BOOL (*next)(HANDLE, Entry*),
                    Visit visit) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(kind, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  Entry entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = first(snapshot, &entry); more; more = next(snapshot, &entry)) visit(entry);
  ::CloseHandle(snapshot);
}

}  // namespace

const std::size_t handles_made_once = 2;
const int repeated_runs = 100;

bool processes_ended(std::span<const std::uint32_t> pids) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const std::uint32_t pid : pids) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) continue;  // no such process any more
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const DWORD waited =
        ::WaitForSingleObject(process, left.count() > 0 ? static_cast<DWORD>(left.count()) : 0);
    ::CloseHandle(process);
    if (waited != WAIT_OBJECT_0) return false;
  }
  return true;
}

bool process_running(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

ResourceUse resource_use() {
  // Counted one by one: Wine's GetProcessHandleCount reports 0. Handle values are multiples of
  // 4, and the lowest free one is handed out first, so a few hundred handles stay far below this.
  std::size_t handles = 0;
  for (std::uintptr_t value = 4; value < (1u << 16); value += 4) {
    DWORD flags = 0;
    // Probing every possible value is the point here.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++handles;
  }
  std::size_t threads = 0;
  const DWORD self = ::GetCurrentProcessId();
  for_each_entry<THREADENTRY32>(TH32CS_SNAPTHREAD, ::Thread32First, ::Thread32Next,
                                [&](const THREADENTRY32& t) {
                                  if (t.th32OwnerProcessID == self) ++threads;
                                });
  return {handles, threads};
}

bool has_child_processes() {
  bool found = false;
  const DWORD self = ::GetCurrentProcessId();
  for_each_entry<PROCESSENTRY32W>(TH32CS_SNAPPROCESS, ::Process32FirstW, ::Process32NextW,
                                  [&](const PROCESSENTRY32W& p) {
                                    if (p.th32ParentProcessID == self) found = true;
                                  });
  return found;
}

os::Exit exit_after_kill_by_pid() { return {1}; }

}  // namespace orvo::test
