// Windows side of os/process.h: only Win32 code here (CreateProcessW, job objects, overlapped I/O
// on the pipes of os/pipe.h).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os/command_line.h"
#include "common/os/error.h"
#include "common/os/output_buffer.h"
#include "common/os/pipe.h"
#include "common/os/process.h"
#include "common/os/process_checks.h"
#include "common/os/program_search.h"
#include "common/os/unique_handle.h"
#include "common/os/utf16.h"

// mingw-w64 declares it only for _WIN32_WINNT 0x0A00 and later; the value is the system's
// (attribute 13, an input), which Windows before 10 refuses and we then do without.
#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
#define PROC_THREAD_ATTRIBUTE_JOB_LIST ProcThreadAttributeValue(13, FALSE, TRUE, FALSE)
#endif

namespace orvo::os {
namespace {

using os::last_error;
using os::UniqueHandle;

tl::expected<UniqueHandle, std::error_code> open_null_device() {
  UniqueHandle null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null) return tl::unexpected(last_error());
  return null;
}

// An inheritable copy of a handle, for the moment of CreateProcessW only: a CreateProcessW of
// another thread that inherits every inheritable handle would otherwise take our child's pipe
// ends too, and hold its output open as long as that other child lives.
tl::expected<UniqueHandle, std::error_code> inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return tl::unexpected(last_error());
  }
  return UniqueHandle(copy);
}

// A program named with a directory is taken as it is, as posix_spawnp does. A bare name is
// looked up as name.exe in the folders of PATH, in order, read as the command interpreter reads
// them (quoted entries, spaces trimmed), and nowhere else: CreateProcessW's own search would try
// the application's and the current folder first, where a planted program would run, and a .bat
// or .cmd would go through the command interpreter, which parses the arguments again. Relative
// entries are skipped for the same reason as the current folder.
tl::expected<std::wstring, std::error_code> find_program(std::string_view program) {
  if (program.find_first_of("/\\") != std::string_view::npos) return os::to_utf16(program);
  const std::wstring path = os::get_env_utf16(L"PATH").value_or(L"");
  const std::wstring file = os::to_utf16(program) + L".exe";
  for (const std::wstring& folder : windows_path_folders(path)) {
    const std::wstring candidate = windows_join(folder, file);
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
  for (auto pair = env.set.begin(); pair != env.set.end(); ++pair) {
    const std::string& name = pair->first;
    // A later pair for the same name replaces this one.
    if (std::any_of(pair + 1, env.set.end(), [&](const auto& p) {
          return same_name(os::to_utf16(p.first), os::to_utf16(name));
        })) {
      continue;
    }
    std::string entry = name;
    entry += '=';
    entry += pair->second;
    entries.push_back(os::to_utf16(entry));
  }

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

// The handle list and the job list.
class AttributeList {
 public:
  AttributeList() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
    storage_.resize(size);
    if (::InitializeProcThreadAttributeList(get(), 2, 0, &size)) initialised_ = true;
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

// Cancels an overlapped read or write and waits until the system is done with its buffer.
void cancel_io(HANDLE pipe, OVERLAPPED& overlapped) {
  DWORD n = 0;
  ::CancelIoEx(pipe, &overlapped);
  ::GetOverlappedResult(pipe, &overlapped, &n, TRUE);
}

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
    cancel_io(pipe_, overlapped_);
    pending_ = false;
  }

  bool known_utf8() const { return buffer_.known_utf8(); }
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

// Overlapped writes of the input to the child's standard input, one chunk at a time. A write
// that fails (the child closed its end, ERROR_NO_DATA) drops the rest, silently.
class Writer {
 public:
  Writer(HANDLE pipe, std::string_view bytes)
      : pipe_(pipe), bytes_(bytes), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { cancel(); }

  bool valid() const { return static_cast<bool>(event_); }
  bool pending() const { return pending_; }
  HANDLE event() const { return event_.get(); }

  void start() {
    if (pipe_ == nullptr || bytes_.empty()) return;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes_.size(), 1 << 20));
    pending_ = ::WriteFile(pipe_, bytes_.data(), chunk, nullptr, &overlapped_) ||
               ::GetLastError() == ERROR_IO_PENDING;
  }

  void complete() {
    DWORD n = 0;
    pending_ = false;
    if (!::GetOverlappedResult(pipe_, &overlapped_, &n, FALSE)) return;
    bytes_.remove_prefix(n);
    start();
  }

  void cancel() {
    if (!pending_) return;
    cancel_io(pipe_, overlapped_);
    pending_ = false;
  }

 private:
  HANDLE pipe_;
  std::string_view bytes_;
  UniqueHandle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

}  // namespace

