#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "platform/clock.h"
#include "platform/local_pipe.h"
#include "platform/os_error.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

namespace {

// How often a dial looks again whether an instance of a busy pipe has come free. Looking, not
// WaitNamedPipe, so that the wait goes through the clock seam.
constexpr std::chrono::milliseconds kBusyRetryStep(10);

// Deadlines arrive as points on the real-time clock but are kept and timed on the monotonic
// one: a step of the system time must neither cut an exchange short nor stretch it.
std::int64_t monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An unnamed event.
UniqueHandle newEvent(bool autoReset) {
  return UniqueHandle(::CreateEventW(nullptr, autoReset ? FALSE : TRUE, FALSE, nullptr));
}

}  // namespace

struct LocalPipe::Impl {
  // One direction's deadline: the monotonic time in nanoseconds (0 for none), and an event that
  // wakes an operation blocked in that direction when the deadline changes.
  struct Deadline {
    std::atomic<std::int64_t> at{0};
    UniqueHandle changed = newEvent(true);
    bool passed() const {
      const std::int64_t t = at.load();
      return t != 0 && monotonicNow() >= t;
    }
  };

  bool enter() {
    std::lock_guard lock(mu);
    if (closing) return false;
    ++busy;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--busy == 0 && closing) idle.notify_all();
  }
  struct Leave {
    Impl* impl;
    ~Leave() { impl->leave(); }
  };

  // Runs one overlapped ReadFile or WriteFile to its end: completed, failed, cut short by Close
  // (kErrPipeClosed) or by the deadline (kErrPipeTimeout). Returns the Win32 error (0 on
  // success) and the bytes moved; an Error only for Close and the deadline.
  Error transfer(bool reading, char* data, DWORD size, DWORD& moved, DWORD& err,
                 const Deadline& deadline);
  void setDeadline(Deadline& d, Time t);

  UniqueHandle pipe;
  UniqueHandle cancel = newEvent(false);  // set from Close on
  Deadline read;
  Deadline write;

  std::mutex mu;  // guards closing and busy
  std::condition_variable idle;
  bool closing = false;
  int busy = 0;
  std::mutex setMu;  // serialises deadline changes
};

