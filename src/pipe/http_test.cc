/*
 * Checks request framing and response parsing byte for byte, first against in-memory streams and
 * then against a real child process over pipes. Tables of named cases drive the two main tests:
 * one sends a request into a string and compares the bytes, the other feeds literal input to the
 * reader and compares the parsed fields or the exact error text. The kind of stream steers the
 * code under test, since a buffered reader or writer is used directly while another kind gets a
 * temporary buffer for each call. Smaller tests cover header access and name spelling. The
 * child-process tests have to start the child before they use the client.
 */
#include "pipe/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/platform_facts.h"

namespace tarvex::pipe {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Not a BufferedWriter, so SendRequest wraps it in a buffer of its own and flushes that before it
// returns; the tests can therefore look at the bytes straight after the call.
class StringWriter final : public Writer {
 public:
  Error Write(const char* data, std::size_t size) override {
    bytes.append(data, size);
    return {};
  }
  std::string bytes;
};

// Hands out its pieces, at most `step` bytes a read and never two pieces in one read, then the
// end of the stream or `failure`.
class PiecesReader final : public Reader {
 public:
  explicit PiecesReader(std::vector<std::string> pieces, Error failure = {},
                        std::size_t step = SIZE_MAX)
      : pieces_(std::move(pieces)), failure_(std::move(failure)), step_(step) {}
  Result<std::size_t> Read(char* data, std::size_t size) override {
    // Skips finished pieces and empty ones alike, however many follow each other. A read of 0
    // bytes means the end of the stream to the callers, so an empty piece in the middle must not
    // produce one: {"abc", "", "0123456789abcdef0"} gives reads of 3 and 17 bytes and only then 0.
    while (next_ < pieces_.size() && pos_ == pieces_[next_].size()) {
      ++next_;
      pos_ = 0;
    }
    if (next_ == pieces_.size()) {
      // The failure comes after the last piece has been handed out, and again on each later read,
      // so data before it still reaches the parser.
      if (failure_) return failure_;
      return std::size_t{0};
    }
    const std::string& p = pieces_[next_];
    // The smallest of the caller's room, the rest of the current piece and the step. Stopping at
    // the end of the piece keeps pieces apart, which fixes the chunk sizes the framing test
    // expects.
    std::size_t n = std::min({size, p.size() - pos_, step_});
    p.copy(data, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
  Error failure_;
  // Must be at least 1: a step of 0 would make a read return 0 bytes and look like the end of the
  // stream.
  std::size_t step_;
};

// One request and what sending it must give. The fill function changes a fresh request, so a case
// sets just what it is about and leaves the rest at the defaults.
struct FramingCase {
  std::string name;
  std::function<void(Request&)> fill;
  std::string want;  // the bytes on the wire, or the error text
  bool fails = false;
};

// Makes a body of known length. The framing recognises BytesReader by its type and announces
// Content-Length; a PiecesReader holding the same text would go out in chunks instead.
std::shared_ptr<Reader> text(std::string s) { return std::make_shared<BytesReader>(std::move(s)); }

// 21 bytes long, the number the Content-Length of the first framing case spells out; a change here
// has to change that number too.
const char kDone[] = "{\"Name\":\"\",\"Type\":\"\"}";

std::vector<FramingCase> framingCases() {
  // The lines that follow the request line when a case sets no User-Agent. Cases that do set one
  // spell out their whole head.
  const std::string head = "Host: \r\nUser-Agent: platform-tarvex\r\n";
  return {
      {"done message",
       [](Request& r) {
         r.Path = "/installcomplete";
         r.Body = text(kDone);
       },
       "POST /installcomplete HTTP/1.1\r\n" + head + "Content-Length: 21\r\n\r\n" + kDone},
      {"plug-in request",
       [](Request& r) {
         r.Path = "/install";
         // Written in its fixed place after Host and skipped when the remaining headers are
         // listed, so the line appears once.
         r.Headers.SetKeyValue("User-Agent", "Tarvex");
         r.Headers.SetKeyValue("Ambervell-Plugin-Message-Type", "Execute");
         r.Headers.SetKeyValue("Content-Type", "text/plain");
         r.Body = text("run it");
         // Parameters and the transaction id have no place in the framed request; the expected
         // bytes show that neither leaks into the head or the body.
         r.Params["p"] = {"not sent"};
         r.TransactionID = "not sent";
       },
       "POST /install HTTP/1.1\r\nHost: \r\nUser-Agent: Tarvex\r\nContent-Length: 6\r\n"
       "Ambervell-Plugin-Message-Type: Execute\r\nContent-Type: text/plain\r\n\r\nrun it"},
      {"names sorted by bytes, case kept, one line per value",
       [](Request& r) {
         r.Path = "/p?q=1";
         r.Headers.SetKeyValue("b-key", "1");
         // The values become two A-Key lines in the order given, not one joined line. The name
         // without values below produces no line.
         r.Headers.SetKeyValues("A-Key", {"x", "y"});
         r.Headers.SetKeyValues("C-None", {});
       },
       "POST /p?q=1 HTTP/1.1\r\n" + head +
           "Content-Length: 0\r\nA-Key: x\r\nA-Key: y\r\nb-key: 1\r\n\r\n"},
      {"values cleaned, bad names and reserved exact names skipped",
       [](Request& r) {
         r.Path = "/";
         // CR and LF each turn into a blank before the ends are trimmed. The CR LF after "a" thus
         // leaves two blanks, giving "a  Injected: 1" on a single line, while the LF and tab at
         // the end vanish with the trimming.
         r.Headers.SetKeyValue("X-Split", " \ta\r\nInjected: 1\n\t ");
         r.Headers.SetKeyValue("X-Empty", "");
         r.Headers.SetKeyValue("Bad Name", "v");
         r.Headers.SetKeyValue("", "v");
         r.Headers.SetKeyValue("Bad:Name", "v");
         r.Headers.SetKeyValue("Host", "h");
         r.Headers.SetKeyValue("Content-Length", "99");
         r.Headers.SetKeyValue("Transfer-Encoding", "gzip");
         r.Headers.SetKeyValue("Trailer", "t");
         // The reserved names are compared with exact case, so this one passes as an ordinary
         // header. It comes last because lower-case letters sort after upper-case ones by byte
         // value.
         r.Headers.SetKeyValue("host", "lower case is not the reserved name");
       },
       "POST / HTTP/1.1\r\n" + head +
           "Content-Length: 0\r\nX-Empty: \r\nX-Split: a  Injected: 1\r\n"
           "host: lower case is not the reserved name\r\n\r\n"},
      {"empty User-Agent value leaves the line out",
       [](Request& r) {
         r.Path = "/";
         r.Headers.SetKeyValue("User-Agent", "");
         // A BytesReader with nothing in it is framed like an absent body: Content-Length: 0 and
         // no body to copy.
         r.Body = text("");
       },
       "POST / HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\n\r\n"},
      {"User-Agent without values leaves the line out",
       [](Request& r) {
         r.Path = "/";
         // The name counts as present though it has no value, so the default product token is not
         // put in; its value reads as empty, and an empty value drops the line.
         r.Headers.SetKeyValues("User-Agent", {});
       },
       "POST / HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\n\r\n"},
      {"User-Agent cannot break its line",
       [](Request& r) {
         r.Path = "/";
         r.Headers.SetKeyValue("User-Agent", "a\r\nX: y ");
       },
       "POST / HTTP/1.1\r\nHost: \r\nUser-Agent: a  X: y\r\nContent-Length: 0\r\n\r\n"},
      {"body of unknown length goes in chunks",
       [](Request& r) {
         r.Path = "/c";
         // The length cannot be known beforehand, so each read becomes a chunk: 3 bytes under "3",
         // then 17 bytes under "11", which is 17 in hexadecimal, then the closing empty chunk.
         r.Body = std::make_shared<PiecesReader>(
             std::vector<std::string>{"abc", "", "0123456789abcdef0"});
       },
       "POST /c HTTP/1.1\r\n" + head +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n11\r\n0123456789abcdef0\r\n0\r\n\r\n"},
      {"empty body of unknown length",
       [](Request& r) {
         r.Path = "/c";
         // The first read already reports the end, so only the last chunk and the empty trailer
         // follow the head.
         r.Body = std::make_shared<PiecesReader>(std::vector<std::string>{});
       },
       "POST /c HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"no path", [](Request&) {}, "cannot frame a request for path \"\"", true},
      {"relative path", [](Request& r) { r.Path = "install"; }, "for path \"install\"", true},
      {"blank in path", [](Request& r) { r.Path = "/a b"; }, "for path \"/a b\"", true},
      {"line break in path", [](Request& r) { r.Path = "/a HTTP/1.1\r\nX: y"; },
       "for path \"/a HTTP/1.1\\r\\nX: y\"", true},
  };
}

TEST(RequestFramingTest, BytesOnTheWire) {
  for (const auto& c : framingCases()) {
    SCOPED_TRACE(c.name);
    Request r = NewRequest();
    c.fill(r);
    auto sink = std::make_shared<StringWriter>();
    // Sending does not touch the response stream, so none is given here.
    Error e = NewClient(sink, nullptr)->SendRequest(r);
    if (c.fails) {
      // Only part of the message is compared, because the text goes on to explain what a path must
      // look like.
      EXPECT_THAT(e.message(), ::testing::HasSubstr(c.want));
      // The path is checked before anything is written, so a refused request leaves the stream
      // untouched and not cut off halfway.
      EXPECT_EQ(sink->bytes, "");
    } else {
      ASSERT_FALSE(e) << e.message();
      EXPECT_EQ(sink->bytes, c.want);
    }
  }
}

TEST(RequestFramingTest, FlushingIsLeftToTheOwnerOfABufferedStream) {
  Request r = NewRequest();
  r.Path = "/installcomplete";
  // Sending reads the body to its end, so the second send below needs a new reader with the same
  // content.
  r.Body = text(std::string(10000, 'x'));

  // An unbuffered stream gets everything before SendRequest returns.
  auto plain = std::make_shared<StringWriter>();
  ASSERT_FALSE(NewClient(plain, nullptr)->SendRequest(r));
  // The position of the first empty line plus its 4 bytes is the length of the head; with the
  // 10000 body bytes it must account for the whole output.
  EXPECT_EQ(plain->bytes.size(), 10000 + plain->bytes.find("\r\n\r\n") + 4);

  // A buffered stream keeps the tail until its owner flushes it.
  r.Body = text(std::string(10000, 'x'));
  auto sink = std::make_shared<StringWriter>();
  auto buffered = std::make_shared<BufferedWriter>(sink);
  ASSERT_FALSE(NewClient(buffered, nullptr)->SendRequest(r));
  // Compares with the complete message and not with a fixed number, so the test does not depend on
  // how much the buffer holds back.
  EXPECT_LT(sink->bytes.size(), plain->bytes.size());
  ASSERT_FALSE(buffered->Flush());
  EXPECT_EQ(sink->bytes, plain->bytes);
}

TEST(RequestFramingTest, WriteErrorIsReturnedUnchanged) {
  class Broken final : public Writer {
   public:
    Error Write(const char*, std::size_t) override { return Error("write |1: broken pipe"); }
  };
  Request r = NewRequest();
  r.Path = "/installcomplete";
  // The head passes through the temporary buffer first, so the error may surface at a write or at
  // the final flush; SendRequest hands back either one as it is.
  Error e = NewClient(std::make_shared<Broken>(), nullptr)->SendRequest(r);
  EXPECT_EQ(e.message(), "write |1: broken pipe");
}

// One input and its expected outcome. For a failing case the fields after the partial flag stay
// unused, since the test then compares with fixed values.
struct ReadCase {
  std::string name;
  std::string input;
  std::string error;     // empty: success
  bool partial = false;  // failed while reading the body: an empty response comes with it
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  std::string transactionID;
};

// Several inputs sit on a limit. A Content-Length of 18 digits is accepted and fails later for
// lack of data, while 22 digits are refused at once. A chunk size may have 15 hex digits, so 16
// are refused. The two cases with an extra "c" after a chunk of 2 end in the same error by
// different ways: "c\r\n" overruns the 2 bytes allowed for the line end, whereas "c\n" fits but is
// not an empty line.
std::vector<ReadCase> readCases() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  return {
      {"content length",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\nX-Request-Id: 42\r\n\r\nhello",
       "",
       false,
       500,
       "hello",
       {{"Content-Length", {"5"}}, {"X-Request-Id", {"42"}}},
       "42"},
      {"names canonical, values kept in order, blanks trimmed, folded lines joined",
       "HTTP/1.0 201\ncontent-TYPE:  text/plain \t\nx-a: 1\nX-A: 2\nx-request-id: 7\nx-request-id: "
       "8\n"
       "X-Fold: one\n  two\n\tthree\nContent-Length: 0\n\n",
       "",
       false,
       201,
       "",
       {{"Content-Length", {"0"}},
        {"Content-Type", {"text/plain"}},
        {"X-A", {"1", "2"}},
        {"X-Fold", {"one two three"}},
        {"X-Request-Id", {"7", "8"}}},
       "7"},
      {"chunked, with extensions and trailer, over Content-Length",
       ok + "Transfer-Encoding: Chunked\r\nContent-Length: 1\r\n\r\n"
            "5;name=value\r\nhello\r\nA \r\n, world!!!\r\n0\r\nX-Trailer: t\r\n\r\n",
       "",
       false,
       200,
       "hello, world!!!",
       {{"Content-Length", {"1"}}, {"Transfer-Encoding", {"Chunked"}}}},
      {"until the end of the stream",
       ok + "X-B: b\r\n\r\nall of\r\nthis",
       "",
       false,
       200,
       "all of\r\nthis",
       {{"X-B", {"b"}}}},
      {"no body after 204",
       "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc",
       "",
       false,
       204,
       "",
       {{"Content-Length", {"3"}}}},
      {"no body after 304", "HTTP/1.1 304 Not Modified\r\n\r\nabc", "", false, 304, ""},
      {"no body after 1xx", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "", false, 100,
       ""},

      // Refused before the body: no response.
      {"empty stream", "", "EOF"},
      {"cut in the status line", "HTTP/1.1 20", "unexpected EOF"},
      {"cut in the headers", ok + "Content-Le", "unexpected EOF"},
      {"cut before the empty line", ok + "Content-Length: 0\r\n", "unexpected EOF"},
      {"not a status line", "garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
      {"empty status line", "\r\nHTTP/1.1 200 OK\r\n\r\n", "malformed HTTP response \"\""},
      {"other protocol", "HTTP/2 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/2\""},
      {"other protocol, same length", "HTTP/1.x 200 OK\r\n\r\n",
       "malformed HTTP version \"HTTP/1.x\""},
      {"status not numeric", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"status too short", "HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"status below 100", "HTTP/1.1 099 OK\r\n\r\n", "malformed HTTP status code \"099\""},
      {"blank in a name", ok + "Bad Name: x\r\n\r\n", "malformed header line \"Bad Name: x\""},
      {"blank before the colon", ok + "X-A : x\r\n\r\n", "malformed header line \"X-A : x\""},
      {"no colon", ok + "X-A\r\n\r\n", "malformed header line \"X-A\""},
      {"empty name", ok + ": x\r\n\r\n", "malformed header line \": x\""},
      {"fold before any header", ok + " x\r\n\r\n", "malformed header line \" x\""},
      {"control byte in a value", ok + "X-A: a\x01z\r\n\r\n",
       "malformed header line \"X-A: a\\x01z\""},
      {"stray CR in a value", ok + "X-A: a\rX-B: b\r\n\r\n",
       "malformed header line \"X-A: a\\rX-B: b\""},
      {"negative length", ok + "Content-Length: -1\r\n\r\n", "bad Content-Length \"-1\""},
      {"length not decimal", ok + "Content-Length: 0x10\r\n\r\n", "bad Content-Length \"0x10\""},
      {"length list", ok + "Content-Length: 1, 1\r\n\r\nx", "bad Content-Length \"1, 1\""},
      {"empty length", ok + "Content-Length:\r\n\r\n", "bad Content-Length \"\""},
      {"length beyond any body", ok + "Content-Length: 1000000000000000000000\r\n\r\n",
       "bad Content-Length \"1000000000000000000000\""},
      {"lengths disagree", ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
       "conflicting Content-Length values \"1\" and \"2\""},
      {"other transfer encoding", ok + "Transfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer encoding \"gzip\""},
      {"stacked transfer encodings",
       ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       "unsupported transfer encoding \"gzip, chunked\""},
      {"header section over the bound",
       ok + "X-A: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       "response header section longer than 1048576 bytes"},

      // Refused while reading the body: status 200 and nothing else.
      {"body cut short", ok + "Content-Length: 10\r\n\r\nabc", "unexpected EOF", true},
      {"huge length, short body", ok + "Content-Length: 999999999999999999\r\n\r\nabc",
       "unexpected EOF", true},
      {"chunked cut in the data", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab",
       "unexpected EOF", true},
      {"chunked without last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       "unexpected EOF", true},
      {"chunked without final empty line", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\n",
       "unexpected EOF", true},
      {"chunk length not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "malformed chunk length \"zz\"", true},
      {"chunk length empty", ok + "Transfer-Encoding: chunked\r\n\r\n\r\n",
       "malformed chunk length \"\"", true},
      {"chunk length too large", ok + "Transfer-Encoding: chunked\r\n\r\n1000000000000000\r\n",
       "malformed chunk length \"1000000000000000\"", true},
      {"chunk length line over the bound",
       ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(kMaxChunkLineBytes, 'e') + "\r\n",
       "chunk length line longer than 4096 bytes", true},
      {"chunk longer than announced",
       ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", "malformed chunked encoding",
       true},
      {"chunk data not followed by its line end",
       ok + "Transfer-Encoding: chunked\r\n\r\n2\nabc\n0\n\n", "malformed chunked encoding", true},
      {"bad trailer", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nno colon\r\n\r\n",
       "malformed header line \"no colon\"", true},
  };
}

TEST(ResponseReaderTest, ParsesOrRefuses) {
  for (const auto& c : readCases()) {
    // Whole, and one byte per read: a parse must not depend on where the stream breaks.
    for (bool trickle : {false, true}) {
      SCOPED_TRACE(c.name + (trickle ? " (byte by byte)" : ""));
      // An empty input becomes one empty piece, which the reader skips, so the parser meets the
      // end of the stream at once. A step of 1 puts a break between the CR and LF of each line end
      // and inside each number.
      auto in =
          std::make_shared<PiecesReader>(std::vector{c.input}, Error(), trickle ? 1 : SIZE_MAX);
      Received got = NewClient(nullptr, in)->ReceiveResponse();
      if (c.error.empty()) {
        ASSERT_TRUE(got.ok()) << got.error.message();
        ASSERT_TRUE(got.response);
        EXPECT_EQ(got.response->Status, c.status);
        EXPECT_EQ(got.response->Body, c.body);
        EXPECT_EQ(got.response->TransactionID, c.transactionID);
        // Copied into a vector so that the comparison covers the order of the names as well as the
        // order of values under one name.
        std::vector<std::pair<std::string, std::vector<std::string>>> headers(
            got.response->Headers.begin(), got.response->Headers.end());
        EXPECT_EQ(headers, c.headers);
        continue;
      }
      EXPECT_EQ(got.error.message(), c.error);
      // A failure inside the body comes with a newly made default response. Its headers must be
      // empty even though the head had been parsed, so nothing from a half-read message gets
      // through.
      if (c.partial) {
        ASSERT_TRUE(got.response);
        EXPECT_EQ(got.response->Status, 200);
        EXPECT_TRUE(got.response->Headers.empty());
        EXPECT_EQ(got.response->Body, "");
        EXPECT_EQ(got.response->TransactionID, "");
      } else {
        EXPECT_FALSE(got.response);
      }
    }
  }
}

TEST(ResponseReaderTest, StreamErrorsAreReturnedUnchanged) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n";
  struct Case {
    std::string before;
    // Whether the failure falls after the head: the first input breaks off in the status line, the
    // second after 3 of the 9 announced body bytes.
    bool partial;
  } cases[] = {{"HTTP/1.1 2", false}, {head + "abc", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    auto in = std::make_shared<PiecesReader>(std::vector{c.before}, Error("read |0: i/o timeout"));
    // The stream's own error must win over "unexpected EOF", which the same inputs would give if
    // the stream simply ended.
    Received got = ReadResponse(in);
    EXPECT_EQ(got.error.message(), "read |0: i/o timeout");
    EXPECT_EQ(got.response.has_value(), c.partial);
  }
}

TEST(ResponseReaderTest, BytesAfterTheResponseStayOnlyInTheCallersBuffer) {
  const std::string two =
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 202 OK\r\nContent-Length: 1\r\n\r\nb";

  // A stream that is its own read-ahead buffer keeps the second response for the next call.
  auto buffered = std::make_shared<BufferedReader>(std::make_shared<BytesReader>(two));
  auto client = NewClient(nullptr, buffered);
  Received first = client->ReceiveResponse();
  Received second = client->ReceiveResponse();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.response->Body, "a");
  EXPECT_EQ(second.response->Status, 202);
  EXPECT_EQ(second.response->Body, "b");

  // Any other stream is read through a buffer of this call: what it took ahead is gone.
  client = NewClient(nullptr, std::make_shared<BytesReader>(two));
  ASSERT_TRUE(client->ReceiveResponse().ok());
  // The first call's buffer took both responses from the stream in one go and was dropped with the
  // call, so the second call finds the stream at its end.
  EXPECT_EQ(client->ReceiveResponse().error.message(), "EOF");
}

// Lookups do not fold case, so "X-Many" and "x-many" are separate entries. Names reach their
// canonical form in the response reader and not in this container.
TEST(HeadersTest, AccessorsUseNamesExactly) {
  Headers h;
  h.SetKeyValues("X-Many", {"1", "2"});
  h.SetKeyValues("X-None", {});
  h.SetKeyValue("x-many", "lower");
  struct {
    std::string key;
    std::string first;
    std::vector<std::string> all;
  } cases[] = {
      {"X-Many", "1", {"1", "2"}},
      {"x-many", "lower", {"lower"}},
      {"X-MANY", "", {}},
      {"X-None", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.GetKeyValue(c.key), c.first) << c.key;
    EXPECT_EQ(h.GetKeyValues(c.key), c.all) << c.key;
  }
  // Setting a single value replaces the whole list, so neither "1" nor "2" remains.
  h.SetKeyValue("X-Many", "only");
  EXPECT_THAT(h.GetKeyValues("X-Many"), ElementsAre("only"));
  // Only Has tells a name without values from a missing one; the two getters answer the same for
  // both.
  EXPECT_TRUE(h.Has("X-None"));
  EXPECT_FALSE(h.Has("x-none"));
  // The default status that a response carries when reading its body has failed.
  EXPECT_EQ(NewResponse().Status, 200);
}

// A letter at the start or right after a hyphen becomes upper case, other letters lower case. In
// "x1-2y" the "y" follows a digit, not a hyphen, and stays lower case.
TEST(CanonicalHeaderKeyTest, Forms) {
  std::pair<std::string, std::string> cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"user-agent", "User-Agent"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x1-2y", "X1-2y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// A plug-in as a package carries it: a real child that reads the request from its standard input
// and answers on its standard output.
class ChildPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps test processes running at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("pipe_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code the removal reports failure without throwing, so a leftover file cannot
    // fail a test that has already passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the stand-in plug-in with `args`.
  void start(std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = TARVEX_FAKE_PLUGIN;
    o.args = std::move(args);
    // The name given to a pipe turns up in its error texts: the last test looks for "write stdin:
    // ".
    auto in = platform::MakePipe(platform::PipeDirection::kChildReads, "stdin");
    auto out = platform::MakePipe(platform::PipeDirection::kChildWrites, "stdout");
    ASSERT_TRUE(in.ok() && out.ok());
    // The child's ends are handed over, not kept in the fixture. A reader sees the end of a pipe
    // only once no write end is open, and a writer gets a broken pipe only once no read end is
    // left; the test of a peer that leaves relies on both.
    o.stdinFd = std::move(in->child);
    o.stdoutFd = std::move(out->child);
    auto child = platform::ChildProcess::Start(std::move(o));
    ASSERT_TRUE(child.ok()) << child.error().message();
    child_ = std::move(*child);
    stdin_ = in->parent;
    stdout_ = out->parent;
    client_ = NewClient(std::make_shared<PipeEndWriter>(stdin_),
                        std::make_shared<PipeEndReader>(stdout_));
  }

  // Returns what the child recorded, read in binary mode so that CR LF stays as sent. Call it
  // after the child has exited, when the file is complete; a missing file reads as an empty
  // string.
  std::string received() {
    std::ifstream f(dir_ / "request", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::shared_ptr<platform::PipeEnd> stdin_, stdout_;
  std::unique_ptr<Client> client_;
};

TEST_F(ChildPeerTest, RequestAndResponseRoundTrip) {
  Request r = NewRequest();
  r.Path = "/install";
  r.Headers.SetKeyValue("User-Agent", "Tarvex");
  r.Headers.SetKeyValue("Ambervell-Plugin-Message-Type", "Execute");
  r.Body = text("input");
  auto framed = clientHTTP::CreateHTTPRequest(r);
  ASSERT_TRUE(framed.ok());
  // The body has a known length and therefore follows the head as it is, without chunk lines.
  // Framing alone does not read it.
  const std::string want = framed->head + "input";

  // The peer reads exactly the request (its head, then as many bytes as it announces), keeps it,
  // then answers in chunks and exits.
  start({"--read-request", "--record", (dir_ / "request").string(), "--chunked", "--body",
         R"({"a":"1"})"});
  // The framed request above still shares the first reader, so the one that is sent gets its own.
  r.Body = text("input");
  ASSERT_FALSE(client_->SendRequest(r));
  Received got = client_->ReceiveResponse();
  ASSERT_TRUE(got.ok()) << got.error.message();
  EXPECT_EQ(got.response->Status, 200);
  EXPECT_EQ(got.response->Body, "{\"a\":\"1\"}");
  EXPECT_EQ(got.response->TransactionID, "7");
  // Waiting comes before the recorded request is read, since the exit of the child guarantees that
  // it has finished writing.
  auto exit = child_->Wait();
  ASSERT_TRUE(exit.ok() && exit->has_value());
  EXPECT_TRUE((*exit)->success());
  EXPECT_EQ(received(), want);
}

TEST_F(ChildPeerTest, PeerThatLeavesWithoutAnswering) {
  start({"--no-answer"});
  // The child must be gone before the request is sent. Otherwise the write could still find an
  // open reader and succeed, and the outcome would depend on timing.
  ASSERT_TRUE(child_->Wait().ok());
  Request r = NewRequest();
  r.Path = "/installcomplete";
  r.Body = text(kDone);
  Error sent = client_->SendRequest(r);
  // POSIX calls a pipe whose reader has gone broken; Windows refuses the write in its own words,
  // while Wine takes the bytes all the same, so that the exchange ends at the read instead.
  if (!tarvex::testing::kOnWindows) {
    EXPECT_THAT(sent.message(), ::testing::HasSubstr("broken pipe"));
  } else if (sent) {
    EXPECT_THAT(sent.message(), ::testing::HasSubstr("write stdin: "));
  }
  Received got = client_->ReceiveResponse();
  // Reading is tried whatever the send reported. The stream ends before the first byte of a status
  // line, so the error is the plain "EOF" and not "unexpected EOF", and no response comes with it.
  EXPECT_EQ(got.error.message(), "EOF");
  EXPECT_FALSE(got.response);
}

}  // namespace
}  // namespace tarvex::pipe
