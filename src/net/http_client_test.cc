// The client services against real peers on 127.0.0.1: plain and TLS servers, tinyproxy with
// Basic authentication, a UDP listener standing in for the tracing daemon.

#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

#include "base/base64.h"
#include "fsutil/test_support.h"
#include "net/curl_library.h"
#include "net/proxy_choice.h"
#include "net/tracing.h"
#include "platform/socket.h"
#include "platform/system_proxy.h"
#include "testing/loopback_server.h"
#include "testing/platform_facts.h"
#include "testing/scoped_env.h"

namespace tarvex::net {
namespace {

// The handshake hook names OpenSSL's calls by their signatures alone; they must be its own.
using Lib = CurlLibrary;
static_assert(std::is_same_v<decltype(Lib::ssl_ctx_set_ex_data), decltype(&::SSL_CTX_set_ex_data)>);
static_assert(std::is_same_v<decltype(Lib::ssl_ctx_get_ex_data), decltype(&::SSL_CTX_get_ex_data)>);
static_assert(std::is_same_v<decltype(Lib::ssl_ctx_set_info_callback),
                             decltype(&::SSL_CTX_set_info_callback)>);
static_assert(std::is_same_v<decltype(Lib::ssl_get_ssl_ctx), decltype(&::SSL_get_SSL_CTX)>);
static_assert(kSslHandshakeStart == SSL_CB_HANDSHAKE_START);

using fsutil::testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

config::ClientConfig Plain() {
  config::ClientConfig c;
  c.TimeoutMillisecond = 5000;
  c.DialTimeoutSecond = 5;
  c.TLSHandshakeTimeoutSecond = 5;
  return c;
}

std::string ReadBody(Response& r) {
  std::string out;
  char buf[1000];
  while (true) {
    auto n = r.Body->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Reply Get(HTTPClientService& client, const std::string& url) {
  Request r;
  r.URL = url;
  return client.Do(r);
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_.server().Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    server_.Start();
  }

  testing::NoProxyEnv noProxy_;
  testing::LoopbackServer server_;
  ClientFactoryImpl factory_;
};

TEST(RequestTimeoutTest, MillisecondsWinOverMinutesAndZeroMeansNone) {
  struct Case {
    int ms, minutes;
    std::chrono::milliseconds want;
  } cases[] = {{1500, 15, std::chrono::milliseconds(1500)},
               {0, 15, std::chrono::minutes(15)},
               {-3, 2, std::chrono::minutes(2)},
               {0, 0, std::chrono::milliseconds(0)}};
  for (const auto& c : cases) {
    config::ClientConfig cfg;
    cfg.TimeoutMillisecond = c.ms;
    cfg.TimeoutMinute = c.minutes;
    EXPECT_EQ(RequestTimeout(cfg), c.want) << c.ms << " " << c.minutes;
  }
}

TEST(HeaderKeyTest, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"endpointID", "Endpointid"},
               {"ambervell-agent-os", "Ambervell-Agent-Os"},
               {"ACCEPT-ENCODING", "Accept-Encoding"},
               {"x-1-y", "X-1-Y"},
               {"bad name", "bad name"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(ClassifyOfflineTest, PhrasesMarkOfflineAndTextIsKeptAsIs) {
  struct Case {
    const char* text;
    bool offline;
  } cases[] = {
      {"Get \"u\": request timeout exceeded while awaiting headers", true},
      {"dial tcp 1.2.3.4:5: connect: connection refused", true},
      {"wsarecv: An established connection was aborted by the software", true},
      {"dial tcp: lookup x.invalid: no such host", true},
      {"read: An existing connection was forcibly closed by the remote host", true},
      {"read tcp 1.2.3.4:5: connection reset by peer", true},
      // Windows' wordings of a refused connection.
      {"dial tcp 1.2.3.4:5: connect: No connection could be made because the target machine "
       "actively refused it.",
       true},
      {"dial tcp 1.2.3.4:5: connect: Connection refused.", true},
      {"connection refused", false},  // the phrase needs its leading blank
      {"100% no such host", true},
      {"stopped after 10 redirects", false},
  };
  for (const auto& c : cases) {
    Error in(c.text, Error("cause"));
    Error out = ClassifyOffline(in);
    if (c.offline) {
      EXPECT_EQ(out.message(), std::string("ErrClientOffline : ") + c.text);
      EXPECT_TRUE(out.cause().ok()) << "the underlying error is not kept";
    } else {
      EXPECT_EQ(out.message(), c.text);
    }
  }
}

TEST(ProxyChoiceTest, RulesInOrder) {
  testing::NoProxyEnv clean;
  testing::ScopedEnv http("HTTP_PROXY", "http://env-proxy:3128");
  testing::ScopedEnv https("https_proxy", "envs:8443");
  config::ProxySetting explicitProxy{"10.0.0.1", 8080, "user", "pa:ss", "http"};
  // The system's setting: the environment on POSIX; on Windows the user's Internet settings
  // (a fresh Wine prefix has none, which means a direct connection), whatever they say.
  auto system = platform::SystemProxyFor("http://h/x");
  ASSERT_TRUE(system.ok()) << system.error().message();
  std::optional<ProxyChoice> systemChoice;
  if (*system) systemChoice = ProxyChoice{ProxyChoice::Source::kSystem, **system, ""};
  struct Case {
    const char* name;
    bool useIE;
    config::ProxySetting setting;
    const char* url;
    const char* noProxy;
    std::optional<ProxyChoice> want;
  } cases[] = {
      {"system settings win over an explicit proxy", true, explicitProxy, "http://h/x", "",
       systemChoice},
      {"explicit proxy with Basic credentials", false, explicitProxy, "https://h/x", "",
       ProxyChoice{ProxyChoice::Source::kExplicit, "http://10.0.0.1:8080",
                   "Basic " + Base64Encode("user:pa:ss")}},
      {"empty credentials still authenticate",
       false,
       {"10.0.0.1", 80, "", "", "http"},
       "http://h/",
       "",
       ProxyChoice{ProxyChoice::Source::kExplicit, "http://10.0.0.1:80", "Basic Og=="}},
      {"empty protocol falls back to the environment",
       false,
       {"10.0.0.1", 80, "u", "p", ""},
       "https://h/",
       "",
       ProxyChoice{ProxyChoice::Source::kEnvironment, "http://envs:8443", ""}},
      {"bad port falls back to the environment",
       false,
       {"10.0.0.1", 70000, "", "", "http"},
       "http://h/",
       "",
       ProxyChoice{ProxyChoice::Source::kEnvironment, "http://env-proxy:3128", ""}},
      {"no explicit proxy: environment",
       false,
       {},
       "http://h/",
       "",
       ProxyChoice{ProxyChoice::Source::kEnvironment, "http://env-proxy:3128", ""}},
      {"NO_PROXY domain covers subdomains",
       false,
       {},
       "http://a.corp.example/",
       "corp.example",
       std::nullopt},
      {"NO_PROXY leading dot spares the domain itself",
       false,
       {},
       "http://corp.example/",
       ".corp.example",
       ProxyChoice{ProxyChoice::Source::kEnvironment, "http://env-proxy:3128", ""}},
      {"NO_PROXY address block",
       false,
       {},
       "http://10.1.2.3:81/",
       "192.168.0.1, 10.0.0.0/8",
       std::nullopt},
      {"NO_PROXY port must match",
       false,
       {},
       "http://h:81/",
       "h:80",
       ProxyChoice{ProxyChoice::Source::kEnvironment, "http://env-proxy:3128", ""}},
      {"NO_PROXY star", false, {}, "https://h/", "*", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv noProxy("NO_PROXY",
                               c.noProxy[0] ? std::optional<std::string>(c.noProxy) : std::nullopt);
    config::ClientConfig cfg;
    cfg.UseIEProxy = c.useIE;
    cfg.ProxySetting = c.setting;
    auto got = ChooseProxy(cfg, c.url);
    ASSERT_TRUE(got.ok()) << c.name;
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.name;
    if (!c.want) continue;
    EXPECT_EQ((*got)->From, c.want->From) << c.name;
    EXPECT_EQ((*got)->URL, c.want->URL) << c.name;
    EXPECT_EQ((*got)->Authorization, c.want->Authorization) << c.name;
  }
}

TEST(ProxyChoiceTest, BadEnvironmentValueNeverRepeatsItsPassword) {
  testing::NoProxyEnv clean;
  testing::ScopedEnv http("HTTP_PROXY", "http://user:hunter2@");
  auto got = ChooseProxy(config::ClientConfig{}, "http://h/");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "invalid proxy address in HTTP_PROXY");
}

TEST_F(HttpClientTest, AnyStatusIsAResponseWithoutError) {
  auto client = factory_.GetClientServiceByType(kClientTypeTLS, Plain());
  for (int status : {200, 404, 503}) {
    Reply reply = Get(*client, server_.URL("/status/" + std::to_string(status)));
    ASSERT_TRUE(reply.Err.ok()) << reply.Err.message();
    ASSERT_TRUE(reply.Response);
    EXPECT_EQ(reply.Response->StatusCode, status);
    EXPECT_EQ(ReadBody(*reply.Response), "status body");
  }
}

TEST_F(HttpClientTest, SendsExactlyTheRequestHeadersAndReusesTheConnection) {
  auto client = factory_.GetClientServiceByType(kClientTypeTLS, Plain());
  Request r;
  r.URL = server_.URL("/ok");
  SetHeader(r.Header, "endpointID", "ep-1");
  for (int i = 0; i < 2; ++i) {
    Reply reply = client->Do(r);
    ASSERT_TRUE(reply.Err.ok()) << reply.Err.message();
    EXPECT_EQ(ReadBody(*reply.Response), "hello");
    reply.Response->Body->Close();
  }
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Endpointid"), "ep-1");
  EXPECT_FALSE(seen[0].has("User-Agent"));
  EXPECT_FALSE(seen[0].has("Accept"));
  // The second request came over the pooled connection of the first.
  EXPECT_EQ(seen[0].header("REMOTE_PORT"), seen[1].header("REMOTE_PORT"));
}

TEST_F(HttpClientTest, HeaderValuesCannotSmuggleLines) {
  auto client = factory_.GetClientServiceByType(kClientTypeTLS, Plain());
  Request r;
  r.URL = server_.URL("/ok");
  SetHeader(r.Header, "X-Test", "a\r\nInjected: yes");
  Reply reply = client->Do(r);
  EXPECT_EQ(reply.Err.message(),
            Format("Get \"%s\": invalid header field value for \"X-Test\"", r.URL));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HttpClientTest, TransportFailuresAreClassifiedOffline) {
  auto closed = platform::FreeTcpPort("127.0.0.1");
  ASSERT_TRUE(closed.ok());
  auto silent = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  std::string refusedURL = Format("http://127.0.0.1:%d/x", *closed);
  std::string silentURL = Format("http://127.0.0.1:%d/x", silent->Port());
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://nohost.invalid/file",
       "ErrClientOffline : Get \"http://nohost.invalid/file\": dial tcp: lookup nohost.invalid: "
       "no such host"},
      {refusedURL, Format("ErrClientOffline : Get \"%s\": dial tcp 127.0.0.1:%d: connect: %s",
                          refusedURL, *closed, testing::RefusedConnectionText())},
      {silentURL, Format("ErrClientOffline : Get \"%s\": request timeout exceeded while awaiting "
                         "headers",
                         silentURL)},
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
  };
  config::ClientConfig cfg = Plain();
  cfg.TimeoutMillisecond = 300;
  auto client = factory_.GetClientServiceByType(kClientTypeTLS, cfg);
  for (const auto& c : cases) {
    Reply reply = Get(*client, c.url);
    EXPECT_FALSE(reply.Response) << c.url;
    EXPECT_EQ(reply.Err.message(), c.want);
  }
}

TEST_F(HttpClientTest, BodyFailuresSurfaceWhileReading) {
  testing::LoopbackServer bad;
  bad.server().Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // hang up after 500 bytes
                               sink.write(std::string(500, 'x').data(), 500);
                               return true;
                             });
  });
  bad.server().Get("/slow", [&bad](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&bad](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      bad.WaitUntilStopping(std::chrono::seconds(10));
      return false;
    });
  });
  bad.Start();
  config::ClientConfig cfg = Plain();
  cfg.TimeoutMillisecond = 400;
  auto client = factory_.GetClientServiceByType(kClientTypeTLS, cfg);
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"/truncated", "unexpected EOF"},
               {"/slow", "request timeout exceeded while reading body"}};
  for (const auto& c : cases) {
    Reply reply = Get(*client, bad.URL(c.path));
    ASSERT_TRUE(reply.Err.ok()) << reply.Err.message();
    auto n = reply.Response->Body->WriteTo([](const char*, size_t) { return Error(); });
    ASSERT_FALSE(n.ok()) << c.path;
    EXPECT_THAT(n.error().message(), HasSubstr(c.want));
  }
}

