// The three routes of a web-function request against a loopback server and tinyproxy. A
// recording factory hands out the real clients and notes which route sent what.

#include "net/communication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "fsutil/test_support.h"
#include "platform/os_info.h"
#include "platform/socket.h"
#include "testing/loopback_server.h"
#include "testing/platform_facts.h"
#include "testing/scoped_env.h"

namespace tarvex::net {
namespace {

using fsutil::testsupport::LogCapture;
using fsutil::testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One request as a route sent it.
struct Sent {
  std::string route;  // "proxy", "direct" or "system"
  Request request;
};

class RecordingFactory final : public ClientFactory {
 public:
  std::unique_ptr<HTTPClientService> GetClientServiceByType(
      ClientType type, const config::ClientConfig& config) const override {
    std::string route = config.UseIEProxy                 ? "system"
                        : !config.ProxySetting.IP.empty() ? "proxy"
                                                          : "direct";
    return std::make_unique<Recorder>(ClientFactoryImpl().GetClientServiceByType(type, config),
                                      route, const_cast<RecordingFactory*>(this));
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& s : sent()) out.push_back(s.route);
    return out;
  }

 private:
  class Recorder final : public HTTPClientService {
   public:
    Recorder(std::unique_ptr<HTTPClientService> inner, std::string route, RecordingFactory* owner)
        : inner_(std::move(inner)), route_(std::move(route)), owner_(owner) {}
    void Create() override { inner_->Create(); }
    Reply Do(const Request& request) override {
      {
        std::lock_guard lock(owner_->mu_);
        owner_->sent_.push_back({route_, request});
      }
      return inner_->Do(request);
    }
    void SetCheckRedirect(RedirectPolicy policy) override {
      inner_->SetCheckRedirect(std::move(policy));
    }

   private:
    std::unique_ptr<HTTPClientService> inner_;
    std::string route_;
    RecordingFactory* owner_;
  };

  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

std::string ReadBody(Response& r) {
  std::string out;
  auto n = r.Body->WriteTo([&](const char* d, size_t len) {
    out.append(d, len);
    return Error();
  });
  r.Body->Close();
  return out;
}

class CommunicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/fn", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("value", "text/plain");
    });
    server_.server().Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    server_.Start();
  }

  Reply Send(const std::string& url, const std::optional<config::ProxySetting>& proxy,
             const std::string& body = "") {
    communication c(factory_, log::Get());
    Headers headers{{"endpointID", {"ep-1", "ignored"}},
                    {"Accept", {"*/*"}},
                    {"X-Empty", {}},
                    {"Ambervell-Agent-Version", {"5.0"}}};
    return c.CreateAndExecuteRequest("GET", url, "txn-9", body, headers, proxy);
  }

  testing::NoProxyEnv noProxy_;
  TempDir dir_;
  LogCapture log_{dir_};
  testing::LoopbackServer server_;
  std::shared_ptr<RecordingFactory> factory_ = std::make_shared<RecordingFactory>();
};

TEST_F(CommunicationTest, WithoutProxyOneDirectRequestWithTheAgentHeaders) {
  Reply reply = Send(server_.URL("/fn"), std::nullopt);
  ASSERT_TRUE(reply.Err.ok()) << reply.Err.message();
  EXPECT_EQ(ReadBody(*reply.Response), "value");
  EXPECT_THAT(factory_->routes(), ElementsAre("direct"));
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Ambervell-Agent-Os"), platform::OsTypeName());
  EXPECT_EQ(seen[0].header("Endpointid"), "ep-1");
  EXPECT_EQ(seen[0].headers.count("Endpointid"), 1u);  // only the first value goes out
  EXPECT_FALSE(seen[0].has("X-Empty"));
  EXPECT_EQ(seen[0].header("Ambervell-Agent-Version"), "5.0");
}

TEST_F(CommunicationTest, DirectErrorStatusIsTheAnswer) {
  Reply reply = Send(server_.URL("/status/500"), std::nullopt);
  ASSERT_TRUE(reply.Err.ok());
  EXPECT_EQ(reply.Response->StatusCode, 500);
  EXPECT_THAT(factory_->routes(), ElementsAre("direct"));
}

