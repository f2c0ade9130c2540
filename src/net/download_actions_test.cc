// The download actions against a loopback server: URL building, the signed headers, the folder
// rules, the error texts, and web-function values landing in the environment.

#include "net/download_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "fsutil/test_support.h"
#include "net/key_manager.h"
#include "platform/env.h"
#include "platform/os_info.h"
#include "platform/socket.h"
#include "testing/agent_core.h"
#include "testing/agent_key.h"
#include "testing/loopback_server.h"
#include "testing/scoped_env.h"

namespace tarvex::net {
namespace {

namespace fs = std::filesystem;
using fsutil::testsupport::LogCapture;
using fsutil::testsupport::ReadFile;
using fsutil::testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The key-manager password in the configuration and the passphrase of the PEM key built in SetUp
// must be this same string; if they differed, signing would fail and the signature header would
// come out empty.
constexpr char kPassphrase[] = "0123456789abcdef";
constexpr char kPayload[] = "file from the platform";

// Each test gets its own temporary folder and loopback server, while the RSA key is shared by the
// suite. Configuration and agent settings are process-wide, so SetUp installs them and TearDown
// clears them; a test that replaces the settings needs no restore step of its own.
class ActionsTest : public ::testing::Test {
 protected:
  // Generated once because making an RSA key is slow. release() gives up the smart pointer's
  // ownership, so the raw pointer belongs to the suite until TearDownTestSuite frees it.
  static void SetUpTestSuite() { key_ = testing::GenerateKey("RSA").release(); }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }

  void SetUp() override {
    config::Config cfg;
    cfg.KeyManager.Password.bytes = kPassphrase;
    cfg.Download.TimeoutMinute = 1;
    config::SetForTesting(cfg);
    auto& s = server_.server();
    s.Get("/pkg/agent.msi", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPayload, "application/octet-stream");
    });
    s.Get("/big-digest/agent.msi", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPayload, "application/octet-stream");
    });
    // The body is 2 << 20 = 2,097,152 bytes, which is over the downloader's limit for a digest
    // file, so this route drives the "digest file larger than" failure.
    s.Get("/big-digest/agent.msi.SHA256", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2 << 20, 'a'), "text/plain");
    });
    // The captures are 1 the endpoint ID, 2 the provider and 3 the function name. The name selects
    // the behaviour; an ordinary one is echoed with the endpoint, so "token" requested by "ep-42"
    // answers "value of token for ep-42", proving both were placed correctly in the URL.
    s.Get("/base/webFunctions/endpoints/([^/]+)/providers/([^/]+)/functions/([^/]+)",
          [](const httplib::Request& req, httplib::Response& res) {
            if (req.matches[3] == "missing") {
              res.status = 404;
              return;
            }
            // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the
            // string would stop at "a".
            if (req.matches[3] == "nul")
              return res.set_content(std::string("a\0b", 3), "text/plain");
            if (req.matches[3] == "limit" || req.matches[3] == "over") {
              // The comparison adds 0 or 1, so "limit" is exactly the longest permitted value and
              // "over" is one byte longer.
              std::size_t size = platform::kMaxEnvValueLength + (req.matches[3] == "over");
              return res.set_content(std::string(size, 'x'), "text/plain");
            }
            res.set_content(std::string("value of ") + std::string(req.matches[3]) + " for " +
                                std::string(req.matches[1]),
                            "text/plain");
          });
    // Started only once the routes are in place, so no request can find one unregistered. The
    // settings come afterwards because their base URL is taken from the running server.
    server_.Start();
    SetAgentSettings(
        {"ep-42", server_.URL("/base"), "7.1.0", testing::AgentKeyPem(key_, kPassphrase), ""});
    // FoldersForFilesAndWebFunctionFiles makes this its working folder; the extra level keeps
    // "../" inside the temporary folder.
    fs::create_directories(dir_.path() / "agent" / "tarvex");
  }
  void TearDown() override {
    SetAgentSettings({});
    config::ResetForTesting();
  }

  // The digest fields stay empty, so nothing is checked unless a test fills them in.
  DownloadOperation FileOp(const std::string& path) {
    DownloadOperation op;
    op.Action = "Download";
    op.Name = "agent.msi";
    op.URL = server_.URL(path);
    op.InstallationPath = (dir_.path() / "dl").string();
    return op;
  }
  // With InstallationPath empty, Download routes this to DownloadMeta, and with no URL or broker
  // path getURL has to build the address from the provider and function name.
  DownloadOperation FunctionOp(const std::string& name, const std::string& variable) {
    DownloadOperation op;
    op.Action = "WebFunction";
    op.WebFunction = {name, "vault", "", variable, ""};
    return op;
  }

  static EVP_PKEY* key_;
  testing::NoProxyEnv noProxy_;
  TempDir dir_;
  // Must be declared after dir_, which it is built from: members are constructed in declaration
  // order and destroyed in reverse.
  LogCapture log_{dir_};
  testing::LoopbackServer server_;
};

