#include <windows.h>
// The process memory counters; after windows.h, which it needs.
#include <psapi.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/process_tree_win.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

namespace {

constexpr std::string_view kNotFoundInSearchPath = "executable file not found in %PATH%";
// The exit code Kill gives the child; a child that ends with it after a Kill reads as killed.
constexpr UINT kKilledExitCode = 1;
constexpr int kKillSignal = 9;
// Each pipe buffers this much each way before a writer waits for its reader.
constexpr DWORD kPipeBuffer = 64 * 1024;

Error systemError(std::string_view op, std::string_view name, DWORD code) {
  return Error(Format("%s %s: %s", op, name, WindowsErrorText(code)));
}

}  // namespace

Fd::~Fd() { reset(); }

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, kNone)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, kNone);
  }
  return *this;
}

bool Fd::valid() const { return fd_ != nullptr && fd_ != INVALID_HANDLE_VALUE; }

void Fd::reset() {
  if (valid()) ::CloseHandle(fd_);
  fd_ = kNone;
}

// Our end is opened for overlapped I/O, so that a call blocked on it can be abandoned when
// another thread closes the pipe: each call waits on its own completion and on `cancel`.
struct PipeEnd::Native {
  Native(UniqueHandle h, UniqueHandle cancel) : h(std::move(h)), cancel(std::move(cancel)) {}

  bool enter() {
    std::lock_guard lock(mu);
    if (closed) return false;
    ++busy;
    return true;
  }

  void leave() {
    std::lock_guard lock(mu);
    --busy;
    if (closed && busy == 0) h.reset();
  }

  // Starts one overlapped transfer and waits for it or for Close. Returns the bytes moved, or
  // the system's error code (ERROR_OPERATION_ABORTED when the pipe was closed under us).
  DWORD transfer(bool reading, char* data, DWORD size, DWORD& moved) {
    OVERLAPPED ov{};
    UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done) return ::GetLastError();
    ov.hEvent = done.get();
    BOOL ok = reading ? ::ReadFile(h.get(), data, size, nullptr, &ov)
                      : ::WriteFile(h.get(), data, size, nullptr, &ov);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return ::GetLastError();
    if (!ok) {
      HANDLE waits[2] = {done.get(), cancel.get()};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(h.get(), &ov);
        // Whatever the transfer managed before the cancel took hold is still reported.
        if (::GetOverlappedResult(h.get(), &ov, &moved, TRUE) && moved > 0) return 0;
        return ERROR_OPERATION_ABORTED;
      }
    }
    if (!::GetOverlappedResult(h.get(), &ov, &moved, TRUE)) return ::GetLastError();
    return 0;
  }

  std::mutex mu;
  UniqueHandle h;
  UniqueHandle cancel;  // manual-reset event, set by Close while a call is running
  int busy = 0;
  bool closed = false;
};

struct PipeFactory {
  static std::shared_ptr<PipeEnd> make(UniqueHandle h, UniqueHandle cancel, std::string name) {
    return std::shared_ptr<PipeEnd>(new PipeEnd(
        std::make_unique<PipeEnd::Native>(std::move(h), std::move(cancel)), std::move(name)));
  }
};

PipeEnd::PipeEnd(std::unique_ptr<Native> native, std::string name)
    : native_(std::move(native)), name_(std::move(name)) {}

PipeEnd::~PipeEnd() = default;

Result<std::size_t> PipeEnd::Read(char* data, std::size_t size) {
  Native& n = *native_;
  if (!n.enter()) return Error(Format("read %s: file already closed", name_));
  DWORD moved = 0;
  const DWORD chunk = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  DWORD err = size == 0 ? 0 : n.transfer(true, data, chunk, moved);
  n.leave();
  // The child closing its end is the end of the stream, not a failure.
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED) {
    return std::size_t{0};
  }
  if (err == ERROR_OPERATION_ABORTED) return Error(Format("read %s: file already closed", name_));
  if (err != 0) return systemError("read", name_, err);
  return static_cast<std::size_t>(moved);
}

Error PipeEnd::WriteAll(const char* data, std::size_t size) {
  Native& n = *native_;
  if (!n.enter()) return Error(Format("write %s: file already closed", name_));
  Error result;
  while (size > 0) {
    DWORD moved = 0;
    const DWORD chunk = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    DWORD err = n.transfer(false, const_cast<char*>(data), chunk, moved);
    if (err == ERROR_OPERATION_ABORTED) {
      result = Error(Format("write %s: file already closed", name_));
      break;
    }
    if (err != 0) {
      result = systemError("write", name_, err);
      break;
    }
    data += moved;
    size -= moved;
  }
  n.leave();
  return result;
}

