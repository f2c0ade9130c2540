/*
 * Sends HTTP and HTTPS requests through a libcurl bound at run time and hands back each response
 * with a body still to be read. A client service builds its Client on first use; Client::Do then
 * loops over redirects, checking the request, choosing a proxy and running one Transfer per hop. A
 * Transfer has no thread of its own: libcurl moves only while the caller is inside Start, Read or
 * WriteTo, and its callbacks fill the head fields and the body buffer. Transfers of one client
 * share connections through a Pool, which each of them keeps alive. Failures become short texts
 * that ClassifyOffline may mark as offline.
 */
#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/http_text.h"
#include "net/curl_library.h"
#include "net/proxy_choice.h"
#include "net/tracing.h"
#include "platform/os_error.h"

namespace tarvex::net {

namespace {

using Steady = std::chrono::steady_clock;

// Bodies are held in memory only up to this many bytes ahead of the reader; the transfer is
// paused beyond it.
constexpr size_t kHighWater = 256 * 1024;
// A redirect's body is read up to this size so its connection can be reused, else dropped.
constexpr size_t kRedirectSlurp = 2048;
// How long one wait for socket activity may last; curl shortens it to its own timers.
constexpr int kPollMs = 1000;
// libcurl's read size per callback; larger chunks cost fewer calls on fast links.
constexpr long kCurlBuffer = 256 * 1024;

// The bound libcurl. Every way into this file's transfers and URL parsing passes parseURL or a
// client's Create first, and both stop cleanly when libcurl cannot be bound; past them the table
// is there.
const CurlLibrary& curl() { return **Curl(); }

// Lowers the first letter so a libcurl sentence can follow a prefix, unless the second letter is a
// capital too: "Could not connect" becomes "could not connect", while "SSL error" keeps its
// acronym.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The port is filled in from the scheme when the URL names none, so it is empty only where libcurl
// knows no default for the scheme.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// A missing part and a failed lookup both come back as an empty string. The text belongs to
// libcurl, so it is copied and then released with libcurl's own free.
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl().url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl().free(out);
  return s;
}

// Binds libcurl before the first use of curl(), which dereferences the table without a check.
// Schemes libcurl does not support still parse here, so Client::Do can name the scheme in its own
// error.
Result<UrlParts> parseURL(std::string_view url) {
  if (url.empty()) return Error("empty url");
  if (auto bound = Curl(); !bound.ok()) return bound.error();
  UrlHandle h(curl().url());
  // libcurl needs a terminated C string, which a string_view does not promise.
  std::string text(url);
  CURLUcode rc = curl().url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(lowerFirst(curl().url_strerror(rc)));
  UrlParts parts;
  parts.scheme = urlPart(h.get(), CURLUPART_SCHEME);
  parts.host = urlPart(h.get(), CURLUPART_HOST);
  parts.port = urlPart(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (parts.host.empty()) return Error("missing host");
  return parts;
}

std::string hostPort(const UrlParts& u) { return u.port.empty() ? u.host : u.host + ":" + u.port; }

// CR or LF would end the header line early and start another one, and a NUL would cut the C string
// passed to libcurl.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The end is trimmed of CR and LF as well as blanks, because onHeader passes raw lines with their
// line ending; the front loses only spaces and tabs.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// slist_append returns the head of the list, which for a non-empty list is the pointer already
// held. The old pointer is therefore released before reset; otherwise reset would free the list it
// is about to own. A null result means allocation failed and the old list is still valid.
void append(Slist& list, const std::string& line) {
  curl_slist* next = curl().slist_append(list.get(), line.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

// The settings a built client applies, taken from its ClientConfig once.
struct Settings {
  config::ClientConfig config;
  bool verify = true;
  // Zero means no limit on the whole request.
  std::chrono::milliseconds timeout{0};
};

// Connections, resolved names and TLS sessions shared by every request of one client.
class Pool {
 public:
  // The lock callbacks receive this object's address, so a Pool must stay where it is, which is
  // why copying is deleted. Connections, names and TLS sessions are different lock kinds and get
  // different mutexes.
  explicit Pool(long maxConnections) : maxConnections_(maxConnections) {
    share_ = curl().share_init();
    curl().share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl().share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Cleaning up the share may still call the lock callbacks; that works because the mutexes are
  // destroyed after this body has run. Every easy handle using the share must be gone by then,
  // which the shared_ptr held by each Transfer ensures.
  ~Pool() { curl().share_cleanup(share_); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  CURLSH* share() const { return share_; }
  long maxConnections() const { return maxConnections_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  // One mutex for each lock kind libcurl's header declares; the modulo in lock and unlock keeps
  // the index inside the array for a larger value.
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  long maxConnections_;
};

class Transfer;

// The transfers a TLS handshake event may still be credited to, by a number never given twice.
// A pooled connection's TLS context outlives the transfer that opened it and can report a later
// handshake (a TLS 1.3 key update or session ticket) while another transfer uses the connection,
// so the context holds the number, never the address: once its transfer has ended the number
// finds nothing.
class LiveTransfers {
 public:
  static LiveTransfers& Get() {
    static LiveTransfers* live = new LiveTransfers;  // outlives every transfer
    return *live;
  }
  std::uintptr_t Add(Transfer* t) {
    std::lock_guard lock(mu_);
    live_[next_] = t;
    return next_++;
  }
  void Remove(std::uintptr_t id) {
    std::lock_guard lock(mu_);
    live_.erase(id);
  }
  // Runs `fn` on the transfer of `id` while it cannot end; nothing when it has.
  template <class F>
  void With(std::uintptr_t id, F fn) {
    // The mutex stays held while fn runs, so Remove, and with it Transfer::Close, waits until fn
    // is finished. For the same reason fn must not call Add, Remove or With: the mutex is not
    // recursive.
    std::lock_guard lock(mu_);
    if (auto it = live_.find(id); it != live_.end()) fn(*it->second);
  }

 private:
  std::mutex mu_;
  std::map<std::uintptr_t, Transfer*> live_;
  // Numbering starts at 1, so a context slot that was never filled, and reads as null or 0,
  // matches no transfer.
  std::uintptr_t next_ = 1;
};

// One request-response exchange on libcurl's multi interface, driven from the caller's thread:
// Start runs it until the response head is in, the body is then pulled through Read or WriteTo.
class Transfer final : public Body {
 public:
  // Registers this address, so the object must not move; it lives behind a unique_ptr and Close
  // takes it out again.
  explicit Transfer(std::shared_ptr<Pool> pool)
      : pool_(std::move(pool)), liveID_(LiveTransfers::Get().Add(this)) {}
  // Calling a virtual method here is well defined: the class is final, so this is the Close that
  // runs.
  ~Transfer() override { Close(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The failure text (without the method and URL) when no response head arrived.
  std::optional<std::string> Start(const Request& request, const UrlParts& target,
                                   const std::optional<ProxyChoice>& proxy,
                                   const Settings& settings, std::chrono::milliseconds remaining);

  Result<std::size_t> Read(char* data, std::size_t size) override;
  Result<std::int64_t> WriteTo(const Sink& sink) override;
  void Close() override;

  int status() const { return status_; }
  const std::string& statusText() const { return statusText_; }
  const std::string& proto() const { return proto_; }
  const Headers& headers() const { return headers_; }
  // Returns -1 when the length is unknown, before Start has made a handle and after Close has
  // dropped it. Client::Do therefore copies the value while the transfer is open.
  std::int64_t contentLength() const {
    curl_off_t n = -1;
    if (easy_ == nullptr ||
        curl().easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n) != CURLE_OK) {
      return -1;
    }
    return n;
  }
  // libcurl resolves the Location header against the request URL, so a relative "/next" comes back
  // absolute. The text belongs to the easy handle and is copied here; after Close the result is
  // empty.
  std::string redirectURL() const {
    char* loc = nullptr;
    if (easy_ == nullptr || curl().easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &loc) != CURLE_OK ||
        loc == nullptr) {
      return "";
    }
    return loc;
  }

 private:
  // libcurl is a C library and needs plain function pointers, so these are static and find their
  // Transfer through the user pointer.
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static CURLcode onSslContext(CURL*, void* sslCtx, void* self);
  static void onSslInfo(const Ssl* ssl, int where, int ret);

  // Bytes received but not yet read: buf_ from off_ to its end. With 1000 bytes buffered and 300
  // read, 700 are pending.
  size_t pending() const { return buf_.size() - off_; }
  void pumpOnce();
  void collect();
  void resume();
  Error finalError();
  std::string failureText(CURLcode rc);

  // A response body can outlive the client that made it, so the transfer holds its own reference
  // to the share its handle uses.
  std::shared_ptr<Pool> pool_;
  std::uintptr_t liveID_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  // libcurl keeps pointers to these lists and to body_ rather than copies, so they must stay
  // unchanged until the easy handle is cleaned up.
  Slist headerList_;
  Slist proxyHeaderList_;
  std::string body_;
  // libcurl writes here for as long as the easy handle exists; an empty first byte means it left
  // no detail.
  char errbuf_[CURL_ERROR_SIZE] = {};

  UrlParts target_;
  // Empty for a direct connection. It serves error reporting alone, deciding which peer a failure
  // text names.
  std::optional<UrlParts> proxy_;
  bool https_ = false;
  std::chrono::milliseconds dialTimeout_{0};
  std::chrono::milliseconds tlsTimeout_{0};
  // Set by onProgress just before it aborts. failureText prefers it, since libcurl itself would
  // only say that a callback stopped the transfer.
  std::string abortReason_;
  // When the TLS handshake with the server began (libcurl's own connect timer only stops once the
  // handshake is done, so it cannot tell the dial from the handshake).
  std::optional<Steady::time_point> handshakeStart_;

  int status_ = 0;
  std::string statusText_;
  std::string proto_;
  Headers headers_;
  // Set once the final head is complete. Start stops pumping on it, and onHeader ignores the
  // header lines that come later.
  bool headersDone_ = false;

  std::string buf_;
  size_t off_ = 0;
  bool paused_ = false;
  // Non-null only while WriteTo is pumping; onWrite then bypasses buf_. It points at the caller's
  // object and must not outlast that call.
  const Sink* sink_ = nullptr;
  std::int64_t sunk_ = 0;
  Error sinkErr_;

  // result_ has a meaning only once this is true.
  bool done_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
};

// Configures the handles, then pumps until the head is complete or the transfer ends. A transfer
// that fails after its head arrived still counts as started here; Read or WriteTo reports that
// failure later.
std::optional<std::string> Transfer::Start(const Request& request, const UrlParts& target,
                                           const std::optional<ProxyChoice>& proxy,
                                           const Settings& settings,
                                           std::chrono::milliseconds remaining) {
  const config::ClientConfig& c = settings.config;
  target_ = target;
  https_ = target.scheme == "https";
  // Negative settings are clamped to zero, and zero switches the matching check in onProgress off.
  dialTimeout_ = std::chrono::seconds(std::max(0, c.DialTimeoutSecond));
  tlsTimeout_ = std::chrono::seconds(std::max(0, c.TLSHandshakeTimeoutSecond));

  easy_ = curl().easy_init();
  multi_ = curl().multi_init();
  // If just one of the two handles was made, Close still frees it, as it tests them separately.
  if (easy_ == nullptr || multi_ == nullptr) return std::string("cannot start a transfer");
  CURL* e = easy_;
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl().easy_setopt(e, CURLOPT_URL, request.URL.c_str());
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process and
  // do not suit several threads.
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Sends the path as written; without this libcurl would fold "/a/../b" into "/b".
  curl().easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // Redirects are followed by Client::Do, which must apply the policy, choose a proxy and filter
  // headers for each hop.
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_SHARE, pool_->share());
  curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBuffer);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
  // libcurl calls the progress function only when this is zero; without it the separate dial and
  // TLS limits would not be enforced.
  curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl().easy_setopt(e, CURLOPT_XFERINFODATA, this);
  // Keeps the proxy's answer to CONNECT away from onHeader, which would otherwise take its status
  // 200 for the response head.
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Time-outs. The whole exchange, body included, must end within what is left of the request's
  // time-out; the dial and TLS phases are watched separately by the progress callback, with the
  // connect time-out as a backstop over both.
  if (remaining.count() > 0)
    curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  // The backstop is set only when each phase in play has a limit, because a sum with an unlimited
  // phase would bound that phase too. A dial limit of 30 s and a TLS limit of 10 s give 40 s for
  // https and 30 s for http.
  if (dialTimeout_.count() > 0 && (!https_ || tlsTimeout_.count() > 0)) {
    curl().easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(
            (dialTimeout_ + (https_ ? tlsTimeout_ : std::chrono::milliseconds(0))).count()));
  }
  // A negative value leaves keep-alive off, zero turns it on with the default intervals, and a
  // positive one sets both the idle time and the probe interval.
  if (c.DialKeepAliveSecond >= 0) {
    curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (c.DialKeepAliveSecond > 0) {
      curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(c.DialKeepAliveSecond));
      curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(c.DialKeepAliveSecond));
    }
  }
  // Idle pooled connections older than this are not reused; zero means no limit.
  long idleSeconds = c.IdleConnTimeoutMinute > 0 ? c.IdleConnTimeoutMinute * 60L : 0x7fffffffL;
  curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, idleSeconds);
  // Matters only when the request sets Expect itself, since the automatic header is switched off
  // below.
  curl().easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(std::max(0, c.ExpectContinueTimeoutSecond)) * 1000L);
  long verify = settings.verify ? 1L : 0L;
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  // For the host check 2 demands that the certificate match the host name, and 0 turns the check
  // off. The proxy options apply the same choice to a proxy reached over TLS.
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, settings.verify ? 2L : 0L);
  curl().easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl().easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, settings.verify ? 2L : 0L);
  curl().easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 1L);
  // Without the hook handshakeStart_ stays empty and onProgress cannot time the handshake by
  // itself; the connect time-out, where set, still bounds it.
  if (curl().hasTlsHook()) {
    curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
    curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }

  // Method and body.
  if (request.Method == "HEAD") {
    // Tells libcurl to expect no body, or it would wait for the bytes a HEAD answer announces in
    // Content-Length but does not send. A body in the request is not sent.
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.Method != "GET" || !request.Body.empty()) {
    // Setting post fields turns the request into a POST, so the custom method below restores the
    // real one, also for a GET with a body. The explicit size lets the body contain NUL bytes and
    // gives an empty one a length of 0. The copy must come first, since libcurl is given the
    // address of body_.
    body_ = request.Body;
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }

  // Headers: exactly the request's own. libcurl's defaults (Accept, a form Content-Type, an
  // automatic Expect) are switched off unless the request sets them itself.
  for (const auto& [name, values] : request.Header) {
    for (const std::string& v : values) {
      // In libcurl's header syntax "X-Empty:" removes a header, while "X-Empty;" sends it with no
      // value. An empty value therefore needs the semicolon form to reach the server.
      append(headerList_, v.empty() ? name + ";" : name + ": " + v);
    }
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (request.Header.find(name) == request.Header.end())
      append(headerList_, std::string(name) + ":");
  }
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, headerList_.get());

  // Proxy: always set, so that libcurl never applies its own reading of the environment.
  if (proxy) {
    // The parsed parts only feed the error texts; libcurl receives the proxy URL as it was given.
    auto parts = parseURL(proxy->URL);
    if (parts.ok()) proxy_ = *parts;
    curl().easy_setopt(e, CURLOPT_PROXY, proxy->URL.c_str());
    // Proxy credentials set on the request win over those that came with the chosen proxy.
    std::string auth =
        !request.ProxyAuthorization.empty() ? request.ProxyAuthorization : proxy->Authorization;
    if (!auth.empty()) {
      append(proxyHeaderList_, "Proxy-Authorization: " + auth);
      curl().easy_setopt(e, CURLOPT_PROXYHEADER, proxyHeaderList_.get());
    }
    // Server headers stay off the tunnel request; proxy headers reach only the proxy.
    curl().easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  } else {
    curl().easy_setopt(e, CURLOPT_PROXY, "");
  }

  curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, pool_->maxConnections());
  if (curl().multi_add_handle(multi_, easy_) != CURLM_OK)
    return std::string("cannot start a transfer");
  while (!headersDone_ && !done_) pumpOnce();
  // The head is tested before the result: a short response can be complete, or already have failed
  // in its body, by the time the loop ends.
  if (headersDone_) return std::nullopt;
  // libcurl called the exchange a success, yet onHeader saw no complete final head.
  if (result_ == CURLE_OK) return std::string("malformed HTTP response");
  return failureText(result_);
}

