// Built with own_headers/ first on the include path, which holds a common/git/git.h that fails
// the build: the package's headers include each other by relative paths.
#include <fmt/format.h>

#include "common/app_settings/app_settings.h"
#include "common/git/git_format.h"
#include "common/sync/sync.h"

int main() {
  const orvo::git::GitError error = orvo::git::Timeout{};
  fmt::print("{}\n", error);
  return orvo::app_settings::SyncSettings{} == orvo::app_settings::SyncSettings{} ? 0 : 1;
}