Error LocalPipe::Impl::transfer(bool reading, char* data, DWORD size, DWORD& moved, DWORD& err,
                                const Deadline& deadline) {
  moved = 0;
  err = ERROR_SUCCESS;
  OVERLAPPED ov{};
  UniqueHandle done = newEvent(false);
  ov.hEvent = done.get();
  const BOOL started = reading ? ::ReadFile(pipe.get(), data, size, nullptr, &ov)
                               : ::WriteFile(pipe.get(), data, size, nullptr, &ov);
  if (!started && ::GetLastError() != ERROR_IO_PENDING) {
    err = ::GetLastError();
    return Error();
  }
  Error cut;
  if (!started) {
    const HANDLE waits[3] = {done.get(), cancel.get(), deadline.changed.get()};
    for (;;) {
      DWORD timeout = INFINITE;
      if (const std::int64_t at = deadline.at.load(); at != 0) {
        const std::int64_t left = at - monotonicNow();
        if (left <= 0) {
          cut = Error(std::string(kErrPipeTimeout));
          break;
        }
        // Rounded up: waking a little early would only loop.
        timeout =
            static_cast<DWORD>(std::min<std::int64_t>((left + 999'999) / 1'000'000, INFINITE - 1));
      }
      const DWORD w = ::WaitForMultipleObjects(3, waits, FALSE, timeout);
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_OBJECT_0 + 1) {
        cut = Error(std::string(kErrPipeClosed));
        break;
      }
      // A changed deadline or a lapse of time: the top of the loop judges the deadline.
      if (w == WAIT_FAILED) {
        err = ::GetLastError();
        cut = Error();
        break;
      }
    }
    // The operation must be over before its buffer and OVERLAPPED go away.
    if (cut || err != ERROR_SUCCESS) ::CancelIoEx(pipe.get(), &ov);
  }
  if (!::GetOverlappedResult(pipe.get(), &ov, &moved, TRUE)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_OPERATION_ABORTED && cut) return cut;
    if (err == ERROR_SUCCESS) err = e;
    return Error();
  }
  // Completed although cut short: the bytes moved count, the cut does not.
  return Error();
}

Result<std::string> PipeSocketPath(std::string_view name) {
  std::string_view rest = name;
  if (rest.size() < kPipePrefix.size() ||
      !EqualFoldAscii(rest.substr(0, kPipePrefix.size()), kPipePrefix)) {
    return WindowsPathError("open", name, ERROR_INVALID_NAME);
  }
  rest.remove_prefix(kPipePrefix.size());
  if (rest.empty() || rest.find('\0') != std::string_view::npos) {
    return WindowsPathError("open", name, ERROR_INVALID_NAME);
  }
  return std::string(name);
}

Result<std::unique_ptr<LocalPipe>> LocalPipe::Dial(
    std::string_view name, std::optional<std::chrono::nanoseconds> timeout) {
  auto path = PipeSocketPath(name);
  if (!path.ok()) return path.error();
  const std::wstring wide = Widen(*path);
  UniqueHandle pipe;
  auto opened = PollUntil(
      timeout.value_or(kDefaultPipeBusyWait), kBusyRetryStep, [&]() -> std::optional<Error> {
        pipe.reset(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (pipe) return Error();
        const DWORD err = ::GetLastError();
        // Every instance serving another client: the pipe is busy.
        if (err != ERROR_PIPE_BUSY) return WindowsPathError("open", *path, err);
        return std::nullopt;
      });
  if (!opened) return Error(std::string(kErrPipeTimeout));
  if (*opened) return *opened;
  auto impl = std::make_unique<Impl>();
  if (!impl->cancel || !impl->read.changed || !impl->write.changed) {
    return WindowsPathError("open", *path, ::GetLastError());
  }
  impl->pipe = std::move(pipe);
  return std::unique_ptr<LocalPipe>(
      new LocalPipe(std::move(impl), std::string(name), std::move(*path)));
}

LocalPipe::LocalPipe(std::unique_ptr<Impl> impl, std::string name, std::string path)
    : impl_(std::move(impl)), name_(std::move(name)), path_(std::move(path)) {}

LocalPipe::~LocalPipe() { (void)Close(); }

Result<std::size_t> LocalPipe::Read(char* data, std::size_t size) {
  Impl& p = *impl_;
  if (!p.enter()) return Error(std::string(kErrPipeClosed));
  Impl::Leave leave{&p};
  if (p.read.passed()) return Error(std::string(kErrPipeTimeout));
  if (size == 0) return std::size_t{0};
  for (;;) {
    DWORD moved = 0, err = 0;
    const DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    if (Error e = p.transfer(true, data, want, moved, err, p.read)) return e;
    // A message longer than the buffer: the rest comes with the next read.
    if (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) {
      // A zero-byte message is no end of the stream; only the peer's close is.
      if (moved == 0 && err == ERROR_SUCCESS) continue;
      return static_cast<std::size_t>(moved);
    }
    // The peer closed its end (or is closing it).
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA) {
      return std::size_t{0};
    }
    return WindowsPathError("read", path_, err);
  }
}

Error LocalPipe::Write(const char* data, std::size_t size) {
  Impl& p = *impl_;
  if (!p.enter()) return Error(std::string(kErrPipeClosed));
  Impl::Leave leave{&p};
  if (p.write.passed()) return Error(std::string(kErrPipeTimeout));
  while (size > 0) {
    DWORD moved = 0, err = 0;
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (Error e = p.transfer(false, const_cast<char*>(data), chunk, moved, err, p.write)) return e;
    if (err != ERROR_SUCCESS) {
      // A peer that has closed, or is closing, reads alike: the pipe is broken.
      if (err == ERROR_NO_DATA || err == ERROR_PIPE_NOT_CONNECTED) err = ERROR_BROKEN_PIPE;
      return WindowsPathError("write", path_, err);
    }
    data += moved;
    size -= moved;
  }
  return Error();
}

Error LocalPipe::Close() {
  Impl& p = *impl_;
  std::unique_lock lock(p.mu);
  if (p.closing) return Error();
  p.closing = true;
  ::SetEvent(p.cancel.get());
  p.idle.wait(lock, [&p] { return p.busy == 0; });
  p.pipe.reset();
  return Error();
}

void LocalPipe::Impl::setDeadline(Deadline& d, Time t) {
  std::lock_guard lock(setMu);
  std::int64_t at = 0;
  if (!t.IsZero()) {
    // What is left of the time from now on; a deadline already passed passes now. Compared
    // before subtracting: the earliest times lie further back than a difference can hold.
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const std::int64_t left = t.point() > now ? (t.point() - now).count() : 0;
    at = std::max<std::int64_t>(monotonicNow() + left, 1);  // 0 would mean "none"
  }
  d.at.store(at);
  ::SetEvent(d.changed.get());
}

void LocalPipe::SetDeadline(Time t) {
  impl_->setDeadline(impl_->read, t);
  impl_->setDeadline(impl_->write, t);
}

void LocalPipe::SetReadDeadline(Time t) { impl_->setDeadline(impl_->read, t); }

void LocalPipe::SetWriteDeadline(Time t) { impl_->setDeadline(impl_->write, t); }

Error LocalPipe::Flush() {
  if (!impl_->enter()) return Error(std::string(kErrPipeClosed));
  impl_->leave();
  return Error();
}

}  // namespace tarvex::platform