// libcurl passes one complete header line per call. Returning anything but the full length would
// abort the transfer, so lines that make no sense are skipped rather than refused.
size_t Transfer::onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->headersDone_) return len;  // trailers
  std::string_view line = trimOWS(std::string_view(data, len));
  // A status line starts a new head, so headers of an earlier interim answer are dropped.
  // "HTTP/1.1 404 Not Found" gives the protocol "HTTP/1.1", the status 404 and the text "404 Not
  // Found". Without a space the whole line is the protocol and the status stays 0.
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers_.clear();
    size_t sp = line.find(' ');
    t->proto_ = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? "" : trimOWS(line.substr(sp + 1));
    t->status_ = 0;
    size_t i = 0;
    // Reads three digits at most, so the number cannot overflow; "404" builds up as 4, 40, 404.
    for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
      t->status_ = t->status_ * 10 + (rest[i] - '0');
    }
    t->statusText_ = std::string(rest);
    return len;
  }
  // The empty line ends a head. After "100 Continue" the status returns to 0 and reading goes on;
  // after a 200 the head is complete. If the status is 0, headersDone_ stays false and Start ends
  // up reporting a malformed response.
  if (line.empty()) {
    if (t->status_ >= 100 && t->status_ < 200) {
      t->status_ = 0;  // an interim answer; the real one follows
    } else if (t->status_ > 0) {
      t->headersDone_ = true;
    }
    return len;
  }
  // The first colon splits name from value, so "Date: 10:30" keeps its time. A repeated header
  // adds a value in order of arrival instead of replacing the earlier one.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->headers_[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(
        trimOWS(line.substr(colon + 1)));
  }
  return len;
}

