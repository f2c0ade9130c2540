#pragma once

// Telling the agent core, over its installer pipe, that the installation is finished (the done
// message). The message never changes the run's course: its outcome is only logged.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/log.h"
#include "pipe/protocol.h"

namespace tarvex::pipe {

inline constexpr std::string_view kInstallerPipe = R"(\\.\pipe\installerpipe)";
// How long a dial waits for the agent core to free a busy pipe.
inline constexpr std::chrono::seconds kInstallerPipeTimeout(60);
// Where the done message is posted.
inline constexpr std::string_view kInstallCompletePath = "/installcomplete";

// Sent as the JSON object {"Name":...,"Type":...}; the done message leaves both empty.
struct PluginInfo {
  std::string Name;
  std::string Type;
};

using ProtocolClient = Client;

// Dials the installer pipe (waiting up to kInstallerPipeTimeout while it is busy), bounds the
// whole exchange on the connection by kInstallerPipeTimeout from then on, and wraps the
// connection in the message client, as both its request and its response stream. The client
// owns the connection, which closes when the client goes. A dial error is returned unchanged.
Result<std::unique_ptr<ProtocolClient>> ConnectInstallerPipe();

// Posts `name` and `type` as a PluginInfo to `path` and reads the agent core's answer. A send
// error comes back at once with no response; otherwise what ReceiveResponse gave. Logs nothing:
// `logger` is there for callers that pass theirs along.
Received SendToAgentCore(ProtocolClient& client, log::Log& logger, std::string_view name,
                         std::string_view type, std::string_view path);

// The done message: SendToAgentCore to kInstallCompletePath, its outcome logged at INFO under
// `transactionID` ("installation done sent to core" for status 200). Failures are only logged.
void SendDone(ProtocolClient& client, log::Log& logger, std::string_view name,
              std::string_view type, std::string_view transactionID);

}  // namespace tarvex::pipe
