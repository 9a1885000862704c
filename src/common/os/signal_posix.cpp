// POSIX side of os/signal.h: only generic POSIX code here (strsignal).
#include <cstring>

#include "common/os/signal.h"

namespace orvo::os {

std::string signal_description(int signal) {
  // glibc keeps the text of an unknown signal in a buffer of the calling thread.
  const char* text = ::strsignal(signal);
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace orvo::os
