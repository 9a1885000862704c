// What the POSIX process layer (process_posix.cpp) needs beyond POSIX, for POSIX systems only.
// Implemented once per system (pipe_linux.cpp), chosen by CMake.
#pragma once

#include <spawn.h>

#include <system_error>

#include <tl/expected.hpp>

#include "common/os/unique_fd.h"

namespace orvo::os {

struct Pipe {
  os::UniqueFd read;
  os::UniqueFd write;
};

// A pipe whose ends are close-on-exec from the moment they exist: a child started at the same
// moment by another thread must not inherit them, or it would hold back the end of this run's
// output. `flags` may add O_NONBLOCK, for both ends.
tl::expected<Pipe, std::error_code> make_pipe(int flags = 0);

// Widens the pipe behind `fd` to 1 MiB where the system lets this process; refused, it stays as
// it is.
void widen_pipe(int fd);

// Adds to `actions` the closing, in the child, of every descriptor from `lowest` up, where the
// system has such an action: then descriptors that other code of the host process opened without
// close-on-exec stay ours too. 0, or the error number of the addition that failed.
int add_close_from(posix_spawn_file_actions_t* actions, int lowest);

}  // namespace orvo::os
