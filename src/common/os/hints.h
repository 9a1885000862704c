// Hints to the system that make the runner cheaper and change nothing it does: where a thread
// wakes. Implemented once per platform (hints_linux.cpp, hints_windows.cpp); where a hint has
// no counterpart it does nothing. None reports a failure.
#pragma once

#include <thread>

namespace orvo::os {

// Binds `thread` to the processor the caller runs on now, so that its next wake-up happens
// there instead of on a processor that has gone idle. For a thread the caller is about to wake
// and join, and that then ends: the binding is never undone.
void bind_to_current_processor(std::thread& thread);

}  // namespace orvo::os
