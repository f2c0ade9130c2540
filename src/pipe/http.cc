#include "pipe/http.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"

namespace tarvex::pipe {
namespace {

constexpr std::string_view kSkippedHeaders[] = {"Host", "User-Agent", "Content-Length",
                                                "Transfer-Encoding", "Trailer"};

// Quoted excerpts of bad input stay short: they end up in logs.
constexpr std::size_t kExcerpt = 64;

std::string_view excerpt(std::string_view s) { return s.substr(0, kExcerpt); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Line breaks would end the header line early and let a value forge lines of its own.
std::string cleanValue(std::string_view value) {
  std::string s(value);
  std::replace(s.begin(), s.end(), '\r', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  return std::string(trimBlanks(s));
}

// Field content: visible characters, blanks, tabs and bytes beyond ASCII; no other control.
bool validValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool validPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  return std::all_of(path.begin(), path.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f;
  });
}

std::string hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n & 0xf]);
    n >>= 4;
  } while (n != 0);
  return out;
}

// ---- writing ----

Error writeText(Writer& w, std::string_view s) { return w.Write(s.data(), s.size()); }

// Copies the body to its end; in chunks, one for each read, closed by the empty last chunk and
// an empty trailer.
Error writeBody(Writer& w, Reader& body, bool chunked) {
  std::array<char, kDefaultBufferSize> buf;
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    std::size_t got = std::min(*n, buf.size());
    if (got == 0) break;
    if (chunked) {
      if (Error e = writeText(w, hex(got) + "\r\n")) return e;
    }
    if (Error e = w.Write(buf.data(), got)) return e;
    if (chunked) {
      if (Error e = writeText(w, "\r\n")) return e;
    }
  }
  return chunked ? writeText(w, "0\r\n\r\n") : Error();
}

// ---- reading ----

