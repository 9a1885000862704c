#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/env_edit.h"
#include "common/fake_git_path.h"
#include "common/git/git.h"
#include "common/git/git_format.h"
#include "common/git/run_options.h"
#include "common/git_print.h"
#include "common/os/command_line.h"
#include "common/os/env.h"
#include "common/os/path.h"
#include "common/os/process.h"
#include "common/process_probe.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"

namespace orvo::git {
namespace {

using namespace std::chrono_literals;
using test::SearchPathScope;

const std::string fffd = "\xEF\xBF\xBD";

std::vector<std::string> fake(std::initializer_list<std::string> directives) {
  std::vector<std::string> args{"fake"};
  args.insert(args.end(), directives);
  return args;
}

RunOptions options_with(os::Environment env) {
  RunOptions options;
  options.env = std::move(env);
  return options;
}

// Every test runs the fake git from a search path that holds nothing else.
class RunGit : public testing::Test {
 protected:
  std::unique_lock<std::mutex> lock_ = test::lock_process("env");
  SearchPathScope path_{SearchPathScope::Git::Fake};
};

using Result = tl::expected<std::string, GitError>;

TEST(RunGitMissing, IsSpawnFailed) {
  auto lock = test::lock_process("env");
  SearchPathScope path(SearchPathScope::Git::Missing);
  const std::vector<std::string> args{"--version"};
  EXPECT_EQ(run_git(args, std::nullopt, 5s), Result(tl::unexpected(GitError(SpawnFailed{}))));
}

TEST_F(RunGit, TranslatesOutputAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    Result expected;
  };
  const Case cases[] = {
      {fake({"out=\\s\\smain\\r\\n"}), "main"},
      {fake({}), ""},
      {fake({"out=a\\xffb\\n"}), "a" + fffd + "b"},
      {fake({"err=ignored\\n", "out=ok"}), "ok"},
      {fake({"out=dropped", "err=fatal:\\sbad\\n", "exit=1"}),
       tl::unexpected(GitError(Nonzero{"fatal: bad\n"}))},
      {fake({"exit=128"}), tl::unexpected(GitError(Nonzero{""}))},
      {fake({"err=\\n\\s\\sx\\xc3\\n\\n", "exit=2"}),
       tl::unexpected(GitError(Nonzero{"\n  x" + fffd + "\n\n"}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.args));
    EXPECT_EQ(run_git(c.args, std::nullopt, 30s), c.expected);
  }
}

TEST_F(RunGit, PassesArgumentsUnchanged) {
  // Among them every case of Windows command-line quoting: backslashes before a quote, at the
  // end of a quoted argument and elsewhere, quotes alone, blanks, an empty argument.
  const std::vector<std::string> args{"-C",
                                      "dir with spaces",
                                      "",
                                      "a\"b\\c",
                                      "tab\there",
                                      "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80",
                                      "--upload-pack=touch x",
                                      "\"",
                                      "\"\"",
                                      "\\\"",
                                      "trailing\\",
                                      "with space\\",
                                      "two\\\\",
                                      "a\\\\\"b",
                                      "C:\\Program Files\\",
                                      "\\\\server\\share",
                                      " ",
                                      "\t",
                                      "line\nfeed",
                                      "%PATH%",
                                      "^&|<>",
                                      "",
                                      "last"};
  // Without "fake" first, the fake takes its directives from FAKE_GIT: echo the arguments.
  ASSERT_FALSE(os::set_env("FAKE_GIT", "args"));
  const auto result = run_git(args, std::nullopt, 30s);
  os::unset_env("FAKE_GIT");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, fmt::format("{}", fmt::join(args, "\n")));
}

TEST_F(RunGit, TakesABracedList) {
  EXPECT_EQ(run_git({"fake", "out=braced"}, std::nullopt, 30s), "braced");
  EXPECT_EQ(run_git({"fake", "cat-stdin"}, "in", 30s), "in");
}

TEST_F(RunGit, FeedsInputAndOtherwiseGivesTheNullDevice) {
  EXPECT_EQ(run_git(fake({"cat-stdin"}), "line one\nline two\n", 30s), "line one\nline two");
  EXPECT_EQ(run_git(fake({"cat-stdin", "out=end"}), std::nullopt, 30s), "end");
}

// Windows compares variable names ignoring case; POSIX exactly.
#if defined(_WIN32)
constexpr bool names_ignore_case = true;
#else
constexpr bool names_ignore_case = false;
#endif

TEST_F(RunGit, ChangesTheChildsEnvironmentOnly) {
  const std::pair<const char*, const char*> own[] = {{"ORVO_TEST_KEPT", "kept"},
                                                     {"ORVO_TEST_GONE", "gone"},
                                                     {"ORVO_TEST_REPLACED", "old"},
                                                     {"ORVO_TEST_CASE", "case"}};
  for (const auto& [name, value] : own) ASSERT_FALSE(os::set_env(name, value));
  struct Case {
    std::string name;
    os::Environment env;
    std::string expected;
  };
  const std::vector<std::string> args =
      fake({"env=ORVO_TEST_KEPT", "env=ORVO_TEST_GONE", "env=ORVO_TEST_REPLACED",
            "env=ORVO_TEST_ADDED", "env=ORVO_TEST_CASE"});
  const Case cases[] = {
      {"no changes",
       {},
       "ORVO_TEST_KEPT=kept\nORVO_TEST_GONE=gone\nORVO_TEST_REPLACED=old\nORVO_TEST_ADDED "
       "unset\nORVO_TEST_CASE=case"},
      {"removed, replaced, added, a name that was never there",
       {{"ORVO_TEST_GONE", "ORVO_TEST_NEVER_SET"},
        {{"ORVO_TEST_REPLACED", "new"}, {"ORVO_TEST_ADDED", "a b=c"}}},
       "ORVO_TEST_KEPT=kept\nORVO_TEST_GONE unset\nORVO_TEST_REPLACED=new\nORVO_TEST_ADDED=a "
       "b=c\nORVO_TEST_CASE=case"},
      {"removed and set again, an empty value",
       {{"ORVO_TEST_GONE", "ORVO_TEST_ADDED"},
        {{"ORVO_TEST_ADDED", "back"}, {"ORVO_TEST_GONE", ""}}},
       "ORVO_TEST_KEPT=kept\nORVO_TEST_GONE=\nORVO_TEST_REPLACED=old\nORVO_TEST_ADDED="
       "back\nORVO_TEST_CASE=case"},
      {"a name in another case",
       {{"orvo_test_case"}, {}},
       std::string("ORVO_TEST_KEPT=kept\nORVO_TEST_GONE=gone\nORVO_TEST_REPLACED=old\nORVO_TEST_"
                   "ADDED unset\n") +
           (names_ignore_case ? "ORVO_TEST_CASE unset" : "ORVO_TEST_CASE=case")},
      {"a name set twice: the last value",
       {{}, {{"ORVO_TEST_ADDED", "first"}, {"ORVO_TEST_KEPT", "x"}, {"ORVO_TEST_ADDED", "last"}}},
       "ORVO_TEST_KEPT=x\nORVO_TEST_GONE=gone\nORVO_TEST_REPLACED=old\nORVO_TEST_ADDED=last\nORVO_"
       "TEST_CASE=case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_git(args, std::nullopt, 30s, options_with(c.env)), Result(c.expected));
  }
  // Names and values the environment cannot hold start nothing.
  const os::Environment refused[] = {{{}, {{"", "x"}}},
                                     {{}, {{"A=B", "x"}}},
                                     {{}, {{std::string("A\0B", 3), "x"}}},
                                     {{}, {{"ORVO_TEST_ADDED", std::string("x\0y", 3)}}}};
  for (const os::Environment& env : refused) {
    EXPECT_EQ(run_git(args, std::nullopt, 30s, options_with(env)),
              Result(tl::unexpected(GitError(SpawnFailed{}))));
  }
  EXPECT_EQ(os::get_env("ORVO_TEST_GONE"), "gone") << "this process's own environment changed";
  EXPECT_EQ(os::get_env("ORVO_TEST_ADDED"), std::nullopt);
  for (const auto& pair : own) os::unset_env(pair.first);
}

// A run that nobody watches asks no person: not on a terminal, not through the desktop
// session's askpass, not through ssh's or the credential manager's; what the host set on
// purpose stays. The public run_git passes the caller's environment as it is.
TEST_F(RunGit, AnUnattendedRunAsksNoPerson) {
  const test::ScopedEnv vars[] = {{"SSH_ASKPASS", "/usr/bin/ssh-askpass"},
                                  {"GIT_ASKPASS", "/opt/host/answer"},
                                  {"GIT_TERMINAL_PROMPT", "1"},
                                  {"SSH_ASKPASS_REQUIRE", "force"},
                                  {"GCM_INTERACTIVE", "always"}};
  const std::vector<std::string> args =
      fake({"env=GIT_TERMINAL_PROMPT", "env=SSH_ASKPASS", "env=SSH_ASKPASS_REQUIRE",
            "env=GCM_INTERACTIVE", "env=GIT_ASKPASS"});
  EXPECT_EQ(run_git(args, std::nullopt, 30s, RunOptions{}),
            Result("GIT_TERMINAL_PROMPT=0\nSSH_ASKPASS unset\nSSH_ASKPASS_REQUIRE=never\n"
                   "GCM_INTERACTIVE=never\nGIT_ASKPASS=/opt/host/answer"));
  // The caller's own changes come after, and win.
  EXPECT_EQ(run_git(args, std::nullopt, 30s, options_with({{}, {{"GIT_TERMINAL_PROMPT", "1"}}})),
            Result("GIT_TERMINAL_PROMPT=1\nSSH_ASKPASS unset\nSSH_ASKPASS_REQUIRE=never\n"
                   "GCM_INTERACTIVE=never\nGIT_ASKPASS=/opt/host/answer"));
  EXPECT_EQ(run_git(args, std::nullopt, 30s),
            Result("GIT_TERMINAL_PROMPT=1\nSSH_ASKPASS=/usr/bin/ssh-askpass\nSSH_ASKPASS_"
                   "REQUIRE=force\nGCM_INTERACTIVE=always\nGIT_ASKPASS=/opt/host/answer"));
}

TEST_F(RunGit, InputToAGitThatExitedIsNoSignal) {
  // More than a pipe holds, to a git that never reads: the write fails with EPIPE, and the
  // run goes on; a SIGPIPE would end this test process.
  const std::string input(std::size_t{8} << 20, 'i');
  EXPECT_EQ(run_git(fake({"out=done"}), input, 30s), "done");
}

TEST_F(RunGit, ReadsBothLargeOutputsAtOnce) {
  // stderr is filled first: a runner that read stdout to its end before stderr would hang.
  const auto ok = run_git(fake({"err-bytes=3000000", "out-bytes=50000000"}), std::nullopt, 120s);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 50000000u);
  const auto failed =
      run_git(fake({"out-bytes=3000000", "err-bytes=20000000", "exit=1"}), std::nullopt, 120s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<Nonzero>(failed.error()).stderr_text.size(), 20000000u);
}

// A large output is checked as it is read: a byte that is not UTF-8 past the first megabytes, or
// a sequence cut off at its end, is still replaced; a whole one is kept.
TEST_F(RunGit, DecodesTheEndOfALargeOutput) {
  constexpr std::size_t flood = 20000000;
  struct Case {
    const char* after;  // written after the flood, escaped as the fake git reads it
    std::string tail;   // the result's end, after the flood
  };
  const Case cases[] = {
      {"out=\\xffbcdef", fffd + "bcdef"},
      {"out=\\xc3", fffd},
      {"out=\\xc3\\xbc", "\xC3\xBC"},
      {"out=\\xe2\\x82", fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    const auto result =
        run_git(fake({"out-bytes=" + std::to_string(flood), c.after}), std::nullopt, 120s);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), flood + c.tail.size());
    EXPECT_EQ(result->substr(flood), c.tail);
    EXPECT_EQ(result->find_first_not_of('x'), flood);
  }
}