// Delivers a chunk to the sink during WriteTo and to the buffer otherwise. Its return value steers
// libcurl: the full length goes on, the pause code holds the chunk for later, and a short count
// ends the transfer with a write error.
size_t Transfer::onWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->sink_ != nullptr) {
    Error err = (*t->sink_)(data, len);
    if (err) {
      // Saved because libcurl will only report a write error; finalError puts the sink's own error
      // back.
      t->sinkErr_ = err;
      return 0;
    }
    t->sunk_ += static_cast<std::int64_t>(len);
    return len;
  }
  // The test comes before the append, so the buffer can pass the limit by one chunk: with 262143
  // bytes pending another chunk is still accepted. The chunk refused here is not lost, as libcurl
  // delivers it again after resume.
  if (t->pending() >= kHighWater) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Once everything has been read the buffer restarts at zero, so consumed bytes do not pile up
  // over a long body.
  if (t->off_ == t->buf_.size()) {
    t->buf_.clear();
    t->off_ = 0;
  }
  t->buf_.append(data, len);
  return len;
}

// Runs when libcurl sets up a TLS context. The info callback receives no user pointer, so the
// number is stored in the context itself, cast to a pointer, for onSslInfo to read back.
CURLcode Transfer::onSslContext(CURL*, void* sslCtx, void* self) {
  auto* ctx = static_cast<SslCtx*>(sslCtx);
  curl().ssl_ctx_set_ex_data(ctx, 0,
                             reinterpret_cast<void*>(static_cast<Transfer*>(self)->liveID_));
  curl().ssl_ctx_set_info_callback(ctx, &Transfer::onSslInfo);
  return CURLE_OK;
}