EVP_PKEY* ActionsTest::key_ = nullptr;

// The default-constructed configuration supplies the WebFunctionURL format. Trimming applies to
// the broker path alone: "  /broker/%s/file \n" loses its outer whitespace, while the plain URL
// keeps its leading space.
TEST_F(ActionsTest, URLRules) {
  config::Config cfg;
  struct Case {
    std::string name;
    DownloadOperation op;
    std::string want;  // or the error
    bool fails = false;
  } cases[] = {
      {"the broker path wins over the URL",
       {"Download", "", "", "", "", "http://ignored/", "  /broker/%s/file \n", {}},
       server_.URL("/base") + "/broker/ep-42/file"},
      {"the URL as given",
       {"Download", "", "", "", "", " http://h/x?y=1", "", {}},
       " http://h/x?y=1"},
      {"the web-function format",
       {"WebFunction", "", "", "", "", "", "", {"fn", "prov", "", "", ""}},
       server_.URL("/base") + "/webFunctions/endpoints/ep-42/providers/prov/functions/fn"},
      {"a provider alone is not enough",
       {"WebFunction", "", "", "", "", "", "", {"", "prov", "", "", ""}},
       "ErrInvalidWebFunction",
       true},
  };
  for (const auto& c : cases) {
    auto url = getURL(c.op, "ep-42", cfg);
    if (c.fails) {
      EXPECT_EQ(url.error().message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(url.ok()) << c.name;
      EXPECT_EQ(*url, c.want) << c.name;
    }
  }
}

TEST_F(ActionsTest, DownloadSendsTheSignedAgentHeaders) {
  DownloadOperation op = FileOp("/pkg/agent.msi");
  op.FileHash = "";
  ASSERT_TRUE(Download("txn", op, "ep-42").ok());
  EXPECT_EQ(ReadFile((dir_.path() / "dl" / "agent.msi").string()), kPayload);
  auto seen = server_.Requests();
  // Exactly one request also shows that no separate digest file is fetched when the operation
  // names no hash type.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Endpointid"), "ep-42");
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "*");
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  EXPECT_EQ(seen[0].header("Ambervell-Agent-Version"), "7.1.0");
  std::string signature = seen[0].header("Ambervell-Agent-Payload-Sign");
  EXPECT_TRUE(testing::Verifies(key_, "", signature)) << signature;

  // A key that cannot be used leaves the signature empty; the request still goes out.
  SetAgentSettings({"ep-42", "", "7.1.0", "not a key", ""});
  // Comparing with a list holding one empty string separates a header that is present but empty
  // from a missing one, for which at() would throw.
  EXPECT_EQ(getHeader("ep-42").at("Ambervell-Agent-Payload-Sign"), std::vector<std::string>{""});
}

TEST_F(ActionsTest, FoldersForFilesAndWebFunctionFiles) {
  // Relative targets resolve from here: "../" joined with "bin/tools" ends in agent/bin/tools, and
  // "here" ends in agent/tarvex/here. The three expected paths differ, so one case's file cannot
  // satisfy another.
  testing::ScopedWorkingDir cwd(dir_.path() / "agent" / "tarvex");
  struct Case {
    std::string name;
    DownloadOperation op;
    fs::path want;
  } cases[] = {
      {"web function into its folder below ../",
       {"WebFunction",
        "agent.msi",
        "",
        "",
        "",
        server_.URL("/pkg/agent.msi"),
        "",
        {"", "", "", "", "bin/tools"}},
       dir_.path() / "agent" / "bin" / "tools" / "agent.msi"},
      {"no folder at all: ..",
       {"Download", "agent.msi", "", "", "", server_.URL("/pkg/agent.msi"), "", {}},
       dir_.path() / "agent" / "agent.msi"},
      {"the operation's folder as given, from the working folder",
       {"Download", "agent.msi", "here", "", "", server_.URL("/pkg/agent.msi"), "", {}},
       dir_.path() / "agent" / "tarvex" / "here" / "agent.msi"},
  };
  for (const auto& c : cases) {
    Error err = Download("txn", c.op, "ep-42");
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(ReadFile(c.want.string()), kPayload) << c.name;
  }
}

