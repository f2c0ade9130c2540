// A stand-in for a plug-in that a package carries, for the tests of the Execute action's
// result-reading form: it reads a request on its standard input and answers on its standard
// output as an HTTP/1.1 response. Options (any order):
//
//   --stderr N       writes N bytes to its standard error before anything else
//   --read-request   reads one request (the head up to its empty line, then Content-Length bytes
//                    of body) before answering
//   --status N       the answer's status (default 200)
//   --body TEXT      the answer's body (default {})
//   --chunked        sends the body in chunked transfer encoding, in two chunks
//   --garbage        answers with a line that is no HTTP response
//   --huge N         answers 200 with a body of N bytes
//   --slow-total N   answers 200 with {"a":"hh..."} sized so that the whole answer is N bytes,
//                    written slowly in small pieces
//   --no-answer      ends without answering
//   --hang-ms N      sleeps N ms before answering
//   --linger         after answering, reads its input until it ends
//   --record F       at the end, writes every byte it read from its input to F
//   --exit N         ends with exit code N (default 0)
//
// Standard C++ only (with the C runtime's binary mode on Windows): it stands for a program from
// elsewhere.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

struct Options {
  std::string record, body = "{}";
  std::size_t stderrBytes = 0, huge = 0, slowTotal = 0;
  long hangMs = 0;
  bool readRequest = false, garbage = false, noAnswer = false, linger = false, chunked = false;
  int status = 200, code = 0;
};

Options parse(const std::vector<std::string>& args) {
  Options o;
  auto value = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--stderr") o.stderrBytes = std::stoul(value(++i));
    if (a == "--read-request") o.readRequest = true;
    if (a == "--status") o.status = std::stoi(value(++i));
    if (a == "--body") o.body = value(++i);
    if (a == "--garbage") o.garbage = true;
    if (a == "--chunked") o.chunked = true;
    if (a == "--huge") o.huge = std::stoul(value(++i));
    if (a == "--slow-total") o.slowTotal = std::stoul(value(++i));
    if (a == "--no-answer") o.noAnswer = true;
    if (a == "--hang-ms") o.hangMs = std::stol(value(++i));
    if (a == "--linger") o.linger = true;
    if (a == "--record") o.record = value(++i);
    if (a == "--exit") o.code = std::stoi(value(++i));
  }
  return o;
}

// Reads the request head and its body; false when the input ended first.
bool readRequest(std::string& seen) {
  std::size_t headEnd;
  while ((headEnd = seen.find("\r\n\r\n")) == std::string::npos) {
    int c = std::fgetc(stdin);
    if (c == EOF) return false;
    seen += static_cast<char>(c);
  }
  std::size_t length = 0;
  const std::string key = "\r\nContent-Length: ";
  if (auto at = seen.find(key); at != std::string::npos) {
    length = std::stoul(seen.substr(at + key.size()));
  }
  std::string body(length, '\0');
  std::size_t got = std::fread(body.data(), 1, length, stdin);
  seen.append(body.data(), got);
  return got == length;
}

void answer(const Options& o) {
  std::string out;
  if (o.garbage) {
    out = "this is no response\r\n\r\n";
  } else if (o.huge > 0) {
    out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(o.huge) + "\r\n\r\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    const std::string chunk(64 * 1024, 'h');
    for (std::size_t done = 0; done < o.huge; done += chunk.size()) {
      if (std::fwrite(chunk.data(), 1, std::min(chunk.size(), o.huge - done), stdout) == 0) break;
    }
    out.clear();
  } else if (o.slowTotal > 0) {
    // The head's length depends on the body's, whose digits depend on it in turn: try each
    // count of digits until the two agree.
    const std::string open = "{\"a\":\"", close = "\"}";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ", headEnd = "\r\n\r\n";
    for (std::size_t digits = 1; digits < 20; ++digits) {
      std::size_t body = o.slowTotal - head.size() - headEnd.size() - digits;
      if (std::to_string(body).size() != digits) continue;
      out = head + std::to_string(body) + headEnd + open +
            std::string(body - open.size() - close.size(), 'h') + close;
      break;
    }
    constexpr std::size_t kPiece = 4096;
    for (std::size_t at = 0; at < out.size(); at += kPiece) {
      if (std::fwrite(out.data() + at, 1, std::min(kPiece, out.size() - at), stdout) == 0) break;
      std::fflush(stdout);
      if ((at / kPiece) % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    out.clear();
  } else if (o.chunked) {
    auto chunk = [](const std::string& piece) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      return size + piece + "\r\n";
    };
    const std::size_t half = o.body.size() / 2;
    out = "HTTP/1.1 " + std::to_string(o.status) +
          " Status\r\nX-Request-Id: 7\r\nTransfer-Encoding: chunked\r\n\r\n" +
          chunk(o.body.substr(0, half)) + chunk(o.body.substr(half)) + "0\r\n\r\n";
  } else {
    out = "HTTP/1.1 " + std::to_string(o.status) +
          " Status\r\nContent-Length: " + std::to_string(o.body.size()) +
          "\r\nX-Request-Id: 7\r\n\r\n" + o.body;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Plug-ins speak bytes: in the C runtime's text mode every "\n" written would gain a "\r" and
  // a read would stop at the first Ctrl-Z.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  Options o = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (o.stderrBytes > 0) {
    const std::string bytes(o.stderrBytes, 'e');
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  }
  std::string seen;
  if (o.readRequest) readRequest(seen);
  std::this_thread::sleep_for(std::chrono::milliseconds(o.hangMs));
  if (!o.noAnswer) answer(o);
  if (o.linger) {
    for (int c; (c = std::fgetc(stdin)) != EOF;) seen += static_cast<char>(c);
  }
  if (!o.record.empty()) std::ofstream(o.record, std::ios::binary) << seen;
  return o.code;
}