TEST_F(HttpClientTest, LargeBodiesStreamThroughTheBoundedBuffer) {
  // Bigger than the buffer the transfer holds, so both ways of reading meet a paused transfer.
  const std::string big = [] {
    std::string s(5 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
  }();
  server_.server().Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  auto client = factory_.GetClientServiceByType(kClientTypeTLS, Plain());
  Reply read = Get(*client, server_.URL("/big"));
  ASSERT_TRUE(read.Err.ok());
  EXPECT_EQ(read.Response->ContentLength, static_cast<std::int64_t>(big.size()));
  std::string got = ReadBody(*read.Response);
  EXPECT_TRUE(got == big) << got.size();

  Reply streamed = Get(*client, server_.URL("/big"));
  ASSERT_TRUE(streamed.Err.ok());
  std::string sunk;
  auto n = streamed.Response->Body->WriteTo([&](const char* d, size_t len) {
    sunk.append(d, len);
    return Error();
  });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, static_cast<std::int64_t>(big.size()));
  EXPECT_TRUE(sunk == big);
}

TEST_F(HttpClientTest, RedirectsFollowThePolicy) {
  server_.server().Get("/hop/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("landed", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));  // relative, resolved by the client
    }
  });
  server_.server().Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/ok", 303);
  });
  auto client = factory_.GetClientServiceByType(kClientTypeTLS, Plain());

  Reply nine = Get(*client, server_.URL("/hop/9"));
  ASSERT_TRUE(nine.Err.ok()) << nine.Err.message();
  EXPECT_EQ(ReadBody(*nine.Response), "landed");
  EXPECT_EQ(nine.Response->URL, server_.URL("/hop/0"));

  Reply ten = Get(*client, server_.URL("/hop/10"));
  EXPECT_FALSE(ten.Response);
  EXPECT_EQ(ten.Err.message(),
            Format("Get \"%s\": stopped after 10 redirects", server_.URL("/hop/0")));

  Request post;
  post.Method = "POST";
  post.URL = server_.URL("/see-other");
  post.Body = "payload";
  Reply seeOther = client->Do(post);
  ASSERT_TRUE(seeOther.Err.ok());
  EXPECT_EQ(ReadBody(*seeOther.Response), "hello");
  EXPECT_EQ(server_.Requests().back().method, "GET");

  // A policy sees the next request and what came before, and may change its headers.
  std::vector<size_t> viaSizes;
  client->SetCheckRedirect([&](Request& next, const std::vector<Request>& via) {
    viaSizes.push_back(via.size());
    SetHeader(next.Header, "X-Hop", std::to_string(via.size()));
    return Error();
  });
  server_.ClearRequests();
  Reply custom = Get(*client, server_.URL("/hop/2"));
  ASSERT_TRUE(custom.Err.ok());
  EXPECT_EQ(viaSizes, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(server_.Requests().back().header("X-Hop"), "2");
}

