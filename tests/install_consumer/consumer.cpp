#include <fmt/format.h>

#include "common/app_settings/app_settings.h"
#include "common/fatal.h"
#include "common/git/git.h"
#include "common/sync/sync.h"

int main() {
  const orvo::git::GitError error = orvo::git::Timeout{};
  const orvo::FatalError fatal("no home", "denied");
  fmt::print("{} {} {}\n", error, orvo::sync::retry_backoff(0).count(), fatal.what());
  return orvo::app_settings::SyncSettings{} == orvo::app_settings::SyncSettings{} ? 0 : 1;
}