void Transfer::onSslInfo(const Ssl* ssl, int where, int) {
  if ((where & kSslHandshakeStart) == 0) return;
  auto id =
      reinterpret_cast<std::uintptr_t>(curl().ssl_ctx_get_ex_data(curl().ssl_get_ssl_ctx(ssl), 0));
  LiveTransfers::Get().With(id, [](Transfer& t) {
    // The first handshake start is kept; a later one on the same transfer must not restart the
    // clock of the TLS limit.
    if (!t.handshakeStart_) t.handshakeStart_ = Steady::now();
  });
}

// Enforces the dial and TLS limits; a non-zero return makes libcurl abort. It runs from within
// multi_perform, so while nothing arrives a limit can be noticed as late as the poll interval
// allows.
int Transfer::onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  curl_off_t total = 0, connect = 0, appConnect = 0, preTransfer = 0;
  curl().easy_getinfo(t->easy_, CURLINFO_TOTAL_TIME_T, &total);
  curl().easy_getinfo(t->easy_, CURLINFO_CONNECT_TIME_T, &connect);
  curl().easy_getinfo(t->easy_, CURLINFO_APPCONNECT_TIME_T, &appConnect);
  curl().easy_getinfo(t->easy_, CURLINFO_PRETRANSFER_TIME_T, &preTransfer);
  if (preTransfer > 0) return 0;  // connected (or reused): the phases below are over
  // A handshake that has begun proves the dial is over, so the dial limit is no longer tested from
  // here on.
  if (t->handshakeStart_) {
    if (appConnect == 0 && t->tlsTimeout_.count() > 0 &&
        Steady::now() - *t->handshakeStart_ > t->tlsTimeout_) {
      t->abortReason_ = "TLS handshake timeout";
      return 1;
    }
    return 0;
  }
  // libcurl counts in microseconds and the limit in milliseconds: 30 s is 30000 ms and is compared
  // as 30000000.
  if (connect == 0 && t->dialTimeout_.count() > 0 &&
      total > static_cast<curl_off_t>(t->dialTimeout_.count()) * 1000) {
    // With a proxy the TCP connection goes to the proxy, so that is the address the message must
    // name.
    const UrlParts& peer = t->proxy_ ? *t->proxy_ : t->target_;
    t->abortReason_ = (t->proxy_ ? "proxyconnect tcp: " : "") +
                      Format("dial tcp %s: i/o timeout", hostPort(peer));
    return 1;
  }
  return 0;
}

