// Ten thousand runs leave nothing behind: the same open descriptors and threads as before, and
// no child, running or unreaped. Slow by design, so it has a label of its own ("long").
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/fake_git_path.h"
#include "common/git/git.h"
#include "common/git/git_format.h"
#include "common/process_probe.h"
#include "common/test_lock.h"

namespace orvo::git {
namespace {

using namespace std::chrono_literals;
// The outcome as text: "ok " and the output, or "error " and the diagnostic form.
std::string outcome(const tl::expected<std::string, GitError>& result) {
  return result ? "ok " + *result : fmt::format("error {}", result.error());
}

struct Case {
  std::vector<std::string> args;
  std::optional<std::string_view> input;
  std::chrono::nanoseconds limit;
  std::string expected;
};

TEST(RunnerLeak, TenThousandRunsLeaveNothingBehind) {
  const auto lock = test::lock_process("env");
  const test::SearchPathScope path(test::SearchPathScope::Git::Fake);
  // Every way a run ends: output, a failure with its error text, input fed and echoed, and the
  // watchdog's kill of a sleeper at a limit of zero.
  const Case cases[] = {
      {{"fake", "out=main\\n"}, std::nullopt, 30s, "ok main"},
      {{"fake", "err=fatal\\n", "exit=1"},
       std::nullopt,
       30s,
       R"(error Nonzero { stderr: "fatal\n" })"},
      {{"fake", "cat-stdin"}, "fed", 30s, "ok fed"},
      {{"fake", "sleep-ms=30000"}, std::nullopt, 0s, "error Timeout"},
  };
  // One of each first, so that whatever the first runs set up once is there before counting.
  for (const Case& c : cases) ASSERT_EQ(outcome(run_git(c.args, c.input, c.limit)), c.expected);
  const test::ResourceUse before = test::resource_use();

  constexpr int runs = 10000;
  for (int i = 0; i < runs; ++i) {
    // The kill is the slow case; one run in fifty is enough of it.
    const Case& c = i % 50 == 49 ? cases[3] : cases[i % 3];
    ASSERT_EQ(outcome(run_git(c.args, c.input, c.limit)), c.expected) << "run " << i;
  }

  const test::ResourceUse after = test::resource_use();
  EXPECT_EQ(after.handles, before.handles) << "open descriptors";
  EXPECT_EQ(after.threads, before.threads) << "threads";
  EXPECT_FALSE(test::has_child_processes()) << "a child of ours is left, running or unreaped";
}

}  // namespace
}  // namespace orvo::git