// git's pid, then those of the processes it started.
bool all_recorded_ended(const std::filesystem::path& pid_file) {
  std::vector<std::uint32_t> pids;
  std::ifstream in(pid_file);
  for (std::uint32_t pid = 0; in >> pid;) pids.push_back(pid);
  return !pids.empty() && test::processes_ended(pids);
}

TEST_F(RunGit, KillsAtTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> directives;
  };
  const auto pid_file = path_.dir() / "pid";
  const std::string record = "pid-file=" + os::path_to_utf8(pid_file);
  const Case cases[] = {
      {"sleeper", {record, "sleep-ms=30000"}},
      {"printed output and would exit 0", {record, "out=partial\\n", "sleep-ms=30000"}},
      {"ignores SIGTERM", {"ignore-term", record, "sleep-ms=30000"}},
      {"grandchild holds the pipes", {record, "grandchild-ms=30000", "sleep-ms=30000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"fake"};
    args.insert(args.end(), c.directives.begin(), c.directives.end());
    const auto start = std::chrono::steady_clock::now();
    const auto result = run_git(args, std::nullopt, 500ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, Result(tl::unexpected(GitError(Timeout{}))));
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 15s);  // far below the sleeper's 30 s
    EXPECT_TRUE(all_recorded_ended(pid_file)) << "git or a process it started survived the kill";
  }
}