Error PipeEnd::Close() {
  Native& n = *native_;
  std::lock_guard lock(n.mu);
  if (n.closed) return Error(Format("close %s: file already closed", name_));
  n.closed = true;
  if (n.busy == 0) {
    n.h.reset();
  } else {
    ::SetEvent(n.cancel.get());
  }
  return Error();
}

Result<Pipe> MakePipe(PipeDirection direction, std::string name) {
  // Anonymous pipes cannot be waited on with a way out, so each pipe is a named one with a name
  // nobody else can guess in advance and a single instance.
  static std::atomic<unsigned> counter{0};
  const std::wstring pipeName =
      Widen(Format("\\\\.\\pipe\\tarvex-%d-%d-%d", static_cast<int>(::GetCurrentProcessId()),
                   static_cast<int>(::GetTickCount()), static_cast<int>(++counter)));
  const bool childReads = direction == PipeDirection::kChildReads;
  UniqueHandle ours(::CreateNamedPipeW(
      pipeName.c_str(),
      (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
          FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, nullptr));
  if (!ours) return systemError("pipe", name, ::GetLastError());
  // Not inheritable: Start hands the child an inheritable copy of exactly the ends it is given.
  UniqueHandle theirs(::CreateFileW(
      pipeName.c_str(),
      childReads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
      nullptr, OPEN_EXISTING, 0, nullptr));
  if (!theirs) return systemError("pipe", name, ::GetLastError());
  UniqueHandle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancel) return systemError("pipe", name, ::GetLastError());
  Pipe pipe;
  pipe.child = Fd(theirs.release());
  pipe.parent = PipeFactory::make(std::move(ours), std::move(cancel), std::move(name));
  return pipe;
}

std::string ExitState::String() const {
  // Exit codes are unsigned on Windows (a crash ends with 0xC0000005, printed as 3221225477).
  if (exited) return Format("exit status %v", static_cast<std::uint32_t>(code));
  if (signal == kKillSignal) return "signal: killed";
  return Format("signal: %d", signal);
}

namespace {

bool isFile(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool hasExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.find_first_of("\\/", dot) == std::string_view::npos;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string envValue(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return Narrow(value);
}

// `base` as an existing file, as written or with one of the executable extensions the system
// tries (PATHEXT) when it carries none of its own.
std::string withExtension(const std::string& base) {
  if (hasExtension(base) && isFile(Widen(base))) return base;
  std::string extensions = envValue(L"PATHEXT");
  if (extensions.empty()) extensions = ".COM;.EXE;.BAT;.CMD";
  for (const std::string& ext : splitList(extensions)) {
    if (isFile(Widen(base + ext))) return base + ext;
  }
  return {};
}

std::string lookPath(const std::string& name) {
  for (const std::string& dir : splitList(envValue(L"PATH"))) {
    std::string folder = dir;
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    if (folder.empty()) continue;
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    std::string found = withExtension(folder + name);
    if (!found.empty()) return found;
  }
  return {};
}

std::string fullPath(const std::string& path) {
  std::wstring wide = Widen(path);
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return Narrow(out);
}

// An inheritable copy of `h` for the child alone; the original stays ours and not inheritable,
// so a child started at the same time by another thread cannot pick it up.
Result<UniqueHandle> inheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return systemError("dup", "standard stream", ::GetLastError());
  }
  return UniqueHandle(copy);
}

Result<UniqueHandle> nullDevice(bool forReading) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle h(::CreateFileW(L"NUL", forReading ? GENERIC_READ : GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) return systemError("open", "NUL", ::GetLastError());
  return h;
}

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list_, count, 0, &size)) list_ = nullptr;
  }
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::string ProgramFileFor(const std::string& program) {
  const std::string full = fullPath(program);
  std::string found = withExtension(full);
  if (found.empty() && isFile(Widen(full))) found = full;
  return found;
}

