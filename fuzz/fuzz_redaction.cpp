// libFuzzer entry: a remote's error output, redacted and bounded (the properties in checks.h).
#include <cstdio>
#include <cstdlib>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto failure = orvo::fuzz::check_redaction({data, size})) {
    std::fprintf(stderr, "redaction: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