#if !defined(_WIN32)
// The kill at the limit is SIGTERM first, so git can remove its lock files, and SIGKILL after
// the grace for what ignores it.
TEST_F(RunGit, AsksToEndBeforeItKills) {
  const auto marker = path_.dir() / "index.lock";
  std::ofstream(marker) << "held";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_git(fake({"term-removes=" + os::path_to_utf8(marker), "sleep-ms=30000"}),
                    std::nullopt, 300ms),
            Result(tl::unexpected(GitError(Timeout{}))));
  const auto handled = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(std::filesystem::exists(marker)) << "SIGTERM did not reach the child's handler";
  EXPECT_LT(handled, 300ms + kill_grace) << "a child that ends on SIGTERM waited for the grace";

  // What ignores SIGTERM, git or a helper that holds its pipes, gets SIGKILL after the grace.
  const auto pid_file = path_.dir() / "pid";
  const std::string record = "pid-file=" + os::path_to_utf8(pid_file);
  const std::vector<std::string> stubborn[] = {
      fake({"ignore-term", record, "sleep-ms=30000"}),
      fake({record, "stubborn-grandchild-ms=30000", "sleep-ms=30000"}),
  };
  for (const std::vector<std::string>& args : stubborn) {
    SCOPED_TRACE(fmt::format("{}", args));
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(run_git(args, std::nullopt, 300ms), Result(tl::unexpected(GitError(Timeout{}))));
    const auto ignored = std::chrono::steady_clock::now() - again;
    EXPECT_GE(ignored, 300ms + kill_grace) << "killed before its grace";
    EXPECT_LT(ignored, 300ms + kill_grace + 3s);
    EXPECT_TRUE(all_recorded_ended(pid_file));
  }
}

