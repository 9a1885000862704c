// orvo-sync while another pull holds the working copy: it waits the pull's bounded time (some
// seconds, hence the label long), then says so and exits 75, so that a timer tries again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/app_settings/app_settings.h"
#include "common/os/file_lock.h"
#include "common/os/path.h"
#include "common/sync/pull_internals.h"
#include "orvo_sync_run.h"
#include "sync_repos.h"

namespace orvo::test {
namespace {

class CommandWait : public SyncRepos {};

TEST_F(CommandWait, AnotherPullRunningIsToldAndTriedAgainLater) {
  const std::filesystem::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed v2\n", "seed commit v2"));
  ASSERT_TRUE(app_settings::save_sync_settings({.state = app_settings::SyncState::Enabled}));
  {
    // Held as a pull of another process holds it.
    auto other = os::FileLock::acquire(work / ".git" / std::string(sync::detail::pull_lock),
                                       os::LockMode::Exclusive, os::IfMissing::Create);
    ASSERT_TRUE(other) << other.error().message();
    for (const char* quiet : {"--if-due", "-q"}) {
      SCOPED_TRACE(quiet);
      const Outcome run = orvo_sync({"pull", quiet, "-C", os::path_to_utf8(work)});
      EXPECT_EQ(run.code, 75) << run;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err,
                "orvo-sync: another pull of this working copy is running; this pull did nothing, "
                "the next one tries again\n");
    }
    EXPECT_EQ(read_normalized(work / "seed.txt"), "seed\n");
    EXPECT_EQ(app_settings::load_sync_settings(),
              app_settings::SyncSettings{.state = app_settings::SyncState::Enabled})
        << "the refused pull recorded a failure";
  }
  const Outcome run = orvo_sync({"pull", "-C", os::path_to_utf8(work)});
  EXPECT_EQ(run.code, 0) << run;
  EXPECT_EQ(read_normalized(work / "seed.txt"), "seed v2\n");
}

}  // namespace
}  // namespace orvo::test
