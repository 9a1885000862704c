// The Linux hint behind os/hints.h, and that the runner's use of it leaves its caller alone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/fake_git_path.h"
#include "common/git/git.h"
#include "common/os/hints.h"
#include "common/test_lock.h"

namespace orvo::os {
namespace {

using namespace std::chrono_literals;

cpu_set_t affinity_of(pthread_t thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::pthread_getaffinity_np(thread, sizeof set, &set), 0);
  return set;
}

TEST(BindToCurrentProcessor, BindsAWaitingThreadToOneProcessor) {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return stop; });
  });
  bind_to_current_processor(waiter);
  const cpu_set_t bound = affinity_of(waiter.native_handle());
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  cv.notify_one();
  waiter.join();
  EXPECT_EQ(CPU_COUNT(&bound), 1);
}

// The runner binds its watchdog only while the watchdog still waits: a watchdog that has fired
// and ended must not turn the binding onto the calling thread (glibc's call on an ended thread
// applies to the caller).
TEST(BindToCurrentProcessor, RunsLeaveTheCallersProcessorsAlone) {
  const cpu_set_t before = affinity_of(::pthread_self());
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "one processor: a binding would not show";
  const auto lock = test::lock_process("env");
  const test::SearchPathScope path(test::SearchPathScope::Git::Fake);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(git::run_git(std::vector<std::string>{"fake", "out=x"}, std::nullopt, 30s), "x");
    // A limit of zero: the watchdog fires, kills and ends while the caller still reads.
    EXPECT_FALSE(
        git::run_git(std::vector<std::string>{"fake", "sleep-ms=30000"}, std::nullopt, 0s));
  }
  const cpu_set_t after = affinity_of(::pthread_self());
  EXPECT_TRUE(CPU_EQUAL(&before, &after))
      << CPU_COUNT(&before) << " processors before, " << CPU_COUNT(&after) << " after";
}

}  // namespace
}  // namespace orvo::os
