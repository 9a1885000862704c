// The records that settings_saver writes, one per save number, told apart in every field.
#pragma once

#include <cstdint>
#include <string>

#include "common/app_settings/app_settings.h"

namespace orvo::test {

inline app_settings::SyncSettings saver_record(std::uint32_t n) {
  const std::string tag = std::to_string(n);
  return {
      .state = n % 2 ? app_settings::SyncState::Enabled : app_settings::SyncState::Failing,
      .remote_url = "https://example.invalid/" + tag + ".git",
      .last_prompted_ts = n % 3 ? std::optional<std::string>("2025-01-31T08:15:00Z") : std::nullopt,
      .consecutive_failures = n,
      .recovered_aborts = n * 7,
      // Long enough that a save is more than one small write.
      .last_failure_reason = "nonzero: " + std::string(n % 4096, 'x') + tag};
}

}  // namespace orvo::test