TEST_F(ActionsTest, DownloadFailuresNameTheirCategory) {
  auto closed = platform::FreeTcpPort("127.0.0.1");
  ASSERT_TRUE(closed.ok());
  DownloadOperation refused = FileOp("/pkg/agent.msi");
  refused.URL = Format("http://127.0.0.1:%d/agent.msi", *closed);
  // FileHash is left empty while the type is set, which makes the downloader ask for the digest at
  // the file's URL plus ".SHA256".
  DownloadOperation digestTooBig = FileOp("/big-digest/agent.msi");
  digestTooBig.FileHashType = "sha256";
  DownloadOperation badDigest = FileOp("/pkg/agent.msi");
  // 32 characters is the length of an MD5 in hexadecimal, so the value is well-formed and the
  // failure comes from the comparison with the payload's digest.
  badDigest.FileHash = std::string(32, '0');
  badDigest.FileHashType = "MD5";
  DownloadOperation noURL = FunctionOp("", "X");
  // A non-empty folder routes the operation to DownloadFile instead of DownloadMeta; the empty
  // function name then leaves getURL with no rule that applies.
  noURL.WebFunction.InstallationPath = "x";
  DownloadOperation other = FileOp("/pkg/agent.msi");
  other.Action = "Execute";
  struct Case {
    std::string name;
    DownloadOperation op;
    std::string prefix;
    std::string part;
  } cases[] = {
      {"connection", refused,
       "Network | Connection | Unable to Download file for configuration : {URL:" + refused.URL,
       "with error : ErrClientOffline : Get "},
      {"digest file", digestTooBig, "FileSystem | FileNotFound | Unable to Download file",
       "digest file larger than"},
      {"digest mismatch", badDigest,
       "Download | ChecksumValidationFailed | Unable to Download file for configuration : ",
       "CheckSumType:{order:2 Name:MD5 value:\"MD5\"}"},
      {"no URL", noURL, "ErrFailedToGetRequestURL: ErrInvalidWebFunction", ""},
      {"another action", other, "ErrUnsupportedDownloadLocation", ""},
  };
  for (const auto& c : cases) {
    Error err = Download("txn", c.op, "ep-42");
    EXPECT_THAT(err.message(), StartsWith(c.prefix)) << c.name;
    // An empty part matches every message, so those cases are judged by their prefix alone.
    EXPECT_THAT(err.message(), HasSubstr(c.part)) << c.name;
    // A rejected download must not remain under its final name. The cases share the folder, so a
    // file left by one would also fail those after it.
    EXPECT_FALSE(fs::exists(dir_.path() / "dl" / "agent.msi")) << c.name;
  }
}

TEST_F(ActionsTest, WebFunctionValuesGoIntoTheEnvironment) {
  testing::ScopedEnv a("TARVEX_TEST_FN_A", std::nullopt);
  testing::ScopedEnv b("TARVEX_TEST_FN_B", std::nullopt);
  testing::ScopedEnv c("TARVEX_TEST_FN_C", "before");
  DownloadOperation raw = FunctionOp("token", "TARVEX_TEST_FN_A");
  raw.WebFunction.ValueAs = "base64";  // only the exact "Base64" encodes
  DownloadOperation encoded = FunctionOp("token", "TARVEX_TEST_FN_B");
  encoded.WebFunction.ValueAs = "Base64";
  ASSERT_TRUE(Download("txn", raw, "ep-42").ok());
  ASSERT_TRUE(Download("txn", encoded, "ep-42").ok());
  EXPECT_EQ(platform::GetEnv("TARVEX_TEST_FN_A"), "value of token for ep-42");
  EXPECT_EQ(platform::GetEnv("TARVEX_TEST_FN_B"), Base64Encode("value of token for ep-42"));
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // This header is not among the five documented for getHeader, so the check covers what the
  // request service contributes to the same request.
  EXPECT_EQ(seen[0].header("Ambervell-Agent-Os"), platform::OsTypeName());
  EXPECT_TRUE(testing::Verifies(key_, "", seen[0].header("Ambervell-Agent-Payload-Sign")));

  // Failures leave the variable as it was.
  Error notOk = Download("txn", FunctionOp("missing", "TARVEX_TEST_FN_C"), "ep-42");
  EXPECT_THAT(notOk.message(),
              StartsWith("ErrRequestStatusNotOk: {Status:404 Not Found StatusCode:404"));
  // Points the base URL at a port with no listener. The signing key is empty too, yet the
  // connection failure is what gets reported, because an unusable key only empties the signature.
  SetAgentSettings({"ep-42",
                    Format("http://127.0.0.1:%d/base", *platform::FreeTcpPort("127.0.0.1")), "", "",
                    ""});
  Error offline = Download("txn", FunctionOp("token", "TARVEX_TEST_FN_C"), "ep-42");
  EXPECT_THAT(offline.message(), StartsWith("ErrFailedToExecuteRequestURL: ErrClientOffline : "));
  // One check serves both failures: had either the 404 or the refused connection written to the
  // variable, "before" would be gone.
  EXPECT_EQ(platform::GetEnv("TARVEX_TEST_FN_C"), "before");
}

