#include <fmt/format.h>

#include <chrono>

#include "common/app_settings/app_settings.h"
#include "common/fatal.h"
#include "common/git/git.h"
#include "common/sync/failure.h"
#include "common/sync/sync.h"
#include "common/sync/timestamp.h"

int main() {
  const orvo::git::GitError error = orvo::git::Timeout{};
  const orvo::FatalError fatal("no home", "denied");
  fmt::print("{} {} {} {}\n", error, orvo::sync::retry_backoff(0).count(),
             orvo::sync::add_seconds_to_timestamp("2025-01-31T08:15:00Z", std::chrono::seconds(60)),
             fatal.what());
  return orvo::app_settings::SyncSettings{} == orvo::app_settings::SyncSettings{} ? 0 : 1;
}
