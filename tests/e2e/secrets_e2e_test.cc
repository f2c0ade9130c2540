// Secrets stay secret: a run given the agent's real encrypted private key and a proxy setting with
// a password downloads through the authenticating proxy and signs a web-function request; then
// every place the run can write is searched for the key, its decrypted form, the passphrase, the
// password, the Base64 proxy text and the request signature (it proves a request comes from this
// agent, and is the same on every request).

#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <set>

#include "base/base64.h"
#include "base/format.h"
#include "staged_agent.h"
#include "testing/agent_key.h"
#include "testing/loopback_server.h"

namespace {

using namespace tarvex_e2e;
using ::testing::AllOf;

constexpr char kPassphrase[] = "passphrase-5d1e9";  // 16 bytes, as the installation supplies
constexpr char kProxyPassword[] = "proxy-pw-7f3c2b";
constexpr char kPayload[] = "downloaded tool\n";

class SecretsE2E : public StagedAgent {
 protected:
  void TearDown() override {
    server_.Stop();
    StagedAgent::TearDown();
  }

  tarvex::testing::LoopbackServer server_;
  tarvex::testing::NoProxyEnv noProxy_;
};

// The text of `path`, gzip files (the rotated logs) decompressed.
std::string contentOf(const fs::path& path) {
  if (path.extension() != ".gz") return readFile(path);
  gzFile in = gzopen(path.string().c_str(), "rb");
  if (!in) return "cannot open " + path.string();
  std::unique_ptr<gzFile_s, int (*)(gzFile)> closer(in, gzclose);
  std::string text;
  char buffer[1 << 14];
  int n = 0;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "reading " << path;
  return text;
}

TEST_F(SecretsE2E, NoSecretReachesLogsOutputDatabaseOrFiles) {
  auto proxy = tarvex::testing::ForwardProxy::Start(base_ / "proxy", "agent", kProxyPassword);
  if (!proxy.ok()) GTEST_SKIP() << proxy.error().message();
  auto& http = server_.server();
  http.Get("/pkg/tool.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPayload, "application/octet-stream");
  });
  http.Get("/base/webFunctions/endpoints/([^/]+)/providers/([^/]+)/functions/([^/]+)",
           [](const httplib::Request&, httplib::Response& res) {
             res.set_content("function value", "text/plain");
           });
  server_.Start();

  tarvex::testing::PkeyPtr key = tarvex::testing::GenerateKey("RSA");
  const std::string pem = tarvex::testing::AgentKeyPem(key.get(), kPassphrase);
  const std::string proxyJSON = tarvex::Format(
      R"({"IP":"127.0.0.1","Port":%d,"UserName":"agent","Password":"%s","Protocol":"http"})",
      (*proxy)->port(), kProxyPassword);
  baseURL_ = server_.URL("/base");
  signingKey_ = pem;
  proxySetting_ = tarvex::Base64Encode(proxyJSON);
  writeFile(programDir() / "platform_tarvex_cfg.json",
            json({{"ServiceOpPauseTimeSeconds", 1},
                  {"KeyManager", {{"Password", tarvex::Base64Encode(kPassphrase)}}}})
                .dump());

  json download = {{"type", "File"},
                   {"action", "Download"},
                   {"name", "tool.bin"},
                   {"url", server_.URL("/pkg/tool.bin")},
                   {"installationPath", "../bin"}};
  json webFunction = {
      {"type", "File"},
      {"action", "WebFunction"},
      {"name", "token"},
      {"webFunction",
       {{"Name", "token"}, {"Provider", "vault"}, {"EnvironmentVariable", "TARVEX_E2E_TOKEN"}}}};
  // A download that fails puts its downloader configuration, request headers included, into the
  // package's row.
  json missing = download;
  missing["url"] = server_.URL("/pkg/missing.bin");
  missing["restoreOnFailure"] = true;
  stage({package("fetch", "agent", {download, webFunction}),
         package("fetch-missing", "agent", {missing})});
  // Everything there before the run: what the run wrote is what is new or changed afterwards.
  std::map<std::string, std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(base_)) {
    if (e.is_regular_file()) before[e.path().string()] = readFile(e.path());
  }

  ProgramOutcome o = run();

  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(packageStatus("fetch"), "INSTALL_SUCCESS") << logText();
  EXPECT_EQ(readFile(root_ / "bin" / "tool.bin"), kPayload);
  // The web function was asked through the proxy, with a signature the agent's key made.
  EXPECT_THAT((*proxy)->LogText(), HasSubstr("/base/webFunctions/endpoints/ep-1/"));
  bool signedRequest = false;
  std::string signature;
  for (const auto& seen : server_.Requests()) {
    if (seen.path.find("/webFunctions/") == std::string::npos) continue;
    signature = seen.header("Ambervell-Agent-Payload-Sign");
    signedRequest = tarvex::testing::Verifies(key.get(), "", signature);
  }
  EXPECT_TRUE(signedRequest);
  // The failure's row holds the request headers, the signature masked.
  ASSERT_THAT(
      packageStatus("fetch-missing"),
      AllOf(StartsWith("INSTALL_FAILURE"), HasSubstr("Ambervell-Agent-Payload-Sign:******")));

  // The secrets, and recognisable pieces of them: the key's first Base64 line, the decrypted
  // key's Base64 (as it would appear in an unencrypted PEM), the proxy text in Base64.
  const std::string der64 = tarvex::Base64Encode(tarvex::testing::Pkcs8Der(key.get()));
  const std::size_t bodyStart = pem.find("\n\n") + 2;
  const std::map<std::string, std::string> secrets = {
      {"passphrase", kPassphrase},
      {"passphrase in Base64", tarvex::Base64Encode(kPassphrase)},
      {"proxy password", kProxyPassword},
      {"proxy setting", proxySetting_},
      {"encrypted key", pem.substr(bodyStart, 60)},
      {"decrypted key", der64.substr(64, 60)},
      {"request signature", signature.substr(0, 60)},
  };
  std::map<std::string, std::string> places = {{"standard output", o.out},
                                               {"standard error", o.err}};
  auto database = db().AllText();
  ASSERT_TRUE(database.ok()) << database.error().message();
  places["database"] = std::move(*database);
  ASSERT_THAT(places["database"], HasSubstr("fetch"));
  int filesWritten = 0;
  for (const auto& e : fs::recursive_directory_iterator(base_)) {
    if (!e.is_regular_file() || e.path().parent_path() == base_ / "proxy") continue;
    const std::string path = e.path().string();
    std::string content = contentOf(e.path());
    auto was = before.find(path);
    if (was != before.end() && was->second == content) continue;
    places["file " + path] = std::move(content);
    ++filesWritten;
  }
  ASSERT_THAT(places["file " + (programDir() / "platform-tarvex.log").string()],
              HasSubstr("fetch"));
  int searches = 0;
  for (const auto& [place, text] : places) {
    for (const auto& [what, secret] : secrets) {
      ++searches;
      EXPECT_EQ(text.find(secret), std::string::npos) << "the " << what << " is in " << place;
    }
  }
  std::printf(
      "secrets: %d searches made (%zu secrets in %zu places, %d files written by the run)\n",
      searches, secrets.size(), places.size(), filesWritten);
}

}  // namespace
