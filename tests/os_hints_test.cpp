// The Linux hints behind os/hints.h, and that the runner's use of them leaves its caller alone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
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

// The flags of the mapping that holds `address`, from /proc/self/smaps.
std::string vm_flags_at(const void* address) {
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= wanted && wanted < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

TEST(PreferLargePages, AdvisesTheWholeLargePagesOfARange) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) {
    GTEST_SKIP() << "no transparent huge pages in this kernel";
  }
  constexpr std::size_t huge = std::size_t{2} << 20;
  constexpr std::size_t size = 8 * huge;
  char* const map = static_cast<char*>(
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  // Start off a large-page boundary and short of the end, as a buffer from malloc would.
  constexpr std::size_t page = 4096;
  char* const data = map + page + 16;
  prefer_large_pages(data, size - 2 * page);
  const auto first_whole = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) / huge * huge;
  const char* const inside = map + (first_whole - reinterpret_cast<std::uintptr_t>(map));
  EXPECT_NE(vm_flags_at(inside).find(" hg"), std::string::npos) << vm_flags_at(inside);
  // The part before the first whole large page is not advised.
  EXPECT_EQ(vm_flags_at(data).find(" hg"), std::string::npos) << vm_flags_at(data);
  // Advice changes no byte.
  for (std::size_t i = 0; i < size; i += 4096) map[i] = static_cast<char>(i / 4096);
  for (std::size_t i = 0; i < size; i += 4096) ASSERT_EQ(map[i], static_cast<char>(i / 4096));
  ::munmap(map, size);
}

TEST(PreferLargePages, LeavesARangeWithoutAWholeLargePageAlone) {
  constexpr std::size_t size = std::size_t{4} << 20;
  char* const map = static_cast<char*>(
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  prefer_large_pages(map + 4096, (std::size_t{2} << 20) - 8192);
  EXPECT_EQ(vm_flags_at(map + 4096).find(" hg"), std::string::npos) << vm_flags_at(map + 4096);
  ::munmap(map, size);
}

// Under a limit on the address space, a reservation of half the memory could fail where the
// output itself would fit: nothing is reserved there.
TEST(LazilyBackedBytes, NoneWhereTheAddressSpaceIsLimited) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) != 0) ::_exit(2);
    // A limit far above anything this process maps (a sanitizer's shadow included): only
    // that there is one counts.
    if (space.rlim_cur == RLIM_INFINITY) space.rlim_cur = RLIM_INFINITY - 1;
    if (::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(2);
    ::_exit(lazily_backed_bytes() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvo::os
