// Linux side of os/pipe.h: Linux's pipe2 and F_SETPIPE_SZ, and POSIX's fcntl.
#include <fcntl.h>
#include <unistd.h>

#include "common/os/error.h"
#include "common/os/pipe.h"

namespace orvo::os {

tl::expected<Pipe, std::error_code> make_pipe(PipeKind kind) {
  int fds[2];
  const int flags = O_CLOEXEC | (kind == PipeKind::Wake ? O_NONBLOCK : 0);
  if (::pipe2(fds, flags) != 0) return tl::unexpected(last_error());
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (kind == PipeKind::ToChild) {
    // Our end only: the child's end is a description of its own and stays blocking.
    const int status = ::fcntl(pipe.write.get(), F_GETFL);
    if (status < 0 || ::fcntl(pipe.write.get(), F_SETFL, status | O_NONBLOCK) != 0) {
      return tl::unexpected(last_error());
    }
  }
  return pipe;
}

void widen_pipe(const Handle& end) {
  // Refused beyond the system's limit for unprivileged users (/proc/sys/fs/pipe-max-size).
  (void)::fcntl(end.get(), F_SETPIPE_SZ, 1 << 20);
}

}  // namespace orvo::os
