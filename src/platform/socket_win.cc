// Winsock 2 before the system header, which would otherwise bring in the older Winsock.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "platform/os_error_win.h"
#include "platform/socket.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

namespace {

// Winsock must be started once before any socket call; it stays started for the process.
Error startWinsock() {
  // A static local is initialised once even when several threads arrive together. Its result is
  // kept, so after a failed start each later call reports the same error. WSAStartup returns the
  // code itself; WSAGetLastError is not usable before it succeeds.
  static const int rc = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return Error(Format("WSAStartup: %s", WindowsErrorText(static_cast<DWORD>(rc))));
  return Error();
}

// Lists from GetAddrInfoW must be released with the matching wide-character FreeAddrInfoW.
struct AddrInfoDeleter {
  void operator()(ADDRINFOW* a) const { ::FreeAddrInfoW(a); }
};
using AddrInfo = std::unique_ptr<ADDRINFOW, AddrInfoDeleter>;

SOCKET toSocket(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

// Starting Winsock here is enough for the whole file: Bind, SendTo, Listen and TcpConnects each
// resolve before they create a socket, and an object without a socket makes no Winsock call.
Result<AddrInfo> resolve(const std::string& host, int port, int type, bool passive) {
  if (Error e = startWinsock()) return e;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  ADDRINFOW* out = nullptr;
  const std::wstring wideHost = Widen(host);
  const std::wstring service = std::to_wstring(port);
  // An empty host is passed as null, which means the wildcard address when passive and loopback
  // otherwise.
  const int rc =
      ::GetAddrInfoW(host.empty() ? nullptr : wideHost.c_str(), service.c_str(), &hints, &out);
  if (rc != 0) {
    // The fixed text gives an unknown host the same message as on POSIX.
    return Error(Format("lookup %s: %s", host,
                        rc == WSAHOST_NOT_FOUND ? std::string("no such host")
                                                : WindowsErrorText(static_cast<DWORD>(rc))));
  }
  return AddrInfo(out);
}

// Reads the port back from the socket, which is how a bind to port 0 learns the system's choice. A
// failed query gives 0.
int boundPort(SOCKET s) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

// Takes a Winsock code, which callers fetch with WSAGetLastError; Winsock does not report through
// errno.
Error socketError(std::string_view op, std::string_view where, int err) {
  return Error(Format("%s %s: %s", op, where, WindowsErrorText(static_cast<DWORD>(err))));
}

std::string hostPort(const std::string& host, int port) { return Format("%s:%d", host, port); }

// Not inherited by the programs the run starts, like SOCK_CLOEXEC on POSIX.
SOCKET newSocket(const ADDRINFOW* a) {
  // Plain socket() has no parameter for flags, hence WSASocketW; nullptr and 0 ask for no
  // particular provider or group.
  return ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                      WSA_FLAG_NO_HANDLE_INHERIT);
}

// Takes the field by reference and resets it, so closing twice is harmless. The test is against -1
// and not for a negative value, because a SOCKET is unsigned and only INVALID_SOCKET is ruled out.
void closeSocket(std::intptr_t& fd) {
  if (fd != -1) ::closesocket(toSocket(fd));
  fd = -1;
}

}  // namespace

UdpSocket::~UdpSocket() { closeSocket(fd_); }

