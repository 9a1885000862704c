// Windows only: an owned handle, for the Windows platform files.
#pragma once

#include <windows.h>

#include <system_error>

#include "common/os/error.h"

namespace orvo::os {

// Owns one handle; move-only, so nothing is closed twice. Empty is null: INVALID_HANDLE_VALUE,
// which CreateFileW returns for a failure, is turned into null on the way in.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle)
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = handle;
  }
  // Closes now, for callers that must see the outcome (a file's last write may fail there).
  std::error_code close() {
    if (!::CloseHandle(release())) return last_error();
    return {};
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace orvo::os
