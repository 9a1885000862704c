// A bare remote, a seeding clone that pushes to it and working clones under test, in a fresh
// temporary root that is also the home directory of the settings file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/sync_fixtures.h"
#include "common/temp_home.h"

namespace orvo::test {

class SyncRepos : public TempHome {
 protected:
  void SetUp() override {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
    ASSERT_NO_FATAL_FAILURE(TempHome::SetUp());
    ASSERT_NO_FATAL_FAILURE(init_bare_repo(remote()));
    ASSERT_NO_FATAL_FAILURE(clone_repo(remote(), seeder()));
    branch_ = current_branch(seeder());
    ASSERT_NO_FATAL_FAILURE(commit("seed.txt", "seed\n", "seed commit"));
  }

  // Commits in the seeding clone and pushes, so the remote is ahead of every working clone.
  void commit(std::string_view file, std::string_view content, std::string_view message) {
    ASSERT_NO_FATAL_FAILURE(commit_file(seeder(), file, content, message));
    ASSERT_NO_FATAL_FAILURE(git_checked(seeder(), {"push", "-q", "origin", "HEAD"}));
  }

  // A working clone without upstream tracking.
  void make_work(const std::filesystem::path& path) {
    ASSERT_NO_FATAL_FAILURE(clone_repo(remote(), path));
    ASSERT_NO_FATAL_FAILURE(git_checked(path, {"branch", "--unset-upstream"}));
  }

  // Every ref of a repository with the object it names.
  std::map<std::string, std::string> refs(const std::filesystem::path& repo) {
    std::map<std::string, std::string> out;
    const std::string text =
        git_stdout(repo, {"for-each-ref", "--format=%(refname) %(objectname)"});
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const std::size_t space = line.find(' ');
      out[line.substr(0, space)] = line.substr(space + 1);
      start = end + 1;
    }
    return out;
  }

  bool settings_written() const { return std::filesystem::exists(root() / "settings.json"); }

  std::filesystem::path remote() const { return root() / "remote.git"; }
  std::filesystem::path seeder() const { return root() / "seeder"; }

  std::string branch_;
};

}  // namespace orvo::test
