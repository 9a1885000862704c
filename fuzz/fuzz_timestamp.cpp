// libFuzzer entry: a delay and a time stamp text (the properties in checks.h).
#include <cstdio>
#include <cstdlib>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto failure = orvo::fuzz::check_timestamp({data, size})) {
    std::fprintf(stderr, "time stamp: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
