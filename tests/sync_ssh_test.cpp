// ssh never asks a person during a pull, whichever way the user named it: an ssh that wants a
// password or meets an unknown host key fails the fetch at once with its own reason, and the
// failure is recorded like any lasting one. The ssh is a stand-in (fake_ssh) that answers as
// OpenSSH and plink do when told not to ask, and otherwise waits for a person.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/git/git_format.h"
#include "common/os/env.h"
#include "common/os/path.h"
#include "common/scoped_env.h"
#include "common/sync/failure.h"
#include "common/sync/sync.h"
#include "common/sync/timestamp.h"
#include "common/sync_fixtures.h"
#include "common/text/utf8.h"
#include "sync_repos.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_settings::SyncSettings;
using app_settings::SyncState;

// The arguments of every start of the fake ssh, as its log holds them.
std::vector<std::vector<std::string>> starts(const fs::path& log) {
  std::vector<std::vector<std::string>> out(1);
  const std::string text = test::read_normalized(log);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line == "--") {
      out.emplace_back();
    } else {
      out.back().push_back(line);
    }
    start = end + 1;
  }
  out.pop_back();
  return out;
}

class SshAsksNobody : public test::SyncRepos {};

TEST_F(SshAsksNobody, AnSshThatWouldAskFailsAtOnceAndIsRecorded) {
  // How the user named the program: through PATH alone, GIT_SSH_COMMAND, core.sshCommand or
  // GIT_SSH; with ssh.variant for a name git does not know.
  enum class Named { OnPath, CommandVariable, CommandSetting, ProgramVariable };
  struct Case {
    std::string name;
    Named named;
    std::string program;                 // the file name the stand-in is copied to, without .exe
    std::string words;                   // the user's own words after the program
    std::optional<std::string> variant;  // ssh.variant
    std::vector<std::string> batch;      // what must come first, before the user's words
    std::string refusal;
  };
  const std::string password = "git@h.example: Permission denied (publickey,password).";
  const std::string host_key = "Host key verification failed.";
  const std::vector<std::string> openssh{"-o", "BatchMode=yes"};
  const std::vector<std::string> plink{"-batch"};
  const Case cases[] = {
      {"ssh from PATH wants a password", Named::OnPath, "ssh", "", std::nullopt, openssh, password},
      {"GIT_SSH_COMMAND meets an unknown host key", Named::CommandVariable, "ssh", "-F user-config",
       std::nullopt, openssh, host_key},
      {"GIT_SSH_COMMAND says BatchMode=no", Named::CommandVariable, "ssh", "-o BatchMode=no",
       std::nullopt, openssh, password},
      {"core.sshCommand wants a password", Named::CommandSetting, "ssh", "-i user-key",
       std::nullopt, openssh, password},
      {"GIT_SSH meets an unknown host key", Named::ProgramVariable, "ssh", "", std::nullopt,
       openssh, host_key},
      {"GIT_SSH names plink", Named::ProgramVariable, "plink", "", std::nullopt, plink, password},
      {"ssh.variant putty for another name", Named::CommandVariable, "kitty", "-load session",
       "putty", plink, host_key},
  };
  const fs::path stand_in = ORVO_FAKE_SSH;
  const fs::path bin = root() / "bin";
  fs::create_directories(bin);
  const fs::path log = root() / "ssh-log";
  const test::ScopedEnv log_env("FAKE_SSH_LOG", os::path_to_utf8(log));
  const test::ScopedEnv no_command("GIT_SSH_COMMAND", std::nullopt);
  const test::ScopedEnv no_program("GIT_SSH", std::nullopt);
  const test::ScopedEnv no_variant("GIT_SSH_VARIANT", std::nullopt);
  const fs::path work = root() / "work";
  ASSERT_NO_FATAL_FAILURE(make_work(work));
  ASSERT_NO_FATAL_FAILURE(test::git_checked(
      work, {"remote", "set-url", "origin", "ssh://git@h.example/team/repo.git"}));
  const auto refs_before = refs(work);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = bin / (c.program + stand_in.extension().string());
    fs::copy_file(stand_in, program, fs::copy_options::overwrite_existing);
    fs::remove(log);
    const std::string command =
        "'" + os::path_to_utf8(program) + "'" + (c.words.empty() ? "" : " " + c.words);
    std::optional<test::ScopedEnv> path;
    std::optional<test::ScopedEnv> variable;
    switch (c.named) {
      case Named::OnPath:
        path.emplace("PATH", os::path_to_utf8(bin) +
                                 std::string(1, fs::path::preferred_separator == '/' ? ':' : ';') +
                                 os::get_env("PATH").value_or(""));
        break;
      case Named::CommandVariable:
        variable.emplace("GIT_SSH_COMMAND", command);
        break;
      case Named::CommandSetting:
        ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"config", "core.sshCommand", command}));
        break;
      case Named::ProgramVariable:
        variable.emplace("GIT_SSH", os::path_to_utf8(program));
        break;
    }
    if (c.variant) {
      ASSERT_NO_FATAL_FAILURE(test::git_checked(work, {"config", "ssh.variant", *c.variant}));
    }
    const test::ScopedEnv refusal("FAKE_SSH_REFUSAL", c.refusal);
    SyncSettings before;
    before.consecutive_failures = 2;
    before.state = SyncState::Enabled;
    ASSERT_TRUE(app_settings::save_sync_settings(before));

    const auto start = std::chrono::steady_clock::now();
    const PullReport report = pull_branch_report(branch_, work);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the fetch waited for a person";
    ASSERT_NO_FATAL_FAILURE(test::git_output(work, {"config", "--unset", "core.sshCommand"}));
    ASSERT_NO_FATAL_FAILURE(test::git_output(work, {"config", "--unset", "ssh.variant"}));

    EXPECT_EQ(report.failed_step, PullStep::Fetch);
    const auto* nonzero = report.error ? std::get_if<git::Nonzero>(&*report.error) : nullptr;
    ASSERT_NE(nonzero, nullptr) << "not a Nonzero fetch";
    EXPECT_NE(nonzero->stderr_text.find(c.refusal), std::string::npos) << nonzero->stderr_text;
    EXPECT_TRUE(report.recorded);
    const SyncSettings s = app_settings::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 3u);
    EXPECT_EQ(s.last_failure_reason,
              "nonzero: " + std::string(text::trim_white_space(nonzero->stderr_text)));
    EXPECT_EQ(s.next_retry_after_ts,
              add_seconds_to_timestamp(s.last_failure_ts.value_or(""), retry_backoff(2)));
    EXPECT_EQ(refs(work), refs_before);

    // One start, told not to ask before anything the user wrote.
    const auto seen = starts(log);
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> expected = c.batch;
    for (std::size_t at = 0; at < c.words.size();) {
      const std::size_t blank = std::min(c.words.find(' ', at), c.words.size());
      expected.push_back(c.words.substr(at, blank - at));
      at = blank + 1;
    }
    ASSERT_GE(seen[0].size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(seen[0].begin(), seen[0].begin() + expected.size()),
              expected);
  }
}

}  // namespace
}  // namespace orvo::sync
