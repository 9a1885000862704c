// Windows side of fake_git/platform.h. Its own conversions to and from UTF-16, so the tests do not
// check the component's conversions against themselves.
#include <windows.h>

#include <csignal>
#include <cstdlib>

#include "fake_git/platform.h"

namespace fake_git {
namespace {

std::string narrow(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(out.empty() ? 0 : out.size() - 1);
  return out;
}

std::wstring widen(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  out.resize(out.empty() ? 0 : out.size() - 1);
  return out;
}

}  // namespace

void write_all(int stream, std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(bytes.size() < (1u << 20) ? bytes.size() : 1u << 20);
    if (!::WriteFile(handle, bytes.data(), chunk, &n, nullptr) || n == 0) std::_Exit(120);
    bytes.remove_prefix(n);
  }
}

std::size_t read_input(std::span<char> buffer) {
  DWORD n = 0;
  // A closed pipe's end of input shows as a failed read.
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer.data(),
                  static_cast<DWORD>(buffer.size()), &n, nullptr)) {
    return 0;
  }
  return n;
}

std::optional<std::string> get_env(const std::string& name) {
  const wchar_t* value = ::_wgetenv(widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  return narrow(value);
}

std::uint32_t own_pid() { return ::GetCurrentProcessId(); }

// TerminateProcess cannot be refused.
void ignore_termination() {}

// TerminateProcess runs no handler.
void remove_on_termination(const std::filesystem::path&) {}

std::optional<std::uint32_t> start_copy(const std::vector<std::string>& directives) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return std::nullopt;
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  // Directives hold no double quotes, so plain quoting is enough.
  std::wstring command_line = L"\"" + self + L"\" fake";
  for (const std::string& d : directives) command_line += L" \"" + widen(d) + L"\"";

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info)) {
    return std::nullopt;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

std::vector<std::string> stray_handles() {
  const HANDLE standard[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                              ::GetStdHandle(STD_ERROR_HANDLE)};
  std::vector<std::string> found;
  // Handle values are multiples of 4. A fresh process has few; an inherited handle keeps the
  // value it had in the parent, whose handles number a few hundred at most.
  for (std::uintptr_t value = 4; value < (1u << 12); value += 4) {
    const HANDLE handle = reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
    if (handle == standard[0] || handle == standard[1] || handle == standard[2]) continue;
    DWORD flags = 0;
    if (!::GetHandleInformation(handle, &flags)) continue;
    if (::GetFileType(handle) == FILE_TYPE_PIPE) found.push_back(std::to_string(value));
  }
  return found;
}

void end_by_signal(int signal) {
  std::raise(signal);
  std::_Exit(122);
}

std::string signal_report() { return "ignored:\nblocked:\n"; }

bool has_terminal() { return false; }

std::filesystem::path path_from_utf8(const std::string& text) { return widen(text); }

}  // namespace fake_git

// The wide entry point: the arguments exactly as the C runtime split the command line.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(fake_git::narrow(argv[i]));
  return fake_git::fake_git_main(args);
}
