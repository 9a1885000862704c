// Windows side of os/signal.h: only Win32 code here (there is none: no signal ends a process).
#include "common/os/signal.h"

namespace orvo::os {

std::string signal_description(int /*signal*/) { return {}; }

}  // namespace orvo::os
