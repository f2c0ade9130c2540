#include "net/communication.h"

#include <set>

#include "base/format.h"
#include "base/http_text.h"
#include "platform/os_info.h"

namespace tarvex::net {

namespace {

const std::set<int> kProxyRejections{305, 401, 403, 407, 504};

Result<Request> buildRequest(int attempt, const std::string& method, const std::string& url,
                             const std::string& body, const Headers& headers) {
  if (Error err = ParseRequestURL(url)) {
    return Error(Format("CreateRequest-%d Failed url %s err: %v", attempt, url, err));
  }
  Request r;
  r.Method = method;
  r.URL = url;
  r.Body = body;
  for (const auto& [name, values] : headers) {
    if (!values.empty()) SetHeader(r.Header, name, values.front());
  }
  SetHeader(r.Header, "Ambervell-Agent-OS", std::string(platform::OsTypeName()));
  return r;
}

}  // namespace

config::ClientConfig CommunicationClientConfig() {
  config::ClientConfig c;
  c.MaxIdleConns = 20;
  c.MaxIdleConnsPerHost = 20;
  c.IdleConnTimeoutMinute = 3;
  c.TimeoutMinute = 30;
  c.TimeoutMillisecond = 0;
  c.DialTimeoutSecond = 100;
  c.DialKeepAliveSecond = 30;
  c.TLSHandshakeTimeoutSecond = 30;
  c.ExpectContinueTimeoutSecond = 1;
  c.ValidateSSLCertificate = true;
  c.UseIEProxy = false;
  return c;
}

Reply communication::CreateAndExecuteRequest(const std::string& method, const std::string& url,
                                             const std::string& transactionID,
                                             const std::string& body, const Headers& headers,
                                             const std::optional<config::ProxySetting>& proxy) {
  auto request = buildRequest(1, method, url, body, headers);
  if (!request.ok()) return Reply{nullptr, request.error()};

  // Configurations print through ProxySetting's own form, which masks the password.
  config::ClientConfig directConfig = CommunicationClientConfig();
  logger_.Debug(transactionID, "Without Proxy => Initialize HTTP client. Config: %+v",
                directConfig);
  auto direct = factory_->GetClientServiceByType(kClientTypeTLS, directConfig);

  bool withProxy = proxy && !proxy->IP.empty();
  std::unique_ptr<HTTPClientService> proxied;
  if (withProxy) {
    config::ClientConfig proxyConfig = CommunicationClientConfig();
    proxyConfig.ProxySetting = *proxy;
    logger_.Debug(transactionID, "%s With Proxy => Initialize HTTP client. Config: %+v",
                  transactionID, proxyConfig);
    proxied = factory_->GetClientServiceByType(kClientTypeTLS, proxyConfig);
  }

  config::ClientConfig systemConfig = CommunicationClientConfig();
  systemConfig.UseIEProxy = true;
  logger_.Debug(transactionID, "With IE Proxy => Initialize HTTP client. Config: %+v",
                systemConfig);
  auto system = factory_->GetClientServiceByType(kClientTypeTLS, systemConfig);

  if (withProxy) {
    if (!proxy->UserName.empty() && !proxy->Password.empty()) {
      request->ProxyAuthorization = BasicAuthorization(proxy->UserName, proxy->Password);
    }
    logger_.Info(transactionID, "Request With-Proxy: %v => %s", *request, url);
    Reply reply = proxied->Do(*request);
    if (reply.Response && !reply.Err && kProxyRejections.count(reply.Response->StatusCode) == 0) {
      return reply;
    }
    logger_.Info(transactionID, "Request with proxy failed with error: %v", reply.Err);
    if (reply.Response) DrainAndClose(*reply.Response->Body);
    request = buildRequest(2, method, url, body, headers);
    if (!request.ok()) return Reply{nullptr, request.error()};
  }

  logger_.Info(transactionID, "Request Without-Proxy: %v => %s", *request, url);
  Reply reply = direct->Do(*request);
  if (!reply.Err) return reply;

  logger_.Info(transactionID, "Request with IE-Proxy: %v => %s", *request, url);
  if (reply.Response) DrainAndClose(*reply.Response->Body);
  request = buildRequest(3, method, url, body, headers);
  if (!request.ok()) return Reply{nullptr, request.error()};
  return system->Do(*request);
}

std::unique_ptr<Communication> GetCommunication() {
  return std::make_unique<communication>(std::make_shared<ClientFactoryImpl>(), log::Get());
}

}  // namespace tarvex::net
