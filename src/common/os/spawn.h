// What the POSIX process layer (process_posix.cpp) needs of posix_spawn beyond POSIX, for POSIX
// systems only. Implemented once per system (spawn_linux.cpp), chosen by CMake.
#pragma once

#include <spawn.h>

namespace orvo::os {

// Adds to `actions` the closing, in the child, of every descriptor from `lowest` up, where the
// system has such an action: then descriptors that other code of the host process opened without
// close-on-exec stay ours too. 0, or the error number of the addition that failed.
int add_close_from(posix_spawn_file_actions_t* actions, int lowest);

}  // namespace orvo::os
