// Linux side of os/hints.h: the GNU affinity calls of glibc.
#include <pthread.h>
#include <sched.h>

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

}  // namespace orvo::os
