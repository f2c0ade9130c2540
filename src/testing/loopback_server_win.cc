/*
 * A small HTTP proxy that runs on threads of the test process. An acceptor thread gives each
 * connection to a worker, which reads one request head, checks its credentials, then either opens
 * a tunnel for CONNECT or rewrites an absolute http URL for the origin, and copies bytes until one
 * side closes. Waits for incoming bytes are short select calls that look at a shared stop flag
 * between slices, so the Relay destructor can set the flag and join the threads. One mutex guards
 * both the worker list and the log file.
 */
#include "testing/loopback_server.h"

// After the server's header: cpp-httplib includes winsock2.h, which must come before windows.h.
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "platform/wide_win.h"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;

// How often a blocked wait looks whether the proxy is stopping: every wait is a select with this
// limit, so no thread ever has to be woken by closing a socket under it.
constexpr timeval kPollSlice = {0, 50 * 1000};
// Checked before each read, so a head can pass the limit by up to one 4096-byte buffer before it
// is dropped.
constexpr size_t kMaxHead = 64 * 1024;

// Sole owner of a socket handle. A move leaves INVALID_SOCKET behind, so each handle is closed
// once; declaring the moves also rules out copies.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SOCKET s) : s_(s) {}
  Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  Socket& operator=(Socket&& o) noexcept {
    // Without this test a self-move would close the very handle it is meant to keep.
    if (this != &o) {
      close();
      s_ = std::exchange(o.s_, INVALID_SOCKET);
    }
    return *this;
  }
  ~Socket() { close(); }
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }

 private:
  void close() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }
  SOCKET s_ = INVALID_SOCKET;
};

// Winsock is counted per process: every Relay holds one reference for its whole life.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data;
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    // Only a successful WSAStartup may be paired with a cleanup.
    if (ok_) ::WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// send may accept only part of the data, so the loop drops what was taken and goes on. Chunks of
// at most 1 MiB keep the length within an int. Empty input succeeds without a call, which suits a
// tunnel whose client sent nothing past its head.
bool sendAll(SOCKET s, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = ::send(s, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)), 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Headers keep their order, spelling and duplicates, so they can be forwarded as they came. Lookup
// ignores case and returns the first match.
struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string rest;  // bytes read past the head: the start of a body

  std::string requestLine() const { return method + " " + target + " " + version; }
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (lower(n) == lower(name)) return v;
    }
    return std::nullopt;
  }
};

// Needs the blank line to be present; readHead calls it only once that has been found.
std::optional<Head> parseHead(std::string bytes) {
  size_t end = bytes.find("\r\n\r\n");
  Head head;
  head.rest = bytes.substr(end + 4);
  // Cuts off the blank line with the last header's own line break, so the search for the next
  // break fails there and ends the header loop.
  bytes.resize(end);
  size_t lineEnd = bytes.find("\r\n");
  std::string line = bytes.substr(0, lineEnd);
  // The first and last spaces delimit the target, so spaces inside it survive. With a single space
  // both searches find the same one and the line is rejected.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = line.substr(sp2 + 1);
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    // Moved on before the colon check, so skipping a line without a colon still makes progress.
    lineEnd = bytes.find("\r\n", start);
    std::string h =
        bytes.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    size_t value = h.find_first_not_of(" \t", colon + 1);
    head.headers.emplace_back(h.substr(0, colon),
                              value == std::string::npos ? "" : h.substr(value));
  }
  return head;
}

// "host:port", "[v6]:port" or a bare host; the port defaults to `defaultPort`.
std::pair<std::string, std::string> splitAuthority(const std::string& authority,
                                                   const std::string& defaultPort) {
  // A colon counts as the port separator only after the closing bracket. "[::1]:8080" has its
  // bracket at 4 and last colon at 5, giving "::1" and "8080"; in "[::1]" the last colon is at 2,
  // so the default port applies.
  size_t close = authority.rfind(']');
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
    colon = std::string::npos;
  }
  std::string host = authority.substr(0, colon);
  std::string port = colon == std::string::npos ? defaultPort : authority.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

