// Whole-process comparison of archive extraction and digest validation with the tools a user
// would reach for: `unzip -q -o`, `sha256sum` and `md5sum`. Each subject runs as its own process
// (this binary in a worker mode) so start-up, reading and writing count for both sides alike.
// Inputs are generated in a scratch folder and removed afterwards. Prints the best of a few runs
// of each, their ratio, and the peak memory of the workers on a small and a large input.
//
//   fsutil_bench [scratch-folder]            run the comparison
//   fsutil_bench unzip <archive> <folder>    worker modes
//   fsutil_bench sha256|md5 <file> <digest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fsutil/archive.h"
#include "fsutil/file_utils.h"
#include "log/log.h"
#include "package_file.h"
#include "platform/process.h"
#include "testing/zip_builder.h"
#include "worker.h"

namespace fs = std::filesystem;
using namespace tarvex;

namespace {

constexpr int kRuns = 3;
// Extraction: at most a quarter of unzip's time, in under 64 MB.
constexpr double kUnzipGoal = 0.25;
constexpr std::int64_t kUnzipPeakGoalKiB = 64 * 1024;

using bench::peakOf;
using bench::printPeak;
using bench::Run;
using bench::run;

// Best of kRuns for each side, the two sides taking turns; `before` runs untimed ahead of each.
// Returns the highest peak memory of ours.
std::int64_t compare(const char* label, const std::function<Run()>& ours,
                     const std::function<Run()>& tool, const std::function<void()>& before,
                     double goal) {
  double bestOurs = 1e9, bestTool = 1e9;
  std::int64_t rss = 0;
  for (int i = 0; i < kRuns; ++i) {
    before();
    Run t = tool();
    bestTool = std::min(bestTool, t.seconds);
    before();
    Run o = ours();
    bestOurs = std::min(bestOurs, o.seconds);
    rss = std::max(rss, peakOf(o));
  }
  double ratio = bestOurs / bestTool;
  std::printf("%-28s ours %7.3f s  tool %7.3f s  ratio %.2f (goal <= %.2f) %s  peak %lld KiB\n",
              label, bestOurs, bestTool, ratio, goal, ratio <= goal ? "ok" : "MISSED",
              static_cast<long long>(rss));
  return rss;
}

// Bytes that are cheap to make and do not compress away: a random block, varied per block.
void writeData(const std::string& path, std::int64_t size) {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (auto& w : block) w = rng();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::int64_t done = 0; done < size; done += 8 * block.size()) {
    block[done / 8 % block.size()] ^= rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::int64_t>(8 * block.size(), size - done)));
  }
}

// 5,000 files of 64 KiB, 40 KiB random and the rest repetitive text: about 200 MB deflated.
std::string writeArchive(const std::string& path) {
  std::mt19937_64 rng(7);
  testing::ZipBuilder zip;
  zip.Stored(false, 1);
  for (int i = 0; i < 5000; ++i) {
    std::string content = PackageFile(rng);
    zip.File("pkg/dir" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".bin",
             std::move(content));
  }
  if (Error e = zip.Write(path)) return e.message();
  return {};
}

std::string firstWord(const std::string& s) { return s.substr(0, s.find(' ')); }

int worker(int argc, char** argv) {
  log::Config quiet;
  quiet.Dest = log::kDiscard;
  (void)log::Create(quiet);
  std::string mode = argv[1];
  if (mode == "unzip" && argc == 4) {
    Error e = fsutil::Unzip("bench", argv[2], argv[3]);
    if (e) std::fprintf(stderr, "%s\n", e.message().c_str());
    printPeak();
    return e ? 1 : 0;
  }
  if ((mode == "sha256" || mode == "md5") && argc == 4) {
    auto v = fsutil::ValidateChecksum(argv[2], argv[3], mode == "md5" ? "MD5" : "SHA256");
    if (!v.valid) std::fprintf(stderr, "invalid: %s\n", v.error.message().c_str());
    printPeak();
    return v.valid ? 0 : 1;
  }
  std::fprintf(stderr, "usage: fsutil_bench [folder] | unzip a f | sha256 f d | md5 f d\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "unzip" || std::string(argv[1]) == "sha256" ||
                    std::string(argv[1]) == "md5")) {
    return worker(argc, argv);
  }
  const std::string self = fs::absolute(argv[0]).string();
  fs::path scratch = argc >= 2 ? fs::path(argv[1]) : fs::temp_directory_path() / "fsutil-bench";
  fs::create_directories(scratch);
  const std::string big = (scratch / "big.bin").string();
  const std::string small = (scratch / "small.bin").string();
  const std::string archive = (scratch / "pkg.zip").string();
  const std::string out = (scratch / "out").string();

  std::printf("generating inputs in %s ...\n", scratch.c_str());
  std::fflush(stdout);
  writeData(big, 1LL << 30);
  writeData(small, 1LL << 28);
  if (std::string err = writeArchive(archive); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::printf("archive: %.1f MB, 5000 files\n", static_cast<double>(fs::file_size(archive)) / 1e6);

  // The tools' answers are the expected digests; a warm-up read puts the files in the page cache
  // for both sides.
  const std::string sha256 = firstWord(run("sha256sum", {big}).out);
  const std::string md5 = firstWord(run("md5sum", {big}).out);
  const std::string sha256Small = firstWord(run("sha256sum", {small}).out);
  const std::string md5Small = firstWord(run("md5sum", {small}).out);
  auto nothing = [] {};
  auto clearOut = [&] { fs::remove_all(out); };

  const std::int64_t unzipPeak = compare(
      "Unzip 200 MB / 5000 files",
      [&] {
        return run(self, {"unzip", archive, out});
      },
      [&] {
        return run("unzip", {"-q", "-o", archive, "-d", out});
      },
      clearOut, kUnzipGoal);
  std::printf("peak memory Unzip: %lld KiB (goal < %lld KiB) %s\n",
              static_cast<long long>(unzipPeak), static_cast<long long>(kUnzipPeakGoalKiB),
              unzipPeak < kUnzipPeakGoalKiB ? "ok" : "MISSED");
  compare(
      "SHA-256 of 1 GiB",
      [&] {
        return run(self, {"sha256", big, sha256});
      },
      [&] { return run("sha256sum", {big}); }, nothing, 0.4);
  compare(
      "MD5 of 1 GiB",
      [&] {
        return run(self, {"md5", big, md5});
      },
      [&] { return run("md5sum", {big}); }, nothing, 1.1);

  // Reading is streamed in fixed blocks: the peak must not follow the input's size.
  Run s256 = run(self, {"sha256", small, sha256Small});
  Run b256 = run(self, {"sha256", big, sha256});
  Run sMd5 = run(self, {"md5", small, md5Small});
  Run bMd5 = run(self, {"md5", big, md5});
  std::printf("peak memory SHA-256: %lld KiB on 256 MiB, %lld KiB on 1 GiB\n",
              static_cast<long long>(peakOf(s256)), static_cast<long long>(peakOf(b256)));
  std::printf("peak memory MD5:     %lld KiB on 256 MiB, %lld KiB on 1 GiB\n",
              static_cast<long long>(peakOf(sMd5)), static_cast<long long>(peakOf(bMd5)));

  if (argc < 2) fs::remove_all(scratch);
  return 0;
}
