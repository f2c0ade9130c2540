// Whole-process comparison of the downloader with the `curl` command-line tool: both fetch the
// same 1 GiB body from one loopback HTTP server run by this process, each in a process of its own
// (this binary in a worker mode for the downloader), writing into a scratch folder. Prints the
// best of five runs of each and the throughput ratio (goal: at least 0.9), then the downloader's
// peak memory on a small and on the large body (goal: the same, and under 15 MB).
//
//   download_bench [scratch-folder]      run the comparison
//   download_bench get <url> <folder>    worker mode: one download through the downloader

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "net/downloader.h"
#include "platform/process.h"
#include "testing/loopback_server.h"
#include "testing/scoped_env.h"
#include "worker.h"

namespace fs = std::filesystem;
using namespace tarvex;

namespace {

constexpr int kRuns = 5;
constexpr std::int64_t kLarge = std::int64_t{1} << 30;
constexpr std::int64_t kSmall = std::int64_t{64} << 20;
constexpr double kGoalRatio = 0.9;
constexpr std::int64_t kGoalPeakKiB = 15 * 1000 * 1000 / 1024;  // 15 MB
constexpr std::int64_t kPeakSlackKiB = 1024;  // what "independent of the size" tolerates

using bench::peakOf;
using bench::printPeak;
using bench::Run;
using bench::run;

int worker(const std::string& url, const std::string& folder) {
  log::Config quiet;
  quiet.Dest = log::kDiscard;
  (void)log::Create(quiet);
  net::downloader::Config c;
  c.URL = url;
  c.FileName = "ours.bin";
  c.DownloadLocation = folder;
  c.CheckSumType = fsutil::checksum::kNone;
  auto service =
      net::downloader::GetDownloader(net::kClientTypeTLS, config::Config::DefaultDownload());
  net::downloader::Response r = service->Download(c);
  if (r.Error) {
    std::printf("%s: %s\n", r.ErrorCode.c_str(), r.Error.message().c_str());
    return 1;
  }
  printPeak();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "get") return worker(argv[2], argv[3]);

  fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "download_bench";
  fs::create_directories(scratch);
  std::string self = fs::canonical("/proc/self/exe").string();

  // A body that does not compress away, served from one block varied per chunk offset.
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(42);
  for (auto& b : block) b = static_cast<char>(rng());
  testing::NoProxyEnv noProxy;
  testing::LoopbackServer server;
  server.server().Get(
      "/blob/(\\d+)", [&block](const httplib::Request& req, httplib::Response& res) {
        std::int64_t size = std::stoll(req.matches[1]);
        res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                                 [&block, size](size_t offset, size_t, httplib::DataSink& sink) {
                                   size_t chunk = std::min<size_t>(
                                       block.size(), static_cast<size_t>(size) - offset);
                                   return sink.write(block.data(), chunk);
                                 });
      });
  server.Start();

  auto clean = [&] {
    fs::remove(scratch / "ours.bin");
    fs::remove(scratch / "curl.bin");
  };
  auto ours = [&](std::int64_t size) {
    return run(self, {"get", server.URL("/blob/" + std::to_string(size)), scratch.string()});
  };
  auto curl = [&](std::int64_t size) {
    return run("curl", {"-s", "-f", "-o", (scratch / "curl.bin").string(),
                        server.URL("/blob/" + std::to_string(size))});
  };

  double bestOurs = 1e9, bestCurl = 1e9;
  std::int64_t largePeak = 0;
  for (int i = 0; i < kRuns; ++i) {
    clean();
    bestCurl = std::min(bestCurl, curl(kLarge).seconds);
    clean();
    Run o = ours(kLarge);
    bestOurs = std::min(bestOurs, o.seconds);
    largePeak = std::max(largePeak, peakOf(o));
    if (fs::file_size(scratch / "ours.bin") != static_cast<std::uintmax_t>(kLarge)) {
      std::fprintf(stderr, "the download is incomplete\n");
      return 1;
    }
  }
  clean();
  std::int64_t smallPeak = peakOf(ours(kSmall));
  clean();

  double ratio = bestCurl / bestOurs;  // throughput ours / throughput curl
  std::printf(
      "download 1 GiB from loopback  ours %6.3f s (%5.0f MB/s)  curl %6.3f s (%5.0f MB/s)"
      "  throughput ratio %.2f (goal >= %.2f) %s\n",
      bestOurs, kLarge / bestOurs / 1e6, bestCurl, kLarge / bestCurl / 1e6, ratio, kGoalRatio,
      ratio >= kGoalRatio ? "ok" : "MISSED");
  bool peakOk = largePeak <= kGoalPeakKiB && largePeak - smallPeak <= kPeakSlackKiB;
  std::printf(
      "downloader peak memory        64 MiB body %lld KiB  1 GiB body %lld KiB"
      "  (goal: same, under %lld KiB) %s\n",
      static_cast<long long>(smallPeak), static_cast<long long>(largePeak),
      static_cast<long long>(kGoalPeakKiB), peakOk ? "ok" : "MISSED");
  fs::remove_all(scratch);
  return 0;
}
