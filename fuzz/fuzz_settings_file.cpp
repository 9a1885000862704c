// libFuzzer entry: arbitrary bytes as settings.json (the properties in checks.h).
#include <cstdio>
#include <cstdlib>

#include "checks.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const orvo::fuzz::Scratch scratch("orvo-fuzz-settings");
  if (const auto failure = orvo::fuzz::check_settings_file({data, size}, scratch.path())) {
    std::fprintf(stderr, "settings file: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