// A host that lets the system reap its children breaks the runner's hold on git; it is told so
// instead of a run that starts git and loses it.
TEST_F(RunGit, RefusesAHostThatIgnoresSigchld) {
  const auto pid_file = path_.dir() / "pid";
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  const auto result = run_git(fake({"pid-file=" + os::path_to_utf8(pid_file)}), std::nullopt, 30s);
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(
      result,
      Result(tl::unexpected(GitError(Io{std::make_error_code(std::errc::no_child_process)}))));
  EXPECT_FALSE(std::filesystem::exists(pid_file)) << "git was started";
  EXPECT_EQ(run_git(fake({"out=x"}), std::nullopt, 30s), Result("x"));
}

// A git that a signal ended, not the limit's kill: the signal travels with its error output.
TEST_F(RunGit, KeepsTheSignalThatEndedGit) {
  for (const int signal : {SIGTERM, SIGKILL, SIGUSR1}) {
    SCOPED_TRACE(signal);
    EXPECT_EQ(run_git(fake({"err=dying\\n", "raise=" + std::to_string(signal)}), std::nullopt, 30s),
              Result(tl::unexpected(GitError(Nonzero{"dying\n", signal}))));
  }
  EXPECT_EQ(run_git(fake({"exit=1"}), std::nullopt, 30s),
            Result(tl::unexpected(GitError(Nonzero{"", std::nullopt}))));
}