class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = testing::WriteSelfSignedCertificate(dir_.path());
    ASSERT_TRUE(files.ok());
    server_ = std::make_unique<testing::LoopbackServer>(&*files);
    server_->server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    server_->Start();
  }
  testing::NoProxyEnv noProxy_;
  TempDir dir_;
  std::unique_ptr<testing::LoopbackServer> server_;
  ClientFactoryImpl factory_;
};

TEST_F(TlsClientTest, CertificateChecksAsConfigured) {
  struct Case {
    ClientType type;
    bool validate;
    bool accepted;
  } cases[] = {{kClientTypeTLS, false, true},
               {kClientTypeTLS, true, false},
               {0, false, false},  // the basic service always verifies
               {0, true, false}};
  for (const auto& c : cases) {
    if (!c.accepted && testing::UnderWine()) {
      GTEST_SKIP() << "under Wine, Schannel accepts any certificate when the client names no CA "
                      "file (the program's client names none), so no refusal can be shown";
    }
    config::ClientConfig cfg = Plain();
    cfg.ValidateSSLCertificate = c.validate;
    auto client = factory_.GetClientServiceByType(c.type, cfg);
    Reply reply = Get(*client, server_->URL("/ok"));
    if (c.accepted) {
      ASSERT_TRUE(reply.Err.ok()) << reply.Err.message();
      EXPECT_EQ(ReadBody(*reply.Response), "secure");
    } else {
      EXPECT_THAT(reply.Err.message(), HasSubstr("tls: failed to verify certificate"))
          << c.type << " " << c.validate;
    }
  }
}

