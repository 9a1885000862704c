// Windows side of git/process.h: only Win32 code here (CreateProcessW, job objects, overlapped
// named pipes).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/command_line.h"
#include "common/git/git.h"
#include "common/git/output_buffer.h"
#include "common/git/process.h"
#include "common/os/utf16.h"

namespace orvo::git::process {
namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Owns one handle; move-only so nothing is closed twice. Empty is null: INVALID_HANDLE_VALUE
// from CreateFileW is turned into null on the way in.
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

 private:
  HANDLE handle_ = nullptr;
};

struct Pipe {
  UniqueHandle ours;
  UniqueHandle childs;  // inheritable; closed here once the child has it
};

SECURITY_ATTRIBUTES inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// A named pipe, because anonymous pipes cannot be read overlapped: our end reads with events that
// can be waited on together with the wake-up of `terminate`.
tl::expected<Pipe, std::error_code> make_output_pipe() {
  static std::atomic<unsigned long long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\orvo-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial.fetch_add(1));
  // FIRST_PIPE_INSTANCE: fail rather than share a name some other process made first.
  UniqueHandle ours(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!ours) return tl::unexpected(last_error());
  SECURITY_ATTRIBUTES inherit = inheritable();
  // Read attributes too: runtimes ask a standard handle what it is.
  UniqueHandle childs(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!childs) return tl::unexpected(last_error());
  return Pipe{std::move(ours), std::move(childs)};
}

tl::expected<Pipe, std::error_code> make_input_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return tl::unexpected(last_error());
  Pipe pipe{UniqueHandle(write), UniqueHandle(read)};
  if (!::SetHandleInformation(pipe.childs.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return tl::unexpected(last_error());
  }
  return pipe;
}

tl::expected<UniqueHandle, std::error_code> open_null_device() {
  SECURITY_ATTRIBUTES inherit = inheritable();
  UniqueHandle null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null) return tl::unexpected(last_error());
  return null;
}