// The lines "key: value" that runner_host printed for `what`, from under this test's search path.
std::map<std::string, std::string> run_host(const std::string& what) {
  std::map<std::string, std::string> seen;
  const std::vector<std::string> args{what};
  auto host = os::Child::start(ORVO_RUNNER_HOST, args, os::Input::Null);
  if (!host) {
    ADD_FAILURE() << "runner_host did not start: " << host.error().message();
    return seen;
  }
  const auto captured = host->communicate();
  if (!captured || !captured->exit.success()) {
    ADD_FAILURE() << "runner_host " << what << " failed: "
                  << (captured ? captured->out + captured->err : captured.error().message());
    return seen;
  }
  std::istringstream lines(captured->out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) seen[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return seen;
}

// A host that ignores SIGTERM and blocks it (GUI hosts, daemons) passes neither on: git ends at
// SIGTERM right after the limit, not at the SIGKILL a grace later.
TEST_F(RunGit, GitGetsDefaultSignalsWhateverTheHostIgnoresOrBlocks) {
  auto seen = run_host("signals");
  EXPECT_EQ(seen["child"], R"(ok "ignored:\nblocked:")");
  EXPECT_EQ(seen["limited"], "Timeout");
  ASSERT_TRUE(seen.contains("elapsed-ms"));
  const int elapsed = std::stoi(seen["elapsed-ms"]);
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, 450) << "git outlived SIGTERM until the kill after the grace";
}

// A host with a terminal: git cannot open it, so no prompt of git's or ssh's can stop on it.
TEST_F(RunGit, GitHasNoTerminalEvenWhenTheHostHasOne) {
  auto seen = run_host("terminal");
  ASSERT_EQ(seen["host"], "tty") << "the host got no terminal: the test shows nothing";
  EXPECT_EQ(seen["child"], R"(ok "no tty")");
}

// A host at its limit of threads: the run is a failure like any other, and git is gone.
TEST_F(RunGit, AWatchdogThatCannotStartIsSpawnFailed) {
  auto seen = run_host("few-threads");
  if (seen.contains("skip")) GTEST_SKIP() << seen["skip"];
  EXPECT_EQ(seen["result"], "SpawnFailed");
  EXPECT_EQ(seen["reason"], "EAGAIN");
  EXPECT_EQ(seen["children"], "none") << "git was left running or unreaped";
}

