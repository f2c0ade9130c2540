#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/os_error.h"
#include "platform/process.h"
#include "testing/core_pipe_server_end.h"

namespace tarvex::testing {

namespace fs = std::filesystem;

namespace {

// Waits until `fd` is readable; false once `stop` is (Stop has begun) or on an error.
bool waitReadable(int fd, int stop) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    return fds[1].revents == 0;
  }
}

class SocketConnection final : public PipeConnection {
 public:
  SocketConnection(platform::Fd conn, int stop) : conn_(std::move(conn)), stop_(stop) {}

  bool ReadMore(std::string& buf) override {
    for (;;) {
      if (!waitReadable(conn_.get(), stop_)) return false;
      char chunk[4096];
      ssize_t n = ::recv(conn_.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  void SendAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(conn_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  platform::Fd conn_;
  int stop_;
};

class SocketListener final : public PipeListener {
 public:
  SocketListener(platform::Fd listener, platform::Fd stop, fs::path path)
      : listener_(std::move(listener)), stop_(std::move(stop)), path_(std::move(path)) {}
  ~SocketListener() override {
    listener_.reset();
    std::error_code ec;
    fs::remove(path_, ec);
  }

  const fs::path& path() const override { return path_; }

  std::unique_ptr<PipeConnection> Accept() override {
    for (;;) {
      if (!waitReadable(listener_.get(), stop_.get())) return nullptr;
      platform::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.valid()) return std::make_unique<SocketConnection>(std::move(conn), stop_.get());
    }
  }

  void Interrupt() override {
    const std::uint64_t one = 1;
    if (::write(stop_.get(), &one, sizeof one) < 0) {
      // An eventfd written a few times cannot overflow.
    }
  }

 private:
  platform::Fd listener_;
  platform::Fd stop_;  // readable once interrupted
  fs::path path_;
};

}  // namespace

Result<std::unique_ptr<PipeListener>> ListenOnPipe(const fs::path& dir, const std::string& name) {
  const fs::path path = dir / name;
  std::error_code ec;
  if (fs::is_socket(fs::symlink_status(path, ec))) fs::remove(path, ec);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return platform::PathError("listen", text, ENAMETOOLONG);
  std::memcpy(addr.sun_path, text.data(), text.size());
  platform::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return platform::PathError("listen", text, errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return platform::PathError("listen", text, errno);
  }
  platform::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) return platform::PathError("listen", text, errno);
  return std::unique_ptr<PipeListener>(
      std::make_unique<SocketListener>(std::move(listener), std::move(stop), path));
}

}  // namespace tarvex::testing
