// Windows side of os/pipe.h: only Win32 code here (named pipes).
#include <windows.h>

#include <atomic>
#include <string>

#include "common/os/error.h"
#include "common/os/pipe.h"

namespace orvo::os {

// A named pipe, because anonymous pipes cannot be read or written overlapped: our end works
// with events that can be waited on together with the child's exit and the wake-up of
// `Child::kill`.
tl::expected<Pipe, std::error_code> make_pipe(PipeKind kind) {
  if (kind == PipeKind::Wake) return tl::unexpected(std::make_error_code(std::errc::not_supported));
  static std::atomic<unsigned long long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\orvo-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial.fetch_add(1));
  const bool to_us = kind == PipeKind::FromChild;
  // FIRST_PIPE_INSTANCE: fail rather than share a name some other process made first.
  UniqueHandle ours(::CreateNamedPipeW(
      name.c_str(),
      (to_us ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
          FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      to_us ? 0 : 65536, to_us ? 65536 : 0, 0, nullptr));
  if (!ours) return tl::unexpected(last_error());
  // Not inheritable: an inheritable copy exists only inside CreateProcessW. The attribute right
  // of the other direction too: runtimes ask a standard handle what it is.
  UniqueHandle childs(::CreateFileW(
      name.c_str(),
      to_us ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!childs) return tl::unexpected(last_error());
  if (to_us) return Pipe{std::move(ours), std::move(childs)};
  return Pipe{std::move(childs), std::move(ours)};
}

void widen_pipe(const Handle&) {}

}  // namespace orvo::os
