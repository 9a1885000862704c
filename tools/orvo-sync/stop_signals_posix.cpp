// POSIX side of stop_signals.h: only generic POSIX code here (sigwait on a thread of its own).
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "stop_signals.h"

namespace {

sigset_t stopping_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&set, signal);
  return set;
}

}  // namespace

struct StopOnSignals::Waiter {
  std::atomic<bool> done{false};
  std::thread thread;
};

StopOnSignals::StopOnSignals() : waiter_(std::make_unique<Waiter>()) {
  // Blocked here, before any other thread exists, so that every thread inherits the block and
  // only the waiter takes them; git starts with none blocked.
  const sigset_t set = stopping_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_->thread = std::thread([this] {
    const sigset_t wanted = stopping_signals();
    int signal = 0;
    while (::sigwait(&wanted, &signal) != 0) {
    }
    if (waiter_->done.load()) return;
    signal_.store(signal);
    source_.request_stop();
  });
}

StopOnSignals::~StopOnSignals() {
  if (!waiter_->thread.joinable()) return;
  // One signal of the set, sent to the waiter alone, ends its wait; any later one stays blocked
  // and pending until the process ends.
  waiter_->done.store(true);
  ::pthread_kill(waiter_->thread.native_handle(), SIGTERM);
  waiter_->thread.join();
}

std::optional<int> StopOnSignals::received() const {
  const int signal = signal_.load();
  if (signal == 0) return std::nullopt;
  return signal;
}
