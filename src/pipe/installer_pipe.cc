#include "pipe/installer_pipe.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "pipe/http.h"
#include "pipe/named_pipe.h"
#include "platform/clock.h"

namespace tarvex::pipe {

Result<std::unique_ptr<ProtocolClient>> ConnectInstallerPipe() {
  auto conn = GetPipeClient().DialPipe(kInstallerPipe, kInstallerPipeTimeout);
  if (!conn.ok()) return conn.error();
  // An agent core that accepts and then never reads or answers must not keep the program from
  // ending: the exchange gets the dial's own bound, on the wall clock the connection measures.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  (*conn)->SetDeadline(Time(Time::Point(now + platform::RealSpan(kInstallerPipeTimeout))));
  return NewClient(*conn, *conn);
}

Received SendToAgentCore(ProtocolClient& client, log::Log& /*logger*/, std::string_view name,
                         std::string_view type, std::string_view path) {
  Request request = NewRequest();
  request.Path = std::string(path);
  const nlohmann::json info = {{"Name", std::string(name)}, {"Type", std::string(type)}};
  // In memory, so the request announces its length.
  request.Body = std::make_shared<BytesReader>(json::Write(info));
  if (Error err = client.SendRequest(request)) return Received{std::nullopt, err};
  return client.ReceiveResponse();
}

void SendDone(ProtocolClient& client, log::Log& logger, std::string_view name,
              std::string_view type, std::string_view transactionID) {
  Received got = SendToAgentCore(client, logger, name, type, kInstallCompletePath);
  if (!got.ok()) {
    logger.Info(transactionID, "Error sending done to agent core %v", got.error);
    return;
  }
  if (got.response->Status == 200) {
    logger.Info(transactionID, "installation done sent to core");
    return;
  }
  logger.Info(transactionID, "non-ok status returned from sending done to core - status %v",
              got.response->Status);
}

}  // namespace tarvex::pipe
