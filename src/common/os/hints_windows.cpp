// Windows side of os/hints.h: no binding. The scheduler already prefers a woken thread's ideal
// processor, and the cost the hint avoids was measured on Linux only.
#include "common/os/hints.h"

namespace orvo::os {

void bind_to_current_processor(std::thread&) {}

}  // namespace orvo::os
