// Windows side of stop_signals.h: only Win32 code here (a console control handler).
#include <windows.h>

#include <atomic>

#include "stop_signals.h"

namespace {

// The handler runs on a thread of the system's, with no argument: it finds the object here.
std::atomic<std::stop_source*> stopping{nullptr};
std::atomic<std::atomic<int>*> signal_slot{nullptr};

BOOL WINAPI on_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (auto* slot = signal_slot.load()) slot->store(2);  // SIGINT's number
  if (auto* source = stopping.load()) source->request_stop();
  return TRUE;
}

}  // namespace

struct StopOnSignals::Waiter {};

StopOnSignals::StopOnSignals() : waiter_(std::make_unique<Waiter>()) {
  signal_slot.store(&signal_);
  stopping.store(&source_);
  ::SetConsoleCtrlHandler(on_control, TRUE);
}

StopOnSignals::~StopOnSignals() {
  ::SetConsoleCtrlHandler(on_control, FALSE);
  stopping.store(nullptr);
  signal_slot.store(nullptr);
}

std::optional<int> StopOnSignals::received() const {
  const int signal = signal_.load();
  if (signal == 0) return std::nullopt;
  return signal;
}