// A host that ends while its git runs, however it ends and whichever thread ran git: git gets
// SIGTERM, removes its lock and ends, instead of running on without a limit.
TEST_F(RunGit, GitEndsWithItsHost) {
  struct Case {
    int signal;
    const char* thread;
  };
  for (const Case c : {Case{SIGKILL, "main"}, Case{SIGKILL, "thread"}, Case{SIGTERM, "main"},
                       Case{SIGHUP, "thread"}}) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal << " on the " << c.thread);
    auto dir = test::TempDir::make("orvo-host");
    ASSERT_TRUE(dir) << dir.error().message();
    std::ofstream(dir->path() / "lock") << "held";
    const std::vector<std::string> args{"hold", os::path_to_utf8(dir->path()), c.thread};
    auto host = os::Child::start(ORVO_RUNNER_HOST, args, os::Input::Null);
    ASSERT_TRUE(host) << host.error().message();
    std::uint32_t git = 0;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         git == 0 && std::chrono::steady_clock::now() < until;) {
      std::ifstream(dir->path() / "pid") >> git;
      if (git == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(git, 0u) << "the host's git did not start";
    ::kill(static_cast<pid_t>(host->pid()), c.signal);
    ASSERT_TRUE(host->communicate());
    // The grace is the runner's and died with it: SIGTERM alone, judged loosely. An orphan's
    // exit is reaped by whoever adopted it, in its own time: a zombie has ended.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (test::process_running(git) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(test::process_running(git)) << "git outlived its host";
    EXPECT_FALSE(std::filesystem::exists(dir->path() / "lock")) << "git got no SIGTERM";
  }
}
#endif

