// How the POSIX process layer (process_posix.cpp) starts a child, for POSIX systems only:
// posix_spawn cannot make a child end with its parent, so the start is the system's own.
// Implemented once per system (spawn_linux.cpp), chosen by CMake.
#pragma once

#include <sys/types.h>

#include <tl/expected.hpp>

namespace orvo::os {

// What the child starts with.
struct SpawnRequest {
  const char* path;   // the file to execute
  char* const* argv;  // NULL-terminated
  char* const* envp;  // NULL-terminated
  int in = -1;        // the child's standard input; -1: the null device
  int out = -1;       // its standard output and error
  int err = -1;
};

// Starts the child, in a session of its own (no controlling terminal; it leads its process group,
// whose id is its pid), with every signal at its default action and none blocked, descriptors
// above 2 closed (all of ours are close-on-exec anyway; this covers others' that are not), and
// (Linux) SIGTERM sent to it when the thread that started it ends, for whatever reason: git's
// handler then removes its lock files. A parent that ended before that was set ends the child
// before it runs anything. Safe to call from any thread at any time: nothing in the child
// allocates or takes a lock. The child's pid, or the error number.
tl::expected<pid_t, int> spawn_child(const SpawnRequest& request);

}  // namespace orvo::os