// Empties the message queue and copies the result out at once, because a message does not stay
// valid across later calls on the handle. The multi handle holds one transfer, so a done message
// is about this one.
void Transfer::collect() {
  int left = 0;
  while (CURLMsg* msg = curl().multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

// Advances the transfer by one step and may block for up to kPollMs. Callers loop on their own
// condition, because a step need not bring any data.
void Transfer::pumpOnce() {
  int running = 0;
  curl().multi_perform(multi_, &running);
  collect();
  // Waiting would only delay the caller here: the transfer has ended, bytes are ready to read, or
  // it is paused and cannot go on until resume is called.
  if (done_ || pending() > 0 || paused_) return;
  int fds = 0;
  curl().multi_poll(multi_, nullptr, 0, kPollMs, &fds);
  curl().multi_perform(multi_, &running);
  collect();
}

void Transfer::resume() {
  if (!paused_) return;
  // Cleared before easy_pause, since onWrite can run inside that call and pause again. Clearing it
  // afterwards would erase the new pause, and nobody would resume the transfer.
  paused_ = false;
  // The chunk held back at the pause is delivered from inside this call.
  curl().easy_pause(easy_, CURLPAUSE_CONT);
}

Error Transfer::finalError() {
  if (result_ == CURLE_OK) return Error();
  // Returns the sink's error as it is, so the caller of WriteTo can recognise it; other failures
  // are turned into text.
  if (result_ == CURLE_WRITE_ERROR && sinkErr_) return sinkErr_;
  return Error(failureText(result_));
}

// Returns up to size bytes, and 0 at the end of the body. Bytes already buffered are handed out
// before a failure is reported, so a connection that breaks halfway still yields what arrived.
Result<std::size_t> Transfer::Read(char* data, std::size_t size) {
  if (closed_) return Error("http: read on closed response body");
  if (size == 0) return std::size_t{0};
  while (pending() == 0) {
    if (done_) {
      Error err = finalError();
      if (err) return err;
      return std::size_t{0};
    }
    // Resuming may fill the buffer by itself, so pending is tested again before any wait on the
    // socket.
    if (paused_) {
      resume();
      continue;
    }
    pumpOnce();
  }
  size_t n = std::min(size, pending());
  std::copy_n(buf_.data() + off_, n, data);
  off_ += n;
  return n;
}

// Hands over what Start or Read left in the buffer, then lets onWrite feed the sink until the
// transfer ends. On failure the count is dropped and only the error is returned.
Result<std::int64_t> Transfer::WriteTo(const Sink& sink) {
  if (closed_) return Error("http: read on closed response body");
  std::int64_t total = 0;
  if (size_t n = pending(); n > 0) {
    if (Error err = sink(buf_.data() + off_, n)) return err;
    total += static_cast<std::int64_t>(n);
  }
  // From here on the bytes go straight to the sink; the buffer is not needed again.
  buf_.clear();
  // clear alone keeps the memory; this gives it back for the rest of a long body.
  buf_.shrink_to_fit();
  off_ = 0;
  // Must be set before resume, which can deliver the held chunk at once; that chunk would
  // otherwise land in the buffer and never reach the sink.
  sink_ = &sink;
  sunk_ = 0;
  resume();
  while (!done_) pumpOnce();
  // The sink belongs to the caller and may be gone after this call returns.
  sink_ = nullptr;
  total += sunk_;
  if (Error err = finalError()) return err;
  return total;
}

// May be called repeatedly; the first call does the work. An unfinished transfer is cut off, and
// reads afterwards fail.
void Transfer::Close() {
  if (closed_) return;
  closed_ = true;
  // Comes first so that no handshake event can reach this object while it is taken apart.
  LiveTransfers::Get().Remove(liveID_);
  // libcurl wants the easy handle detached before it is cleaned up, and the multi handle cleaned
  // up last.
  if (multi_ != nullptr && easy_ != nullptr) curl().multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl().easy_cleanup(easy_);
  if (multi_ != nullptr) curl().multi_cleanup(multi_);
  easy_ = nullptr;
  multi_ = nullptr;
  buf_.clear();
  buf_.shrink_to_fit();
  off_ = 0;
}

// Turns a libcurl code into the reason shown to the user. It queries the easy handle, so it must
// run before Close.
std::string Transfer::failureText(CURLcode rc) {
  if (!abortReason_.empty()) return abortReason_;
  // The error buffer has details of this very transfer; the general text for the code is the
  // fallback.
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl().easy_strerror(rc);
  long osErrno = 0;
  curl().easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
  long connectCode = 0;
  curl().easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  std::string viaProxy = proxy_ ? "proxyconnect tcp: " : "";
  const UrlParts& peer = proxy_ ? *proxy_ : target_;
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Format("unsupported protocol scheme %q", target_.scheme);
    case CURLE_COULDNT_RESOLVE_HOST:
      return Format("dial tcp: lookup %s: no such host", target_.host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Format("proxyconnect tcp: dial tcp: lookup %s: no such host",
                    proxy_ ? proxy_->host : std::string("proxy"));
    // The system's own error text is preferred when libcurl recorded an error number, since it
    // tells a refused connection from an unreachable one.
    case CURLE_COULDNT_CONNECT:
      return viaProxy + Format("dial tcp %s: connect: %s", hostPort(peer),
                               osErrno != 0 ? platform::SocketErrorText(static_cast<int>(osErrno))
                                            : lowerFirst(detail));
    // One code covers several time-outs. With no connect time and no head the dial never finished;
    // otherwise the text tells waiting for the head from reading the body.
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connect = 0;
      curl().easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect);
      if (connect == 0 && !headersDone_) {
        return viaProxy + Format("dial tcp %s: i/o timeout", hostPort(peer));
      }
      return headersDone_ ? "request timeout exceeded while reading body"
                          : "request timeout exceeded while awaiting headers";
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: " + lowerFirst(detail);
    case CURLE_SSL_CONNECT_ERROR:
      return "tls: handshake failure: " + lowerFirst(detail);
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF: " + lowerFirst(detail);
    case CURLE_GOT_NOTHING:
      return "EOF: the server closed the connection without answering";
    case CURLE_PROXY:
      return "proxyconnect tcp: " + lowerFirst(detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // A proxy that refuses CONNECT shows up as a send or receive error; its status tells the
      // real cause. A 407 gives "proxy refused the tunnel with status 407".
      if (proxy_ && connectCode >= 300) {
        return Format("proxyconnect tcp: proxy refused the tunnel with status %d", connectCode);
      }
      if (osErrno != 0) {
        return Format("%s tcp %s: %s", rc == CURLE_SEND_ERROR ? "write" : "read", hostPort(peer),
                      platform::SocketErrorText(static_cast<int>(osErrno)));
      }
      return lowerFirst(detail);
    default:
      return lowerFirst(detail);
  }
}

// A request that ended without a response: "<Method> "<url>": <why>", marked offline when the
// cause says the network is unreachable.
Reply failedReply(const Request& request, const std::string& why) {
  // The response is null, so callers must look at Err first. For the method GET the text starts
  // with Get and the quoted URL, whose password is masked.
  return Reply{nullptr, ClassifyOffline(Error(Format("%s \"%s\": %s", MethodWord(request.Method),
                                                     RedactURL(request.URL), why)))};
}

// Other 3xx codes, such as 304, are ordinary answers and go back to the caller.
bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Compares host names alone; scheme and port play no part. A URL that does not parse counts as
// another host, so credentials are dropped when in doubt.
bool sameHost(std::string_view a, std::string_view b) {
  auto pa = parseURL(a);
  auto pb = parseURL(b);
  return pa.ok() && pb.ok() && pa->host == pb->host;
}

// The request that follows a redirect: the original's headers (credentials only to the same
// host), the method turned into GET for 301, 302 and 303 (HEAD stays HEAD), the body kept only
// for 307 and 308.
Request redirected(const Request& current, const Request& original, int code, std::string loc) {
  Request next;
  next.URL = std::move(loc);
  // Headers are taken from the original request on every hop, not from the previous one. Going
  // from host A to B and back to A therefore drops the credentials for B and restores them for A.
  next.Header = original.Header;
  next.ProxyAuthorization = original.ProxyAuthorization;
  if (code == 307 || code == 308) {
    // Method and body come from the current hop: a POST turned into a GET by a 303 stays a GET
    // without a body through a later 307.
    next.Method = current.Method;
    next.Body = current.Body;
  } else {
    next.Method = current.Method == "HEAD" ? "HEAD" : "GET";
  }
  if (!sameHost(next.URL, original.URL)) {
    for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
      next.Header.erase(h);
    }
  }
  return next;
}

// The built client: its settings, its pool and, when tracing is on, its tracer.
class Client {
 public:
  // A MaxIdleConns of zero or less falls back to 1000 connections.
  Client(Settings settings, std::shared_ptr<Tracer> tracer)
      : settings_(std::move(settings)),
        pool_(std::make_shared<Pool>(settings_.config.MaxIdleConns > 0
                                         ? static_cast<long>(settings_.config.MaxIdleConns)
                                         : 1000L)),
        tracer_(std::move(tracer)) {}

  Reply Do(const Request& request, const RedirectPolicy& policy) const;

 private:
  Reply fail(const Request& request, const std::string& why) const {
    return failedReply(request, why);
  }
  // Writes one record for the whole chain, under the original method and URL. It runs when the
  // final head or a failure is in, so the end time does not include reading the body.
  void trace(const Request& request, const Time& start, const Reply& reply) const {
    if (!tracer_) return;
    TraceRecord record;
    record.Method = request.Method;
    record.URL = RedactURL(request.URL);
    if (reply.Response) {
      record.Status = reply.Response->StatusCode;
      record.ContentLength = reply.Response->ContentLength;
    }
    if (reply.Err) record.Error = reply.Err.message();
    record.Start = start;
    record.End = Time(Time::Point(std::chrono::duration_cast<std::chrono::nanoseconds>(
        Time::Clock::now().time_since_epoch())));
    tracer_->Record(record);
  }

  // Declared before pool_ because members are initialised in this order and the pool's initialiser
  // reads settings_.
  Settings settings_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Tracer> tracer_;
};

// Runs hops until one fails, is not a redirect, or is stopped by the policy. The returned body is
// still open and continues to use the deadline set by the last hop.
Reply Client::Do(const Request& original, const RedirectPolicy& policy) const {
  Time start(Time::Point(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Time::Clock::now().time_since_epoch())));
  std::optional<Steady::time_point> deadline;
  // Fixed once, so all hops share it: with a 30 s time-out and 20 s spent on the first hop, the
  // second has 10 s left.
  if (settings_.timeout.count() > 0) deadline = Steady::now() + settings_.timeout;

  Request current = original;
  std::vector<Request> via;
  while (true) {
    // A lambda, so that each early failure leaves with a Reply and tracing is handled in one place
    // after it.
    Reply reply = [&]() -> Reply {
      auto target = parseURL(current.URL);
      if (!target.ok()) return fail(current, target.error().message());
      // Needed because parseURL accepts other schemes, and a redirect may lead to one.
      if (target->scheme != "http" && target->scheme != "https") {
        return fail(current, Format("unsupported protocol scheme %q", target->scheme));
      }
      for (const auto& [name, values] : current.Header) {
        if (!ValidHeaderName(name))
          return fail(current, Format("invalid header field name %q", name));
        for (const std::string& v : values) {
          if (!validHeaderValue(v)) {
            return fail(current, Format("invalid header field value for %q", name));
          }
        }
      }
      if (!validHeaderValue(current.ProxyAuthorization)) {
        return fail(current, "invalid header field value for \"Proxy-Authorization\"");
      }
      // Chosen anew for each hop, as the choice depends on the URL.
      auto proxy = ChooseProxy(settings_.config, current.URL);
      if (!proxy.ok()) return fail(current, proxy.error().message());
      std::chrono::milliseconds remaining{0};
      if (deadline) {
        remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Steady::now());
        // Start takes zero as no limit, so a spent deadline has to fail here. That includes 0.4 ms
        // left, which the cast rounds down to 0.
        if (remaining.count() <= 0)
          return fail(current, "request timeout exceeded while awaiting headers");
      }
      auto transfer = std::make_unique<Transfer>(pool_);
      if (auto why = transfer->Start(current, *target, *proxy, settings_, remaining)) {
        return fail(current, *why);
      }
      auto response = std::make_unique<Response>();
      response->StatusCode = transfer->status();
      response->Status = transfer->statusText();
      response->Proto = transfer->proto();
      response->Header = transfer->headers();
      response->ContentLength = transfer->contentLength();
      response->URL = current.URL;
      // Comes last because the lines above still read from transfer, which is null after the move.
      response->Body = std::move(transfer);
      return Reply{std::move(response), Error()};
    }();
    if (reply.Err || !isRedirect(reply.Response->StatusCode)) {
      trace(original, start, reply);
      return reply;
    }
    // The cast holds because the lambda above puts a Transfer into each response it returns.
    auto* transfer = static_cast<Transfer*>(reply.Response->Body.get());
    std::string loc = transfer->redirectURL();
    // A redirect without a target cannot be followed, so the caller gets it as a normal response
    // with its body unread.
    if (loc.empty()) {
      trace(original, start, reply);
      return reply;
    }
    Request next = redirected(current, original, reply.Response->StatusCode, std::move(loc));
    // Holds the requests already sent, oldest first, including the one just answered.
    via.push_back(current);
    Error stop = policy ? policy(next, via) : DefaultRedirectPolicy(next, via);
    // Keep the connection for the next hop when the redirect's body is small.
    char sink[kRedirectSlurp];
    size_t slurped = 0;
    while (slurped < kRedirectSlurp) {
      // The total is checked between reads, so a body can run past the limit: after 2000 bytes one
      // more read of up to 2048 is allowed. An error or the end of the body ends the loop early.
      auto n = transfer->Read(sink, sizeof sink);
      if (!n.ok() || *n == 0) break;
      slurped += *n;
    }
    transfer->Close();
    // Tested only after the transfer is closed, so a stopped chain leaves no open transfer. The
    // error names the URL that was not fetched.
    if (stop) {
      Reply failed = fail(next, stop.message());
      trace(original, start, failed);
      return failed;
    }
    current = std::move(next);
  }
}