// A stop from another thread ends the run as its limit would, SIGTERM first; a stop asked
// before the run starts nothing.
TEST_F(RunGit, AStopFromAnotherThreadEndsTheRunAsItsLimitDoes) {
  const auto marker = path_.dir() / "held.lock";
  std::ofstream(marker) << "x";
  std::stop_source source;
  RunOptions options;
  options.stop = source.get_token();
  std::thread stopper([&source] {
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = run_git(fake({"term-removes=" + os::path_to_utf8(marker), "sleep-ms=60000"}),
                              std::nullopt, 60s, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_EQ(result, Result(tl::unexpected(GitError(Timeout{}))));
  EXPECT_LT(elapsed, 300ms + kill_grace + 5s);
#if !defined(_WIN32)
  EXPECT_FALSE(std::filesystem::exists(marker)) << "git got no SIGTERM";
#endif

  const auto pid_file = path_.dir() / "pid";
  EXPECT_EQ(run_git(fake({"pid-file=" + os::path_to_utf8(pid_file)}), std::nullopt, 60s, options),
            Result(tl::unexpected(GitError(Timeout{}))));
  EXPECT_FALSE(std::filesystem::exists(pid_file)) << "a run after the stop started git";
}

TEST_F(RunGit, GitsOwnExitDecidesNotAProcessHoldingItsPipes) {
  const auto pid_file = path_.dir() / "pid";
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      run_git(fake({"pid-file=" + os::path_to_utf8(pid_file), "grandchild-ms=60000", "out=done"}),
              std::nullopt, 60s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::vector<std::uint32_t> pids;
  std::ifstream in(pid_file);
  for (std::uint32_t pid = 0; in >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 2u);
  const bool left_alone = test::process_running(pids[1]);
  kill_by_pid(pids[1]);
  EXPECT_EQ(result, Result("done"));
  // The drain time, and a start of the grandchild, far below its 60 s.
  EXPECT_LT(elapsed, os::Child::drain_time + 5s);
  EXPECT_TRUE(left_alone) << "the process git left behind was killed";
}

TEST_F(RunGit, InputAndOutputFlowTogetherUnderTheLimit) {
  const std::string input(std::size_t{16} << 20, 'i');
  const auto echoed = run_git(fake({"cat-stdin"}), input, 120s);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->size(), input.size());
  EXPECT_EQ(*echoed, input);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_git(fake({"sleep-ms=60000"}), input, 300ms),
            Result(tl::unexpected(GitError(Timeout{}))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + kill_grace + 5s)
      << "writing the input held the run past its limit";
}

// Windows takes a command line of at most 32,767 characters, its final NUL included.
#if defined(_WIN32)
constexpr bool long_command_lines_fit = false;
#else
constexpr bool long_command_lines_fit = true;
#endif

TEST_F(RunGit, EveryArgumentArrivesOrNothingStarts) {
  const auto pid_file = path_.dir() / "pid";
  const std::string record = "pid-file=" + os::path_to_utf8(pid_file);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool starts;
  };
  // The arguments that make a Windows command line of exactly `length` characters.
  const std::string program =
      os::path_to_utf8(path_.dir() / ("git" + test::fake_git_program().extension().string()));
  const auto of_length = [&](std::size_t length) {
    // A directive that does nothing, as long as needed.
    std::vector<std::string> args{"fake", record, "fail-if-arg=a"};
    args.back() += std::string(length - os::windows_command_line(program, args).size(), 'a');
    return args;
  };
  const Case cases[] = {
      {"a NUL inside", {"fake", record, "a", std::string("b\0c", 3), "--force", "last"}, false},
      {"a NUL at the end", {"fake", record, std::string("--force\0", 8)}, false},
      {"a command line of 32,766 characters", of_length(32766), true},
      {"a command line of 32,767 characters", of_length(32767), long_command_lines_fit},
      {"a command line of 100,000 characters", of_length(100000), long_command_lines_fit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    const auto result = run_git(c.args, std::nullopt, 30s);
    if (c.starts) {
      EXPECT_EQ(result, Result(""));
      EXPECT_TRUE(std::filesystem::exists(pid_file));
      continue;
    }
    ASSERT_FALSE(result);
    ASSERT_TRUE(std::holds_alternative<SpawnFailed>(result.error())) << result.error();
    EXPECT_EQ(std::get<SpawnFailed>(result.error()).reason, std::errc::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(pid_file)) << "git was started";
  }
}

TEST_F(RunGit, LimitOfZeroKills) {
  EXPECT_EQ(run_git(fake({"sleep-ms=30000"}), std::nullopt, 0s),
            Result(tl::unexpected(GitError(Timeout{}))));
  EXPECT_EQ(run_git(fake({"sleep-ms=30000"}), std::nullopt, -5s),
            Result(tl::unexpected(GitError(Timeout{}))));
}

TEST_F(RunGit, QuickRunsDoNotWaitForTheirLimit) {
  // If either waited for its limit, the test would never end.
  EXPECT_EQ(run_git(fake({"out=x"}), std::nullopt, std::chrono::hours(24 * 365)), "x");
  EXPECT_EQ(run_git(fake({"out=y"}), std::nullopt, std::chrono::nanoseconds::max()), "y");
}

// The pid that a fake git wrote with pid-file, once it is there.
std::optional<std::uint32_t> recorded_pid(const std::filesystem::path& pid_file) {
  for (int i = 0; i < 600; ++i) {
    std::uint32_t pid = 0;
    if (std::ifstream(pid_file) >> pid) return pid;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST_F(RunGit, ConcurrentRunsAreIndependent) {
  constexpr int threads = 16;
  constexpr int runs_each = 8;
  // A slow run whose limit is far beyond what the quick runs need: a quick run that it holds
  // back (a child of it holding that run's pipe) can end only after it. It is ended by hand
  // once the quick runs are done.
  const auto slow_pid_file = path_.dir() / "slow-pid";
  Result slow;
  std::atomic<bool> slow_done{false};
  std::thread slow_thread([&] {
    slow = run_git(fake({"pid-file=" + os::path_to_utf8(slow_pid_file), "sleep-ms=600000"}),
                   std::nullopt, 300s);
    slow_done = true;
  });
  // And one that times out while the others run.
  Result timed;
  std::thread timed_thread([&] { timed = run_git(fake({"sleep-ms=60000"}), std::nullopt, 1s); });

  std::atomic<int> wrong{0};
  std::atomic<int> quick_after_slow{0};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int r = 0; r < runs_each; ++r) {
        const std::string id = fmt::format("{}-{}", t, r);
        // list-fds shows any descriptor a concurrent run leaked into this child.
        const auto result = run_git(fake({"list-fds", "out=" + id}), std::nullopt, 60s);
        if (result != Result(id)) ++wrong;
        if (slow_done) ++quick_after_slow;
      }
    });
  }
  for (auto& thread : pool) thread.join();
  const std::optional<std::uint32_t> slow_pid = recorded_pid(slow_pid_file);
  if (slow_pid) kill_by_pid(*slow_pid);
  slow_thread.join();
  timed_thread.join();

  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(quick_after_slow, 0) << "the slow run held the others back";
  ASSERT_TRUE(slow_pid) << "the slow run never started";
  ASSERT_FALSE(slow) << "the slow run was not ended";
  EXPECT_TRUE(std::holds_alternative<Nonzero>(slow.error())) << slow.error();
  EXPECT_EQ(timed, Result(tl::unexpected(GitError(Timeout{}))));
}

TEST_F(RunGit, LeavesNothingBehind) {
  // One run and one kill first: what a runtime starts once for the whole process on the first
  // thread or child (ThreadSanitizer's background thread) is not the runner's.
  ASSERT_EQ(run_git(fake({"out=x"}), std::nullopt, 30s), "x");
  ASSERT_EQ(run_git(fake({"sleep-ms=30000"}), std::nullopt, 100ms),
            Result(tl::unexpected(GitError(Timeout{}))));
  const test::ResourceUse before = test::resource_use();
  for (int i = 0; i < test::repeated_runs; ++i) {
    ASSERT_EQ(
        run_git(fake({"out=x"}), i % 2 ? std::optional<std::string_view>("in") : std::nullopt, 30s),
        "x");
  }
  // Enough kills that a handle left by each shows above what the system may add once.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(run_git(fake({"sleep-ms=30000"}), std::nullopt, 100ms),
              Result(tl::unexpected(GitError(Timeout{}))));
  }
  const test::ResourceUse after = test::resource_use();
  EXPECT_LE(after.handles, before.handles + test::handles_made_once);
  EXPECT_GE(after.handles, before.handles);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_FALSE(test::has_child_processes()) << "a child of ours is left, running or unreaped";
}

