#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "common/app_settings/app_settings.h"
#include "common/fatal.h"
#include "common/git/git.h"
#include "common/git/git_format.h"
#include "common/sync/failure.h"
#include "common/sync/schedule.h"
#include "common/sync/sync.h"
#include "common/sync/timestamp.h"
#include "common/version.h"

// The header's version is the package's, which CMakeLists.txt passes in.
static_assert(std::string_view(ORVO_VERSION_STRING) == ORVO_PACKAGE_VERSION);
static_assert(ORVO_VERSION / 10000 == ORVO_VERSION_MAJOR &&
              ORVO_VERSION / 100 % 100 == ORVO_VERSION_MINOR);

int main() {
  const orvo::git::GitError error = orvo::git::Timeout{};
  const orvo::FatalError fatal("no home", "denied");
  fmt::print("{} {} {} {} {}\n", ORVO_VERSION_STRING, error, orvo::sync::retry_backoff(0).count(),
             orvo::sync::add_seconds_to_timestamp("2025-01-31T08:15:00Z", std::chrono::seconds(60)),
             fatal.what());
  const orvo::app_settings::SyncSettings record{};
  fmt::print("{}: {}, due {}\n", orvo::git::describe(error),
             orvo::app_settings::to_text(record.state),
             orvo::sync::is_due(record, *orvo::sync::parse_timestamp("2025-01-31T08:15:00Z")));
  return record == orvo::app_settings::SyncSettings{} ? 0 : 1;
}