// What the basic and the TLS client services share: a copy of the configuration, the client
// built from it on first use, and the redirect policy.
class clientServiceBase : public HTTPClientService {
 public:
  explicit clientServiceBase(config::ClientConfig config) : config_(std::move(config)) {}

  // Does nothing once a client exists, so later changes to config_ have no effect on it. If
  // libcurl cannot be bound client_ stays null, and the next Do tries again.
  void Create() override {
    if (client_) return;
    if (auto bound = Curl(); !bound.ok()) {
      unbound_ = bound.error();
      return;
    }
    Settings settings;
    settings.config = config_;
    settings.verify = verifyCertificates();
    settings.timeout = RequestTimeout(config_);
    // A tracing configuration that cannot be honoured leaves the client untraced; the error is
    // deliberately dropped so that tracing can never stop a request.
    auto tracer = NewTracer(config_.TracingConfig);
    client_ = std::make_shared<Client>(std::move(settings),
                                       tracer.ok() ? *tracer : std::shared_ptr<Tracer>());
  }

  Reply Do(const Request& request) override {
    Create();
    if (!client_) return failedReply(request, unbound_.message());
    return client_->Do(request, policy_);
  }

  // Takes effect with the next Do, even after the client is built. An empty policy selects
  // DefaultRedirectPolicy.
  void SetCheckRedirect(RedirectPolicy policy) override { policy_ = std::move(policy); }