TEST_F(TlsClientTest, SilentPeerHitsTheHandshakeTimeout) {
  if (!(*Curl())->hasTlsHook()) {
    GTEST_SKIP() << "libcurl's TLS is not OpenSSL (Schannel on Windows): without the hook that "
                    "tells when a handshake begins, the handshake is timed with the dial";
  }
  auto silent = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  config::ClientConfig cfg = Plain();
  cfg.TLSHandshakeTimeoutSecond = 1;
  cfg.TimeoutMillisecond = 0;
  cfg.TimeoutMinute = 1;
  auto client = factory_.GetClientServiceByType(kClientTypeTLS, cfg);
  std::string url = Format("https://127.0.0.1:%d/", silent->Port());
  Reply reply = Get(*client, url);
  EXPECT_EQ(reply.Err.message(),
            Format("ErrClientOffline : Get \"%s\": TLS handshake timeout", url));
}

// The connection a server thread is serving, for handlers that act on its TLS session.
thread_local SSL* servedTls = nullptr;

// A pooled connection's TLS context outlives the transfer that opened it. A renegotiation the
// server asks for while a later transfer reads on that connection is a handshake for the context;
// it must not reach the transfer that has ended (under AddressSanitizer that read is a use after
// free).
TEST_F(TlsClientTest, HandshakesOfAPooledConnectionReachNoEndedTransfer) {
  if (!(*Curl())->hasTlsHook()) {
    GTEST_SKIP() << "libcurl's TLS is not OpenSSL (Schannel on Windows): there is no handshake "
                    "hook to reach a transfer (and Wine's Schannel fails a server's "
                    "renegotiation with SEC_E_INTERNAL_ERROR)";
  }
  auto files = testing::WriteSelfSignedCertificate(dir_.path() / "renegotiate");
  ASSERT_TRUE(files.ok());
  testing::LoopbackServer server(&*files);
  SSL_CTX* ctx = static_cast<httplib::SSLServer&>(server.server()).ssl_context();
  // Renegotiation is a TLS 1.2 exchange; TLS 1.3 has none.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_info_callback(ctx,
                            [](const SSL* ssl, int, int) { servedTls = const_cast<SSL*>(ssl); });
  server.server().Get("/first", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("first", "text/plain");
  });
  server.server().Get("/renegotiate", [](const httplib::Request&, httplib::Response& res) {
    bool asked = servedTls != nullptr && SSL_renegotiate(servedTls) == 1;
    res.set_content(asked ? "asked" : "not asked", "text/plain");
  });
  server.Start();
  auto client = factory_.GetClientServiceByType(kClientTypeTLS, Plain());
  {
    Reply first = Get(*client, server.URL("/first"));
    ASSERT_TRUE(first.Err.ok()) << first.Err.message();
    EXPECT_EQ(ReadBody(*first.Response), "first");
  }
  Reply second = Get(*client, server.URL("/renegotiate"));
  ASSERT_TRUE(second.Err.ok()) << second.Err.message();
  EXPECT_EQ(ReadBody(*second.Response), "asked");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("REMOTE_PORT"), seen[1].header("REMOTE_PORT")) << "one connection";
}

class ProxyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto proxy = testing::ForwardProxy::Start(dir_.path() / "proxy", "agent", "s3cret");
    if (!proxy.ok()) GTEST_SKIP() << proxy.error().message();
    proxy_ = std::move(*proxy);
    server_.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("via proxy", "text/plain");
    });
    server_.Start();
  }
  config::ClientConfig WithProxy(std::string user, std::string password) {
    config::ClientConfig cfg = Plain();
    cfg.ProxySetting = {"127.0.0.1", proxy_->port(), std::move(user), std::move(password), "http"};
    return cfg;
  }
  testing::NoProxyEnv noProxy_;
  TempDir dir_;
  std::unique_ptr<testing::ForwardProxy> proxy_;
  testing::LoopbackServer server_;
  ClientFactoryImpl factory_;
};

TEST_F(ProxyClientTest, ExplicitProxyAuthenticatesAndKeepsCredentialsFromTheServer) {
  auto client = factory_.GetClientServiceByType(kClientTypeTLS, WithProxy("agent", "s3cret"));
  Reply reply = Get(*client, server_.URL("/ok"));
  ASSERT_TRUE(reply.Err.ok()) << reply.Err.message() << proxy_->LogText();
  EXPECT_EQ(reply.Response->StatusCode, 200);
  EXPECT_EQ(ReadBody(*reply.Response), "via proxy");
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_FALSE(server_.Requests()[0].has("Proxy-Authorization"));
}