bool noBodyStatus(ResponseStatus status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// One line up to its LF, the LF and a CR before it dropped. Each byte taken, line end included,
// counts against `budget`; a line that would overrun it fails with `tooLong`. The stream ending
// before any byte of the line gives kErrEOF when `eofAllowed`, kErrUnexpectedEOF otherwise and
// whenever part of the line was read.
Result<std::string> readLine(BufferedReader& in, std::size_t& budget, const std::string& tooLong,
                             bool eofAllowed = false) {
  std::string line;
  for (;;) {
    auto view = in.Peek();
    if (!view.ok()) return view.error();
    if (view->empty()) {
      return Error(std::string(eofAllowed && line.empty() ? kErrEOF : kErrUnexpectedEOF));
    }
    std::size_t nl = view->find('\n');
    std::size_t take = nl == std::string_view::npos ? view->size() : nl + 1;
    if (take > budget) return Error(tooLong);
    budget -= take;
    line.append(view->data(), take);
    in.Consume(take);
    if (nl != std::string_view::npos) break;
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// "HTTP/1.x NNN reason": the reason may be missing, the status is three digits from 100 up.
Result<ResponseStatus> parseStatusLine(std::string_view line) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return Error(Format(kErrMalformedResponse, excerpt(line)));
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  std::string_view code = rest.substr(0, rest.find(' '));
  if (proto.size() != 8 || proto.substr(0, 7) != "HTTP/1." || proto[7] < '0' || proto[7] > '9') {
    return Error(Format(kErrMalformedVersion, excerpt(proto)));
  }
  if (code.size() != 3 || code[0] < '1' || code[0] > '9' ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error(Format(kErrMalformedStatus, excerpt(code)));
  }
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// Header lines up to the empty line, names in canonical form, in the order received. A line
// starting with a blank continues the value before it.
Result<std::vector<std::pair<std::string, std::string>>> readHeaderLines(
    BufferedReader& in, std::size_t& budget, const std::string& tooLong) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (;;) {
    auto line = readLine(in, budget, tooLong);
    if (!line.ok()) return line.error();
    std::string_view l = *line;
    if (l.empty()) return fields;
    if (!validValue(l)) return Error(Format(kErrMalformedHeader, excerpt(l)));
    if (isBlank(l.front())) {
      if (fields.empty()) return Error(Format(kErrMalformedHeader, excerpt(l)));
      std::string& value = fields.back().second;
      std::string_view more = trimBlanks(l);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
      continue;
    }
    std::size_t colon = l.find(':');
    if (colon == std::string_view::npos || !ValidHeaderName(l.substr(0, colon))) {
      return Error(Format(kErrMalformedHeader, excerpt(l)));
    }
    fields.emplace_back(CanonicalHeaderKey(l.substr(0, colon)),
                        std::string(trimBlanks(l.substr(colon + 1))));
  }
}

// How the body is delimited.
struct Framing {
  enum class Kind { kNone, kLength, kChunked, kToEnd } kind = Kind::kToEnd;
  std::uint64_t length = 0;
};

Result<Framing> bodyFraming(ResponseStatus status, const Headers& headers) {
  if (noBodyStatus(status)) return Framing{Framing::Kind::kNone};
  std::vector<std::string> te = headers.GetKeyValues("Transfer-Encoding");
  if (!te.empty()) {
    if (te.size() != 1 || !EqualFoldAscii(te.front(), "chunked")) {
      std::string all;
      for (const auto& v : te) all += (all.empty() ? "" : ", ") + v;
      return Error(Format(kErrTransferEncoding, excerpt(all)));
    }
    // The chunks delimit the body whatever Content-Length says.
    return Framing{Framing::Kind::kChunked};
  }
  std::vector<std::string> lengths = headers.GetKeyValues("Content-Length");
  if (lengths.empty()) return Framing{Framing::Kind::kToEnd};
  std::optional<std::uint64_t> length;
  for (const auto& text : lengths) {
    std::string_view v = trimBlanks(text);
    // 18 digits always fit; longer claims are no body this process could hold anyway.
    if (v.empty() || v.size() > 18 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Error(Format(kErrBadContentLength, excerpt(text)));
    }
    std::uint64_t n = 0;
    for (char c : v) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (length && *length != n) {
      return Error(Format(kErrConflictingContentLength, excerpt(lengths.front()), excerpt(text)));
    }
    length = n;
  }
  return Framing{Framing::Kind::kLength, *length};
}

// Appends up to `limit` bytes (everything up to the end of the stream when absent). The stream
// ending before `limit` is reached fails with kErrUnexpectedEOF.
Error readBytes(BufferedReader& in, std::string& out, std::optional<std::uint64_t> limit) {
  std::uint64_t left = limit.value_or(UINT64_MAX);
  while (left > 0) {
    auto view = in.Peek();
    if (!view.ok()) return view.error();
    if (view->empty()) return limit ? Error(std::string(kErrUnexpectedEOF)) : Error();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(view->size(), left));
    out.append(view->data(), take);
    in.Consume(take);
    left -= take;
  }
  return {};
}

// Chunk size in hexadecimal, then optional ";extension"s, ignored.
Result<std::uint64_t> parseChunkSize(std::string_view line) {
  std::string_view digits = trimBlanks(line.substr(0, line.find(';')));
  if (digits.empty() || digits.size() > 15) return Error(Format(kErrChunkLength, excerpt(line)));
  std::uint64_t n = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return Error(Format(kErrChunkLength, excerpt(line)));
    }
    n = n * 16 + static_cast<std::uint64_t>(d);
  }
  return n;
}

Error readChunked(BufferedReader& in, std::string& out) {
  const std::string lineTooLong = Format(kErrChunkLineTooLong, kMaxChunkLineBytes);
  for (;;) {
    std::size_t lineBudget = kMaxChunkLineBytes;
    auto line = readLine(in, lineBudget, lineTooLong);
    if (!line.ok()) return line.error();
    auto size = parseChunkSize(*line);
    if (!size.ok()) return size.error();
    if (*size == 0) break;
    if (Error e = readBytes(in, out, *size)) return e;
    // The data ends with its own line end, nothing before it.
    std::size_t endBudget = 2;
    auto end = readLine(in, endBudget, std::string(kErrChunkedEncoding));
    if (!end.ok()) return end.error();
    if (!end->empty()) return Error(std::string(kErrChunkedEncoding));
  }
  // Trailer fields carry nothing this program reads; they are checked and skipped.
  std::size_t budget = kMaxHeaderBytes;
  auto trailer = readHeaderLines(in, budget, Format(kErrTrailerTooLong, kMaxHeaderBytes));
  return trailer.ok() ? Error() : trailer.error();
}

