// Linux side of os/pipe.h: Linux system calls and glibc's extensions only.
#include <fcntl.h>
#include <unistd.h>

#include "common/os/error.h"
#include "common/os/pipe.h"

namespace orvo::os {

tl::expected<Pipe, std::error_code> make_pipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return tl::unexpected(os::last_error());
  return Pipe{os::UniqueFd(fds[0]), os::UniqueFd(fds[1])};
}

void widen_pipe(int fd) {
  // Refused beyond the system's limit for unprivileged users (/proc/sys/fs/pipe-max-size).
  (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

int add_close_from([[maybe_unused]] posix_spawn_file_actions_t* actions,
                   [[maybe_unused]] int lowest) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  return ::posix_spawn_file_actions_addclosefrom_np(actions, lowest);
#else
  return 0;
#endif
}

}  // namespace orvo::os
