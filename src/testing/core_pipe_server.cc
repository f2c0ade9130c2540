/*
 * Runs a small HTTP/1.1 server over a pipe, with one thread accepting and one more for each
 * connection. A worker cuts requests out of a byte buffer, runs the hook, records the request and
 * then replies, holds or closes as last told. The reply settings, hook, records and worker list
 * are shared under one mutex, which is released before the hook runs and before bytes are sent.
 * Stop interrupts the listener, joins the acceptor, then the workers, and only then destroys the
 * listener.
 */
#include "testing/core_pipe_server.h"

#include "base/ascii.h"
#include "base/format.h"
#include "platform/os_error.h"
#include "testing/core_pipe_server_end.h"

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
  // The length limit keeps the sum from overflowing a 64-bit size: 15 hex digits stay below 2^60.
  // In base 16, "1a" gives 1 * 16 + 10 = 26.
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

// Reads more bytes into `buf`; false at the end of the stream, on an error, on Stop, or once
// the request has grown beyond any the program sends.
bool more(PipeConnection& conn, std::string& buf) {
  // The size is checked before the read, so the buffer can pass the limit by what one read
  // appends.
  return buf.size() < kMaxRequest && conn.ReadMore(buf);
}

// One request from the front of `buf`, reading more as needed; false when the stream ends (or the
// bytes are no request) first.
bool readRequest(PipeConnection& conn, std::string& buf, PipeRequest& out) {
  std::size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    // The head limit applies only while the blank line is still missing; a body that arrived along
    // with the head does not count against it.
    if (buf.size() > kMaxHead || !more(conn, buf)) return false;
  }
  // These views point into `buf`, which a later read may reallocate, so everything needed from the
  // head is copied into `out` before the body is read.
  std::string_view head(buf.data(), headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t sp1 = requestLine.find(' ');
  std::size_t sp2 = requestLine.rfind(' ');
  // The target lies between the first and last space: "POST /installcomplete HTTP/1.1" has them at
  // 4 and 21, giving 16 characters from 5. A line with fewer than two spaces is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(requestLine.substr(0, sp1));
  out.path = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  while (lineEnd != std::string_view::npos) {
    std::size_t start = lineEnd + 2;
    // The last header has no line break inside `head`, so the search gives npos, the line runs to
    // the end and the loop stops. A head without headers never enters it.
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
      if (!more(conn, buf)) return false;
    }
    return true;
  };
  // Chunked framing takes precedence: when it is present, Content-Length is not looked at. With
  // neither header the body is empty and the request ends at the blank line.
  if (AsciiLower(out.Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
        if (!more(conn, buf)) return false;
      }
      std::string_view sizeText(buf.data() + pos, eol - pos);
      // Anything after a semicolon is a chunk extension and is dropped, so "1a;x=1" reads as "1a".
      sizeText = trimBlanks(sizeText.substr(0, sizeText.find(';')));
      std::size_t size;
      if (!parseSize(sizeText, 16, size) || size > kMaxRequest) return false;
      pos = eol + 2;
      if (size == 0) break;
      // The extra 2 is the line break closing each chunk. For "5\r\nhello\r\n" the wait is for 7
      // bytes after the size line, of which 5 go to the body.
      if (!need(pos + size + 2)) return false;
      out.body.append(buf, pos, size);
      pos += size + 2;
    }
    // Trailer lines, up to the empty one.
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
        if (!more(conn, buf)) return false;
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
  // Bytes past this request stay in `buf` as the start of the next one, so a client may send
  // several without waiting.
  buf.erase(0, pos);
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
  auto listener = ListenOnPipe(dir, name);
  if (!listener.ok()) return listener.error();
  std::unique_ptr<CorePipeServer> server(new CorePipeServer(std::move(*listener)));
  // The thread keeps a plain pointer to the server, which is already on the heap and does not move
  // when its unique_ptr is returned. The destructor's Stop joins the thread before the object
  // goes.
  server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

CorePipeServer::CorePipeServer(std::unique_ptr<PipeListener> listener)
    : listener_(std::move(listener)), path_(listener_->path()) {}

CorePipeServer::~CorePipeServer() { Stop(); }

void CorePipeServer::AnswerStatus(int status, std::string body) {
  std::lock_guard lock(mu_);
  // Changes made here also reach connections already open, from the next request recorded. The
  // other reply setters leave the status and body alone.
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
  // Records are never cleared, so `n` counts from Start, and a count already reached returns at
  // once. Stop does not wake a waiter, which then runs to its timeout.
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
  // Accept and the workers' reads may be blocked, so the interrupt has to precede the joins. The
  // joins run without the mutex because those threads take it themselves.
  listener_->Interrupt();
  if (acceptor_.joinable()) acceptor_.join();
  // No worker starts once the acceptor has returned.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  // Comes last because a listener must outlive its connections, which the joined workers owned.
  listener_.reset();
}

void CorePipeServer::acceptLoop() {
  while (std::unique_ptr<PipeConnection> conn = listener_->Accept()) {
    std::lock_guard lock(mu_);
    ++connections_;
    // The closure owns the connection, so returning from serve closes it. Finished threads stay in
    // the list until Stop joins them.
    workers_.emplace_back([this, c = std::move(conn)] { serve(*c); });
  }
}

void CorePipeServer::serve(PipeConnection& conn) {
  {
    std::lock_guard lock(mu_);
    // Read once per connection. If the mode is set later, the next request on an open connection
    // is still recorded before the close.
    if (reply_ == PipeReply::kCloseAtOnce) return;
  }
  std::string buf;
  for (;;) {
    PipeRequest request;
    if (!readRequest(conn, buf, request)) return;
    PipeReply reply;
    std::string response;
    std::function<void(const PipeRequest&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    // Called on a copy and without the mutex, so the hook may use the setters and readers here. It
    // must not call Stop, which would join the very thread it runs on.
    if (hook) hook(request);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
      // Taken after the hook and together with the recording, so a reply the hook chooses applies
      // to this same request. A waiter that sees the request recorded also knows its hook has
      // returned.
      reply = reply_;
      response = Format("HTTP/1.1 %d %s\r\nContent-Length: %d\r\n\r\n", status_, reason(status_),
                        body_.size()) +
                 body_;
    }
    changed_.notify_all();
    if (reply == PipeReply::kHold) {
      // Whatever else arrives is left unread and unanswered.
      while (conn.ReadMore(buf)) buf.clear();
      return;
    }
    if (reply != PipeReply::kStatus) return;
    conn.SendAll(response);
  }
}

}  // namespace tarvex::testing
