// Tests of the integration test's driver: its fixtures' failure messages and fallbacks, the home
// guard, and the skip path of the built sync_no_upstream program.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/env_edit.h"
#include "common/fake_git_path.h"
#include "common/os/env.h"
#include "common/os/path.h"
#include "common/os/process.h"
#include "common/scoped_env.h"
#include "common/sync_fixtures.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

const std::string fffd = "\xEF\xBF\xBD";

TempDir make_temp_dir() {
  auto dir = TempDir::make("orvo-fixtures");
  EXPECT_TRUE(dir) << dir.error().message();
  return std::move(dir.value());
}

// Runs `call` with GoogleTest's reporting intercepted and returns what it reported: the text
// after FAIL()'s "Failed\n" for a fatal failure, "non-fatal: " and the text for any other;
// without the SCOPED_TRACE lines that GoogleTest appends.
std::vector<std::string> failures_of(const std::function<void()>& call) {
  testing::TestPartResultArray results;
  {
    const testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    call();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    const testing::TestPartResult& result = results.GetTestPartResult(i);
    std::string message = result.message();
    message.erase(std::min(message.find("\nGoogle Test trace:"), message.size()));
    if (result.fatally_failed() && message.rfind("Failed\n", 0) == 0) {
      message.erase(0, 7);
    } else if (!result.fatally_failed()) {
      message.insert(0, "non-fatal: ");
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

// A path that the platform can hold but that is not Unicode text: a byte that is no UTF-8 on
// POSIX, an unpaired surrogate on Windows.
fs::path non_unicode_path() {
  using unit = fs::path::value_type;
  return fs::path(fs::path::string_type(1, static_cast<unit>(sizeof(unit) == 1 ? 0xFF : 0xD800)));
}

TEST(SyncFixtures, FailOnTheSpotNamingTheCommand) {
  const auto lock = lock_process("env");
  const SearchPathScope path(SearchPathScope::Git::Fake);
  const TempDir dir = make_temp_dir();
  const std::string dir_text = os::path_to_utf8(dir.path());
  const std::string tricky_err = "err=bad\\x01\\xff\\n\\n exit=3";
  const std::vector<std::string> tricky_args{"say \"hi\"", "a\\b", "line\nfeed", ""};
  const std::string tricky_list = R"(["say \"hi\"", "a\\b", "line\nfeed", ""])";
  const std::string tricky_stderr = "bad\x01" + fffd + "\n\n";

  struct Case {
    std::string what;
    std::string variable;    // where the fake git looks for its directives
    std::string directives;  // what it does then
    std::function<void()> call;
    std::vector<std::string> failures;
  };
  const Case cases[] = {
      {"git_checked: list form, directory, whole decoded stderr",
       "FAKE_GIT",
       tricky_err,
       [&] { git_checked(dir.path(), tricky_args); },
       {fmt::format("git {} failed in {}: {}", tricky_list, dir_text, tricky_stderr)}},
      {"git_stdout: the same message",
       "FAKE_GIT",
       tricky_err,
       [&] { EXPECT_EQ(git_stdout(dir.path(), tricky_args), ""); },
       {fmt::format("git {} failed in {}: {}", tricky_list, dir_text, tricky_stderr)}},
      {"git_output does not judge the exit status",
       "FAKE_GIT",
       "out=o err=e exit=3",
       [&] {
         const auto captured = git_output(dir.path(), {"status"});
         EXPECT_EQ(captured.exit.code, 3);
         EXPECT_EQ(captured.out, "o");
         EXPECT_EQ(captured.err, "e");
       },
       {}},
      {"current_branch trims its output",
       "FAKE_GIT_SYMBOLIC_REF",
       "out=\\smain\\r\\n",
       [&] { EXPECT_EQ(current_branch(dir.path()), "main"); },
       {}},
      {"current_branch fails on a detached head",
       "FAKE_GIT_SYMBOLIC_REF",
       "err=detached exit=128",
       [&] { current_branch(dir.path()); },
       {fmt::format(R"(git ["symbolic-ref", "--short", "HEAD"] failed in {}: detached)",
                    dir_text)}},
      {"init_bare_repo falls back without --initial-branch=main",
       "FAKE_GIT_INIT",
       "fail-if-arg=--initial-branch=main",
       [&] { init_bare_repo(dir.path() / "a" / "b.git"); },
       {}},
      {"init_bare_repo reports the second attempt's stderr",
       "FAKE_GIT_INIT",
       "fail-if-arg=--initial-branch=main err=second\\n exit=1",
       [&] { init_bare_repo(dir.path() / "r.git"); },
       {"git init --bare failed: second\n"}},
      {"clone_repo: the clone itself",
       "FAKE_GIT_CLONE",
       "err=nope\\n exit=128",
       [&] { clone_repo(dir.path() / "r.git", dir.path() / "c"); },
       {"git clone failed: nope\n"}},
      {"clone_repo: stops at the first failing configuration",
       "FAKE_GIT_CONFIG",
       "err=locked exit=255",
       [&] { clone_repo(dir.path() / "r.git", dir.path() / "c"); },
       {fmt::format(R"(git ["config", "user.email", "{}"] failed in {}: locked)", test_email,
                    os::path_to_utf8(dir.path() / "c"))}},
      {"commit_file: the commit",
       "FAKE_GIT_COMMIT",
       "err=nothing\\sto\\scommit exit=1",
       [&] { EXPECT_EQ(commit_file(dir.path(), "f.txt", "a\r\nb", "m"), ""); },
       {fmt::format("git commit failed in {}: nothing to commit", dir_text)}},
      {"a path that is not Unicode",
       "FAKE_GIT",
       "",
       [&] { git_checked(non_unicode_path(), {"status"}); },
       {fmt::format("path is not valid Unicode text: {}", fffd)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedEnv directives(c.variable, c.directives);
    EXPECT_EQ(failures_of(c.call), c.failures);
  }
  // commit_file wrote its content byte for byte before git ran.
  std::ifstream written(dir.path() / "f.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "a\r\nb");
}

TEST(SyncFixtures, ReportWhenGitCannotStart) {
  const auto lock = lock_process("env");
  const SearchPathScope path(SearchPathScope::Git::Missing);
  const TempDir dir = make_temp_dir();
  EXPECT_FALSE(git_available());
  struct Case {
    std::string prefix;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"git spawn failed: ", [&] { git_output(dir.path(), {"status"}); }},
      {"git spawn failed: ", [&] { commit_file(dir.path(), "f.txt", "x", "m"); }},
      {"git init --bare spawn failed: ", [&] { init_bare_repo(dir.path() / "r.git"); }},
      {"git clone spawn failed: ", [&] { clone_repo(dir.path() / "r.git", dir.path() / "c"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const auto failures = failures_of(c.call);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind(c.prefix, 0), 0u) << failures[0];
    EXPECT_GT(failures[0].size(), c.prefix.size()) << "no system error";
  }
}

TEST(SyncFixtures, ReadNormalized) {
  const TempDir dir = make_temp_dir();
  struct Case {
    std::optional<std::string> bytes;  // absent: no file
    std::string text;
  };
  const Case cases[] = {
      {"seed v2\r\n", "seed v2\n"},
      {"a\r\r\nb\rc\n\r", "a\r\nb\rc\n\r"},
      {std::nullopt, ""},
      {"valid\n\xff", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path file = dir.path() / fmt::format("f{}", n++);
    SCOPED_TRACE(os::path_to_utf8(file));
    if (c.bytes) std::ofstream(file, std::ios::binary) << *c.bytes;
    EXPECT_EQ(read_normalized(file), c.text);
  }
}

// Lives in its own function so that FAIL() leaves the guard's scope as a failing test does.
void inside_home_guard(const fs::path& home, bool fail) {
  const HomeEnvGuard guard(home);
  EXPECT_EQ(os::get_env("ORVO_HOME"), os::path_to_utf8(home));
  if (fail) FAIL() << "leaving by a failure";
}

TEST(SyncFixtures, HomeEnvGuardRestoresThePreviousState) {
  const auto lock = lock_process("env");
  const TempDir dir = make_temp_dir();
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"/previous/home", "/previous/home"},
      {std::nullopt, std::nullopt},
#ifndef _WIN32
      // Not text: removed, not restored as something else. Windows keeps the environment as
      // UTF-16, where os::set_env cannot make such a value.
      {"/not\xffunicode", std::nullopt},
#endif
  };
  for (const Case& c : cases) {
    for (const bool fail : {false, true}) {
      SCOPED_TRACE(fmt::format("before={:?} fail={}", c.before.value_or("(unset)"), fail));
      const ScopedEnv previous("ORVO_HOME", c.before);
      const std::vector<std::string> expected =
          fail ? std::vector<std::string>{"leaving by a failure"} : std::vector<std::string>{};
      EXPECT_EQ(failures_of([&] { inside_home_guard(dir.path(), fail); }), expected);
      // Raw, so that a value left behind that is not text still shows.
      const char* raw = std::getenv("ORVO_HOME");
      EXPECT_EQ(raw ? std::optional<std::string>(raw) : std::nullopt, c.after);
    }
  }
}

// The skip path, seen from outside: the built program run with no usable git.
TEST(SyncNoUpstreamProgram, SkipsWithoutGit) {
  const auto lock = lock_process("env");
  const TempDir dir = make_temp_dir();
  const fs::path empty_tmp = dir.path() / "tmp";
  const fs::path home = dir.path() / "home";
  fs::create_directory(empty_tmp);
  struct Case {
    SearchPathScope::Git git;
    std::string fake_git;  // directives for a fake git on the search path
    std::optional<std::string> orvo_home;
    // An empty directory shows a temporary tree that was left behind; a missing one fails any
    // attempt to make one at all.
    fs::path tmp;
  };
  const Case cases[] = {
      {SearchPathScope::Git::Missing, "", os::path_to_utf8(home), empty_tmp},
      {SearchPathScope::Git::Missing, "", std::nullopt, dir.path() / "missing"},
      {SearchPathScope::Git::Fake, "err=broken exit=1", os::path_to_utf8(home), empty_tmp},
      {SearchPathScope::Git::Fake, "exit=1", std::nullopt, dir.path() / "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("fake git {:?}, ORVO_HOME set {}, TMPDIR {}", c.fake_git,
                             c.orvo_home.has_value(), os::path_to_utf8(c.tmp)));
    // Made first: the scope's own directory must not land in the child's temporary directory.
    const SearchPathScope path(c.git);
    // Wherever the platform looks for its temporary directory, it finds c.tmp.
    const ScopedEnv tmpdir("TMPDIR", os::path_to_utf8(c.tmp));
    const ScopedEnv tmp_windows("TMP", os::path_to_utf8(c.tmp));
    const ScopedEnv temp_windows("TEMP", os::path_to_utf8(c.tmp));
    const ScopedEnv fake("FAKE_GIT", c.fake_git);
    const ScopedEnv orvo_home("ORVO_HOME", c.orvo_home);

    const std::vector<std::string> no_args;
    auto child = os::Child::start(ORVO_SYNC_NO_UPSTREAM, no_args, os::Input::Null);
    ASSERT_TRUE(child) << child.error().message();
    const auto captured = child->communicate();
    ASSERT_TRUE(captured) << captured.error().message();

    // The C runtime of Windows writes a line feed to stderr as CR LF.
    std::string err = captured->err;
    std::erase(err, '\r');
    EXPECT_EQ(err, "skip sync_works_without_upstream_tracking: git not on PATH\n");
    EXPECT_EQ(captured->exit.code, 0) << captured->out;
    EXPECT_NE(captured->out.find("[  SKIPPED ] 1 test"), std::string::npos) << captured->out;
    EXPECT_NE(captured->out.find("[  PASSED  ] 0 tests."), std::string::npos) << captured->out;
    EXPECT_TRUE(fs::is_empty(empty_tmp)) << "a temporary directory was left behind";
    EXPECT_FALSE(fs::exists(home)) << "the home directory was made";
  }
}

}  // namespace
}  // namespace orvo::test
