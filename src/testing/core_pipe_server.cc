#include "testing/core_pipe_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/format.h"
#include "platform/os_error.h"

namespace tarvex::testing {

namespace fs = std::filesystem;

namespace {

// Far beyond any message of the program; a runaway client is cut off instead of eating memory.
constexpr std::size_t kMaxHead = 64 << 10;
constexpr std::size_t kMaxRequest = 64 << 20;

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseSize(std::string_view text, int base, std::size_t& out) {
  if (text.empty() || text.size() > 15) return false;
  out = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    out = out * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  return true;
}

}  // namespace

std::string PipeRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return "";
}

Result<std::unique_ptr<CorePipeServer>> CorePipeServer::Start(const fs::path& dir,
                                                              const std::string& name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::PathError("mkdir", dir.string(), ec);
  const fs::path path = dir / name;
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
  std::unique_ptr<CorePipeServer> server(
      new CorePipeServer(std::move(listener), std::move(stop), path));
  server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

CorePipeServer::CorePipeServer(platform::Fd listener, platform::Fd stop, fs::path path)
    : listener_(std::move(listener)), stop_(std::move(stop)), path_(std::move(path)) {}

CorePipeServer::~CorePipeServer() { Stop(); }

void CorePipeServer::AnswerStatus(int status, std::string body) {
  std::lock_guard lock(mu_);
  reply_ = PipeReply::kStatus;
  status_ = status;
  body_ = std::move(body);
}

void CorePipeServer::AnswerNothing() {
  std::lock_guard lock(mu_);
  reply_ = PipeReply::kNoAnswer;
}

void CorePipeServer::CloseAtOnce() {
  std::lock_guard lock(mu_);
  reply_ = PipeReply::kCloseAtOnce;
}

void CorePipeServer::Hold() {
  std::lock_guard lock(mu_);
  reply_ = PipeReply::kHold;
}

void CorePipeServer::OnRequest(std::function<void(const PipeRequest&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<PipeRequest> CorePipeServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool CorePipeServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t CorePipeServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void CorePipeServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  const std::uint64_t one = 1;
  if (::write(stop_.get(), &one, sizeof one) < 0) {
    // A fresh eventfd written once cannot fail.
  }
  if (acceptor_.joinable()) acceptor_.join();
  // No worker starts once the acceptor has returned.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  listener_.reset();
  std::error_code ec;
  fs::remove(path_, ec);
}

void CorePipeServer::acceptLoop() {
  pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    platform::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    std::lock_guard lock(mu_);
    ++connections_;
    workers_.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
  }
}

void CorePipeServer::serve(platform::Fd conn) {
  {
    std::lock_guard lock(mu_);
    if (reply_ == PipeReply::kCloseAtOnce) return;
  }
  std::string buf;
  for (;;) {
    PipeRequest request;
    if (!readRequest(conn.get(), buf, request)) return;
    PipeReply reply;
    std::string response;
    std::function<void(const PipeRequest&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook(request);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
      reply = reply_;
      response = Format("HTTP/1.1 %d %s\r\nContent-Length: %d\r\n\r\n", status_, reason(status_),
                        body_.size()) +
                 body_;
    }
    changed_.notify_all();
    if (reply == PipeReply::kHold) {
      // Whatever else arrives is left unread and unanswered.
      while (readMore(conn.get(), buf)) buf.clear();
      return;
    }
    if (reply != PipeReply::kStatus) return;
    sendAll(conn.get(), response);
  }
}

bool CorePipeServer::readMore(int fd, std::string& buf) {
  if (buf.size() >= kMaxRequest) return false;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

bool CorePipeServer::readRequest(int fd, std::string& buf, PipeRequest& out) {
  std::size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !readMore(fd, buf)) return false;
  }
  std::string_view head(buf.data(), headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t sp1 = requestLine.find(' ');
  std::size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(requestLine.substr(0, sp1));
  out.path = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  while (lineEnd != std::string_view::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    out.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimBlanks(line.substr(colon + 1))));
  }

  std::size_t pos = headEnd + 4;
  auto need = [&](std::size_t end) {
    while (buf.size() < end) {
      if (!readMore(fd, buf)) return false;
    }
    return true;
  };
  if (AsciiLower(out.Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
        if (!readMore(fd, buf)) return false;
      }
      std::string_view sizeText(buf.data() + pos, eol - pos);
      sizeText = trimBlanks(sizeText.substr(0, sizeText.find(';')));
      std::size_t size;
      if (!parseSize(sizeText, 16, size) || size > kMaxRequest) return false;
      pos = eol + 2;
      if (size == 0) break;
      if (!need(pos + size + 2)) return false;
      out.body.append(buf, pos, size);
      pos += size + 2;
    }
    // Trailer lines, up to the empty one.
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
        if (!readMore(fd, buf)) return false;
      }
      bool empty = eol == pos;
      pos = eol + 2;
      if (empty) break;
    }
  } else if (std::string length = out.Header("Content-Length"); !length.empty()) {
    std::size_t size;
    if (!parseSize(length, 10, size) || size > kMaxRequest) return false;
    if (!need(pos + size)) return false;
    out.body = buf.substr(pos, size);
    pos += size;
  }
  out.raw = buf.substr(0, pos);
  buf.erase(0, pos);
  return true;
}

void CorePipeServer::sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarvex::testing