struct ChildProcess::Native {
  explicit Native(UniqueHandle process) : process(std::move(process)) {}
  // Held until the object goes, so the pid cannot pass to another process before then.
  UniqueHandle process;
  bool killed = false;  // guarded by the owner's mutex
};

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(SpawnOptions options) {
  if (options.program.empty()) return Error("exec: no command");
  std::string path;
  if (options.program.find_first_of("\\/") == std::string::npos) {
    path = lookPath(options.program);
    if (path.empty()) {
      return Error(Format("exec: %q: %s", options.program, kNotFoundInSearchPath));
    }
  } else {
    path = withExtension(fullPath(options.program));
    if (path.empty()) path = fullPath(options.program);
  }
  if (!options.dir.empty()) {
    DWORD attributes = ::GetFileAttributesW(Widen(options.dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return systemError("chdir", options.dir, ::GetLastError());
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return systemError("chdir", options.dir, ERROR_DIRECTORY);
    }
  }

  UniqueHandle streams[3];
  Fd* given[3] = {&options.stdinFd, &options.stdoutFd, &options.stderrFd};
  for (int i = 0; i < 3; ++i) {
    auto h = given[i]->valid() ? inheritableCopy(given[i]->get()) : nullDevice(i == 0);
    if (!h.ok()) return h.error();
    streams[i] = std::move(*h);
  }
  // Exactly these three copies reach the child, whatever else is inheritable at this moment.
  std::vector<HANDLE> inherited;
  for (auto& s : streams) inherited.push_back(s.get());
  AttributeList attributes(1);
  if (attributes.get() == nullptr ||
      !::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
    return systemError("fork/exec", path, ::GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams[0].get();
  startup.StartupInfo.hStdOutput = streams[1].get();
  startup.StartupInfo.hStdError = streams[2].get();
  startup.lpAttributeList = attributes.get();

  std::wstring application = Widen(path);
  std::wstring commandLine = Widen(JoinCommandLine(options.program, options.args));
  std::wstring dir = Widen(options.dir);
  PROCESS_INFORMATION info{};
  BOOL started =
      ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW |
                           EXTENDED_STARTUPINFO_PRESENT,
                       nullptr, dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &info);
  const DWORD err = started ? 0 : ::GetLastError();
  // The child holds its own copies now (or never will).
  options.stdinFd.reset();
  options.stdoutFd.reset();
  options.stderrFd.reset();
  if (!started) return systemError("fork/exec", path, err);
  ::CloseHandle(info.hThread);
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(static_cast<int>(info.dwProcessId),
                       std::make_unique<Native>(UniqueHandle(info.hProcess)), path));
}

ChildProcess::ChildProcess(int pid, std::unique_ptr<Native> native, std::string program)
    : pid_(pid), native_(std::move(native)), program_(std::move(program)) {}

ChildProcess::~ChildProcess() = default;

Result<ExitState> ChildProcess::reap() {
  std::lock_guard lock(mu_);
  if (state_) return *state_;
  DWORD code = 0;
  if (!::GetExitCodeProcess(native_->process.get(), &code)) {
    return Error(Format("wait: %s", WindowsErrorText(::GetLastError())));
  }
  ExitState s;
  if (native_->killed && code == kKilledExitCode) {
    s.signal = kKillSignal;
  } else {
    s.exited = true;
    s.code = static_cast<int>(code);
  }
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (::K32GetProcessMemoryInfo(native_->process.get(), &memory, sizeof memory)) {
    s.maxRssKiB = static_cast<std::int64_t>(memory.PeakWorkingSetSize / 1024);
  }
  state_ = s;
  return s;
}

Result<std::optional<ExitState>> ChildProcess::Wait(
    std::optional<std::chrono::milliseconds> timeout) {
  {
    std::lock_guard lock(mu_);
    if (state_) return std::optional<ExitState>(*state_);
  }
  DWORD ms = INFINITE;
  if (timeout) {
    // INFINITE is all ones; anything longer than the largest finite wait is waited in full.
    long long wanted = timeout->count() < 0 ? 0 : timeout->count();
    ms = wanted >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(wanted);
  }
  switch (::WaitForSingleObject(native_->process.get(), ms)) {
    case WAIT_OBJECT_0:
      break;
    case WAIT_TIMEOUT:
      return std::optional<ExitState>();
    default:
      return Error(Format("wait: %s", WindowsErrorText(::GetLastError())));
  }
  auto s = reap();
  if (!s.ok()) return s.error();
  return std::optional<ExitState>(*s);
}

Error ChildProcess::Kill(bool withChildren) {
  std::lock_guard lock(mu_);
  if (state_ || ::WaitForSingleObject(native_->process.get(), 0) == WAIT_OBJECT_0) {
    return Error("os: process already finished");
  }
  DWORD err = 0;
  if (withChildren) {
    err = KillProcessTree(static_cast<DWORD>(pid_), native_->process.get());
  } else if (!::TerminateProcess(native_->process.get(), kKilledExitCode)) {
    err = ::GetLastError();
  }
  if (err != 0) {
    // A child that ended while the kill was under way has ended all the same.
    if (::WaitForSingleObject(native_->process.get(), 0) == WAIT_OBJECT_0) {
      return Error("os: process already finished");
    }
    return Error(Format("kill %d: %s", pid_, WindowsErrorText(err)));
  }
  native_->killed = true;
  return Error();
}

}  // namespace tarvex::platform
