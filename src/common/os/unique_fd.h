// POSIX only: an owned file descriptor, for the POSIX platform files.
#pragma once

#include <unistd.h>

#include <system_error>

#include "common/os/error.h"

namespace orvo::os {

// Owns one descriptor; move-only, so nothing is closed twice.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, for callers that must see close's error (a deferred write error shows there).
  std::error_code close() {
    if (::close(release()) != 0) return last_error();
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace orvo::os
