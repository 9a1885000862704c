// The signals that end the command (SIGTERM, SIGINT, SIGHUP; on Windows Ctrl-C and Ctrl-Break)
// turned into a stop of the pull that runs, which then ends as at its limit and records nothing.
// One file per platform (stop_signals_posix.cpp, stop_signals_windows.cpp).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

class StopOnSignals {
 public:
  // Made first in main, before any other thread starts (POSIX: the signals are blocked in every
  // thread and taken by one of this object's own).
  StopOnSignals();
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // The number of the signal that asked for the stop (POSIX's numbers; Ctrl-C and Ctrl-Break are
  // SIGINT's 2), if one did.
  std::optional<int> received() const;

 private:
  struct Waiter;  // the platform's listener
  std::stop_source source_;
  std::atomic<int> signal_{0};
  std::unique_ptr<Waiter> waiter_;
};