// Tries the resolved addresses in order, since a name such as localhost may resolve to an IPv6
// address where nothing listens before an IPv4 one that works. An invalid Socket reports failure.
Socket dial(const std::string& host, const std::string& port) {
  ADDRINFOW hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* found = nullptr;
  if (::GetAddrInfoW(platform::Widen(host).c_str(), platform::Widen(port).c_str(), &hints,
                     &found) != 0) {
    return Socket();
  }
  std::unique_ptr<ADDRINFOW, void (*)(ADDRINFOW*)> owner(found, ::FreeAddrInfoW);
  for (ADDRINFOW* a = found; a; a = a->ai_next) {
    // Declared inside the loop, so a socket that failed to connect is closed before the next
    // address is tried.
    Socket s(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (!s.valid()) continue;
    if (::connect(s.get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) return s;
  }
  return Socket();
}

// extraHeaders goes in with no separator, so each header in it must end with its own CRLF. For 400
// "Bad Request" the body is "400 Bad Request" and a newline, 16 bytes.
std::string answer(int status, const std::string& reason, const std::string& extraHeaders) {
  std::string body = Format("%d %s\n", status, reason);
  return Format(
      "HTTP/1.0 %d %s\r\n%sContent-Type: text/plain\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n%s",
      status, reason, extraHeaders, body.size(), body);
}

}  // namespace

struct ForwardProxy::Relay {
  // Declared first and so destroyed last: the listener must be closed before Winsock is released.
  WinsockUse winsock;
  Socket listener;
  std::string expectedCredentials;  // Base64 of "user:password"; empty without a user
  fs::path logPath;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mu;  // guards workers and the log file
  std::vector<std::thread> workers;

  // The acceptor is joined first because it alone adds to workers. The list is then walked without
  // the mutex: holding it would deadlock with a worker waiting to log.
  ~Relay() {
    stopping = true;
    if (acceptor.joinable()) acceptor.join();
    // No new worker starts once the acceptor has ended.
    for (std::thread& t : workers) t.join();
  }

  void log(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    // The temporary stream closes at the end of the statement, so the line is in the file before
    // the mutex is released.
    std::ofstream(logPath, std::ios::app | std::ios::binary) << line << "\n";
  }

  // Whether `s` has bytes (or its end) to read; false when the proxy stops first.
  bool readable(SOCKET s) {
    while (!stopping) {
      // select overwrites the set with its result, so the set is rebuilt for each slice.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      timeval slice = kPollSlice;
      int n = ::select(0, &set, nullptr, nullptr, &slice);
      if (n < 0) return false;
      if (n > 0) return true;
    }
    return false;
  }

  void acceptLoop() {
    while (readable(listener.get())) {
      Socket client(::accept(listener.get(), nullptr, nullptr));
      if (!client.valid()) continue;
      std::lock_guard<std::mutex> lock(mu);
      // The worker owns the client socket. The lambda is mutable so that it can move the socket on
      // into serve.
      workers.emplace_back([this, c = std::move(client)]() mutable { serve(std::move(c)); });
    }
  }

  // Gives nothing when the client closes early, the head is too long or malformed, or the proxy
  // stops; the connection then ends without an answer. A read may run past the blank line, and
  // parseHead keeps those bytes in rest.
  std::optional<Head> readHead(SOCKET s) {
    std::string bytes;
    char buffer[4096];
    while (bytes.find("\r\n\r\n") == std::string::npos) {
      if (bytes.size() > kMaxHead || !readable(s)) return std::nullopt;
      int n = ::recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return parseHead(std::move(bytes));
  }

  // tinyproxy's answers: no credentials asks for them (407), wrong ones are refused (401).
  std::optional<std::string> refusal(const Head& head) const {
    // An empty result means the request may proceed.
    if (expectedCredentials.empty()) return std::nullopt;
    std::optional<std::string> given = head.header("Proxy-Authorization");
    if (!given) {
      return answer(407, "Proxy Authentication Required",
                    "Proxy-Authenticate: Basic realm=\"tarvex test proxy\"\r\n");
    }
    // The scheme matches in any case, the token exactly. A value without a space leaves both
    // positions at npos and is refused with 401.
    size_t space = given->find(' ');
    size_t token = given->find_first_not_of(' ', space);
    if (token != std::string::npos && lower(given->substr(0, space)) == "basic" &&
        given->substr(token) == expectedCredentials) {
      return std::nullopt;
    }
    return answer(401, "Unauthorized", "");
  }

  // Bytes both ways until either side closes or the proxy stops.
  void pipe(SOCKET a, SOCKET b) {
    char buffer[16384];
    while (!stopping) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(a, &set);
      FD_SET(b, &set);
      timeval slice = kPollSlice;
      int n = ::select(0, &set, nullptr, nullptr, &slice);
      if (n < 0) return;
      for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        if (!FD_ISSET(from, &set)) continue;
        int got = ::recv(from, buffer, sizeof buffer, 0);
        // The test for got <= 0 comes first, as a negative count cast to size_t would become a
        // huge length.
        if (got <= 0 || !sendAll(to, std::string_view(buffer, static_cast<size_t>(got)))) return;
      }
    }
  }

  // Closing a socket with unread bytes resets the connection, and a reset can reach the client
  // before the answer it was sent: so the sending side is closed first and the client's rest
  // (say a body after a refused head) read until it closes too, for a couple of seconds at most.
  void finish(SOCKET client) {
    ::shutdown(client, SD_SEND);
    char buffer[4096];
    // 40 slices of 50 ms make the two seconds. Arriving bytes end a slice early, so the loop also
    // stops after 40 reads.
    for (int slices = 0; slices < 40 && !stopping; ++slices) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(client, &set);
      timeval slice = kPollSlice;
      int n = ::select(0, &set, nullptr, nullptr, &slice);
      if (n < 0 || (n > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0)) return;
    }
  }

  // Holds the socket through both calls, so each early return in serveOne still goes through
  // finish before the handle is closed.
  void serve(Socket client) {
    serveOne(client.get());
    finish(client.get());
  }

  void serveOne(SOCKET client) {
    std::optional<Head> head = readHead(client);
    if (!head) return;
    const std::string line = head->requestLine();
    // Credentials are checked before anything is dialled, so a refused request never reaches an
    // origin.
    if (std::optional<std::string> refused = refusal(*head)) {
      log(line + " -> refused: " + refused->substr(0, refused->find("\r\n")));
      (void)sendAll(client, *refused);
      return;
    }
    if (head->method == "CONNECT") {
      auto [host, port] = splitAuthority(head->target, "443");
      Socket origin = dial(host, port);
      if (!origin.valid()) {
        log(line + " -> 500, cannot connect");
        (void)sendAll(client, answer(500, "Unable to connect", ""));
        return;
      }
      log(line + " -> tunnel");
      // The client may have sent tunnel bytes along with its head; they must go to the origin
      // before pipe relays later ones.
      if (!sendAll(client, "HTTP/1.0 200 Connection established\r\n\r\n") ||
          !sendAll(origin.get(), head->rest)) {
        return;
      }
      pipe(client, origin.get());
      return;
    }
    constexpr std::string_view kScheme = "http://";
    // substr stops at the end of a short target, so this comparison simply fails for one such as
    // "/".
    if (lower(head->target.substr(0, kScheme.size())) != kScheme) {
      log(line + " -> 400, not an absolute http URL");
      (void)sendAll(client, answer(400, "Bad Request", ""));
      return;
    }
    std::string rest = head->target.substr(kScheme.size());
    size_t pathStart = rest.find_first_of("/?");
    std::string path = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
    if (path.front() == '?') path = "/" + path;
    auto [host, port] = splitAuthority(rest.substr(0, pathStart), "80");
    Socket origin = dial(host, port);
    if (!origin.valid()) {
      log(line + " -> 500, cannot connect");
      (void)sendAll(client, answer(500, "Unable to connect", ""));
      return;
    }
    // One request per connection: the origin is asked to close, and its close ends the relay.
    std::string request = head->method + " " + path + " " + head->version + "\r\n";
    for (const auto& [name, value] : head->headers) {
      std::string n = lower(name);
      // These concern only the link between client and proxy. Dropping them keeps the proxy
      // credentials from the origin and leaves room for our own Connection header.
      if (n == "proxy-authorization" || n == "proxy-connection" || n == "connection" ||
          n == "keep-alive") {
        continue;
      }
      request += name + ": " + value + "\r\n";
    }
    // rest holds only the body bytes already read; pipe carries the remainder.
    request += "Connection: close\r\n\r\n" + head->rest;
    // Logged before sending, so a test that has received the origin's answer will find the line.
    log(line + " -> forwarded");
    if (!sendAll(origin.get(), request)) return;
    pipe(client, origin.get());
  }
};

