// Windows side of os/hints.h: neither hint has a counterpart worth its cost, and nothing is
// backed lazily. The scheduler already prefers a woken thread's ideal processor, and large
// pages need a privilege that users do not hold; the cost both hints avoid was measured on
// Linux only.
#include "common/os/hints.h"

namespace orvo::os {

void bind_to_current_processor(std::thread&) {}

std::size_t lazily_backed_bytes() { return 0; }

void prefer_large_pages(void*, std::size_t) {}

}  // namespace orvo::os
