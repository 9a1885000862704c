// The owner of this platform's handle, for the headers that the POSIX and the Windows files
// share (pipe.h): UniqueFd on POSIX, UniqueHandle on Windows. A type cannot be picked by CMake
// as a file is, so this is the one header that chooses by platform itself.
#pragma once

#if defined(_WIN32)
#include "common/os/unique_handle.h"
#else
#include "common/os/unique_fd.h"
#endif

namespace orvo::os {

#if defined(_WIN32)
using Handle = UniqueHandle;
#else
using Handle = UniqueFd;
#endif

}  // namespace orvo::os