Result<std::unique_ptr<ForwardProxy>> ForwardProxy::Start(const fs::path& dir,
                                                          const std::string& user,
                                                          const std::string& password) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(Format("cannot make %s: %s", dir.string(), ec.message()));
  auto relay = std::make_shared<Relay>();
  if (!relay->winsock.ok()) return Error("the proxy cannot start Winsock");
  relay->logPath = dir / "proxy.log";
  // With an empty user the credentials stay empty, which turns the check off whatever the password
  // is.
  if (!user.empty()) relay->expectedCredentials = Base64Encode(user + ":" + password);

  relay->listener = Socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below writes the chosen one back into
  // address.
  address.sin_port = 0;
  int size = sizeof address;
  if (!relay->listener.valid() ||
      ::bind(relay->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(relay->listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(relay->listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Error(
        Format("the proxy cannot listen on 127.0.0.1: Winsock error %d", ::WSAGetLastError()));
  }
  // Captures a raw pointer on purpose: a shared_ptr held by the thread would keep the Relay alive,
  // so its destructor could never run to stop that thread.
  relay->acceptor = std::thread([r = relay.get()] { r->acceptLoop(); });

  std::unique_ptr<ForwardProxy> proxy(new ForwardProxy());
  proxy->port_ = ntohs(address.sin_port);
  proxy->log_ = relay->logPath;
  proxy->relay_ = std::move(relay);
  return proxy;
}

}  // namespace tarvex::testing
