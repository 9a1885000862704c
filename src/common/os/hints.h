// Hints to the system that make the runner cheaper and change nothing it does: where a thread
// wakes, how memory for a large output is mapped. Implemented once per platform (hints_linux.cpp,
// hints_windows.cpp); where a hint has no counterpart it does nothing. None reports a failure.
#pragma once

#include <cstddef>
#include <thread>

namespace orvo::os {

// Binds `thread` to the processor the caller runs on now, so that its next wake-up happens
// there instead of on a processor that has gone idle. For a thread the caller is about to wake
// and join, and that then ends: the binding is never undone.
void bind_to_current_processor(std::thread& thread);

// How many bytes of address space one buffer may reserve at no cost beyond the address space:
// the system sets memory aside only for the pages that are touched. Linux: half the physical
// memory, or 0 where overcommit is strict or the address space is limited; Windows: 0 (what the
// heap reserves there is committed).
std::size_t lazily_backed_bytes();

// Asks for large pages behind the untouched memory [data, data + size), so that filling it
// takes a page fault per large page instead of one per small page.
void prefer_large_pages(void* data, std::size_t size);

}  // namespace orvo::os
