#include <fmt/format.h>

#include <algorithm>
#include <array>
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

namespace {

// Through a volatile copy, so that the compiler keeps the reference to the function for the
// link to resolve instead of taking its address for never null.
template <typename Function>
bool linked(Function function) {
  volatile Function kept = function;
  return kept != nullptr;
}

// Every function of the public headers, so that the link fails when a shared library leaves one
// out. The overloads of run_git and operator<< are named by their types.
bool all_linked() {
  using Result = tl::expected<std::string, orvo::git::GitError>;
  using Args = std::span<const std::string>;
  using List = std::initializer_list<std::string>;
  using Input = std::optional<std::string_view>;
  const std::array results = {
      linked(static_cast<Result (*)(Args, Input, std::chrono::nanoseconds)>(&orvo::git::run_git)),
      linked(static_cast<Result (*)(List, Input, std::chrono::nanoseconds)>(&orvo::git::run_git)),
      linked(static_cast<std::ostream& (*)(std::ostream&, const orvo::git::GitError&)>(
          &orvo::git::operator<<)),
      linked(&fmt::formatter<orvo::git::GitError>::format),
      linked(&orvo::git::kill_by_pid),
      linked(&orvo::git::describe),
      linked(static_cast<tl::expected<void, orvo::git::GitError> (*)(
                 std::string_view, const std::filesystem::path&)>(&orvo::sync::pull_branch)),
      linked(static_cast<tl::expected<void, orvo::git::GitError> (*)(
                 std::string_view, const std::filesystem::path&, const orvo::sync::PullOptions&)>(
          &orvo::sync::pull_branch)),
      linked(
          static_cast<orvo::sync::PullReport (*)(std::string_view, const std::filesystem::path&)>(
              &orvo::sync::pull_branch_report)),
      linked(static_cast<orvo::sync::PullReport (*)(std::string_view, const std::filesystem::path&,
                                                    const orvo::sync::PullOptions&)>(
          &orvo::sync::pull_branch_report)),
      linked(&orvo::sync::recover_interrupted_rebase),
      linked(&orvo::sync::gitfile_rebase_in_progress),
      linked(&orvo::sync::rebase_in_progress),
      linked(&orvo::sync::checked_out_branch),
      linked(&orvo::sync::stash_entry),
      linked(&orvo::sync::valid_branch_name),
      linked(&orvo::sync::bump_recovered_aborts),
      linked(&orvo::sync::record_sync_outcome),
      linked(&orvo::sync::is_remote_404),
      linked(&orvo::sync::fetch_needs_person),
      linked(&orvo::sync::fetch_never_passes),
      linked(&orvo::sync::retry_backoff),
      linked(&orvo::sync::redact_url_credentials),
      linked(&orvo::sync::bounded_reason),
      linked(&orvo::sync::parse_timestamp),
      linked(&orvo::sync::now_rfc3339),
      linked(&orvo::sync::add_seconds_to_timestamp),
      linked(&orvo::sync::next_attempt),
      linked(&orvo::sync::is_due),
      linked(&orvo::app_settings::app_home_dir),
      linked(&orvo::app_settings::default_home_dir),
      linked(&orvo::app_settings::settings_path),
      linked(&orvo::app_settings::to_text),
      linked(&orvo::app_settings::load_sync_settings),
      linked(&orvo::app_settings::read_sync_settings),
      linked(&orvo::app_settings::save_sync_settings),
      linked(&orvo::app_settings::change_sync_settings),
  };
  return std::all_of(results.begin(), results.end(), [](bool ok) { return ok; });
}

// Run with ORVO_HOME where no folder can be made: the library's FatalError, thrown inside it,
// is caught here by its type.
int catch_fatal() {
  try {
    const auto home = orvo::app_settings::app_home_dir();
    fmt::print(stderr, "no FatalError for the home {}\n", home.string());
    return 3;
  } catch (const orvo::FatalError& error) {
    fmt::print("caught: {}\n", error.what());
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--catch-fatal") return catch_fatal();
  const orvo::git::GitError error = orvo::git::Timeout{};
  const orvo::FatalError fatal("no home", "denied");
  fmt::print("{} {} {} {} {}\n", ORVO_VERSION_STRING, error, orvo::sync::retry_backoff(0).count(),
             orvo::sync::add_seconds_to_timestamp("2025-01-31T08:15:00Z", std::chrono::seconds(60)),
             fatal.what());
  const orvo::app_settings::SyncSettings record{};
  fmt::print("{}: {}, due {}\n", orvo::git::describe(error),
             orvo::app_settings::to_text(record.state),
             orvo::sync::is_due(record, *orvo::sync::parse_timestamp("2025-01-31T08:15:00Z")));
  if (!all_linked()) return 2;
  return record == orvo::app_settings::SyncSettings{} ? 0 : 1;
}
