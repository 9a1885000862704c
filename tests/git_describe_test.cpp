// The one line that a person reads for each kind of GitError.
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "common/git/git.h"
#include "common/os/signal.h"

namespace orvo::git {
namespace {

TEST(Describe, OneLineForAPerson) {
  const std::string no_file = std::make_error_code(std::errc::no_such_file_or_directory).message();
  const std::string invalid = std::make_error_code(std::errc::invalid_argument).message();
  const std::pair<GitError, std::string> cases[] = {
      {SpawnFailed{std::make_error_code(std::errc::no_such_file_or_directory)},
       "git could not be started: " + no_file},
      {SpawnFailed{}, "git could not be started"},
      {Timeout{}, "git took too long and was stopped"},
      {Io{std::make_error_code(std::errc::invalid_argument)}, "I/O error: " + invalid},
      {InProgress{"cherry-pick"}, "a git cherry-pick is in progress in the working copy"},
      {AnotherPull{}, "another pull of this working copy is running"},
      // The rebase's own output: progress overwritten by a carriage return, the error, hints,
      // and the line that repeats it.
      {Nonzero{"Rebasing (1/1)\rerror: could not apply 91b13b6... edit\nhint: Resolve all "
               "conflicts manually\nhint: then run \"git rebase --continue\".\r\nCould not "
               "apply 91b13b6... edit\n"},
       "git failed: could not apply 91b13b6... edit"},
      // The cause comes first; what follows it is its consequence and advice.
      {Nonzero{"fatal: '/tmp/gone' does not appear to be a git repository\nfatal: Could not "
               "read from remote repository.\n\nPlease make sure you have the correct access "
               "rights\nand the repository exists.\n"},
       "git failed: '/tmp/gone' does not appear to be a git repository"},
      // Without an error line, the last line that counts.
      {Nonzero{"Receiving objects:  50%\rReceiving objects: 100%\r\nsomething else broke  \n\n"
               "hint: try again\n"},
       "git failed: something else broke"},
      {Nonzero{"remote: Counting\r  \r\n"}, "git failed: remote: Counting"},
      {Nonzero{""}, "git failed"},
      {Nonzero{"hint: only advice\n \r\n"}, "git failed"},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(describe(error), expected) << error;
  }
}

TEST(Describe, NamesTheSignalThatEndedGit) {
  // The system's own name: "Killed" on Linux; Windows has no signals, and no name.
  const std::string name = os::signal_description(9);
  const std::string named = name.empty() ? "" : " (" + name + ")";
  EXPECT_EQ(describe(Nonzero{"", 9}), "git was ended by signal 9" + named);
  EXPECT_EQ(describe(Nonzero{"error: cannot lock ref\n", 9}),
            "git was ended by signal 9" + named + ": cannot lock ref");
}

}  // namespace
}  // namespace orvo::git
