// The downloader against a loopback server (and tinyproxy where a proxy is needed): every error
// code, the naming rules, mirrors, digests and redirects. Retry delays go through the fake clock.

#include "net/downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "fsutil/file_utils.h"
#include "fsutil/test_support.h"
#include "platform/process_info.h"
#include "platform/socket.h"
#include "testing/fake_clock.h"
#include "testing/loopback_server.h"
#include "testing/scoped_env.h"

namespace tarvex::net::downloader {
namespace {

namespace fs = std::filesystem;
using fsutil::testsupport::ReadFile;
using fsutil::testsupport::TempDir;
using fsutil::testsupport::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Served by the successful routes and 19 bytes long; expected digests are computed from it, so
// changing the text needs no other edit.
constexpr char kPayload[] = "the package payload";

// Uses the same checksum services as the downloader and dereferences their results unchecked, so
// the type must be a supported one.
std::string Hex(const fsutil::checksum::Type& type, std::string_view text) {
  fsutil::checksum::StringReader reader(text);
  return *(*fsutil::checksum::GetService(type))->Calculate(reader);
}

// Names of the files in `dir`, sorted; temporary leftovers would show up here.
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  // A folder that was never made gives an empty list, just like an empty one, so cases that fail
  // before creating it can expect no files.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Limits of five seconds let a hanging case end by itself. Tests that provoke a time-out lower the
// overall limit further.
config::ClientConfig Client() {
  config::ClientConfig c;
  c.TimeoutMillisecond = 5000;
  c.DialTimeoutSecond = 5;
  c.TLSHandshakeTimeoutSecond = 5;
  c.ValidateSSLCertificate = true;
  return c;
}

// Gives each test its own folder and server. A test describes a download with Request, performs it
// with Run, then compares the response, the folder and the requests the server recorded.
class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/pkg/agent.msi", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPayload, "application/octet-stream");
    });
    // The digest without a line break, which both the strict and the forgiving checksum types
    // accept.
    s.Get("/pkg/agent.msi.SHA256", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Hex(fsutil::checksum::kSHA256, kPayload), "text/plain");
    });
    // Digest files as some servers write them: with a line break.
    s.Get("/nl/agent.msi", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPayload, "application/octet-stream");
    });
    s.Get("/nl/agent.msi.(SHA256|MD5)", [](const httplib::Request& req, httplib::Response& res) {
      // The route is a regular expression, and its first group says which digest the downloader
      // asked for.
      auto type = req.matches[1] == "MD5" ? fsutil::checksum::kMD5 : fsutil::checksum::kSHA256;
      res.set_content(Hex(type, kPayload) + "\n", "text/plain");
    });
    s.Get("/big-digest/agent.msi", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPayload, "application/octet-stream");
    });
    s.Get("/big-digest/agent.msi.SHA256", [](const httplib::Request&, httplib::Response& res) {
      // 2 << 20 is 2097152 bytes, twice the downloader's limit of 1 << 20 for a digest file.
      res.set_content(std::string(2 << 20, 'a'), "text/plain");
    });
    s.Get("/named", [](const httplib::Request& req, httplib::Response& res) {
      // The header value comes from the query, so each naming case can send its own. The query is
      // percent-decoded once first: "%2520" arrives in the header as "%20".
      res.set_header("Content-Disposition", req.get_param_value("cd"));
      res.set_content(kPayload, "application/octet-stream");
    });
    s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      // Answers with whatever status the path names, so the tables can add status cases without
      // new routes.
      res.status = std::stoi(req.matches[1]);
      res.set_content("no", "text/plain");
    });
    s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
      // Announces 100 bytes but sends 7 and then aborts, so the client sees the body end early.
      res.set_content_provider(100, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write("partial", 7);
                                 return true;
                               });
    });
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("first", 5);
                                         // The headers and first chunk have already gone out, so
                                         // the client's time-out strikes while it reads the body,
                                         // not while it waits for a reply. The wait also ends when
                                         // the server stops, which keeps teardown short.
                                         server_.WaitUntilStopping(std::chrono::seconds(30));
                                         return false;
                                       });
    });
    s.Get("/hop/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      // A path of /hop/n redirects n times and takes n + 1 requests: /hop/2 goes through /hop/1
      // and is served by /hop/0.
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content(kPayload, "application/octet-stream");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1));
      }
    });
    // Comes last so that the routes are registered before any request can arrive.
    server_.Start();
  }

  Config Request(const std::string& path) {
    Config c;
    c.URL = server_.URL(path);
    // This folder does not exist yet, so each successful download also shows that missing folders
    // are created.
    c.DownloadLocation = (dir_.path() / "dl").string();
    // Set explicitly, because a type that was never set makes the download fail after the
    // transfer.
    c.CheckSumType = fsutil::checksum::kNone;
    return c;
  }

  // Builds a new service for each call, so no client state passes from one download to the next.
  // The Config is taken by reference because tests inspect what the downloader wrote into it.
  Response Run(Config& c, config::ClientConfig client = Client()) {
    return GetDownloader(kClientTypeTLS, client)->Download(c);
  }

  fs::path dl() const { return dir_.path() / "dl"; }

  testing::NoProxyEnv noProxy_;
  testing::FakeClock clock_;
  TempDir dir_;
  // Declared last and therefore destroyed first, while the folder and clock still exist.
  testing::LoopbackServer server_;
};