// A value the environment cannot hold whole is refused rather than cut short or left to break
// every later program start.
TEST_F(ActionsTest, WebFunctionValuesTheEnvironmentCannotHoldAreRefused) {
  testing::ScopedEnv c("TARVEX_TEST_FN_C", "before");
  for (const char* name : {"nul", "over"}) {
    Error err = Download("txn", FunctionOp(name, "TARVEX_TEST_FN_C"), "ep-42");
    EXPECT_THAT(err.message(), StartsWith("ErrFailedSetEnv: ")) << name;
    EXPECT_EQ(platform::GetEnv("TARVEX_TEST_FN_C"), "before") << name;
  }
  // Runs last because it succeeds and overwrites "before", which the refused values are compared
  // against. The size check then proves that the longest permitted value arrives whole.
  ASSERT_TRUE(Download("txn", FunctionOp("limit", "TARVEX_TEST_FN_C"), "ep-42").ok());
  EXPECT_EQ(platform::GetEnv("TARVEX_TEST_FN_C")->size(), platform::kMaxEnvValueLength);
}

// The malformed inputs carry a password on purpose: a parser message that quoted its input would
// put "hunter2" into the log.
TEST_F(ActionsTest, ProxySettingDecoding) {
  struct Case {
    std::string name;
    std::string setting;
    std::optional<config::ProxySetting> want;
    std::string logged;
  } cases[] = {
      {"empty", "", std::nullopt, ""},
      {"not Base64", "%%%", std::nullopt,
       "ErrAgentProxy Failed to decrypt base64 proxy setting with err: illegal base64 data at "
       "input byte 0"},
      {"broken JSON", Base64Encode(R"({"IP":"10.0.0.9","Password":"hunter2)"), std::nullopt,
       "ErrAgentProxy Failed to Unmarshal Proxy Details with err: "},
      {"not an object", Base64Encode(R"(["hunter2"])"), std::nullopt,
       "ErrAgentProxy Failed to Unmarshal Proxy Details with err: "},
      {"keys in any case",
       Base64Encode(
           R"({"ip":"10.0.0.9","port":3128,"username":"u","PASSWORD":"hunter2","protocol":"http"})"),
       config::ProxySetting{"10.0.0.9", 3128, "u", "hunter2", "http"}, ""},
  };
  for (const auto& c : cases) {
    SetAgentSettings({"", "", "", "", c.setting});
    auto got = GetProxySetting("txn");
    // Fatal on mismatch, since the field checks below dereference the result.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(got->IP, c.want->IP);
      EXPECT_EQ(got->Port, c.want->Port);
      EXPECT_EQ(got->UserName, c.want->UserName);
      EXPECT_EQ(got->Password, c.want->Password);
      EXPECT_EQ(got->Protocol, c.want->Protocol);
    }
    if (!c.logged.empty()) {
      EXPECT_THAT(log_.Text(), HasSubstr(c.logged)) << c.name;
    }
  }
  // The log gathers the output of all the cases, so this single search after the loop covers each
  // of them.
  EXPECT_EQ(log_.Text().find("hunter2"), std::string::npos);
}

TEST_F(ActionsTest, WebFunctionGoesThroughTheCommandLineProxy) {
  auto proxy = testing::ForwardProxy::Start(dir_.path() / "proxy", "agent", "pw-1");
  // Where the proxy cannot be started the test is skipped with the reason, not failed.
  if (!proxy.ok()) GTEST_SKIP() << proxy.error().message();
  std::string setting = Format(
      R"({"IP":"127.0.0.1","Port":%d,"UserName":"agent","Password":"pw-1","Protocol":"http"})",
      (*proxy)->port());
  SetAgentSettings({"ep-42", server_.URL("/base"), "7.1.0", "", Base64Encode(setting)});
  testing::ScopedEnv out("TARVEX_TEST_FN_P", std::nullopt);
  ASSERT_TRUE(Download("txn", FunctionOp("token", "TARVEX_TEST_FN_P"), "ep-42").ok());
  EXPECT_EQ(platform::GetEnv("TARVEX_TEST_FN_P"), "value of token for ep-42");
  // The right value would also come back over a direct connection; only the proxy's own log shows
  // which way the request went.
  EXPECT_THAT((*proxy)->LogText(), HasSubstr("/base/webFunctions/endpoints/ep-42/"));
  EXPECT_EQ(log_.Text().find("pw-1"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::net
