// Whether a pull is due, and when the next one may run, from the stored record.
#include "common/sync/schedule.h"

#include "common/sync/timestamp.h"

namespace orvo::sync {

std::optional<std::chrono::sys_seconds> next_attempt(const app_settings::SyncSettings& settings) {
  if (!settings.next_retry_after_ts) return std::nullopt;
  return parse_timestamp(*settings.next_retry_after_ts);
}

bool is_due(const app_settings::SyncSettings& settings, std::chrono::sys_seconds now) {
  if (settings.state != app_settings::SyncState::Enabled) return false;
  const auto next = next_attempt(settings);
  return !next || *next <= now;
}

}  // namespace orvo::sync
