#pragma once

// Request tracing: when tracing is switched on, every request a client makes is sent as one
// segment to the tracing daemon, a UDP datagram holding the daemon's header line and the segment
// document. The daemon's address comes from AWS_XRAY_DAEMON_ADDRESS ("host:port", optionally
// "udp:host:port" among blank-separated entries), else 127.0.0.1:2000. Sending never fails a
// request: a datagram that cannot be sent is dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "config/client_config.h"

namespace tarvex::net {

// One request as the daemon records it.
struct TraceRecord {
  std::string Method;
  std::string URL;                  // without user information
  int Status = 0;                   // 0 when no response came
  std::int64_t ContentLength = -1;  // -1 when unknown
  std::string Error;                // the transport failure, if any
  Time Start;
  Time End;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Sends the record's segment. Safe to call from several threads at once.
  virtual void Record(const TraceRecord& record) = 0;
};

// The tracer a client configuration asks for. Nothing when the environment variable
// TRACING_ENABLED, lower-cased, is not "true", or the configuration has no enabled TracingConfig.
// An enabled configuration whose Type is not "xray" fails with "tracing type <Type> is not a valid
// option"; a fault while setting the tracer up (an unusable daemon address, a socket that cannot
// be opened) is caught and fails with "panic occurred: <what>".
Result<std::shared_ptr<Tracer>> NewTracer(const std::optional<config::TracingConfig>& config);

// The datagram for `record`: "{\"format\":\"json\",\"version\":1}\n" and the segment document
// named `name`, with a fresh segment and trace identifier.
std::string SegmentDatagram(const TraceRecord& record, const std::string& name);

}  // namespace tarvex::net