struct Child::State {
  UniqueHandle process;
  DWORD pid = 0;
  // Kills the child and all it started; closing the last handle kills whatever is left, unless
  // the child ended by itself (then its leftovers are not ours to end).
  UniqueHandle job;
  std::atomic<bool> killed{false};
  UniqueHandle in;
  UniqueHandle out;
  UniqueHandle err;
  // Set by `kill`, so `communicate` stops even if a process outside the job holds the pipes.
  UniqueHandle wake;
};

tl::expected<Child, std::error_code> Child::start(std::string_view program,
                                                  std::span<const std::string> args, Input input,
                                                  const Environment& env) {
  if (!startable(args, env)) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto application = find_program(program);
  if (!application) return tl::unexpected(application.error());
  auto environment = environment_block(env);
  if (!environment) return tl::unexpected(environment.error());
  std::wstring command_line =
      os::to_utf16(windows_command_line(os::to_utf8_lossy(*application), args));
  // CreateProcessW takes 32,767 characters with the final NUL; a longer line is cut.
  if (command_line.size() >= 32767) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }

  auto out = make_pipe(PipeKind::FromChild);
  if (!out) return tl::unexpected(out.error());
  auto err = make_pipe(PipeKind::FromChild);
  if (!err) return tl::unexpected(err.error());
  Pipe in;
  if (input == Input::Pipe) {
    auto made = make_pipe(PipeKind::ToChild);
    if (!made) return tl::unexpected(made.error());
    in = std::move(*made);
  } else {
    auto null = open_null_device();
    if (!null) return tl::unexpected(null.error());
    in.read = std::move(*null);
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
  // handles for their own children at this moment; and they are inheritable only until the
  // call returns.
  UniqueHandle copies[3];
  const HANDLE childs[3] = {in.read.get(), out->write.get(), err->write.get()};
  for (int i = 0; i < 3; ++i) {
    auto copy = inheritable_copy(childs[i]);
    if (!copy) return tl::unexpected(copy.error());
    copies[i] = std::move(*copy);
  }
  HANDLE inherited[3] = {copies[0].get(), copies[1].get(), copies[2].get()};
  AttributeList attributes;
  if (!attributes.initialised() ||
      !::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited, sizeof inherited, nullptr, nullptr)) {
    return tl::unexpected(last_error());
  }
  // Born in the job: a host that ends at any moment after the call takes git with it. A system
  // that refuses the attribute (before Windows 10) gets the assignment below instead.
  HANDLE jobs[1] = {state->job.get()};
  ::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs,
                              sizeof jobs, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  startup.lpAttributeList = attributes.get();

  // Suspended until it is known to be in the job, so nothing it starts can escape the kill
  // where the job list was not taken.
  PROCESS_INFORMATION info{};
  const bool created = ::CreateProcessW(
      application->c_str(), command_line.data(), nullptr, nullptr, TRUE,
      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
          CREATE_UNICODE_ENVIRONMENT,
      environment->empty() ? nullptr : environment->data(), nullptr, &startup.StartupInfo, &info);
  const std::error_code create_error = created ? std::error_code() : last_error();
  for (UniqueHandle& copy : copies) copy.reset();
  if (!created) return tl::unexpected(create_error);
  state->process = UniqueHandle(info.hProcess);
  state->pid = info.dwProcessId;
  const UniqueHandle thread(info.hThread);
  BOOL in_job = FALSE;
  if (!::IsProcessInJob(state->process.get(), state->job.get(), &in_job)) in_job = FALSE;
  if ((!in_job && !::AssignProcessToJobObject(state->job.get(), state->process.get())) ||
      ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const std::error_code error = last_error();
    ::TerminateProcess(state->process.get(), 1);
    ::WaitForSingleObject(state->process.get(), INFINITE);
    return tl::unexpected(error);
  }

  state->in = std::move(in.write);
  state->out = std::move(out->read);
  state->err = std::move(err->read);
  return Child(std::move(state));
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (!state_ || !state_->process) return;
  if (::WaitForSingleObject(state_->process.get(), 0) == WAIT_TIMEOUT) {
    kill();
    ::WaitForSingleObject(state_->process.get(), INFINITE);
  } else if (!state_->killed.load()) {
    // Ended by itself: a process it left behind lives on when the job's handle closes.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION none{};
    ::SetInformationJobObject(state_->job.get(), JobObjectExtendedLimitInformation, &none,
                              sizeof none);
  }
}

