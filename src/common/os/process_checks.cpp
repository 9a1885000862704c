// What Child::start refuses on every platform before it starts anything.
#include "common/os/process_checks.h"

#include <algorithm>
#include <string_view>

namespace orvo::os {

bool startable(std::span<const std::string> args, const Environment& env) {
  const auto has_nul = [](std::string_view text) { return text.find('\0') != text.npos; };
  if (std::any_of(args.begin(), args.end(), has_nul)) return false;
  return std::none_of(env.set.begin(), env.set.end(), [&](const auto& pair) {
    const std::string& name = pair.first;
    return name.empty() || name.find('=') != std::string::npos || has_nul(name) ||
           has_nul(pair.second);
  });
}

}  // namespace orvo::os
