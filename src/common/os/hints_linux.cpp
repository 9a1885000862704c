// Linux side of os/hints.h: the GNU affinity calls of glibc and madvise's huge pages.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <cstdint>

#include "common/os/hints.h"

namespace orvo::os {

void bind_to_current_processor(std::thread& thread) {
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Fails for a processor outside the thread's allowed set (a cpuset); the hint is then dropped.
  (void)::pthread_setaffinity_np(thread.native_handle(), sizeof set, &set);
}

void prefer_large_pages(void* data, std::size_t size) {
  // Transparent huge pages are 2 MiB on x86-64 and arm64 with 4 KiB base pages; advice on a part
  // of the range that cannot hold a whole one would be ignored.
  constexpr std::size_t huge = std::size_t{2} << 20;
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(data) % huge;
  const std::size_t skip = misalignment == 0 ? 0 : huge - misalignment;
  if (size < skip + huge) return;
  const std::size_t length = (size - skip) / huge * huge;
  (void)::madvise(static_cast<char*>(data) + skip, length, MADV_HUGEPAGE);
}

}  // namespace orvo::os
