/*
 * Adapts the platform's local pipe to the stream interfaces of the message client. Dialling yields
 * a connection that solely owns its platform pipe, and every later call is forwarded to it with
 * results and errors unchanged.
 */
#include "pipe/named_pipe.h"

#include "platform/local_pipe.h"

namespace tarvex::pipe {

// Errors pass through from LocalPipe untouched, so callers can compare them with this header's
// texts only while both spellings agree.
static_assert(kErrTimeout == platform::kErrPipeTimeout);
static_assert(kErrFileClosed == platform::kErrPipeClosed);

PipeConn::PipeConn(std::unique_ptr<platform::LocalPipe> pipe) : pipe_(std::move(pipe)) {}

// Defined here because deleting the pipe needs the complete LocalPipe type, which the header only
// declares.
PipeConn::~PipeConn() = default;

Result<std::size_t> PipeConn::Read(char* data, std::size_t size) { return pipe_->Read(data, size); }

Error PipeConn::Write(const char* data, std::size_t size) { return pipe_->Write(data, size); }

Error PipeConn::Close() { return pipe_->Close(); }

PipeAddr PipeConn::LocalAddr() const { return PipeAddr{pipe_->name()}; }

PipeAddr PipeConn::RemoteAddr() const { return PipeAddr{pipe_->name()}; }

void PipeConn::SetDeadline(Time t) { pipe_->SetDeadline(t); }

void PipeConn::SetReadDeadline(Time t) { pipe_->SetReadDeadline(t); }

void PipeConn::SetWriteDeadline(Time t) { pipe_->SetWriteDeadline(t); }

Error PipeConn::Flush() { return pipe_->Flush(); }

namespace {

class pipeClient final : public PipeClient {
 public:
  Result<std::shared_ptr<PipeConn>> DialPipe(
      std::string_view path, std::optional<std::chrono::nanoseconds> timeout) override {
    auto pipe = platform::LocalPipe::Dial(path, timeout);
    if (!pipe.ok()) return pipe.error();
    return std::make_shared<PipeConn>(std::move(*pipe));
  }
};

}  // namespace

PipeClient& GetPipeClient() {
  static pipeClient client;
  return client;
}

}  // namespace tarvex::pipe