// The source is left with -1, so one object alone closes the socket.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The self-check matters: without it, assigning an object to itself would close the socket it is
// meant to keep.
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    closeSocket(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<UdpSocket> UdpSocket::Open() {
  // The socket is made by the first SendTo, in the address family of its peer.
  return UdpSocket(-1);
}

Result<UdpSocket> UdpSocket::Bind(const std::string& host, int port) {
  auto addrs = resolve(host, port, SOCK_DGRAM, true);
  if (!addrs.ok()) return addrs.error();
  const ADDRINFOW* a = addrs->get();
  SOCKET s = newSocket(a);
  if (s == INVALID_SOCKET) return socketError("socket", "udp", ::WSAGetLastError());
  if (::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
    // Fetched before closesocket, which may replace the thread's last error.
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    return socketError("listen udp", hostPort(host, port), err);
  }
  return UdpSocket(static_cast<std::intptr_t>(s));
}

// Stays 0 after Open until the first SendTo, when the system gives the new socket a port of its
// own.
int UdpSocket::LocalPort() const { return fd_ != -1 ? boundPort(toSocket(fd_)) : 0; }

Error UdpSocket::SendTo(const std::string& host, int port, std::string_view data) {
  auto addrs = resolve(host, port, SOCK_DGRAM, false);
  if (!addrs.ok()) return Error(Format("dial udp: %s", addrs.error().message()));
  const ADDRINFOW* a = addrs->get();
  // Created once and then reused, so later datagrams leave from the same local port. A bound
  // socket skips this and sends from its bound port.
  if (fd_ == -1) {
    SOCKET s = newSocket(a);
    if (s == INVALID_SOCKET) return socketError("socket", "udp", ::WSAGetLastError());
    fd_ = static_cast<std::intptr_t>(s);
  }
  const int n = ::sendto(toSocket(fd_), data.data(), static_cast<int>(data.size()), 0, a->ai_addr,
                         static_cast<int>(a->ai_addrlen));
  if (n == SOCKET_ERROR) {
    return socketError("write udp", hostPort(host, port), ::WSAGetLastError());
  }
  return Error();
}

Result<std::optional<std::string>> UdpSocket::Receive(std::chrono::milliseconds wait) {
  if (fd_ == -1) return Error("read udp: socket not bound");
  WSAPOLLFD p{};
  p.fd = toSocket(fd_);
  p.events = POLLRDNORM;
  const int rc = ::WSAPoll(&p, 1, static_cast<INT>(wait.count()));
  if (rc == SOCKET_ERROR) return socketError("read", "udp", ::WSAGetLastError());
  // No datagram in time is a success without a value; a zero-length datagram gives an empty string
  // instead.
  if (rc == 0) return std::optional<std::string>();
  // An ordinary UDP payload is smaller than this (at most 65507 bytes over IPv4), so none is
  // truncated.
  std::string buf(65536, '\0');
  const int n = ::recv(toSocket(fd_), buf.data(), static_cast<int>(buf.size()), 0);
  // Windows can also report here that an earlier datagram sent from this socket reached a closed
  // port.
  if (n == SOCKET_ERROR) return socketError("read", "udp", ::WSAGetLastError());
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
  const ADDRINFOW* a = addrs->get();
  SOCKET s = newSocket(a);
  if (s == INVALID_SOCKET) return socketError("socket", "tcp", ::WSAGetLastError());
  // Windows' SO_REUSEADDR would let another socket take a port in use; exclusive use is what
  // the POSIX option gives a listener.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  // listen runs only when bind succeeded, and a failure of either leaves through the same cleanup.
  if (::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(s, 64) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    return socketError("listen tcp", hostPort(host, port), err);
  }
  // boundPort supplies the real number when port 0 was requested.
  return TcpListener(static_cast<std::intptr_t>(s), boundPort(s));
}

// Leaves port_ as it was, so Port() still tells which port the listener had.
void TcpListener::Close() { closeSocket(fd_); }

bool TcpConnects(const std::string& host, int port, std::chrono::milliseconds wait) {
  auto addrs = resolve(host, port, SOCK_STREAM, false);
  if (!addrs.ok()) return false;
  const ADDRINFOW* a = addrs->get();
  SOCKET s = newSocket(a);
  if (s == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  bool ok = false;
  // A blocking connect would ignore the caller's limit. If the switch fails, no connection is
  // tried and the answer stays false.
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) == 0) {
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      ok = true;
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
      // A refused connection shows among the exceptions, not as writable.
      fd_set writable, failed;
      // select rewrites both sets to hold just the sockets that are ready, so they are filled
      // right before the call.
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500 * 1000 =
      // 500000 us.
      timeval tv{static_cast<long>(wait.count() / 1000),
                 static_cast<long>(wait.count() % 1000) * 1000};
      // Winsock ignores the first argument. The result counts ready entries over both sets: 0 on a
      // timeout, 1 when connected or refused, so the writable set has to tell the last two apart.
      ok = ::select(0, nullptr, &writable, &failed, &tv) == 1 && FD_ISSET(s, &writable);
    }
  }
  ::closesocket(s);
  return ok;
}

}  // namespace tarvex::platform
