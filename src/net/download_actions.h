#pragma once

// The two file actions that reach the network. "Download" fetches a file into a folder and checks
// its digest (the downloader does the work); "WebFunction" asks the platform's web-function
// service for a value and either saves it as a file or puts it into an environment variable of
// this process, where later operations and the programs they start read it. Both build the
// request URL the same way and send the agent's identifying headers, the request signed with the
// agent's key.
//
// The values these actions need from the command line (endpoint ID, base URL, agent version,
// signing key, proxy setting) are set once at start-up with SetAgentSettings.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/seam.h"
#include "config/client_config.h"
#include "config/config.h"
#include "net/communication.h"
#include "net/downloader.h"
#include "net/http_client.h"

namespace tarvex::net {

// The command-line values of the run that the actions read. Printed with the signing key and the
// proxy setting masked.
struct AgentSettings {
  std::string EndpointID;
  std::string BaseURL;
  std::string AgentVersion;
  std::string SigningKey;    // the agent's encrypted RSA private key, PEM text
  std::string ProxySetting;  // Base64 of the JSON form of a ProxySetting
};
void TarvexFormat(std::string& out, const AgentSettings& settings, Verb verb);

// The run's settings (config::RunSettings) seen as these five values: start-up fills them from the
// command line, every action reads them. Empty until set.
void SetAgentSettings(AgentSettings settings);
AgentSettings GetAgentSettings();

// The web-function part of an operation.
struct WebFunction {
  std::string Name;
  std::string Provider;
  std::string ValueAs;
  std::string EnvironmentVariable;
  std::string InstallationPath;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Name", "Name", s.Name);
    v("Provider", "Provider", s.Provider);
    v("ValueAs", "ValueAs", s.ValueAs);
    v("EnvironmentVariable", "EnvironmentVariable", s.EnvironmentVariable);
    v("InstallationPath", "InstallationPath", s.InstallationPath);
  }
};

// The fields of a manifest operation that the actions read.
struct DownloadOperation {
  std::string Action;  // "Download" or "WebFunction"
  std::string Name;
  std::string InstallationPath;
  std::string FileHash;
  std::string FileHashType;
  std::string URL;
  std::string TamoBrokerPath;
  net::WebFunction WebFunction;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Action", "action", s.Action);
    v("Name", "name", s.Name);
    v("InstallationPath", "installationPath", s.InstallationPath);
    v("FileHash", "fileHash", s.FileHash);
    v("FileHashType", "fileHashType", s.FileHashType);
    v("URL", "url", s.URL);
    v("TamoBrokerPath", "tamoBrokerPath", s.TamoBrokerPath);
    v("WebFunction", "webFunction", s.WebFunction);
  }
};

// Routes "Download", and "WebFunction" with a WebFunction.InstallationPath, to DownloadFile;
// any other "WebFunction" to DownloadMeta over GetCommunicationService; anything else fails with
// "ErrUnsupportedDownloadLocation".
Error Download(const std::string& transactionID, const DownloadOperation& operation,
               const std::string& endpointID);

// Downloads the file the operation names into InstallationPath as given (relative to the working
// folder), or else into "../" joined with WebFunction.InstallationPath, under the operation's
// Name, checking FileHash with FileHashType (an empty or unknown type checks nothing). Failures:
// "ErrFailedToGetRequestURL: <why>", or "<category> | <code> | Unable to Download file for
// configuration : <downloader config> with error : <error>" with the pair of
// DetermineDownloadErrors.
Error DownloadFile(const std::string& transactionID, const DownloadOperation& operation,
                   const std::string& endpointID);

// GETs the web function's value (through `communication`, with the proxy setting of
// GetProxySetting) and sets the environment variable WebFunction.EnvironmentVariable of this
// process to the body, Base64-encoded when ValueAs is exactly "Base64". The variable stays for
// the rest of the run and is inherited by every program started afterwards; a failure leaves it
// unchanged. Failures: "ErrFailedToGetRequestURL: ...", "ErrFailedToExecuteRequestURL: ...",
// "ErrRequestStatusNotOk: <response>" for any status but 200, "ErrReadingRequestBody: ...",
// "ErrFailedSetEnv: ...".
Error DownloadMeta(const std::string& transactionID, const DownloadOperation& operation,
                   const std::string& endpointID, Communication& communication);

// The five request headers: "endpointID", "Accept-Encoding" "*", "Accept" "*/*",
// "Ambervell-Agent-Version" and "Ambervell-Agent-Payload-Sign", the key manager's signature over
// an empty payload with the signing key (empty when signing fails).
Headers getHeader(const std::string& endpointID);

// The request URL, first rule that applies: the trimmed TamoBrokerPath used as a format with the
// endpoint ID, behind the base URL, trimmed; the URL as given; the configuration's WebFunctionURL
// filled with base URL, endpoint ID, provider and function name when both of the last two are
// set; else the error "ErrInvalidWebFunction".
Result<std::string> getURL(const DownloadOperation& operation, const std::string& endpointID,
                           const config::Config& config);

// The proxy setting of the command line, decoded afresh on every call; nothing when it is empty
// or does not decode (logged at ERROR with code "ErrAgentProxy", without the setting's content).
std::optional<config::ProxySetting> GetProxySetting(const std::string& transactionID);

// Replaceable: the downloader for a client type and configuration, and the request service.
extern Seam<std::unique_ptr<downloader::Service>(ClientType clientType,
                                                 const config::ClientConfig& clientConfig)>
    GetDownloadService;
extern Seam<std::unique_ptr<Communication>()> GetCommunicationService;

}  // namespace tarvex::net
