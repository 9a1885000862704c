// What this machine says of its processes and its boot: the facts that tell a file left by a
// dead process from one a live process holds. Implemented once per platform
// (machine_linux.cpp, machine_windows.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::os {

// The identifier of this process.
std::uint32_t current_process_id();

// This machine's network name (POSIX: gethostname; Windows: the computer's DNS name), as UTF-8;
// empty when the system does not say. Process ids and identities mean something only on the
// machine that gave them.
std::string machine_name();

// A text that names the process `pid` as it runs now, and that no other process shares, whether
// of this boot or of a later one (Linux: the boot's id and the process's start in clock ticks;
// Windows: its creation time). Absent when no process with this id runs now (a zombie counts
// as ended) or when it cannot be examined; process_runs_as tells those two apart.
std::optional<std::string> process_identity(std::uint32_t pid);

// Whether the process that process_identity once named `identity` may still run: a process with
// id `pid` runs and has that identity, or runs and cannot be examined (so it may be that one).
bool process_runs_as(std::uint32_t pid, std::string_view identity);

// Whether a process that runs now (a zombie counts as ended) has `entry` ("NAME=value") in its
// environment, as it started with it: children inherit it, so this finds a program and every
// process it started, whoever their parent is now. Linux: read from /proc/<pid>/environ, which
// only the process's own user (or root) may read: a process of another user is never found.
// Windows: always false; the processes of a runner that died were killed with its job.
bool process_with_environment_runs(std::string_view entry);

// The identifier of this boot of the machine, the same for every process until the next boot
// (Linux: /proc/sys/kernel/random/boot_id); empty where the system names none (Windows, whose
// process identities are unique across boots anyway).
std::string boot_id();

}  // namespace orvo::os