std::uint32_t Child::pid() const { return state_->pid; }

tl::expected<Captured, std::error_code> Child::communicate(std::string_view input,
                                                           OutputStamp* last_output) {
  using clock = std::chrono::steady_clock;
  State& s = *state_;
  Reader readers[2] = {Reader(s.out.get()), Reader(s.err.get())};
  for (Reader& reader : readers) {
    if (!reader.valid()) return tl::unexpected(last_error());
    if (const std::error_code error = reader.start()) return tl::unexpected(error);
  }
  Writer writer(s.in.get(), input);
  if (!writer.valid()) return tl::unexpected(last_error());
  writer.start();
  const auto close_input = [&] {
    writer.cancel();
    s.in.reset();  // the child sees the end of its input
  };
  if (!writer.pending()) close_input();

  bool exited = false;
  bool woken = false;  // by `kill`: what is left is a stray process's
  std::optional<clock::time_point> drain_until;
  while (!woken) {
    enum Kind { Wake, Exited, Read, Written };
    HANDLE events[5] = {s.wake.get()};
    Kind kinds[5] = {Wake};
    Reader* waiting[5] = {nullptr};
    DWORD count = 1;
    if (!exited) {
      kinds[count] = Exited;
      events[count++] = s.process.get();
    }
    for (Reader& reader : readers) {
      if (!reader.open()) continue;
      kinds[count] = Read;
      waiting[count] = &reader;
      events[count++] = reader.event();
    }
    if (!readers[0].open() && !readers[1].open()) break;
    if (writer.pending()) {
      kinds[count] = Written;
      events[count++] = writer.event();
    }
    DWORD timeout = INFINITE;
    if (drain_until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until - clock::now());
      timeout = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    }
    const DWORD signalled = ::WaitForMultipleObjects(count, events, FALSE, timeout);
    if (signalled == WAIT_TIMEOUT) break;  // a process git left behind holds the pipes
    if (signalled >= WAIT_OBJECT_0 + count) return tl::unexpected(last_error());
    const DWORD index = signalled - WAIT_OBJECT_0;
    switch (kinds[index]) {
      case Wake:
        woken = true;
        break;
      case Exited:
        exited = true;
        close_input();
        drain_until = clock::now() + drain_time;
        break;
      case Read:
        if (const std::error_code error = waiting[index]->complete()) {
          return tl::unexpected(error);
        }
        // A completed read, the last one at the output's end too: output came.
        if (last_output != nullptr) {
          last_output->store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        }
        break;
      case Written:
        writer.complete();
        if (!writer.pending()) close_input();
        break;
    }
  }
  for (Reader& reader : readers) reader.cancel();
  close_input();
  s.out.reset();
  s.err.reset();

  // Bounded by the watchdog's kill when the pipes closed before the child ended.
  if (::WaitForSingleObject(s.process.get(), INFINITE) != WAIT_OBJECT_0) {
    return tl::unexpected(last_error());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(s.process.get(), &code)) return tl::unexpected(last_error());
  const bool utf8 = readers[0].known_utf8();
  return Captured{readers[0].take(), readers[1].take(), Exit{static_cast<int>(code), std::nullopt},
                  utf8};
}

std::error_code children_waitable() { return {}; }

// No polite request to end exists for a process without a window.
void Child::terminate() const { kill(); }

void Child::kill() const {
  state_->killed.store(true);
  // The job holds every process the child started; the exit code says nothing, the caller's
  // own record of the kill does.
  if (!::TerminateJobObject(state_->job.get(), 1)) ::TerminateProcess(state_->process.get(), 1);
  ::SetEvent(state_->wake.get());
}

void kill_by_pid(std::uint32_t pid) {
  const UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (process) ::TerminateProcess(process.get(), 1);
}

bool process_alive(std::uint64_t pid) {
  if (pid > MAXDWORD) return false;
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                           static_cast<DWORD>(pid)));
  // Refused access means that the process is there, owned by someone else.
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace orvo::os
