// What ships beside the command on Linux: the manual page renders, the systemd user units verify,
// the bash completion completes, and an install of the component "command" holds these and no
// development files. Tools that are not on the machine skip their case, saying which.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/os/path.h"
#include "common/os/process.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

// Runs `program` to its end; absent when it cannot be started (not installed).
std::optional<os::Captured> run(const std::string& program, const std::vector<std::string>& args,
                                const os::Environment& env = {}) {
  auto child = os::Child::start(program, args, os::Input::Null, env);
  if (!child) return std::nullopt;
  auto captured = child->communicate();
  if (!captured) {
    // Only a failed start returns silently, which lets a caller skip. A failure while collecting
    // the output is recorded here first, so it still fails the test when the caller then sees
    // nullopt and skips.
    ADD_FAILURE() << "cannot run " << program << ": " << captured.error().message();
    return std::nullopt;
  }
  return std::move(*captured);
}

TEST(ShippedFiles, ManualPageRendersWithoutWarnings) {
  // -l reads the argument as a file instead of looking up an installed page. The fixed width and
  // locale keep line breaks and characters independent of the machine, and cat stands in for an
  // interactive pager.
  const auto page =
      run("man", {"--warnings", "-l", ORVO_SYNC_MAN_PAGE},
          {.unset = {}, .set = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}}});
  if (!page) GTEST_SKIP() << "man is not on PATH (Debian's man-db)";
  EXPECT_EQ(page->exit.code, 0) << page->err;
  // Formatting warnings need not change the exit status, so stderr has to be empty as well.
  EXPECT_EQ(page->err, "") << "groff's warnings";
  // These are plain substring searches in the rendered text, so a phrase that wraps onto a second
  // line at 80 columns would not be found.
  for (const char* section : {"SYNOPSIS", "COMMANDS", "OPTIONS", "EXIT STATUS", "FILES",
                              "git stash apply stash@{0}", "orvo-sync enable"}) {
    EXPECT_NE(page->out.find(section), std::string::npos) << section;
  }
}

TEST(ShippedFiles, SystemdUserUnitsVerify) {
  // The user manager that verify starts needs a runtime folder, which a session without a login
  // (CI, a container) lacks.
  auto runtime = TempDir::make("orvo-runtime");
  ASSERT_TRUE(runtime) << runtime.error().message();
  // A runtime folder must be accessible to its owner alone, so this replaces the whole mode with
  // 0700.
  fs::permissions(runtime->path(), fs::perms::owner_all);
  // verify also looks up the units' Documentation=man:orvo-sync(1), as it would be installed.
  fs::create_directories(runtime->path() / "man" / "man1");
  // man looks for section 1 pages in man1 under each MANPATH entry, hence the folder and the
  // suffix. copy_file does not create parent folders, so they are made first.
  fs::copy_file(ORVO_SYNC_MAN_PAGE, runtime->path() / "man" / "man1" / "orvo-sync.1");
  const fs::path units = ORVO_SYNC_BUILT_UNITS;
  const auto verified = run("systemd-analyze",
                            {"--user", "verify", os::path_to_utf8(units / "orvo-sync.service"),
                             os::path_to_utf8(units / "orvo-sync.timer")},
                            {.unset = {},
                             .set = {{"XDG_RUNTIME_DIR", os::path_to_utf8(runtime->path())},
                                     {"MANPATH", os::path_to_utf8(runtime->path() / "man")}}});
  if (!verified) GTEST_SKIP() << "systemd-analyze is not on PATH (Debian's systemd)";
  EXPECT_EQ(verified->exit.code, 0) << verified->err;
  // verify can print a complaint and still exit with 0, so the status alone is not enough.
  EXPECT_EQ(verified->err, "") << "systemd's complaints about the units";
}

// What `complete -F` hands the function, and what the function offers.
std::vector<std::string> completions(const std::vector<std::string>& words) {
  // Each word is put in single quotes, so an empty word survives as an array element, but a word
  // must not itself contain a single quote. For {"orvo-sync", "pu"} this gives COMP_WORDS=(
  // 'orvo-sync' 'pu') and COMP_CWORD=1.
  std::string script = std::string("source '") + ORVO_SYNC_COMPLETION + "'; COMP_WORDS=(";
  for (const std::string& word : words) script += " '" + word + "'";
  // The last word is the one being completed. `words` must not be empty, or the unsigned
  // subtraction wraps round.
  script += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
            "; _orvo_sync; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const auto done = run("bash", {"--norc", "-c", script});
  if (!done) {
    ADD_FAILURE() << "bash is not on PATH";
    return {};
  }
  EXPECT_EQ(done->exit.code, 0) << done->err;
  // The exit status is that of the closing printf, so an error while sourcing the file or inside
  // the function shows up here instead.
  EXPECT_EQ(done->err, "");
  std::vector<std::string> out;
  std::size_t start = 0;
  // With no offers printf still prints one blank line; skipping empty lines turns that into an
  // empty vector.
  for (std::size_t end; (end = done->out.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start) out.push_back(done->out.substr(start, end - start));
  }
  return out;
}

