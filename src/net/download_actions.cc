#include "net/download_actions.h"

#include <cctype>
#include <filesystem>

#include "base/ascii.h"
#include "base/base64.h"
#include "config/run_settings.h"
#include "fsutil/checksum.h"
#include "json/bind.h"
#include "log/log.h"
#include "net/key_manager.h"
#include "platform/env.h"

namespace tarvex::net {

namespace {

// The JSON parser quotes the input near a syntax error ("...; last read: '<text>'"); the proxy
// setting holds a password, so that part is dropped.
Error withoutQuotedInput(const Error& err) {
  const std::string& text = err.message();
  size_t quoted = text.find("; last read:");
  return quoted == std::string::npos ? err : Error(text.substr(0, quoted));
}

// The operation's folder as given, else "../" joined with the web function's folder and cleaned
// ("../" alone becomes "..").
std::string downloadLocation(const DownloadOperation& operation) {
  if (!operation.InstallationPath.empty()) return operation.InstallationPath;
  std::string joined = (std::filesystem::path("../") / operation.WebFunction.InstallationPath)
                           .lexically_normal()
                           .string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace

void TarvexFormat(std::string& out, const AgentSettings& s, Verb verb) {
  const char* key = s.SigningKey.empty() ? "" : "******";
  const char* proxy = s.ProxySetting.empty() ? "" : "******";
  if (verb.plus) {
    out += Format("{EndpointID:%s BaseURL:%s AgentVersion:%s SigningKey:%s ProxySetting:%s}",
                  s.EndpointID, s.BaseURL, s.AgentVersion, key, proxy);
  } else {
    out += Format("{%s %s %s %s %s}", s.EndpointID, s.BaseURL, s.AgentVersion, key, proxy);
  }
}

// The run's settings hold these values (start-up fills them from the command line); this view
// keeps the network code to the five it needs.
void SetAgentSettings(AgentSettings settings) {
  config::RunSettings& run = config::GetRunSettings();
  run.EndpointID = std::move(settings.EndpointID);
  run.BaseURL = std::move(settings.BaseURL);
  run.AgentVersion = std::move(settings.AgentVersion);
  run.SigningKey = std::move(settings.SigningKey);
  run.ProxySetting = std::move(settings.ProxySetting);
}

AgentSettings GetAgentSettings() {
  const config::RunSettings& run = config::GetRunSettings();
  return {run.EndpointID, run.BaseURL, run.AgentVersion, run.SigningKey, run.ProxySetting};
}

Seam<std::unique_ptr<downloader::Service>(ClientType, const config::ClientConfig&)>
    GetDownloadService([](ClientType clientType, const config::ClientConfig& clientConfig) {
      return downloader::GetDownloader(clientType, clientConfig);
    });

Seam<std::unique_ptr<Communication>()> GetCommunicationService([] { return GetCommunication(); });

Headers getHeader(const std::string& endpointID) {
  AgentSettings settings = GetAgentSettings();
  // A key that cannot sign leaves the header empty; the server decides what that means.
  auto signature = cryptomgr::ProcessKeyManager()->SignData("", settings.SigningKey);
  return Headers{
      {"endpointID", {endpointID}},
      {"Accept-Encoding", {"*"}},
      {"Accept", {"*/*"}},
      {"Ambervell-Agent-Version", {settings.AgentVersion}},
      {kPayloadSignHeader, {signature.ok() ? *signature : std::string()}},
  };
}

Result<std::string> getURL(const DownloadOperation& operation, const std::string& endpointID,
                           const config::Config& config) {
  std::string baseURL = GetAgentSettings().BaseURL;
  if (!operation.TamoBrokerPath.empty()) {
    return std::string(
        TrimSpace(baseURL + Format(std::string(TrimSpace(operation.TamoBrokerPath)), endpointID)));
  }
  if (!operation.URL.empty()) return operation.URL;
  const WebFunction& fn = operation.WebFunction;
  if (!fn.Provider.empty() && !fn.Name.empty()) {
    return Format(config.WebFunctionURL, baseURL, endpointID, fn.Provider, fn.Name);
  }
  return Error("ErrInvalidWebFunction");
}

std::optional<config::ProxySetting> GetProxySetting(const std::string& transactionID) {
  std::string encoded = GetAgentSettings().ProxySetting;
  if (encoded.empty()) return std::nullopt;
  auto bytes = Base64Decode(encoded);
  if (!bytes.ok()) {
    log::Get().Error(transactionID, "ErrAgentProxy",
                     "Failed to decrypt base64 proxy setting with err: %v", bytes.error());
    return std::nullopt;
  }
  config::ProxySetting setting;
  Error err;
  if (auto doc = json::ParseFirstValue(*bytes); !doc.ok()) {
    err = withoutQuotedInput(doc.error());
  } else if (!doc->is_object()) {
    err = Error(Format("json: cannot unmarshal %s into value of type ProxySetting",
                       std::string(doc->type_name())));
  } else {
    err = json::Decode(*doc, setting);
  }
  if (err) {
    log::Get().Error(transactionID, "ErrAgentProxy",
                     "Failed to Unmarshal Proxy Details with err: %v", err);
    return std::nullopt;
  }
  return setting;
}

Error DownloadFile(const std::string& transactionID, const DownloadOperation& operation,
                   const std::string& endpointID) {
  // The downloader keeps its own (discarded) log; the transaction is not passed on to it.
  (void)transactionID;
  Headers headers = getHeader(endpointID);
  const config::Config& config = config::Current();
  auto url = getURL(operation, endpointID, config);
  if (!url.ok()) return Error(Format("ErrFailedToGetRequestURL: %+v", url.error()));

  downloader::Config request;
  request.URL = *url;
  request.FileName = operation.Name;
  request.DownloadLocation = downloadLocation(operation);
  request.CheckSum = operation.FileHash;
  request.CheckSumType = fsutil::checksum::GetType(operation.FileHashType);
  for (const auto& [name, values] : headers) request.Header[name] = values.front();

  auto service = GetDownloadService(kClientTypeTLS, config.Download);
  downloader::Response response = service->Download(request);
  if (!response.Error) return Error();
  auto [category, code] = downloader::DetermineDownloadErrors(response.ErrorCode);
  return Error(Format("%s | %s | Unable to Download file for configuration : %+v with error : %v",
                      category, code, request, response.Error));
}

Error DownloadMeta(const std::string& transactionID, const DownloadOperation& operation,
                   const std::string& endpointID, Communication& communication) {
  Headers headers = getHeader(endpointID);
  auto url = getURL(operation, endpointID, config::Current());
  if (!url.ok()) return Error(Format("ErrFailedToGetRequestURL: %+v", url.error()));
  std::optional<config::ProxySetting> proxy = GetProxySetting(transactionID);

  Reply reply =
      communication.CreateAndExecuteRequest("GET", *url, transactionID, "", headers, proxy);
  // The body is consumed and closed on every way out, so its connection can be reused.
  struct Closer {
    Response* r;
    ~Closer() {
      if (r != nullptr && r->Body) DrainAndClose(*r->Body);
    }
  } closer{reply.Response.get()};

  if (reply.Err || !reply.Response) {
    return Error(Format("ErrFailedToExecuteRequestURL: %+v", reply.Err));
  }
  if (reply.Response->StatusCode != 200) {
    return Error(Format("ErrRequestStatusNotOk: %+v", *reply.Response));
  }
  std::string body;
  auto read = reply.Response->Body->WriteTo([&body](const char* data, std::size_t size) {
    body.append(data, size);
    return Error();
  });
  if (!read.ok()) return Error(Format("ErrReadingRequestBody: %+v", read.error()));

  std::string value = operation.WebFunction.ValueAs == "Base64" ? Base64Encode(body) : body;
  if (Error err = platform::SetEnv(operation.WebFunction.EnvironmentVariable, value)) {
    return Error(Format("ErrFailedSetEnv: %+v", err));
  }
  return Error();
}

Error Download(const std::string& transactionID, const DownloadOperation& operation,
               const std::string& endpointID) {
  if (operation.Action == "Download") return DownloadFile(transactionID, operation, endpointID);
  if (operation.Action == "WebFunction") {
    if (!operation.WebFunction.InstallationPath.empty()) {
      return DownloadFile(transactionID, operation, endpointID);
    }
    auto communication = GetCommunicationService();
    return DownloadMeta(transactionID, operation, endpointID, *communication);
  }
  return Error("ErrUnsupportedDownloadLocation");
}

}  // namespace tarvex::net
