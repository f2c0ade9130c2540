#pragma once

// The messages exchanged with the agent core over the installer pipe and with plug-in programs
// over their standard input and output: one request written, one response read, at a time.
// Plain values; `Headers` is also the header map that web-function requests accept.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipe/stream.h"

namespace tarvex::pipe {

using HeaderKey = std::string;

// Header names to their values. Names are kept exactly as written by whoever filled the map: no
// lookup changes case. Ordered by the bytes of the names.
class Headers {
 public:
  using Map = std::map<HeaderKey, std::vector<std::string>, std::less<>>;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;

  // The first value; empty when the name is missing or has no values.
  std::string GetKeyValue(std::string_view key) const;
  // All values; none when the name is missing.
  std::vector<std::string> GetKeyValues(std::string_view key) const;
  // Replaces the values of `key` with the one value.
  void SetKeyValue(HeaderKey key, std::string value);
  // Replaces the values of `key` with the list.
  void SetKeyValues(HeaderKey key, std::vector<std::string> values);
  // Appends one value after those `key` already has.
  void AddKeyValue(HeaderKey key, std::string value);
  // Stored under exactly this name (with or without values).
  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }

  Map::const_iterator begin() const { return values_.begin(); }
  Map::const_iterator end() const { return values_.end(); }
  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }
  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  Map values_;
};

using Parameters = std::map<std::string, std::vector<std::string>>;

// An HTTP status code; 200 means success.
using ResponseStatus = int;

struct Route;

struct Request {
  // The request target, such as "/installcomplete" (a query part included); it must begin with
  // "/".
  std::string Path;
  pipe::Headers Headers;
  // Absent: no body. A BytesReader is sent with its length; any other reader in chunks. Sending
  // reads it to its end.
  std::shared_ptr<Reader> Body;
  // Not transmitted.
  Parameters Params;
  const pipe::Route* Route = nullptr;
  std::map<std::string, std::string> PathParams;
  std::string TransactionID;
};

struct Response {
  pipe::Headers Headers;
  // The complete body, read into memory.
  std::string Body;
  ResponseStatus Status = 0;
  // The first "X-Request-Id" value of the response, or empty.
  std::string TransactionID;
};

// Servers answer a request with a response or an error; this program only sends requests.
using HandleRoute = std::function<Result<Response>(const Request&)>;

struct Route {
  std::string Path;
  HandleRoute Handle;
};

inline constexpr std::string_view kHeaderPluginMessageType = "Ambervell-Plugin-Message-Type";
inline constexpr std::string_view kHeaderContentType = "Content-Type";
inline constexpr std::string_view kHeaderUserAgent = "User-Agent";
inline constexpr std::string_view kHeaderRequestID = "X-Request-Id";

// A request with empty headers and parameters.
Request NewRequest();
// A response with status 200 and empty headers.
Response NewResponse();

// What reading a response gave. Look at `error` first: a response that could not be parsed comes
// with no `response`; one whose body could not be read comes with a response of status 200 and
// nothing else in it.
struct [[nodiscard]] Received {
  std::optional<Response> response;
  Error error;
  bool ok() const { return error.ok(); }
};

// One exchange at a time, from one thread: SendRequest, then ReceiveResponse.
class Client {
 public:
  virtual ~Client() = default;
  virtual Received ReceiveResponse() = 0;
  // The stream's write error, unchanged; a partly written request is not retried.
  virtual Error SendRequest(const Request& request) = 0;
};

}  // namespace tarvex::pipe