TEST_F(CommunicationTest, TransportFailureMovesToTheSystemProxyWithAFreshRequest) {
  auto closed = platform::FreeTcpPort("127.0.0.1");
  ASSERT_TRUE(closed.ok());
  std::string url = Format("http://127.0.0.1:%d/fn", *closed);
  Reply reply = Send(url, std::nullopt, "the body");
  EXPECT_FALSE(reply.Response);
  EXPECT_EQ(reply.Err.message(),
            Format("ErrClientOffline : Get \"%s\": dial tcp 127.0.0.1:%d: connect: %s", url,
                   *closed, testing::RefusedConnectionText()));
  auto sent = factory_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].route, "direct");
  EXPECT_EQ(sent[1].route, "system");
  EXPECT_EQ(sent[1].request.Body, "the body");
  EXPECT_EQ(sent[1].request.Header, sent[0].request.Header);
  EXPECT_THAT(log_.Text(), HasSubstr("Request with IE-Proxy: "));
}

TEST_F(CommunicationTest, MalformedURLFailsBeforeAnyRoute) {
  Reply reply = Send("example.com/fn", config::ProxySetting{"127.0.0.1", 1, "", "", "http"});
  EXPECT_FALSE(reply.Response);
  EXPECT_THAT(reply.Err.message(), StartsWith("CreateRequest-1 Failed url example.com/fn err: "));
  EXPECT_TRUE(factory_->sent().empty());
}

class CommunicationProxyTest : public CommunicationTest {
 protected:
  void SetUp() override {
    CommunicationTest::SetUp();
    auto proxy = testing::ForwardProxy::Start(dir_.path() / "proxy", "agent", "s3cret-pw");
    if (!proxy.ok()) GTEST_SKIP() << proxy.error().message();
    proxy_ = std::move(*proxy);
  }
  config::ProxySetting Setting(std::string user, std::string password) {
    return {"127.0.0.1", proxy_->port(), std::move(user), std::move(password), "http"};
  }
  std::unique_ptr<testing::ForwardProxy> proxy_;
};

TEST_F(CommunicationProxyTest, AcceptedProxyAnswerEndsTheCall) {
  Reply reply = Send(server_.URL("/fn"), Setting("agent", "s3cret-pw"));
  ASSERT_TRUE(reply.Err.ok()) << reply.Err.message();
  EXPECT_EQ(ReadBody(*reply.Response), "value");
  EXPECT_THAT(factory_->routes(), ElementsAre("proxy"));
  auto sent = factory_->sent();
  EXPECT_EQ(sent[0].request.ProxyAuthorization, "Basic YWdlbnQ6czNjcmV0LXB3");
  EXPECT_EQ(server_.RequestCount(), 1u);
  // Every log line masks the password, the configurations included.
  std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr("txn-9 With Proxy => Initialize HTTP client. Config: "));
  EXPECT_THAT(text, HasSubstr("Password:******"));
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(text.find("YWdlbnQ6czNjcmV0LXB3"), std::string::npos);
}

TEST_F(CommunicationProxyTest, RejectedProxyFallsBackToTheDirectRoute) {
  struct Case {
    std::string name;
    config::ProxySetting setting;
    std::string path;
    int status;
    std::vector<std::string> routes;
  } cases[] = {
      {"407 without credentials", Setting("", ""), "/fn", 200, {"proxy", "direct"}},
      {"401 for a user without a password", Setting("agent", ""), "/fn", 200, {"proxy", "direct"}},
      {"the server's own 403 through the proxy",
       Setting("agent", "s3cret-pw"),
       "/status/403",
       403,
       {"proxy", "direct"}},
      {"the server's 404 through the proxy is accepted",
       Setting("agent", "s3cret-pw"),
       "/status/404",
       404,
       {"proxy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory_ = std::make_shared<RecordingFactory>();
    Reply reply = Send(server_.URL(c.path), c.setting);
    ASSERT_TRUE(reply.Err.ok()) << reply.Err.message();
    EXPECT_EQ(reply.Response->StatusCode, c.status);
    EXPECT_EQ(factory_->routes(), c.routes);
    // No Proxy-Authorization from this route unless both name and password are set.
    EXPECT_EQ(factory_->sent()[0].request.ProxyAuthorization.empty(), c.setting.Password.empty());
  }
}

TEST_F(CommunicationProxyTest, UnreachableProxyFallsBackToTheDirectRoute) {
  auto closed = platform::FreeTcpPort("127.0.0.1");
  ASSERT_TRUE(closed.ok());
  Reply reply =
      Send(server_.URL("/fn"), config::ProxySetting{"127.0.0.1", *closed, "u", "p", "http"});
  ASSERT_TRUE(reply.Err.ok());
  EXPECT_EQ(ReadBody(*reply.Response), "value");
  EXPECT_THAT(factory_->routes(), ElementsAre("proxy", "direct"));
  EXPECT_THAT(log_.Text(), HasSubstr("Request with proxy failed with error: ErrClientOffline : "));
}

}  // namespace
}  // namespace tarvex::net