TEST_F(DownloaderTest, SuccessWritesTheFileUnderItsName) {
  Config c = Request("/pkg/agent.msi");
  c.FileName = "agent.msi";
  c.CheckSum = Hex(fsutil::checksum::kMD5, kPayload);
  c.CheckSumType = fsutil::checksum::kMD5;
  Response r = Run(c);
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.ErrorCode, "");
  EXPECT_EQ(r.Destination, (dl() / "agent.msi").string());
  EXPECT_EQ(ReadFile(r.Destination), kPayload);
  // An exact list, so a leftover temporary file would fail the test as surely as a missing
  // download.
  EXPECT_THAT(Files(dl()), ElementsAre("agent.msi"));
  EXPECT_FALSE(r.MirrorFailure);
}

// Each row fixes the error code, part of the text, the number of requests and the files left. The
// request count matters: it shows that a failure without mirrors is not retried.
TEST_F(DownloaderTest, EveryFailureHasItsCodeAndLeavesNoFileBehind) {
  // A port with no listener, so connecting to it is refused at once.
  auto closed = platform::FreeTcpPort("127.0.0.1");
  ASSERT_TRUE(closed.ok());
  // Listens but is never read from: the system completes the connection, and the request then
  // waits until the client's time-out.
  auto silent = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  std::string refused = Format("http://127.0.0.1:%d/f", *closed);
  struct Case {
    std::string name;
    std::string url;  // a path on the server, or a whole URL
    std::function<void(Config&)> tweak;
    std::string code;
    std::string error;              // a part of the error text
    size_t requests;                // reaching the server
    std::vector<std::string> left;  // files in the folder afterwards
  } cases[] = {
      {"malformed URL", "no-scheme/agent.msi", nullptr, kRequestCreationFailed, "parse", 0, {}},
      {"refused connection",
       refused,
       nullptr,
       kRequestExecutionFailed,
       "ErrClientOffline : Get \"" + refused + "\": dial tcp",
       0,
       {}},
      {"unresolvable host",
       "http://agent.invalid/f",
       nullptr,
       kRequestExecutionFailed,
       "lookup agent.invalid: no such host",
       0,
       {}},
      {"silent server past the time-out",
       Format("http://127.0.0.1:%d/f", silent->Port()),
       nullptr,
       kRequestExecutionFailed,
       "timeout",
       0,
       {}},
      {"ten redirects",
       "/hop/10",
       nullptr,
       kRequestExecutionFailed,
       "stopped after 10 redirects",
       10,
       {}},
      {"server's 401 without a proxy",
       "/status/401",
       nullptr,
       kWithoutProxyRequestExecutionFailed,
       "Failed to download. StatusCode 401",
       1,
       {}},
      {"server's 403 without a proxy",
       "/status/403",
       nullptr,
       kWithoutProxyRequestExecutionFailed,
       "Failed to download. StatusCode 403",
       1,
       {}},
      {"gateway time-out without a proxy",
       "/status/504",
       nullptr,
       kWithoutProxyRequestExecutionFailed,
       "Failed to download. StatusCode 504",
       1,
       {}},
      {"404 is tried once with no mirrors",
       "/status/404",
       nullptr,
       kHandleResponseFailed,
       "Failed to download. StatusCode 404",
       1,
       {}},
      {"429",
       "/status/429",
       nullptr,
       kHandleResponseFailed,
       "Failed to download. StatusCode 429",
       1,
       {}},
      {"500",
       "/status/500",
       nullptr,
       kHandleResponseFailed,
       "Failed to download. StatusCode 500",
       1,
       {}},
      {"truncated body", "/truncated", nullptr, kHandleResponseFailed, "unexpected EOF", 1, {}},
      {"slow body past the time-out",
       "/slow",
       nullptr,
       kHandleResponseFailed,
       "request timeout exceeded while reading body",
       1,
       {}},
      {"redirect loop",
       "/loop",
       nullptr,
       kRequestExecutionFailed,
       "stopped after 10 redirects",
       10,
       {}},
      {"folder cannot be made",
       "/pkg/agent.msi",
       [this](Config& c) {
         // A plain file stands where a parent folder is needed, so creating the folder fails after
         // the server has already answered.
         WriteFile((dir_.path() / "blocker").string(), "a file");
         c.DownloadLocation = (dir_.path() / "blocker" / "dl").string();
       },
       kHandleResponseFailed,
       "not a directory",
       1,
       {}},
      {"digest type never set",
       "/pkg/agent.msi",
       [](Config& c) { c.CheckSumType = fsutil::checksum::Type{}; },
       kChecksumServiceCreationFailed,
       "ErrUnsupportedChecksumType",
       1,
       {}},
      {"wrong MD5",
       "/pkg/agent.msi",
       [](Config& c) {
         c.CheckSumType = fsutil::checksum::kMD5;
         // As long as a real MD5 in hexadecimal, so the value is what fails, not the length.
         c.CheckSum = std::string(32, '0');
       },
       kChecksumValidationFailed,
       "Checksum validation failed",
       1,
       {}},
      {"wrong SHA-256",
       "/pkg/agent.msi",
       [](Config& c) {
         c.CheckSumType = fsutil::checksum::kSHA256;
         // A SHA-256 has 64 hexadecimal digits. Its mismatch carries an error text of its own,
         // unlike the MD5 case above.
         c.CheckSum = std::string(64, '0');
       },
       kChecksumValidationFailed,
       "ErrChecksumInvalid",
       1,
       {}},
      {"fetched SHA-256 with a line break",
       "/nl/agent.msi",
       [](Config& c) {
         c.FileName = "agent.msi";
         // The digest request inherits this flag but not FileName, so the digest file is named
         // after its URL, agent.msi.SHA256. It arrived complete and therefore stays although the
         // main file is rejected.
         c.KeepOriginalName = true;
         c.CheckSumType = fsutil::checksum::kSHA256;
       },
       kChecksumValidationFailed,
       "ErrChecksumInvalid",
       2,
       {"agent.msi.SHA256"}},
      {"digest file missing",
       "/status/200",
       [](Config& c) {
         c.FileName = "f";
         // The digest path /status/200.SHA1 matches no route and gets a 404. That status is
         // retryable by default, but a digest is asked for once, which gives two requests in
         // total.
         c.CheckSumType = fsutil::checksum::kSHA1;
       },
       kHandleResponseFailed,
       "Failed to download. StatusCode 404",
       2,
       {}},
      {"digest file too large to be one",
       "/big-digest/agent.msi",
       [](Config& c) {
         c.FileName = "agent.msi";
         c.KeepOriginalName = true;
         // No digest is given, so the oversized one is requested from the server.
         c.CheckSumType = fsutil::checksum::kSHA256;
       },
       kFileReadingFailed,
       "digest file larger than",
       2,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files and the request log of the previous row, since both are compared exactly.
    fs::remove_all(dl());
    server_.ClearRequests();
    Config cfg = Request(c.url);
    // Anything that is not a path on the server is used whole. The second test catches
    // "no-scheme/agent.msi", which has no "://" but must not be joined to the server's address.
    if (c.url.find("://") != std::string::npos || c.url.find('/') != 0) cfg.URL = c.url;
    if (c.tweak) c.tweak(cfg);
    config::ClientConfig client = Client();
    // One second instead of five, so the silent and slow rows finish soon.
    client.TimeoutMillisecond = 1000;
    Response r = Run(cfg, client);
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_THAT(r.Error.message(), HasSubstr(c.error));
    EXPECT_EQ(server_.RequestCount(), c.requests);
    // The row that moves its target elsewhere has no files to compare here.
    if (cfg.DownloadLocation == dl().string()) {
      EXPECT_EQ(Files(dl()), c.left);
    }
  }
  // Checked once for all rows: with no mirrors the retry delay is never used.
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(DownloaderTest, FailedDownloadKeepsTheEarlierFileAndReportsTheSize) {
  WriteFile((dl() / "agent.msi").string(), "the old, good file");
  Config c = Request("/pkg/agent.msi");
  c.FileName = "agent.msi";
  c.CheckSumType = fsutil::checksum::kSHA256;
  // The right length for a SHA-256 but not the payload's digest, so the transfer succeeds and only
  // the verification fails.
  c.CheckSum = std::string(64, 'f');
  Response r = Run(c);
  EXPECT_EQ(r.ErrorCode, kChecksumValidationFailed);
  // The size is that of the rejected download, 19 bytes, not of the 18-byte file that stays in
  // place.
  EXPECT_EQ(r.Size, static_cast<std::int64_t>(std::string(kPayload).size()));
  EXPECT_EQ(ReadFile((dl() / "agent.msi").string()), "the old, good file");
  EXPECT_THAT(Files(dl()), ElementsAre("agent.msi"));
}

// What a download cut short by the death of its process leaves beside the file: its stand-in,
// under a name only that process would pick.
std::string DeadDownloadsStandIn(const fs::path& target) {
  std::string name = fsutil::TempSiblingName(target.string());
  const std::string own = "-" + std::to_string(platform::ProcessID()) + "-";
  // A temporary name contains the process number between dashes; putting 1 there makes it look
  // like another process's. If the pattern were missing, replace would throw and fail the test.
  name.replace(name.find(own), own.size(), "-1-");
  return name;
}

// Replacing a file goes through a rename, which by itself would bring along the mode of the new
// file. The test checks that the old mode survives and that a leftover from another process is
// cleared in the same run.
TEST_F(DownloaderTest, AReplacedFileKeepsItsModeAndADeadDownloadsStandInGoes) {
  const fs::path target = dl() / "agent.msi";
  WriteFile(target.string(), "the old file");
  fs::permissions(target, fs::perms(0755));
  // As the system holds it: 0755 on POSIX; on Windows, which keeps no modes, what the file's
  // attributes read as.
  const fs::perms mode = fs::status(target).permissions() & fs::perms::mask;
  WriteFile(DeadDownloadsStandIn(target), "half of a download whose process died");
  Config c = Request("/pkg/agent.msi");
  c.FileName = "agent.msi";
  Response r = Run(c);
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(ReadFile(target.string()), kPayload);
  // Compared with the mode read back earlier rather than with 0755, so the check holds on each
  // platform.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, mode);
  EXPECT_THAT(Files(dl()), ElementsAre("agent.msi"));
}

TEST_F(DownloaderTest, DigestsAreFetchedWhenNotGiven) {
  struct Case {
    std::string path;
    fsutil::checksum::Type type;
    // Two when a digest has to be fetched, one when the type needs none.
    size_t requests;
  } cases[] = {
      {"/pkg/agent.msi", fsutil::checksum::kSHA256, 2},
      {"/nl/agent.msi", fsutil::checksum::kMD5, 2},  // MD5 forgives the line break
      {"/pkg/agent.msi", fsutil::checksum::kNone, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::string(c.type.Name));
    fs::remove_all(dl());
    server_.ClearRequests();
    Config cfg = Request(c.path);
    cfg.FileName = "agent.msi";
    cfg.CheckSumType = c.type;
    Response r = Run(cfg);
    ASSERT_TRUE(r.Error.ok()) << r.Error.message();
    auto seen = server_.Requests();
    ASSERT_EQ(seen.size(), c.requests);
    if (c.requests == 2) {
      // The file comes first and its digest second, from the same URL with the type's name
      // appended.
      EXPECT_EQ(seen[1].path, c.path + "." + std::string(c.type.Name));
      // The digest file, named by the rules for unnamed files, stays beside the file.
      std::string digestName =
          Hex(fsutil::checksum::kMD5, server_.URL(c.path) + "." + std::string(c.type.Name)) + "." +
          std::string(c.type.Name);
      // The digest's name starts with a hexadecimal digit and may sort before or after agent.msi,
      // so the order is left open.
      EXPECT_THAT(Files(dl()), ::testing::UnorderedElementsAre(digestName, "agent.msi"));
    }
  }
}

// Each row combines the URL, the Content-Disposition header, the keep flag and a given name, then
// checks the chosen name in three places: the Config, the response and the folder.
TEST_F(DownloaderTest, NamingRules) {
  struct Case {
    std::string name;
    std::string path;
    bool keep;
    std::string given;
    // A function, because some names hash the server's URL, which is known only at run time.
    std::function<std::string()> want;
  } cases[] = {
      {"MD5 of the whole URL plus the extension", "/pkg/agent.msi?x=1", false, "",
       [&] { return Hex(fsutil::checksum::kMD5, server_.URL("/pkg/agent.msi?x=1")) + ".msi"; }},
      {"original name kept", "/pkg/agent.msi?x=1", true, "", [] { return "agent.msi"; }},
      {"content-disposition names the file", "/named?cd=attachment%3B%20filename%3D%22setup.exe%22",
       true, "", [] { return "setup.exe"; }},
      {"content-disposition extension with the MD5 name",
       "/named?cd=attachment%3B%20filename%3Dsetup.exe", false, "",
       [&] {
         // The header supplies only the extension here; the stem still hashes the whole URL, query
         // included.
         return Hex(fsutil::checksum::kMD5,
                    server_.URL("/named?cd=attachment%3B%20filename%3Dsetup.exe")) +
                ".exe";
       }},
      {"extended filename", "/named?cd=attachment%3B%20filename*%3DUTF-8''set%2520up.exe", true, "",
       [] { return "set up.exe"; }},
      {"a path in the header keeps only its last element",
       "/named?cd=attachment%3B%20filename%3D%22..%2F..%2Fevil.sh%22", true, "",
       [] { return "evil.sh"; }},
      {"a name that leaves the folder is not taken", "/named?cd=attachment%3B%20filename%3D..",
       true, "",
       [&] {
         // Although the original name should be kept, a refused one falls back to the plain hash,
         // not to "named" from the URL.
         return Hex(fsutil::checksum::kMD5, server_.URL("/named?cd=attachment%3B%20filename%3D.."));
       }},
      // On Windows "C:evil.exe" is relative to the current folder of drive C:, not to ours.
      {"a drive prefix is not taken", "/named?cd=attachment%3B%20filename%3D%22C%3Aevil.exe%22",
       true, "",
       [&] {
         return Hex(fsutil::checksum::kMD5,
                    server_.URL("/named?cd=attachment%3B%20filename%3D%22C%3Aevil.exe%22"));
       }},
      {"unparsable header falls back to the URL", "/named?cd=%3Bfilename%3Dx.exe", true, "",
       [] { return "named"; }},
      {"the final URL after redirects", "/hop/2", true, "", [] { return "0"; }},
      {"a given name is never changed", "/named?cd=attachment%3B%20filename%3Dsetup.exe", true,
       "mine.bin", [] { return "mine.bin"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dl());
    Config cfg = Request(c.path);
    cfg.KeepOriginalName = c.keep;
    cfg.FileName = c.given;
    Response r = Run(cfg);
    ASSERT_TRUE(r.Error.ok()) << r.Error.message();
    // The name is written back into the caller's Config, which is how a caller learns it.
    EXPECT_EQ(cfg.FileName, c.want());
    EXPECT_EQ(r.Destination, (dl() / c.want()).string());
    EXPECT_THAT(Files(dl()), ElementsAre(c.want()));
  }
}

TEST_F(DownloaderTest, RedirectsCarryTheHeadersAgain) {
  // Nine redirects make ten requests, the longest chain the policy lets through.
  Config c = Request("/hop/9");
  c.FileName = "f";
  c.Header = {{"endpointID", "ep-7"}};
  Response r = Run(c);
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 10u);
  // The name was given as endpointID and is looked up here in its canonical spelling. Every hop is
  // checked, so a header dropped on any redirect would show.
  for (const auto& s : seen) EXPECT_EQ(s.header("Endpointid"), "ep-7") << s.path;
  EXPECT_FALSE(seen[0].has("User-Agent"));
}

TEST_F(DownloaderTest, MirrorsAreTriedInOrderWithBoundedAttempts) {
  // Atomic because the server's handlers run on other threads than the test.
  std::atomic<int> mirrorHits{0};
  // A second server, so requests to mirrors and to the configured URL are counted separately.
  testing::LoopbackServer mirror;
  mirror.server().Get("/m429", [&](const httplib::Request&, httplib::Response& res) {
    ++mirrorHits;
    res.status = 429;
  });
  mirror.server().Get("/mok", [&](const httplib::Request&, httplib::Response& res) {
    ++mirrorHits;
    res.set_content(kPayload, "application/octet-stream");
  });
  mirror.Start();
  auto closed = platform::FreeTcpPort("127.0.0.1");
  ASSERT_TRUE(closed.ok());
  std::string dead = Format("http://127.0.0.1:%d/dead", *closed);

  {
    SCOPED_TRACE("a status failure stops at its mirror and falls back to the URL");
    Config c = Request("/pkg/agent.msi");
    c.FileName = "agent.msi";
    c.CheckSum = Hex(fsutil::checksum::kMD5, kPayload);
    c.CheckSumType = fsutil::checksum::kMD5;
    // The three attempts apply to one mirror: each gets a 429, with a pause between two of them,
    // hence three hits and two sleeps.
    c.DownloadRetryCount = 3;
    c.DownloadRetryDelay = std::chrono::seconds(2);
    c.MirrorSites = {{mirror.URL("/m429")}, {mirror.URL("/mok")}};
    Response r = Run(c);
    ASSERT_TRUE(r.Error.ok()) << r.Error.message();
    // The mirror did answer, if only with a bad status, so this does not count as a connection
    // failure.
    EXPECT_FALSE(r.MirrorFailure);
    EXPECT_EQ(mirrorHits.load(), 3);  // never the second mirror
    EXPECT_THAT(clock_.Sleeps(), ElementsAre(std::chrono::seconds(2), std::chrono::seconds(2)));
    auto seen = mirror.Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].header("Url"), server_.URL("/pkg/agent.msi"));
    EXPECT_EQ(seen[0].header("Checksumvalue"), c.CheckSum);
    EXPECT_EQ(seen[0].header("Checksumtype"), "MD5");
    EXPECT_EQ(server_.RequestCount(), 1u);
    // URL held the mirror's address during the attempts; the fallback puts the configured one
    // back.
    EXPECT_EQ(c.URL, server_.URL("/pkg/agent.msi"));
  }
  {
    SCOPED_TRACE("a refused mirror is left after one attempt for the next");
    mirrorHits = 0;
    server_.ClearRequests();
    Config c = Request("/pkg/agent.msi");
    c.FileName = "agent.msi";
    // Three attempts are allowed, but a refused connection is not a retryable status, so the dead
    // mirror gets one.
    c.DownloadRetryCount = 3;
    c.MirrorSites = {{dead}, {mirror.URL("/mok")}};
    Response r = Run(c);
    ASSERT_TRUE(r.Error.ok());
    // The second mirror's success clears the error remembered from the first.
    EXPECT_FALSE(r.MirrorFailure);
    EXPECT_EQ(mirrorHits.load(), 1);
    EXPECT_EQ(server_.RequestCount(), 0u);
    EXPECT_EQ(ReadFile((dl() / "agent.msi").string()), kPayload);
  }
  {
    SCOPED_TRACE("every mirror down: the URL serves and the last mirror's error is reported");
    server_.ClearRequests();
    Config c = Request("/pkg/agent.msi");
    c.FileName = "agent.msi";
    // The first mirror fails at name lookup and the second is refused, so the two errors differ
    // and the check below can tell which one was kept.
    c.MirrorSites = {{"http://mirror.invalid/x"}, {dead}};
    Response r = Run(c);
    ASSERT_TRUE(r.Error.ok());
    EXPECT_TRUE(r.MirrorFailure);
    EXPECT_THAT(r.MirrorFailureError.message(),
                StartsWith("ErrClientOffline : Get \"" + dead + "\": dial tcp"));
    EXPECT_EQ(server_.RequestCount(), 1u);
  }
}