 protected:
  // Called from Create and not from the constructor, where the derived class would not exist yet
  // and the call would reach a pure virtual.
  virtual bool verifyCertificates() const = 0;
  config::ClientConfig config_;

 private:
  std::shared_ptr<Client> client_;
  // Why the client could not be built: libcurl could not be bound.
  Error unbound_;
  RedirectPolicy policy_;
};

// The basic service keeps the platform's TLS defaults, which always verify certificates.
class httpClientServiceImpl final : public clientServiceBase {
 public:
  using clientServiceBase::clientServiceBase;

 private:
  bool verifyCertificates() const override { return true; }
};

// The TLS service verifies certificates unless the configuration says not to.
class tlsClientService final : public clientServiceBase {
 public:
  using clientServiceBase::clientServiceBase;

 private:
  bool verifyCertificates() const override { return config_.ValidateSSLCertificate; }
};

}  // namespace

// Replaces all earlier values of the header, whatever case the name was written in.
void SetHeader(Headers& headers, std::string_view name, std::string value) {
  headers[CanonicalHeaderKey(name)] = {std::move(value)};
}

// Returns the first value only. An absent header and an empty value look the same to the caller.
std::string GetHeader(const Headers& headers, std::string_view name) {
  auto it = headers.find(CanonicalHeaderKey(name));
  if (it == headers.end() || it->second.empty()) return "";
  return it->second.front();
}

