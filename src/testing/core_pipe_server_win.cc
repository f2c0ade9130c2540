#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/local_pipe.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"
#include "testing/core_pipe_server_end.h"

namespace tarvex::testing {

namespace fs = std::filesystem;
using platform::UniqueHandle;

namespace {

// Instances waiting for a client at any time. A dial that finds every instance of the name
// taken fails as "busy" after a short wait, so a few stay ready: a client arriving while the
// instance another client has just taken is being replaced finds one of the others.
constexpr std::size_t kWaitingInstances = 4;
constexpr DWORD kBufferSize = 64 << 10;

UniqueHandle newManualEvent() {
  return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

class NamedPipeConnection final : public PipeConnection {
 public:
  NamedPipeConnection(UniqueHandle pipe, HANDLE stop) : pipe_(std::move(pipe)), stop_(stop) {}

  bool ReadMore(std::string& buf) override {
    char chunk[4096];
    for (;;) {
      DWORD moved = 0;
      if (!transfer(true, chunk, sizeof chunk, moved)) return false;
      // A client's empty write arrives as an empty read: no end of the stream, which only a
      // broken pipe is.
      if (moved == 0) continue;
      buf.append(chunk, moved);
      return true;
    }
  }

  void SendAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD moved = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kBufferSize));
      if (!transfer(false, const_cast<char*>(bytes.data()), chunk, moved) || moved == 0) return;
      bytes.remove_prefix(moved);
    }
  }

 private:
  // One overlapped ReadFile or WriteFile, to its end or cut short by the listener's stop event;
  // false unless it moved bytes (or an empty message).
  bool transfer(bool reading, char* data, DWORD size, DWORD& moved) {
    if (::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return false;
    UniqueHandle done = newManualEvent();
    if (!done) return false;
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    const BOOL started = reading ? ::ReadFile(pipe_.get(), data, size, nullptr, &ov)
                                 : ::WriteFile(pipe_.get(), data, size, nullptr, &ov);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
    if (!started) {
      const HANDLE waits[2] = {done.get(), stop_};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe_.get(), &ov);
      }
    }
    // Waited for even when cancelled: the buffer and the OVERLAPPED must outlive the operation.
    return ::GetOverlappedResult(pipe_.get(), &ov, &moved, TRUE) != FALSE;
  }

  UniqueHandle pipe_;
  HANDLE stop_;  // the listener's, which outlives every connection it gave
};

// An instance of the pipe with an overlapped ConnectNamedPipe outstanding (or already connected).
// Kept on the heap: the system holds on to its OVERLAPPED until the connect is over.
struct WaitingInstance {
  UniqueHandle pipe;
  UniqueHandle connected = newManualEvent();
  OVERLAPPED ov{};
  bool pending = false;  // the connect is outstanding, not yet seen complete
};

class NamedPipeListener final : public PipeListener {
 public:
  // `name` is the pipe's UTF-8 name, "\\.\pipe\<name>".
  explicit NamedPipeListener(std::string name)
      : name_(std::move(name)),
        path_(std::u8string(reinterpret_cast<const char8_t*>(name_.data()), name_.size())) {}

  ~NamedPipeListener() override {
    for (auto& w : waiting_) {
      if (!w->pending) continue;
      ::CancelIoEx(w->pipe.get(), &w->ov);
      DWORD ignored = 0;
      ::GetOverlappedResult(w->pipe.get(), &w->ov, &ignored, TRUE);
    }
  }

  // A new instance waiting for a client. The first one also claims the name: another server
  // holding it already makes Start fail instead of sharing its clients.
  Error addInstance(bool first) {
    auto w = std::make_unique<WaitingInstance>();
    if (!w->connected) return platform::WindowsPathError("listen", name_, ::GetLastError());
    w->pipe.reset(::CreateNamedPipeW(
        platform::Widen(name_).c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, kBufferSize,
        kBufferSize, 0, nullptr));
    if (!w->pipe) return platform::WindowsPathError("listen", name_, ::GetLastError());
    w->ov.hEvent = w->connected.get();
    if (!::ConnectNamedPipe(w->pipe.get(), &w->ov)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        w->pending = true;
      } else if (err == ERROR_PIPE_CONNECTED) {
        // A client came between the creation and the connect; no completion will be signalled.
        ::SetEvent(w->connected.get());
      } else {
        return platform::WindowsPathError("listen", name_, err);
      }
    } else {
      ::SetEvent(w->connected.get());
    }
    waiting_.push_back(std::move(w));
    return Error();
  }

  bool ready() const { return static_cast<bool>(stop_); }

  const fs::path& path() const override { return path_; }

  std::unique_ptr<PipeConnection> Accept() override {
    while (!waiting_.empty()) {
      std::vector<HANDLE> waits{stop_.get()};
      for (const auto& w : waiting_) waits.push_back(w->connected.get());
      const DWORD r =
          ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      // Interrupted, or waiting failed.
      if (r == WAIT_OBJECT_0 || r >= WAIT_OBJECT_0 + waits.size()) return nullptr;
      const std::size_t i = r - WAIT_OBJECT_0 - 1;
      std::unique_ptr<WaitingInstance> w = std::move(waiting_[i]);
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
      bool connected = true;
      if (w->pending) {
        DWORD ignored = 0;
        connected = ::GetOverlappedResult(w->pipe.get(), &w->ov, &ignored, FALSE) != FALSE;
        w->pending = false;
      }
      // Should no instance be made, the others still serve; with none left Accept ends.
      (void)addInstance(false);
      // An instance whose connect failed (a client that came and went) is spent: closed here.
      if (connected) return std::make_unique<NamedPipeConnection>(std::move(w->pipe), stop_.get());
    }
    return nullptr;
  }

  void Interrupt() override { ::SetEvent(stop_.get()); }

 private:
  std::string name_;
  fs::path path_;
  UniqueHandle stop_ = newManualEvent();  // set once interrupted
  // Only the accepting thread touches these, and the destructor after it has ended.
  std::vector<std::unique_ptr<WaitingInstance>> waiting_;
};

}  // namespace

Result<std::unique_ptr<PipeListener>> ListenOnPipe(const fs::path&, const std::string& name) {
  auto path = platform::PipeSocketPath(std::string(platform::kPipePrefix) + name);
  if (!path.ok()) return path.error();
  auto listener = std::make_unique<NamedPipeListener>(*path);
  if (!listener->ready()) return platform::WindowsPathError("listen", *path, ::GetLastError());
  for (std::size_t i = 0; i < kWaitingInstances; ++i) {
    if (Error e = listener->addInstance(i == 0)) return e;
  }
  return std::unique_ptr<PipeListener>(std::move(listener));
}

}  // namespace tarvex::testing
