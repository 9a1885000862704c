// libFuzzer entry: arbitrary bytes as a step record (the properties in checks.h).
#include <cstdio>
#include <cstdlib>

#include "checks.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const orvo::fuzz::Scratch scratch("orvo-fuzz-step-record");
  if (const auto failure = orvo::fuzz::check_step_record({data, size}, scratch.path())) {
    std::fprintf(stderr, "step record: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
