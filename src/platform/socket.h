#pragma once

// Small socket facilities: UDP datagrams (the tracing client sends its segments this way) and a
// TCP listening socket. Addresses are host names or numeric addresses with a port; nothing here
// speaks a protocol.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvex::platform {

// A UDP socket, closed when the object goes away. Move-only; one thread at a time.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // An unbound socket for sending.
  static Result<UdpSocket> Open();
  // A socket bound to `host` and `port` (0: any free port), for receiving.
  static Result<UdpSocket> Bind(const std::string& host, int port);

  // The bound port; 0 before anything bound it.
  int LocalPort() const;
  // Sends one datagram to `host`:`port` (resolved on every call).
  Error SendTo(const std::string& host, int port, std::string_view data);
  // One datagram when one arrives within `wait` (0: only what is already there), else nothing.
  Result<std::optional<std::string>> Receive(std::chrono::milliseconds wait);

 private:
  // A descriptor on POSIX, a SOCKET on Windows (whose INVALID_SOCKET is -1 too).
  explicit UdpSocket(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = -1;
};

// A TCP socket listening on a loopback or local address. The kernel completes connections into
// its backlog whether or not anyone accepts them, so a listener that is never accepted from is a
// peer that connects and then stays silent. Move-only.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on `host`:`port` (0: any free port).
  static Result<TcpListener> Listen(const std::string& host, int port);

  int Port() const { return port_; }
  // Stops listening; later connections are refused.
  void Close();

 private:
  TcpListener(std::intptr_t fd, int port) : fd_(fd), port_(port) {}
  std::intptr_t fd_ = -1;
  int port_ = 0;
};

// A TCP port on `host` that nothing listened on a moment ago (another process may still take it).
Result<int> FreeTcpPort(const std::string& host);

// True when a TCP connection to `host`:`port` succeeds within `wait`; the connection is closed
// at once.
bool TcpConnects(const std::string& host, int port, std::chrono::milliseconds wait);

}  // namespace tarvex::platform
