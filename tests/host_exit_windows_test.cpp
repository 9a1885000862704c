// A host that exits in the middle of a pull, on Windows: the job that holds its git is closed with
// it and kills git at once, which leaves the lock of the remote-tracking ref that the fetch was
// about to move. A pull from a new host then repairs it from the dead host's step record and
// succeeds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/fake_git_path.h"
#include "common/git/git_format.h"
#include "common/os/path.h"
#include "common/os/process.h"
#include "common/process_probe.h"
#include "common/scoped_env.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;

// Files below `git_dir` that a dead step may leave: locks and step records.
std::vector<std::string> leftovers(const fs::path& git_dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(git_dir)) {
    const std::string name = os::path_to_utf8(entry.path().filename());
    if (entry.path().extension() == ".lock" || name.starts_with("orvo-step-")) {
      found.push_back(os::path_to_utf8(fs::relative(entry.path(), git_dir)));
    }
  }
  return found;
}

// Runs sync_host with `args`; its exit.
os::Captured run_host(const std::vector<std::string>& args) {
  auto host = os::Child::start(ORVO_SYNC_HOST, args, os::Input::Null);
  EXPECT_TRUE(host) << host.error().message();
  if (!host) return {};
  auto ended = host->communicate();
  EXPECT_TRUE(ended) << ended.error().message();
  return ended ? std::move(*ended) : os::Captured{};
}

TEST(HostExit, APullFromANewHostSucceedsAfterAHostExitedMidPull) {
  if (!test::git_available()) GTEST_SKIP() << "git not on PATH";
  const auto lock = test::lock_process("env");
  const auto temp = test::TempDir::make("orvo-host-exit");
  ASSERT_TRUE(temp) << temp.error().message();
  const fs::path root = temp->path();
  const test::HomeEnvGuard guard(root);
  const fs::path remote = root / "remote.git";
  const fs::path seeder = root / "seeder";
  const fs::path work = root / "work";
  ASSERT_NO_FATAL_FAILURE(test::init_bare_repo(remote));
  ASSERT_NO_FATAL_FAILURE(test::clone_repo(remote, seeder));
  const std::string branch = test::current_branch(seeder);
  ASSERT_NO_FATAL_FAILURE(test::commit_file(seeder, "seed.txt", "seed\n", "seed commit"));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder, {"push", "origin", branch}));
  ASSERT_NO_FATAL_FAILURE(test::clone_repo(remote, work));
  ASSERT_NO_FATAL_FAILURE(test::commit_file(seeder, "seed.txt", "seed v2\n", "seed v2"));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(seeder, {"push", "origin", branch}));

  // The reference-transaction hook hangs once git holds the lock of the ref it moves.
  const fs::path git_dir = work / ".git";
  fs::create_directories(git_dir / "hooks");
  fs::copy_file(test::fake_git_program(), git_dir / "hooks" / "reference-transaction.exe");
  const fs::path pid_file = root / "hook-pid.txt";
  const fs::path ref_lock = git_dir / "refs" / "remotes" / "origin" / (branch + ".lock");
  {
    const test::ScopedEnv hang("FAKE_GIT_PREPARED",
                               "pid-file=" + os::path_to_utf8(pid_file) + " sleep-ms=120000");
    // The host ends itself, as a closed app does, once the hook runs: the fetch holds that lock.
    const auto exited = run_host({branch, os::path_to_utf8(work), os::path_to_utf8(pid_file)});
    EXPECT_EQ(exited.exit.code, 3) << exited.err;
  }
  std::ifstream in(pid_file);
  std::uint32_t hook = 0;
  ASSERT_TRUE(in >> hook) << "the hook never ran";
  const std::uint32_t hooks[] = {hook};
  EXPECT_TRUE(test::processes_ended(hooks)) << "the job did not end git's hook with the host";
  EXPECT_TRUE(fs::exists(ref_lock)) << "git was not killed while it held the lock";

  const auto pulled = run_host({branch, os::path_to_utf8(work)});
  EXPECT_EQ(pulled.exit.code, 0) << pulled.err;
  EXPECT_EQ(test::read_normalized(work / "seed.txt"), "seed v2\n");
  EXPECT_EQ(leftovers(git_dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvo::sync
