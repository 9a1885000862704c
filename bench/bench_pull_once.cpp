// One pull as a program of its own, to set beside `git pull` as whole processes: pulls the
// branch given first into the working copy given second, with the home directory of the
// environment, and exits with 0 on success.
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/git/git_format.h"
#include "common/os/path.h"
#include "common/sync/sync.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: orvo_bench_pull_once BRANCH DIRECTORY\n", stderr);
    return 2;
  }
  const auto pulled = orvo::sync::pull_branch(argv[1], orvo::os::path_from_utf8(argv[2]));
  if (pulled) return 0;
  std::fputs(fmt::format("{}\n", pulled.error()).c_str(), stderr);
  return 1;
}
