#pragma once

// HTTP clients built from a ClientConfig. A factory hands out client services by client type; a
// service builds its client on first use and then keeps it (and its connection pool) for every
// later request. Requests are HTTP/1.1 over TCP or TLS, through the proxy that the configuration,
// the system settings or the environment choose for each request. Any HTTP response, whatever
// its status, is a success at this level; only transport failures are errors.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/http_text.h"
#include "config/client_config.h"

namespace tarvex::net {

// Header fields by canonical name, each with its values in the order they were added.
using Headers = std::map<std::string, std::vector<std::string>>;

// Sets `name` (canonicalised) to the single `value`, replacing what was there.
void SetHeader(Headers& headers, std::string_view name, std::string value);
// The first value of `name` (canonicalised), or the empty text.
std::string GetHeader(const Headers& headers, std::string_view name);

// The text of "Get", "Post"... as failures name the method: first letter upper, others lower.
std::string MethodWord(std::string_view method);

// Checks that `url` is an absolute http or https URL with a host ("parse <url>: <why>" when not;
// the URL is quoted with any password in it masked).
Error ParseRequestURL(std::string_view url);

// `url` with the password of any user information replaced by "xxxxx", for messages.
std::string RedactURL(std::string_view url);

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  // Sent with every attempt from its first byte (redirects that keep the method send it again).
  std::string Body;
  // A complete Proxy-Authorization value for the proxy only (the tunnel request of an https
  // target, the forwarded request of an http target); never sent to the target server. Empty:
  // the client's own proxy credentials, if it has any.
  std::string ProxyAuthorization;
};
// The request-signature header the agent's key signs (a credential: it proves the request comes
// from this agent, so it is printed masked like the authorisation headers).
inline constexpr char kPayloadSignHeader[] = "Ambervell-Agent-Payload-Sign";

// Whether a header's values are credentials: Authorization, Proxy-Authorization and the request
// signature, in any letter case. Every printed form of headers masks their values.
bool IsCredentialHeader(std::string_view name);

// Printed without credentials: credential headers and URL passwords are masked.
void TarvexFormat(std::string& out, const Request& request, Verb verb);

// Where a body's bytes go when it is streamed out (Body::WriteTo). An error stops the transfer.
using Sink = std::function<Error(const char* data, std::size_t size)>;

// A response body, read as a stream. Only what has been asked for is held in memory (a bounded
// buffer), whatever the body's length. One thread at a time.
class Body {
 public:
  virtual ~Body() = default;
  // Up to `size` bytes; 0 at the end of the body; an error when the transfer failed part-way (a
  // time-out, a connection that closed before the announced length).
  virtual Result<std::size_t> Read(char* data, std::size_t size) = 0;
  // Streams the rest of the body into `sink`; returns the number of bytes handed over, or the
  // transfer's or the sink's error.
  virtual Result<std::int64_t> WriteTo(const Sink& sink);
  // Stops the transfer; what was not read is dropped. Closing twice does nothing.
  virtual void Close() = 0;
};

// Reads the rest of `body` and drops it, then closes it; for responses that are turned away, so
// their connection can serve the next request.
void DrainAndClose(Body& body);

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto = "HTTP/1.1";
  Headers Header;
  std::int64_t ContentLength = -1;  // -1 when the server did not say
  std::string URL;                  // the URL that answered (after redirects)
  std::unique_ptr<net::Body> Body;  // never null in a response that Do returns

  Response() = default;
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;
};
// {Status:... StatusCode:... Proto:... Header:map[...] ContentLength:... URL:...}
void TarvexFormat(std::string& out, const Response& response, Verb verb);

// What Do gives back: a response, an error, or (never in this implementation) both.
struct Reply {
  std::unique_ptr<net::Response> Response;
  Error Err;
};

// Decides whether to follow a redirect: `next` is the request about to be sent (it may be changed,
// headers set again), `via` the requests made so far, oldest first. An error stops the chain and
// becomes Do's error.
using RedirectPolicy = std::function<Error(Request& next, const std::vector<Request>& via)>;

// The policy in force until SetCheckRedirect replaces it: stop once 10 requests were made, with
// "stopped after 10 redirects".
Error DefaultRedirectPolicy(Request& next, const std::vector<Request>& via);

using ClientType = int;
inline constexpr ClientType kClientTypeTLS = 20;

inline constexpr char kErrClientOffline[] = "ErrClientOffline";

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  // Builds the client when it is not built yet; later calls do nothing.
  virtual void Create() = 0;
  // Creates the client if needed and executes `request`, following redirects under the policy.
  // A transport failure comes back as the error, classified (ClassifyOffline) and shaped
  // "<Method> \"<url>\": <why>", with no response. Any HTTP response comes back without error;
  // the caller reads and closes its body.
  virtual Reply Do(const Request& request) = 0;
  // Installs the redirect policy; call Create first. Stays until set again.
  virtual void SetCheckRedirect(RedirectPolicy policy) = 0;
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  // kClientTypeTLS gives the TLS client service, which verifies server certificates unless the
  // configuration's ValidateSSLCertificate is false; any other type gives the basic service,
  // which always verifies. The service is not built yet and owns a copy of `config`.
  virtual std::unique_ptr<HTTPClientService> GetClientServiceByType(
      ClientType type, const config::ClientConfig& config) const = 0;
};

class ClientFactoryImpl final : public ClientFactory {
 public:
  std::unique_ptr<HTTPClientService> GetClientServiceByType(
      ClientType type, const config::ClientConfig& config) const override;
};

// The offline classification of a transport error: when its text contains "timeout",
// " connection refused", " connection was aborted", " no such host", " connection was forcibly
// closed", or their POSIX wordings " connection reset by peer" and " software caused connection
// abort", the result is a new error "ErrClientOffline : <text>" (the text taken over unchanged,
// the cause not kept); otherwise `err` itself.
Error ClassifyOffline(const Error& err);

// The whole-request time-out a configuration gives: TimeoutMillisecond when above 0, else
// TimeoutMinute; zero means none.
std::chrono::milliseconds RequestTimeout(const config::ClientConfig& config);

}  // namespace tarvex::net