TEST(ShippedFiles, BashCompletionOffersCommandsOptionsFoldersAndBranches) {
  auto root = TempDir::make("orvo-complete");
  ASSERT_TRUE(root) << root.error().message();
  const std::string top = os::path_to_utf8(root->path());
  fs::create_directory(root->path() / "notes");
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  };
  // Offers are compared in order, not as a set. An empty last word stands for the cursor after a
  // space.
  std::vector<Case> cases = {
      {{"orvo-sync", ""}, {"pull", "status", "enable", "disable", "-C", "--help", "--version"}},
      {{"orvo-sync", "pu"}, {"pull"}},
      {{"orvo-sync", "-C", top, "e"}, {"enable"}},
      {{"orvo-sync", "pull", "--b"}, {"--branch="}},
      {{"orvo-sync", "status", "--p"}, {"--porcelain", "--porcelain=v1"}},
      {{"orvo-sync", "disable", "-"}, {"-C", "-q", "--quiet", "--help"}},
      {{"orvo-sync", "pull", "-C", top + "/no"}, {top + "/notes"}},
  };
  if (git_available()) {
    const fs::path work = root->path() / "notes";
    ASSERT_NO_FATAL_FAILURE(git_checked(work, {"init", "-q", "-b", "main"}));
    // `git branch drafts` needs a commit to point at, so this comes before it. The explicit `-b
    // main` above keeps the first branch's name independent of the user's git configuration.
    ASSERT_NO_FATAL_FAILURE(commit_file(work, "a.txt", "a\n", "first"));
    ASSERT_NO_FATAL_FAILURE(git_checked(work, {"branch", "drafts"}));
    cases.push_back(
        {{"orvo-sync", "-C", os::path_to_utf8(work), "pull", "-b", ""}, {"drafts", "main"}});
    cases.push_back(
        {{"orvo-sync", "pull", "-C", os::path_to_utf8(work), "--branch", "d"}, {"drafts"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(completions(c.words), c.offered);
  }
}

TEST(ShippedFiles, TheCommandComponentInstallsTheCommandAndNoDevelopmentFiles) {
  if (!ORVO_INSTALL_RULES) GTEST_SKIP() << "configured without install rules (ORVO_INSTALL=OFF)";
  auto prefix = TempDir::make("orvo-install");
  ASSERT_TRUE(prefix) << prefix.error().message();
  // --prefix redirects this install into the temporary folder without reconfiguring the build.
  const auto installed =
      run(ORVO_CMAKE_COMMAND, {"--install", ORVO_BUILD_DIR, "--prefix",
                               os::path_to_utf8(prefix->path()), "--component", "command"});
  ASSERT_TRUE(installed) << "cannot start " << ORVO_CMAKE_COMMAND;
  ASSERT_EQ(installed->exit.code, 0) << installed->out << installed->err;

  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(prefix->path())) {
    if (!entry.is_directory()) {
      files.push_back(fs::relative(entry.path(), prefix->path()).generic_string());
    }
  }
  // Directory iteration has no specified order, so the list is sorted before the exact comparison,
  // in which one extra file, such as a header, fails the test.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{
                       "bin/orvo-sync",
                       "lib/systemd/user/orvo-sync.service",
                       "lib/systemd/user/orvo-sync.timer",
                       "share/bash-completion/completions/orvo-sync",
                       "share/doc/orvo-sync/copyright",
                       "share/man/man1/orvo-sync.1",
                   }));
  // The installed service starts the command where the configured prefix puts it.
  const std::string service =
      read_normalized(prefix->path() / "lib/systemd/user/orvo-sync.service");
  // The newlines at both ends make this match the whole line, so added or missing arguments fail.
  // ${ORVO_SYNC_WORKING_COPY} is expected literally, as systemd expands it when the service
  // starts.
  EXPECT_NE(service.find("\nExecStart=" ORVO_INSTALLED_COMMAND " pull --if-due --quiet -C "
                         "${ORVO_SYNC_WORKING_COPY}\n"),
            std::string::npos)
      << service;
}

}  // namespace
}  // namespace orvo::test