// "DELETE" becomes "Delete", the form in which failure texts begin.
std::string MethodWord(std::string_view method) {
  if (method.empty()) return "";
  return AsciiUpper(method.substr(0, 1)) + AsciiLower(method.substr(1));
}

Error ParseRequestURL(std::string_view url) {
  auto parts = parseURL(url);
  if (!parts.ok()) return Error(Format("parse %q: %s", RedactURL(url), parts.error().message()));
  return Error();
}

std::string RedactURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t start = sep + 3;
  // The authority ends at the first of these, so an @ in a path or query is not mistaken for the
  // end of a password.
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  // The last @ is used because a password may itself contain one; the first colon before it ends
  // the user name.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

// Header names are compared without regard to case, since callers may pass them as they were
// written.
bool IsCredentialHeader(std::string_view name) {
  for (std::string_view secret : {"Authorization", "Proxy-Authorization", kPayloadSignHeader}) {
    if (EqualFoldAscii(name, secret)) return true;
  }
  return false;
}

void TarvexFormat(std::string& out, const Request& request, Verb verb) {
  // Works on a copy, as the masking below must not change the request that is sent. Each value is
  // masked separately, so their number stays visible. The request's body is not printed.
  Headers shown = request.Header;
  for (auto& [name, values] : shown) {
    if (!IsCredentialHeader(name)) continue;
    for (auto& v : values) v = "******";
  }
  std::string url = RedactURL(request.URL);
  if (verb.plus) {
    out += Format("{Method:%s URL:%s Header:%+v}", request.Method, url, shown);
  } else {
    out += Format("{%s %s %v}", request.Method, url, shown);
  }
}

// The body is left out, because printing it would mean consuming it.
void TarvexFormat(std::string& out, const Response& r, Verb verb) {
  if (verb.plus) {
    out += Format("{Status:%s StatusCode:%d Proto:%s Header:%+v ContentLength:%d URL:%s}", r.Status,
                  r.StatusCode, r.Proto, r.Header, r.ContentLength, RedactURL(r.URL));
  } else {
    out += Format("{%s %d %s %v %d %s}", r.Status, r.StatusCode, r.Proto, r.Header, r.ContentLength,
                  RedactURL(r.URL));
  }
}

// The general version, built on Read alone; Transfer overrides it to avoid the extra copy. A Read
// of 0 is taken as the end, so an implementation must not return 0 while data may still follow.
Result<std::int64_t> Body::WriteTo(const Sink& sink) {
  std::string buf(32 * 1024, '\0');
  std::int64_t total = 0;
  while (true) {
    auto n = Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return total;
    if (Error err = sink(buf.data(), *n)) return err;
    total += static_cast<std::int64_t>(*n);
  }
}

void DrainAndClose(Body& body) {
  (void)body.WriteTo([](const char*, std::size_t) { return Error(); });
  body.Close();
}

// via counts the requests already sent, so ten may go out and the eleventh is refused.
Error DefaultRedirectPolicy(Request&, const std::vector<Request>& via) {
  if (via.size() >= 10) return Error("stopped after 10 redirects");
  return Error();
}

// Finds the cause by searching the message, so wording changed in failureText can change what
// counts as offline. The leading blank makes most phrases start at a word, while "timeout" also
// matches inside "i/o timeout". A match keeps the full text behind the offline marker; an empty
// error passes through.
Error ClassifyOffline(const Error& err) {
  if (!err) return err;
  static constexpr std::string_view kPhrases[] = {
      "timeout",
      " connection refused",
      " connection was aborted",
      " no such host",
      " connection was forcibly closed",
      " connection reset by peer",
      " software caused connection abort",
      // Windows words a refused connection this way ("No connection could be made because the
      // target machine actively refused it."), and begins its sentences with a capital.
      " actively refused",
  };
  const std::string& text = err.message();
  // The phrases are lower case, so the search needs a lowered copy; the message returned keeps its
  // original case.
  const std::string lower = AsciiLower(text);
  for (std::string_view phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) {
      return Error(std::string(kErrClientOffline) + " : " + text);
    }
  }
  return err;
}

// Milliseconds win over minutes when both are set: 1500 ms with 2 minutes gives 1500 ms. With
// neither positive the result is zero, which sets no deadline.
std::chrono::milliseconds RequestTimeout(const config::ClientConfig& config) {
  if (config.TimeoutMillisecond > 0) return std::chrono::milliseconds(config.TimeoutMillisecond);
  if (config.TimeoutMinute > 0) return std::chrono::minutes(config.TimeoutMinute);
  return std::chrono::milliseconds(0);
}

std::unique_ptr<HTTPClientService> ClientFactoryImpl::GetClientServiceByType(
    ClientType type, const config::ClientConfig& config) const {
  // Any type other than TLS gets the basic service, so an unknown value still yields a client that
  // verifies certificates.
  if (type == kClientTypeTLS) return std::make_unique<tlsClientService>(config);
  return std::make_unique<httpClientServiceImpl>(config);
}

}  // namespace tarvex::net
