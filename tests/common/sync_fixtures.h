// Throw-away git repositories for the sync tests, and the home-directory guard.
//
// The fixtures start the installed `git` (found on the search path) through the platform process
// layer and wait for it without a time limit; they never use the runner, whose limits belong to
// the code under test. Standard input is the null device, except for `git_available`, and both
// outputs are captured in full. Text taken from git is decoded as UTF-8, invalid sequences
// becoming U+FFFD.
//
// Failures: a fixture never returns an error. Anything unexpected records a fatal GoogleTest
// failure whose message names the command and, where there is one, the directory, and the
// fixture returns at once (a value-returning fixture then returns an empty value). Callers wrap
// each call in ASSERT_NO_FATAL_FAILURE, so the failure leaves their scope as an ASSERT does and
// scope objects end in reverse order. A path that is not valid Unicode text fails the same way.
//
// Commits carry the fixed test identity: user name "orvo-test" and an address on the reserved
// domain ".invalid", also set as configuration in every clone that `clone_repo` makes.
//
// Nothing here starts a thread; `HomeEnvGuard` changes the process environment, so its caller
// holds the process-wide test lock for the guard's whole life.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os/process.h"
#include "common/scoped_env.h"

namespace orvo::test {

// The e-mail address of the test identity.
inline constexpr std::string_view test_email = "orvo-test@example.invalid";

// Whether `git --version` starts and exits with status 0. Never fails the test.
bool git_available();

// Makes `path` (with any missing parents) and a bare repository in it: first with
// "--initial-branch=main", then, when that exits non-zero for any reason, without the flag,
// keeping git's own default branch.
void init_bare_repo(const std::filesystem::path& path);

// Clones `source` into `destination` and configures the test identity in the clone.
void clone_repo(const std::filesystem::path& source, const std::filesystem::path& destination);

// The branch checked out in `directory` ("symbolic-ref --short HEAD"), trimmed.
std::string current_branch(const std::filesystem::path& directory);

// Writes `content` byte for byte to `file_name` in `directory`, adds and commits it as the test
// identity; returns the new commit's short id.
std::string commit_file(const std::filesystem::path& directory, std::string_view file_name,
                        std::string_view content, std::string_view message);

// Runs git with "-C" `directory` and then `args`; the exit status is returned, not judged.
os::Captured git_output(const std::filesystem::path& directory,
                        const std::vector<std::string>& args);

// As git_output, failing the test on a non-zero exit with
// "git [<args>] failed in <directory>: <standard error>" (the arguments quoted and escaped).
void git_checked(const std::filesystem::path& directory, const std::vector<std::string>& args);

// As git_checked; returns standard output without Unicode white space at either end.
std::string git_stdout(const std::filesystem::path& directory,
                       const std::vector<std::string>& args);

// The file's text with every CR LF turned into LF. A file that cannot be read, or is not valid
// UTF-8, reads as the empty text; this never fails.
std::string read_normalized(const std::filesystem::path& path);

// Sets ORVO_HOME to `home` for its scope. The previous value is restored when the scope ends;
// a variable that was unset, or held text that is not valid Unicode, is removed instead.
// Refusal by the system to change the variable fails the test.
class HomeEnvGuard {
 public:
  explicit HomeEnvGuard(const std::filesystem::path& home);

 private:
  // Absent when `home` is not valid Unicode: the test has failed and nothing was changed.
  std::optional<ScopedEnv> home_;
};

// Writes `content` byte for byte to `path`, replacing the file; failing the test when it cannot.
void write_file(const std::filesystem::path& path, std::string_view content);

// Every entry below `root`, by its path relative to `root` as UTF-8 text:
// a regular file maps to its bytes, a directory to "<dir>", anything else to "<other>". Two equal
// snapshots of a tree mean that nothing in it was added, removed or rewritten. Entries that cannot
// be read map to "<unreadable>"; this never fails. Names use the platform's separator.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

}  // namespace orvo::test
