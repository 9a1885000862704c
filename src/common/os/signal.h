// Names of the signals that can end a process, for messages to a person. Implemented once per
// platform (signal_posix.cpp, signal_windows.cpp).
#pragma once

#include <string>

namespace orvo::os {

// The system's description of `signal` ("Killed", "Terminated"); empty where the system has
// none for it. Windows has no signals that end a process: always empty there.
std::string signal_description(int signal);

}  // namespace orvo::os