Received readResponse(BufferedReader& in) {
  std::size_t budget = kMaxHeaderBytes;
  const std::string tooLong = Format(kErrHeaderTooLong, kMaxHeaderBytes);
  auto statusLine = readLine(in, budget, tooLong, /*eofAllowed=*/true);
  if (!statusLine.ok()) return {std::nullopt, statusLine.error()};
  auto status = parseStatusLine(*statusLine);
  if (!status.ok()) return {std::nullopt, status.error()};
  auto fields = readHeaderLines(in, budget, tooLong);
  if (!fields.ok()) return {std::nullopt, fields.error()};

  Response response = NewResponse();
  response.Status = *status;
  for (auto& [name, value] : *fields) response.Headers.AddKeyValue(name, std::move(value));
  auto framing = bodyFraming(response.Status, response.Headers);
  if (!framing.ok()) return {std::nullopt, framing.error()};

  Error bodyError;
  switch (framing->kind) {
    case Framing::Kind::kNone:
      break;
    case Framing::Kind::kLength:
      bodyError = readBytes(in, response.Body, framing->length);
      break;
    case Framing::Kind::kChunked:
      bodyError = readChunked(in, response.Body);
      break;
    case Framing::Kind::kToEnd:
      bodyError = readBytes(in, response.Body, std::nullopt);
      break;
  }
  if (bodyError) return {NewResponse(), bodyError};
  response.TransactionID = response.Headers.GetKeyValue(kHeaderRequestID);
  return {std::move(response), Error()};
}

}  // namespace

Received ReadResponse(const std::shared_ptr<Reader>& stream) {
  if (auto* buffered = dynamic_cast<BufferedReader*>(stream.get());
      buffered != nullptr && buffered->capacity() >= kDefaultBufferSize) {
    return readResponse(*buffered);
  }
  BufferedReader own(stream);
  return readResponse(own);
}

Result<HTTPRequest> clientHTTP::CreateHTTPRequest(const Request& request) {
  if (!validPath(request.Path)) return Error(Format(kErrBadPath, excerpt(request.Path)));
  HTTPRequest out;
  std::string& h = out.head;
  h = "POST " + request.Path + " HTTP/1.1\r\nHost: \r\n";
  std::string userAgent(kDefaultUserAgent);
  if (request.Headers.Has(kHeaderUserAgent)) {
    userAgent = cleanValue(request.Headers.GetKeyValue(kHeaderUserAgent));
  }
  if (!userAgent.empty()) h += "User-Agent: " + userAgent + "\r\n";

  if (!request.Body) {
    h += "Content-Length: 0\r\n";
  } else if (auto* bytes = dynamic_cast<const BytesReader*>(request.Body.get())) {
    h += "Content-Length: " + std::to_string(bytes->Len()) + "\r\n";
    if (bytes->Len() > 0) out.body = request.Body;
  } else {
    h += "Transfer-Encoding: chunked\r\n";
    out.body = request.Body;
    out.chunked = true;
  }

  for (const auto& [name, values] : request.Headers) {
    if (std::find(std::begin(kSkippedHeaders), std::end(kSkippedHeaders), name) !=
            std::end(kSkippedHeaders) ||
        !ValidHeaderName(name)) {
      continue;
    }
    for (const auto& value : values) h += name + ": " + cleanValue(value) + "\r\n";
  }
  h += "\r\n";
  return out;
}

Error clientHTTP::SendRequest(const Request& request) {
  auto framed = CreateHTTPRequest(request);
  if (!framed.ok()) return framed.error();
  auto* buffered = dynamic_cast<BufferedWriter*>(reqStream_.get());
  std::optional<BufferedWriter> own;
  if (buffered == nullptr) buffered = &own.emplace(reqStream_);
  if (Error e = writeText(*buffered, framed->head)) return e;
  if (framed->body) {
    if (Error e = writeBody(*buffered, *framed->body, framed->chunked)) return e;
  }
  return own ? own->Flush() : Error();
}

std::unique_ptr<Client> NewClient(std::shared_ptr<Writer> reqStream,
                                  std::shared_ptr<Reader> resStream) {
  return std::make_unique<clientHTTP>(std::move(reqStream), std::move(resStream));
}

}  // namespace tarvex::pipe
