// What Child::start refuses on every platform before it starts anything. Portable: both platform
// files of os/process.h call it.
#pragma once

#include <span>
#include <string>

#include "common/os/process.h"

namespace orvo::os {

// False when the child would get something other than what was asked: an argument holding a NUL
// (it would end there, and on Windows the whole command line with it), or a variable to set whose
// name the environment cannot hold (empty, with '=' or a NUL) or whose value holds a NUL (it would
// reach the child as some other variable).
bool startable(std::span<const std::string> args, const Environment& env);

}  // namespace orvo::os
