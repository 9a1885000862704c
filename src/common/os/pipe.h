// A pipe between this process and a child. Its ends are close-on-exec (POSIX) or not
// inheritable (Windows) from the moment they exist: a child started at the same moment by
// another thread must not inherit them, or it would hold back the end of this run's output.
// Implemented once per system (pipe_linux.cpp, pipe_windows.cpp), chosen by CMake.
#pragma once

#include <system_error>

#include <tl/expected.hpp>

#include "common/os/handle.h"

namespace orvo::os {

struct Pipe {
  Handle read;
  Handle write;
};

enum class PipeKind {
  // The child writes, this process reads: POSIX's read end blocks (a read follows poll's word);
  // Windows' read end is overlapped, to be waited on with other events.
  FromChild,
  // This process writes, the child reads: our write end writes what fits without blocking
  // (POSIX) or overlapped (Windows); the child's end blocks, as programs expect.
  ToChild,
  // Both ends this process's and non-blocking, to wake a poll from another thread (POSIX only:
  // Windows wakes with an event, and refuses this with std::errc::not_supported).
  Wake,
};

tl::expected<Pipe, std::error_code> make_pipe(PipeKind kind);

// Widens the pipe behind `end` to 1 MiB where the system lets this process; refused, it stays as
// it is. Windows sizes a pipe when it makes it, so this does nothing there.
void widen_pipe(const Handle& end);

}  // namespace orvo::os
