// Linux side of os/spawn.h: glibc's extensions of posix_spawn only.
#include "common/os/spawn.h"

namespace orvo::os {

int add_close_from([[maybe_unused]] posix_spawn_file_actions_t* actions,
                   [[maybe_unused]] int lowest) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  return ::posix_spawn_file_actions_addclosefrom_np(actions, lowest);
#else
  return 0;
#endif
}

}  // namespace orvo::os
