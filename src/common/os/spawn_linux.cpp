// Linux side of os/spawn.h: clone as vfork does it, on a stack of its own, and raw system calls
// in the child.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include "common/os/spawn.h"

namespace orvo::os {
namespace {

// The child shares this process's memory until it executes: it runs on a stack of its own and
// calls the kernel directly, so that no handler, allocator or sanitizer hook of ours runs in it.
struct Shared {
  const SpawnRequest* request;
  pid_t parent;
  int error = 0;  // set by the child when it could not execute
};

// The kernel's sigaction, as rt_sigaction takes it.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

constexpr std::size_t stack_size = std::size_t{64} << 10;

#define ORVO_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

ORVO_CHILD_CODE long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

// Lifts a descriptor that sits on a standard number out of the way of the dup2s below.
ORVO_CHILD_CODE int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  return static_cast<int>(sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

[[noreturn]] ORVO_CHILD_CODE void fail(Shared& shared, int error) {
  shared.error = error;
  sys(SYS_exit_group, 127);
  __builtin_unreachable();
}

ORVO_CHILD_CODE int child_main(void* arg) {
  Shared& shared = *static_cast<Shared*>(arg);
  const SpawnRequest& request = *shared.request;
  // Every handler back to its default while every signal is still blocked (the parent blocked
  // them for the clone): none of ours may run here, on memory that is the parent's.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelAction action{SIG_DFL, 0, nullptr, 0};
    sys(SYS_rt_sigaction, signal, reinterpret_cast<long>(&action), 0, sizeof action.mask);
  }
  // Ends with the thread that started it; checked after, as the parent may already be gone.
  if (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM) != 0) fail(shared, errno);
  if (sys(SYS_getppid) != shared.parent) sys(SYS_exit_group, 127);
  if (sys(SYS_setsid) < 0) fail(shared, errno);

  int fds[3] = {request.in, request.out, request.err};
  if (fds[0] < 0) {
    fds[0] = static_cast<int>(
        sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY | O_CLOEXEC));
    if (fds[0] < 0) fail(shared, errno);
  }
  for (int& fd : fds) {
    fd = above_standard(fd);
    if (fd < 0) fail(shared, errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (sys(SYS_dup3, fds[target], target, 0) < 0) fail(shared, errno);
  }
  // Linux 5.9 and later; before, the close-on-exec flag of our own descriptors has to do.
  sys(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);

  unsigned long none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  sys(SYS_execve, reinterpret_cast<long>(request.path), reinterpret_cast<long>(request.argv),
      reinterpret_cast<long>(request.envp));
  fail(shared, errno);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's clone interceptor runs its fork bookkeeping in a child that shares our
// memory, which corrupts the parent's own. Its builds start the child on a copy of the memory
// instead (fork's cost, still held until it executes), with `shared` on a page both see.
pid_t start(Shared& local) {
  void* page =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return -1;
  auto* shared = new (page) Shared(local);
  const long pid = ::syscall(SYS_clone, CLONE_VFORK | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) child_main(shared);
  const int clone_error = errno;
  local.error = shared->error;
  ::munmap(page, sizeof(Shared));
  errno = clone_error;
  return static_cast<pid_t>(pid);
}
#else
pid_t start(Shared& shared) {
  void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // CLONE_VFORK: this thread waits until the child has executed or ended, so `shared` and the
  // stack are still there for it and its error is known when clone returns.
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + stack_size,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
  const int clone_error = errno;
  ::munmap(stack, stack_size);
  errno = clone_error;
  return pid;
}
#endif

}  // namespace

tl::expected<pid_t, int> spawn_child(const SpawnRequest& request) {
  Shared shared{&request, ::getpid()};
  sigset_t every_signal;
  sigset_t old_mask;
  ::sigfillset(&every_signal);
  ::pthread_sigmask(SIG_SETMASK, &every_signal, &old_mask);
  const pid_t pid = start(shared);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return tl::unexpected(clone_error);
  if (shared.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(shared.error);
  }
  return pid;
}

}  // namespace orvo::os
