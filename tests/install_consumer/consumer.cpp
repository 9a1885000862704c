#include <fmt/format.h>

#include <chrono>

#include "common/app_settings/app_settings.h"
#include "common/fatal.h"
#include "common/git/git.h"
#include "common/sync/failure.h"
#include "common/sync/schedule.h"
#include "common/sync/sync.h"
#include "common/sync/timestamp.h"

int main() {
  const orvo::git::GitError error = orvo::git::Timeout{};
  const orvo::FatalError fatal("no home", "denied");
  fmt::print("{} {} {} {}\n", error, orvo::sync::retry_backoff(0).count(),
             orvo::sync::add_seconds_to_timestamp("2025-01-31T08:15:00Z", std::chrono::seconds(60)),
             fatal.what());
  const orvo::app_settings::SyncSettings record{};
  fmt::print("{}: {}, due {}\n", orvo::git::describe(error),
             orvo::app_settings::to_text(record.state),
             orvo::sync::is_due(record, *orvo::sync::parse_timestamp("2025-01-31T08:15:00Z")));
  return record == orvo::app_settings::SyncSettings{} ? 0 : 1;
}
