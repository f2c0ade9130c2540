/*
 * Turns a finished request into a JSON segment and sends it to a tracing daemon over UDP.
 * NewTracer decides from the environment and the configuration whether there is a tracer, and
 * fixes its daemon address and service name for its lifetime. From then on Record has
 * SegmentDatagram build the text and sends it through the tracer's one socket, ignoring the
 * outcome. The address parser reports faults by throwing, so it has to run inside NewTracer's try
 * block.
 */
#include "net/tracing.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "base/ascii.h"
#include "base/format.h"
#include "platform/env.h"
#include "platform/socket.h"

namespace tarvex::net {

namespace {

constexpr char kDefaultDaemonHost[] = "127.0.0.1";
constexpr int kDefaultDaemonPort = 2000;

std::string randomHex(size_t digits) {
  // One generator serves all threads, and drawing from it changes its state, so the lock is held
  // while the string is built.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digits);
  for (size_t i = 0; i < digits; ++i) out += kHex[gen() & 15];
  return out;
}

double epochSeconds(const Time& t) {
  using namespace std::chrono;
  return duration<double>(t.point().time_since_epoch()).count();
}

struct DaemonAddress {
  std::string host;
  int port = 0;
};

// "host:port", or blank-separated "tcp:host:port udp:host:port" entries of which the udp one
// counts. Throws on anything else: it is read inside the guarded tracer set-up.
DaemonAddress daemonAddress() {
  auto env = platform::GetEnv("AWS_XRAY_DAEMON_ADDRESS");
  if (!env || env->empty()) return {kDefaultDaemonHost, kDefaultDaemonPort};
  std::string text = *env;
  if (text.find(' ') != std::string::npos) {
    size_t udp = text.find("udp:");
    if (udp == std::string::npos) throw std::invalid_argument("invalid daemon address: " + text);
    // For "udp:h:2 tcp:h:1" the count is 7 - 0 - 4 = 3, giving "h:2". When the udp entry comes
    // last, find returns npos and substr cuts the huge count to the end of the text.
    text = text.substr(udp + 4, text.find(' ', udp) - udp - 4);
  } else if (text.rfind("udp:", 0) == 0) {
    text = text.substr(4);
  }
  // The last colon splits off the port, so "[::1]:2000" yields "[::1]" and 2000; the brackets are
  // taken off further down.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw std::invalid_argument("invalid daemon address: " + text);
  }
  std::string portText = text.substr(colon + 1);
  // At most five digits keeps std::stoi from overflowing; a value such as 99999 gets through here
  // and is stopped by the range test below.
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(),
                   [](unsigned char c) { return std::isdigit(c); })) {
    throw std::invalid_argument("invalid daemon address: " + text);
  }
  int port = std::stoi(portText);
  if (port > 65535) throw std::invalid_argument("invalid daemon address: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

class DaemonTracer final : public Tracer {
 public:
  DaemonTracer(DaemonAddress address, platform::UdpSocket socket, std::string name)
      : address_(std::move(address)), socket_(std::move(socket)), name_(std::move(name)) {}

  void Record(const TraceRecord& record) override {
    std::string datagram = SegmentDatagram(record, name_);
    std::lock_guard lock(mu_);
    // A lost segment costs a trace, never the request.
    (void)socket_.SendTo(address_.host, address_.port, datagram);
  }

 private:
  DaemonAddress address_;
  std::mutex mu_;
  platform::UdpSocket socket_;
  std::string name_;
};

}  // namespace

std::string SegmentDatagram(const TraceRecord& record, const std::string& name) {
  using nlohmann::json;
  using namespace std::chrono;
  auto startSeconds = duration_cast<seconds>(record.Start.point().time_since_epoch()).count();
  char epochHex[9];
  // The mask keeps the seconds to 32 bits, so eight digits and the terminator fill the buffer
  // exactly: 1700000000 becomes "6553f100".
  std::snprintf(epochHex, sizeof epochHex, "%08llx",
                static_cast<unsigned long long>(startSeconds) & 0xffffffffULL);
  json segment = {
      {"name", name},
      {"id", randomHex(16)},
      {"trace_id", Format("1-%s-%s", std::string(epochHex), randomHex(24))},
      {"start_time", epochSeconds(record.Start)},
      {"end_time", epochSeconds(record.End)},
  };
  json http = {{"request", {{"method", record.Method}, {"url", record.URL}}}};
  if (record.Status > 0) {
    json response = {{"status", record.Status}};
    if (record.ContentLength >= 0) response["content_length"] = record.ContentLength;
    http["response"] = response;
    // 429 must be tested before the general 400 range, which would otherwise mark it as an error
    // without the throttle flag.
    if (record.Status == 429) {
      segment["throttle"] = true;
      segment["error"] = true;
    } else if (record.Status >= 500) {
      segment["fault"] = true;
    } else if (record.Status >= 400) {
      segment["error"] = true;
    }
  }
  segment["http"] = http;
  // A transport failure sets fault whatever the status branch above decided, even for a 200
  // response.
  if (!record.Error.empty()) {
    segment["fault"] = true;
    segment["cause"] = {{"exceptions", json::array({{{"message", record.Error}}})}};
  }
  return "{\"format\":\"json\",\"version\":1}\n" + segment.dump();
}

Result<std::shared_ptr<Tracer>> NewTracer(const std::optional<config::TracingConfig>& config) {
  auto enabled = platform::GetEnv("TRACING_ENABLED");
  // Tracing that is switched off is a success holding a null pointer, so callers must test the
  // pointer as well as the result.
  if (!enabled || AsciiLower(*enabled) != "true" || !config || !config->Enabled) {
    return std::shared_ptr<Tracer>();
  }
  if (config->Type != "xray") {
    return Error(Format("tracing type %s is not a valid option", config->Type));
  }
  try {
    DaemonAddress address = daemonAddress();
    auto socket = platform::UdpSocket::Open();
    // Thrown rather than returned, so that the handler below words a socket failure like a bad
    // address.
    if (!socket.ok()) throw std::runtime_error(socket.error().message());
    std::string name = config->ServiceName.empty() ? "platform-tarvex" : config->ServiceName;
    return std::shared_ptr<Tracer>(
        std::make_shared<DaemonTracer>(std::move(address), std::move(*socket), std::move(name)));
  } catch (const std::exception& e) {
    return Error(Format("panic occurred: %v", std::string(e.what())));
  }
}

}  // namespace tarvex::net
