// Linux side of os/hints.h: the GNU affinity calls of glibc, overcommit and madvise's huge pages.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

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

std::size_t lazily_backed_bytes() {
  // A 32-bit process has too little address space to spend it on room that may go unused.
  if constexpr (sizeof(void*) < 8) return 0;
  // Mode 2 charges every reservation in full; 0 and 1 charge pages as they are touched, and
  // mode 0 refuses only a single reservation larger than memory and swap together.
  const int fd = ::open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char mode = '2';
  const bool read = ::read(fd, &mode, 1) == 1;
  ::close(fd);
  if (!read || (mode != '0' && mode != '1')) return 0;
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY) return 0;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(page_size);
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