// The codes are written out as text instead of using the constants, so a changed constant value
// would be noticed. The empty code of a success falls into the last category.
TEST(DetermineDownloadErrorsTest, Pairs) {
  struct Case {
    const char* code;
    const char* category;
    const char* sub;
  } cases[] = {{"ErrClientOffline", "Network", "Connection"},
               {"FileReadingFailed", "FileSystem", "FileNotFound"},
               {"RequestCreationFailed", "Network", "Connection"},
               {"RequestExecutionFailed", "Network", "Connection"},
               {"WithoutProxyRequestExecutionFailed", "Network", "Connection"},
               {"ChecksumValidationFailed", "Download", "ChecksumValidationFailed"},
               {"HandleResponseFailed", "Internal", "Operational"},
               {"", "Internal", "Operational"}};
  for (const auto& c : cases) {
    EXPECT_EQ(DetermineDownloadErrors(c.code),
              std::make_pair(std::string(c.category), std::string(c.sub)))
        << c.code;
  }
}

// Adds an authenticating proxy to the base fixture, for the paths that the other tests cannot
// reach.
class DownloaderProxyTest : public DownloaderTest {
 protected:
  void SetUp() override {
    DownloaderTest::SetUp();
    auto proxy = testing::ForwardProxy::Start(dir_.path() / "proxy", "agent", "s3cret");
    // Skipping here also skips the test body, so proxy_ is not used when the proxy could not be
    // started.
    if (!proxy.ok()) GTEST_SKIP() << proxy.error().message();
    proxy_ = std::move(*proxy);
  }
  config::ClientConfig Proxied(const std::string& password, int port = 0) {
    config::ClientConfig c = Client();
    // A port of 0 means the running proxy; another value lets a test point the client at a port
    // where nothing listens.
    c.ProxySetting = {"127.0.0.1", port ? port : proxy_->port(), "agent", password, "http"};
    return c;
  }
  std::unique_ptr<testing::ForwardProxy> proxy_;
};

