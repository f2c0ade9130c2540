/*
 * Implements the UDP and TCP helpers on POSIX sockets. A host and port pass through resolve, and
 * the first address it returns decides the family of the new descriptor and where it is bound,
 * connected or sent to. The object then owns that descriptor, with -1 meaning none, and closes it
 * once. Receive and TcpConnects wait with poll, but name lookup happens outside the caller's wait.
 * Failures come back as an Error naming the operation, except in TcpConnects, which just answers
 * false.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/format.h"
#include "platform/os_error.h"
#include "platform/socket.h"

namespace tarvex::platform {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// An empty host is passed as null, which getaddrinfo takes as the wildcard address when passive
// and as loopback otherwise. AF_UNSPEC allows IPv4 and IPv6 alike, so the family of the result
// must be read from the entry, not assumed.
Result<AddrInfo> resolve(const std::string& host, int port, int type, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* out = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &out);
  // getaddrinfo returns its own error codes, which is why gai_strerror and not errno supplies the
  // text.
  if (rc != 0) {
    return Error(Format("lookup %s: %s", host,
                        rc == EAI_NONAME ? std::string("no such host") : ::gai_strerror(rc)));
  }
  return AddrInfo(out);
}

// Asks the kernel for the port, since a bind to port 0 leaves the choice to it. The result is also
// 0 when the query fails or the family is not an IP one.
int boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

Error socketError(std::string_view op, std::string_view where, int err) {
  return Error(Format("%s %s: %s", op, where, ErrnoText(err)));
}

std::string hostPort(const std::string& host, int port) { return Format("%s:%d", host, port); }

}  // namespace

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The source drops to -1, so its destructor does not close the descriptor that moved here.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten unclosed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<UdpSocket> UdpSocket::Open() {
  // The descriptor is made by the first SendTo, in the address family of its peer.
  return UdpSocket(-1);
}

Result<UdpSocket> UdpSocket::Bind(const std::string& host, int port) {
  auto addrs = resolve(host, port, SOCK_DGRAM, true);
  if (!addrs.ok()) return addrs.error();
  const addrinfo* a = addrs->get();
  int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return socketError("socket", "udp", errno);
  if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
    // Saved first because close may overwrite errno, and the message must give the reason bind
    // failed.
    int err = errno;
    ::close(fd);
    return socketError("listen udp", hostPort(host, port), err);
  }
  return UdpSocket(fd);
}

int UdpSocket::LocalPort() const { return fd_ >= 0 ? boundPort(fd_) : 0; }

Error UdpSocket::SendTo(const std::string& host, int port, std::string_view data) {
  auto addrs = resolve(host, port, SOCK_DGRAM, false);
  if (!addrs.ok()) return Error(Format("dial udp: %s", addrs.error().message()));
  const addrinfo* a = addrs->get();
  // A socket that exists already, from Bind or an earlier send, keeps the family it was created
  // with.
  if (fd_ < 0) {
    fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ < 0) return socketError("socket", "udp", errno);
  }
  // A datagram goes out whole or not at all, so there is no loop for a partial count.
  ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, a->ai_addr, a->ai_addrlen);
  if (n < 0) return socketError("write udp", hostPort(host, port), errno);
  return Error();
}

Result<std::optional<std::string>> UdpSocket::Receive(std::chrono::milliseconds wait) {
  if (fd_ < 0) return Error("read udp: socket not bound");
  pollfd p{static_cast<int>(fd_), POLLIN, 0};
  int rc;
  // A signal handler can interrupt poll; that is no failure of the socket, so the wait is started
  // again.
  do {
    rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return socketError("read", "udp", errno);
  // Silence is a success without a value, distinct from a zero-length datagram, which yields an
  // empty string.
  if (rc == 0) return std::optional<std::string>();
  // Larger than any ordinary UDP payload (65507 bytes over IPv4), so recv does not cut a datagram
  // short.
  std::string buf(65536, '\0');
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return socketError("read", "udp", errno);
  buf.resize(static_cast<size_t>(n));
  return std::optional<std::string>(std::move(buf));
}

TcpListener::~TcpListener() { Close(); }

TcpListener::TcpListener(TcpListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

Result<TcpListener> TcpListener::Listen(const std::string& host, int port) {
  auto addrs = resolve(host, port, SOCK_STREAM, true);
  if (!addrs.ok()) return addrs.error();
  const addrinfo* a = addrs->get();
  int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return socketError("socket", "tcp", errno);
  // SO_REUSEADDR lets a port be bound again while old connections on it linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return socketError("listen tcp", hostPort(host, port), err);
  }
  // The port is read back from the socket because the requested one may have been 0.
  return TcpListener(fd, boundPort(fd));
}

// Resetting to -1 makes a second Close, or the destructor after it, do nothing. Port() keeps its
// old number.
void TcpListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TcpConnects(const std::string& host, int port, std::chrono::milliseconds wait) {
  auto addrs = resolve(host, port, SOCK_STREAM, false);
  if (!addrs.ok()) return false;
  const addrinfo* a = addrs->get();
  // Non-blocking, so that connect returns at once and poll can apply the caller's time limit.
  int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A failed connect also makes the socket writable, so SO_ERROR decides: 0 means connected,
    // ECONNREFUSED for instance does not. A timeout leaves the answer false.
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace tarvex::platform
