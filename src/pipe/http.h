#pragma once

// HTTP/1.1 framing of the messages on byte streams: a request is written as a POST to its path,
// a response is read and parsed in full. For the installer pipe both streams are the one pipe
// connection; for a plug-in they are its standard input and standard output.
//
// The response reader takes outside input: whatever the bytes, it ends in a response or an error
// and never reads past what it needs for one response, except into its read-ahead buffer.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_text.h"
#include "pipe/protocol.h"
#include "pipe/stream.h"

namespace tarvex::pipe {

// The product token sent when a request names no User-Agent of its own.
inline constexpr std::string_view kDefaultUserAgent = "platform-tarvex";

// A response's status line and header lines together may take this many bytes, line ends
// included; so may the trailer lines of a chunked body. Real peers send a few hundred.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// The longest chunk-size line of a chunked body (size, extensions and line end).
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

// What the reader and writer report. The texts with verbs are formatted with the offending text.
inline constexpr std::string_view kErrEOF = "EOF";
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kErrMalformedResponse = "malformed HTTP response %q";
inline constexpr std::string_view kErrMalformedVersion = "malformed HTTP version %q";
inline constexpr std::string_view kErrMalformedStatus = "malformed HTTP status code %q";
inline constexpr std::string_view kErrMalformedHeader = "malformed header line %q";
inline constexpr std::string_view kErrHeaderTooLong =
    "response header section longer than %d bytes";
inline constexpr std::string_view kErrTrailerTooLong = "chunked body trailer longer than %d bytes";
inline constexpr std::string_view kErrBadContentLength = "bad Content-Length %q";
inline constexpr std::string_view kErrConflictingContentLength =
    "conflicting Content-Length values %q and %q";
inline constexpr std::string_view kErrTransferEncoding = "unsupported transfer encoding %q";
inline constexpr std::string_view kErrChunkLength = "malformed chunk length %q";
inline constexpr std::string_view kErrChunkLineTooLong = "chunk length line longer than %d bytes";
inline constexpr std::string_view kErrChunkedEncoding = "malformed chunked encoding";
inline constexpr std::string_view kErrBadPath =
    "cannot frame a request for path %q: it must begin with \"/\" and hold only visible ASCII";

// A request framed for the wire: `head` holds the request line, the header lines and the empty
// line; the body bytes follow as read from `body`, in chunks when `chunked`. No body: `body` is
// absent.
struct HTTPRequest {
  std::string head;
  std::shared_ptr<Reader> body;
  bool chunked = false;
};

// Reads one response from `stream`. A BufferedReader of at least the default size is read
// directly, so bytes after the response stay in it; any other stream is read through a
// read-ahead buffer made for this call, and bytes it took beyond the response are lost: a peer
// sends exactly one response per request.
Received ReadResponse(const std::shared_ptr<Reader>& stream);

class clientHTTP final : public Client {
 public:
  // Both streams must be given; they may be the same object.
  clientHTTP(std::shared_ptr<Writer> reqStream, std::shared_ptr<Reader> resStream)
      : reqStream_(std::move(reqStream)), resStream_(std::move(resStream)) {}

  Received ReceiveResponse() override { return ReadResponse(resStream_); }

  // Writes the framed request through a write-behind buffer flushed before returning, unless the
  // request stream is a BufferedWriter itself: then flushing it is the caller's task.
  Error SendRequest(const Request& request) override;

  // The framing alone. Fails only for a path that cannot stand in a request line.
  static Result<HTTPRequest> CreateHTTPRequest(const Request& request);

 private:
  std::shared_ptr<Writer> reqStream_;
  std::shared_ptr<Reader> resStream_;
};

// The message client over a request stream and a response stream.
std::unique_ptr<Client> NewClient(std::shared_ptr<Writer> reqStream,
                                  std::shared_ptr<Reader> resStream);

}  // namespace tarvex::pipe