TEST(KillByPid, EndsTheProcessAndSparesOthers) {
  auto lock = test::lock_process("env");
  SearchPathScope path(SearchPathScope::Git::Fake);
  const std::vector<std::string> args = fake({"sleep-ms=30000"});
  auto child = os::Child::start("git", args, os::Input::Null);
  ASSERT_TRUE(child) << child.error().message();
  kill_by_pid(0);            // would name our own process group
  kill_by_pid(0xFFFFFFFFu);  // would be -1: every process we may signal
  kill_by_pid(child->pid());
  const auto captured = child->communicate();
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->exit.code, test::exit_after_kill_by_pid().code);
}

TEST(GitErrorFormat, IsTheDiagnosticForm) {
  struct Case {
    GitError error;
    std::string expected;
  };
  const Case cases[] = {
      {SpawnFailed{}, "SpawnFailed"},
      {Timeout{}, "Timeout"},
      {Nonzero{"fatal: \"x\" \\ y\n"}, R"(Nonzero { stderr: "fatal: \"x\" \\ y\n" })"},
      {Nonzero{""}, R"(Nonzero { stderr: "" })"},
      {Io{std::make_error_code(std::errc::broken_pipe)}, R"(Io(generic:32 "Broken pipe"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.expected);
    std::ostringstream streamed;
    streamed << c.error;
    EXPECT_EQ(streamed.str(), c.expected);
  }
}

}  // namespace
}  // namespace orvo::git