// A program named with a directory is taken as it is, as posix_spawnp does. A bare name is
// looked up as name.exe in the directories of PATH, in order, and nowhere else: CreateProcessW's
// own search would try the application's and the current directory first, where a planted
// program would run, and a .bat or .cmd would go through the command interpreter, which parses
// the arguments again. Relative entries are skipped for the same reason as the current directory.
tl::expected<std::wstring, std::error_code> find_program(std::string_view program) {
  if (program.find_first_of("/\\") != std::string_view::npos) return os::to_utf16(program);
  const std::wstring path = os::get_env_utf16(L"PATH").value_or(L"");
  const std::wstring file = os::to_utf16(program) + L".exe";
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(L';', begin);
    if (end == std::wstring::npos) end = path.size();
    const std::filesystem::path dir(path.substr(begin, end - begin));
    begin = end + 1;
    if (!dir.is_absolute()) continue;
    const std::wstring candidate = (dir / file).wstring();
    const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return candidate;
    }
  }
  return tl::unexpected(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  const auto upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// A variable's name in an entry of an environment block; a leading '=' belongs to the name (the
// system's hidden per-drive directories).
std::wstring_view entry_name(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

// The child's environment as CreateProcessW takes it: "name=value" entries, each ended by a NUL,
// one more NUL at the end, sorted by name ignoring case as the system keeps its own. Empty when
// nothing changes, for the child to inherit ours.
tl::expected<std::wstring, std::error_code> environment_block(const Environment& env) {
  if (env.unset.empty() && env.set.empty()) return std::wstring();
  std::vector<std::wstring> removed;
  for (const std::string& name : env.unset) removed.push_back(os::to_utf16(name));
  for (const auto& pair : env.set) removed.push_back(os::to_utf16(pair.first));

  std::vector<std::wstring> entries;
  wchar_t* const own = ::GetEnvironmentStringsW();
  if (own == nullptr) return tl::unexpected(last_error());
  for (const wchar_t* entry = own; *entry != L'\0';) {
    const std::wstring_view text(entry);
    const std::wstring_view name = entry_name(text);
    if (std::none_of(removed.begin(), removed.end(),
                     [&](const std::wstring& r) { return same_name(r, name); })) {
      entries.emplace_back(text);
    }
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(own);
  for (const auto& [name, value] : env.set) entries.push_back(os::to_utf16(name + "=" + value));

  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring_view x = entry_name(a);
        const std::wstring_view y = entry_name(b);
        return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                      static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // An empty environment still needs its end; the extra NUL ends a non-empty one.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

class AttributeList {
 public:
  AttributeList() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (::InitializeProcThreadAttributeList(get(), 1, 0, &size)) initialised_ = true;
  }
  ~AttributeList() {
    if (initialised_) ::DeleteProcThreadAttributeList(get());
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  bool initialised() const { return initialised_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
};

// One overlapped read at a time on one of the child's output pipes.
class Reader {
 public:
  explicit Reader(HANDLE pipe)
      : pipe_(pipe), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // The system writes into the buffer until the read completes: never leave one behind.
  ~Reader() { cancel(); }

  bool valid() const { return static_cast<bool>(event_); }
  bool open() const { return open_; }
  HANDLE event() const { return event_.get(); }

  // Starts the next read; at the end of the output marks the reader closed.
  std::error_code start() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    const std::span<char> space = buffer_.space();
    // Completion sets the event also when ReadFile finishes at once, so both cases wait for it.
    if (::ReadFile(pipe_, space.data(), static_cast<DWORD>(space.size()), nullptr, &overlapped_) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return {};
    }
    return finished(::GetLastError());
  }

  // Takes the completed read (its event is set) and starts the next.
  std::error_code complete() {
    DWORD n = 0;
    pending_ = false;
    if (!::GetOverlappedResult(pipe_, &overlapped_, &n, FALSE)) return finished(::GetLastError());
    buffer_.commit(n);
    return start();
  }

  void cancel() {
    if (!pending_) return;
    DWORD n = 0;
    ::CancelIoEx(pipe_, &overlapped_);
    ::GetOverlappedResult(pipe_, &overlapped_, &n, TRUE);
    pending_ = false;
  }

  std::string take() { return buffer_.take(); }

 private:
  std::error_code finished(DWORD error) {
    open_ = false;
    // The writing end is closed: every process that held it has closed it or ended.
    if (error == ERROR_BROKEN_PIPE) return {};
    return {static_cast<int>(error), std::system_category()};
  }

  HANDLE pipe_;
  UniqueHandle event_;
  OVERLAPPED overlapped_{};
  OutputBuffer buffer_;
  bool pending_ = false;
  bool open_ = true;
};

// A name the environment cannot hold (empty, with '=' or a NUL) or a value with a NUL would
// reach the child as some other variable.
bool valid_changes(const Environment& env) {
  for (const auto& [name, value] : env.set) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

struct Child::State {
  UniqueHandle process;
  DWORD pid = 0;
  // Kills the child and all it started; closing the last handle kills whatever is left.
  UniqueHandle job;
  UniqueHandle in;
  UniqueHandle out;
  UniqueHandle err;
  // Set by `terminate`, so `communicate` stops even if a process outside the job holds the pipes.
  UniqueHandle wake;
};

tl::expected<Child, std::error_code> Child::start(std::string_view program,
                                                  std::span<const std::string> args, Input input,
                                                  const Environment& env) {
  if (!valid_changes(env)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto application = find_program(program);
  if (!application) return tl::unexpected(application.error());
  auto environment = environment_block(env);
  if (!environment) return tl::unexpected(environment.error());
  std::wstring command_line =
      os::to_utf16(windows_command_line(os::to_utf8_lossy(*application), args));

  auto out = make_output_pipe();
  if (!out) return tl::unexpected(out.error());
  auto err = make_output_pipe();
  if (!err) return tl::unexpected(err.error());
  Pipe in;
  if (input == Input::Pipe) {
    auto made = make_input_pipe();
    if (!made) return tl::unexpected(made.error());
    in = std::move(*made);
  } else {
    auto null = open_null_device();
    if (!null) return tl::unexpected(null.error());
    in.childs = std::move(*null);
  }

  auto state = std::make_unique<State>();
  state->wake = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->wake) return tl::unexpected(last_error());
  state->job = UniqueHandle(::CreateJobObjectW(nullptr, nullptr));
  if (!state->job) return tl::unexpected(last_error());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(state->job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return tl::unexpected(last_error());
  }

  // Only these three are inherited, even though other threads may be creating inheritable
  // handles for their own children at this moment.
  HANDLE inherited[3] = {in.childs.get(), out->childs.get(), err->childs.get()};
  AttributeList attributes;
  if (!attributes.initialised() ||
      !::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited, sizeof inherited, nullptr, nullptr)) {
    return tl::unexpected(last_error());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  startup.lpAttributeList = attributes.get();

  // Suspended until it is in the job, so nothing it starts can escape the kill.
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                            CREATE_UNICODE_ENVIRONMENT,
                        environment->empty() ? nullptr : environment->data(), nullptr,
                        &startup.StartupInfo, &info)) {
    return tl::unexpected(last_error());
  }
  state->process = UniqueHandle(info.hProcess);
  state->pid = info.dwProcessId;
  const UniqueHandle thread(info.hThread);
  if (!::AssignProcessToJobObject(state->job.get(), state->process.get()) ||
      ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const std::error_code error = last_error();
    ::TerminateProcess(state->process.get(), 1);
    ::WaitForSingleObject(state->process.get(), INFINITE);
    return tl::unexpected(error);
  }

  state->in = std::move(in.ours);
  state->out = std::move(out->ours);
  state->err = std::move(err->ours);
  return Child(std::move(state));
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (!state_ || !state_->process) return;
  if (::WaitForSingleObject(state_->process.get(), 0) == WAIT_TIMEOUT) {
    terminate();
    ::WaitForSingleObject(state_->process.get(), INFINITE);
  }
}

std::uint32_t Child::pid() const { return state_->pid; }

std::error_code Child::write_input(std::string_view bytes) {
  const UniqueHandle in = std::move(state_->in);
  if (!in) return std::make_error_code(std::errc::bad_file_descriptor);
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    // A reader that is gone fails the write (ERROR_NO_DATA); Windows raises no signal.
    if (!::WriteFile(in.get(), bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

tl::expected<Captured, std::error_code> Child::communicate() {
  State& s = *state_;
  Reader readers[2] = {Reader(s.out.get()), Reader(s.err.get())};
  for (Reader& reader : readers) {
    if (!reader.valid()) return tl::unexpected(last_error());
    if (const std::error_code error = reader.start()) return tl::unexpected(error);
  }
  for (;;) {
    HANDLE events[3] = {s.wake.get()};
    Reader* waiting[3] = {nullptr};
    DWORD count = 1;
    for (Reader& reader : readers) {
      if (!reader.open()) continue;
      waiting[count] = &reader;
      events[count++] = reader.event();
    }
    if (count == 1) break;
    const DWORD signalled = ::WaitForMultipleObjects(count, events, FALSE, INFINITE);
    if (signalled == WAIT_OBJECT_0) break;  // terminated: what is left is a stray process's
    if (signalled >= WAIT_OBJECT_0 + count) {
      return tl::unexpected(last_error());
    }
    if (const std::error_code error = waiting[signalled - WAIT_OBJECT_0]->complete()) {
      return tl::unexpected(error);
    }
  }
  for (Reader& reader : readers) reader.cancel();
  s.out.reset();
  s.err.reset();

  if (::WaitForSingleObject(s.process.get(), INFINITE) != WAIT_OBJECT_0) {
    return tl::unexpected(last_error());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(s.process.get(), &code)) return tl::unexpected(last_error());
  return Captured{readers[0].take(), readers[1].take(), Exit{static_cast<int>(code)}};
}

void Child::terminate() const {
  // The job holds every process the child started; the exit code says nothing, the caller's
  // own record of the kill does.
  if (!::TerminateJobObject(state_->job.get(), 1)) ::TerminateProcess(state_->process.get(), 1);
  ::SetEvent(state_->wake.get());
}

}  // namespace orvo::git::process

namespace orvo::git {
void kill_by_pid(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}
}  // namespace orvo::git