// The number of requests shows the route taken. A proxy that refuses the credentials or is down
// forwards nothing, so the server sees only the direct retry. A 403 from the server is seen twice,
// once by each route, and then ends as HandleResponseFailed.
TEST_F(DownloaderProxyTest, ProxyTypeFailuresAreRetriedOnceDirectly) {
  auto closed = platform::FreeTcpPort("127.0.0.1");
  ASSERT_TRUE(closed.ok());
  struct Case {
    std::string name;
    std::string path;
    config::ClientConfig client;
    std::string code;       // empty: success
    size_t serverRequests;  // reaching the server, through the proxy or directly
  } cases[] = {
      {"through the proxy", "/pkg/agent.msi", Proxied("s3cret"), "", 1},
      {"proxy refuses the credentials, the direct retry succeeds", "/pkg/agent.msi",
       Proxied("wrong"), "", 1},
      {"proxy is down, the direct retry succeeds", "/pkg/agent.msi", Proxied("x", *closed), "", 1},
      {"the server's 403 twice", "/status/403", Proxied("s3cret"), kHandleResponseFailed, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dl());
    server_.ClearRequests();
    Config cfg = Request(c.path);
    cfg.FileName = "agent.msi";
    Response r = Run(cfg, c.client);
    EXPECT_EQ(r.ErrorCode, c.code) << r.Error.message();
    EXPECT_EQ(server_.RequestCount(), c.serverRequests);
    // The credentials are meant for the proxy alone and must not reach the server by either route.
    for (const auto& seen : server_.Requests()) EXPECT_FALSE(seen.has("Proxy-Authorization"));
  }
}

}  // namespace
}  // namespace tarvex::net::downloader