TEST_F(ProxyClientTest, RejectionsAreResponsesOrProxyconnectErrors) {
  // A forwarded plain request gets the proxy's own answer; a refused tunnel is a transport error
  // naming the proxy connection.
  auto wrong = factory_.GetClientServiceByType(kClientTypeTLS, WithProxy("agent", "wrong"));
  Reply plain = Get(*wrong, server_.URL("/ok"));
  ASSERT_TRUE(plain.Err.ok()) << plain.Err.message();
  EXPECT_EQ(plain.Response->StatusCode, 401);  // tinyproxy's answer to wrong credentials

  Reply tunnel = Get(*wrong, Format("https://127.0.0.1:%d/ok", server_.port()));
  EXPECT_FALSE(tunnel.Response);
  EXPECT_THAT(tunnel.Err.message(),
              HasSubstr("proxyconnect tcp: proxy refused the tunnel with status 401"));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ProxyClientTest, EnvironmentProxyIsUsedWithoutAnExplicitOne) {
  testing::ScopedEnv env("HTTP_PROXY", proxy_->URL());
  auto client = factory_.GetClientServiceByType(kClientTypeTLS, Plain());
  Reply reply = Get(*client, server_.URL("/ok"));
  ASSERT_TRUE(reply.Err.ok()) << reply.Err.message();
  EXPECT_EQ(reply.Response->StatusCode, 407);  // the proxy asked for credentials

  testing::ScopedEnv creds("HTTP_PROXY",
                           Format("http://agent:s3cret@127.0.0.1:%d", proxy_->port()));
  Reply authed = Get(*client, server_.URL("/ok"));
  ASSERT_TRUE(authed.Err.ok());
  EXPECT_EQ(authed.Response->StatusCode, 200);

  auto closed = platform::FreeTcpPort("127.0.0.1");
  ASSERT_TRUE(closed.ok());
  testing::ScopedEnv dead("HTTP_PROXY", Format("127.0.0.1:%d", *closed));
  Reply refused = Get(*client, server_.URL("/ok"));
  EXPECT_EQ(refused.Err.message(),
            Format("ErrClientOffline : Get \"%s\": proxyconnect tcp: dial tcp 127.0.0.1:%d: "
                   "connect: %s",
                   server_.URL("/ok"), *closed, testing::RefusedConnectionText()));
}

class TracingTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    auto udp = platform::UdpSocket::Bind("127.0.0.1", 0);
    ASSERT_TRUE(udp.ok());
    daemon_ = std::move(*udp);
    address_.emplace("AWS_XRAY_DAEMON_ADDRESS", Format("127.0.0.1:%d", daemon_.LocalPort()));
  }
  config::ClientConfig Traced(std::string type) {
    config::ClientConfig cfg = Plain();
    cfg.TracingConfig = config::TracingConfig{type, "", true, "", "tarvex-test", "1"};
    return cfg;
  }
  platform::UdpSocket daemon_;
  std::optional<testing::ScopedEnv> address_;
};

TEST_F(TracingTest, EnabledTracingSendsOneSegmentPerRequest) {
  testing::ScopedEnv on("TRACING_ENABLED", "TRUE");
  auto client = factory_.GetClientServiceByType(kClientTypeTLS, Traced("xray"));
  Reply reply = Get(*client, server_.URL("/status/503"));
  ASSERT_TRUE(reply.Err.ok());
  auto datagram = daemon_.Receive(std::chrono::seconds(5));
  ASSERT_TRUE(datagram.ok() && datagram->has_value());
  const std::string& text = **datagram;
  const std::string header = "{\"format\":\"json\",\"version\":1}\n";
  ASSERT_THAT(text, StartsWith(header));
  auto segment = nlohmann::json::parse(text.substr(header.size()));
  EXPECT_EQ(segment["name"], "tarvex-test");
  // std::regex: GoogleTest's own regular expressions on Windows know no classes or counts.
  const std::string traceID = segment["trace_id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(traceID, std::regex("1-[0-9a-f]{8}-[0-9a-f]{24}"))) << traceID;
  EXPECT_EQ(segment["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(segment["http"]["request"]["url"], server_.URL("/status/503"));
  EXPECT_EQ(segment["http"]["response"]["status"], 503);
  EXPECT_EQ(segment["fault"], true);
  EXPECT_LE(segment["start_time"].get<double>(), segment["end_time"].get<double>());
}

TEST_F(TracingTest, UnusableTracingLeavesTheClientUntraced) {
  struct Case {
    const char* enabledVar;
    const char* type;
    const char* address;
    const char* setupError;  // what the tracer set-up says (never reaching the caller)
  } cases[] = {
      {"true", "zipkin", nullptr, "tracing type zipkin is not a valid option"},
      {"true", "xray", "no-port-here", "panic occurred: invalid daemon address: no-port-here"},
      {"false", "xray", nullptr, ""},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv on("TRACING_ENABLED", c.enabledVar);
    std::optional<testing::ScopedEnv> addr;
    if (c.address) addr.emplace("AWS_XRAY_DAEMON_ADDRESS", c.address);
    config::ClientConfig cfg = Traced(c.type);
    auto tracer = NewTracer(cfg.TracingConfig);
    if (c.setupError[0]) {
      ASSERT_FALSE(tracer.ok());
      EXPECT_EQ(tracer.error().message(), c.setupError);
    } else {
      ASSERT_TRUE(tracer.ok() && !*tracer);
    }
    auto client = factory_.GetClientServiceByType(kClientTypeTLS, cfg);
    Reply reply = Get(*client, server_.URL("/ok"));
    ASSERT_TRUE(reply.Err.ok()) << c.type;
    // A segment would have been sent before Do returned.
    auto datagram = daemon_.Receive(std::chrono::milliseconds(0));
    ASSERT_TRUE(datagram.ok());
    EXPECT_FALSE(datagram->has_value()) << c.type;
  }
}

}  // namespace
}  // namespace tarvex::net
