// A host of the sync engine for the tests that end it mid-pull: runs one pull of <branch> in
// <directory> (default limits, the settings of ORVO_HOME) and exits 0 when it succeeded, 1 when
// it failed. With a third argument, a path, it ends itself at once (no cleanup, as a closed or
// killed app does) as soon as that path exists. The arguments are taken as UTF-8 (the tests pass
// ASCII paths).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/git/git_format.h"
#include "common/os/path.h"
#include "common/sync/sync.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  if (argc == 4) {
    const std::filesystem::path trigger = orvo::os::path_from_utf8(argv[3]);
    std::thread([trigger] {
      for (;;) {
        std::error_code error;
        if (std::filesystem::exists(trigger, error)) std::_Exit(3);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }).detach();
  }
  const auto pulled = orvo::sync::pull_branch(argv[1], orvo::os::path_from_utf8(argv[2]));
  if (!pulled) std::fprintf(stderr, "%s\n", fmt::format("{}", pulled.error()).c_str());
  return pulled ? 0 : 1;
}
