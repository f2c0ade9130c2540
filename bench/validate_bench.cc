// Whole-process timing of `validate` on a package of 200 MB holding 5,000 files, each added by a
// File operation with its MD5 digest, against what a user would reach for to check the same
// archive by hand: `unzip -q -o` into a folder, `md5sum -c` of every file, and removing the
// folder again. Both sides run as their own process (this binary in a worker mode for ours) and
// take turns; the best of a few runs of each is printed with their ratio and its goal (at most
// 0.30) and the counts.
//
//   validate_bench [scratch-folder]       run the comparison
//   validate_bench validate <archive>     worker mode

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "authoring/package_validator.h"
#include "fsutil/checksum.h"
#include "log/log.h"
#include "package_file.h"
#include "testing/zip_builder.h"
#include "worker.h"

namespace fs = std::filesystem;
using namespace tarvex;

namespace {

constexpr int kRuns = 3;
constexpr int kFiles = 5000;
constexpr double kGoalRatio = 0.30;

// 5,000 files of 64 KiB, 40 KiB random and the rest repetitive text (about 200 MB deflated),
// the manifest adding each with its MD5, and the digest list md5sum checks.
std::string writePackage(const fs::path& archive, const fs::path& sums) {
  std::mt19937_64 rng(7);
  testing::ZipBuilder zip;
  zip.Stored(false, 1);
  nlohmann::json operations = nlohmann::json::array();
  std::ofstream list(sums, std::ios::trunc);
  const fsutil::checksum::Service* md5 = *fsutil::checksum::GetService(fsutil::checksum::kMD5);
  for (int i = 0; i < kFiles; ++i) {
    std::string content = PackageFile(rng);
    const std::string name =
        "bin/dir" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".bin";
    fsutil::checksum::StringReader reader(content);
    const std::string digest = *md5->Calculate(reader);
    operations.push_back({{"type", "File"},
                          {"action", "Add"},
                          {"name", name},
                          {"installationPath", "plugins"},
                          {"fileHash", digest}});
    list << digest << "  " << name << "\n";
    zip.File(name, std::move(content));
  }
  nlohmann::json manifest = {{"manifest_version", "2.0"}, {"name", "big"},
                             {"version", "1.0"},          {"minimumAgentVersion", "1.0.0.0"},
                             {"backup", {"plugins"}},     {"operations", operations}};
  zip.File("manifest.json", manifest.dump(1));
  if (Error e = zip.Write(archive.string())) return e.message();
  return {};
}

int worker(const std::string& archive) {
  log::Config quiet;
  quiet.Dest = log::kDiscard;
  (void)log::Create(quiet);
  std::vector<authoring::Finding> findings = authoring::ValidatePackage(archive, {});
  for (const auto& f : findings) std::printf("%s\n", authoring::FormatFinding(f).c_str());
  std::printf("findings %zu\n", findings.size());
  // Processor time of all threads, which a busy machine does not stretch as it does the wall time.
  std::printf("cpu %.3f\n", static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
  bench::printPeak();
  return authoring::HasErrors(findings) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "validate") return worker(argv[2]);
  const std::string self = fs::absolute(argv[0]).string();
  fs::path scratch = argc >= 2 ? fs::path(argv[1]) : fs::temp_directory_path() / "validate-bench";
  fs::create_directories(scratch);
  const fs::path archive = scratch / "pkg.zip";
  const fs::path sums = scratch / "sums.md5";
  const fs::path out = scratch / "out";

  std::printf("generating the package in %s ...\n", scratch.c_str());
  std::fflush(stdout);
  if (std::string err = writePackage(archive, sums); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::printf("package: %.1f MB, %d files, %d File Add operations with MD5 digests\n",
              static_cast<double>(fs::file_size(archive)) / 1e6, kFiles + 1, kFiles);

  const std::string byHand = "unzip -q -o '" + archive.string() + "' -d '" + out.string() +
                             "' && cd '" + out.string() + "' && md5sum -c --quiet '" +
                             sums.string() + "' && cd / && rm -rf '" + out.string() + "'";
  double ours = 1e9;
  double oursCpu = 1e9;
  double tools = 1e9;
  bench::Run last;
  (void)bench::run("cat", {archive.string()});  // the archive in the page cache for both sides
  for (int i = 0; i < kRuns; ++i) {
    tools = std::min(tools, bench::run("sh", {"-c", byHand}).seconds);
    last = bench::run(self, {"validate", archive.string()});
    ours = std::min(ours, last.seconds);
    oursCpu = std::min(oursCpu, std::atof(last.out.c_str() + last.out.rfind("cpu ") + 4));
  }
  std::printf("%s", last.out.substr(0, last.out.find("cpu ")).c_str());
  std::printf(
      "validate 200 MB / %d files   ours %6.3f s (cpu %.3f s)  unzip+md5sum %6.3f s  "
      "ratio %.2f (goal <= %.2f) %s  peak %lld KiB\n",
      kFiles, ours, oursCpu, tools, ours / tools, kGoalRatio,
      ours / tools <= kGoalRatio ? "ok" : "MISSED", static_cast<long long>(bench::peakOf(last)));
  if (argc < 2) fs::remove_all(scratch);
  return 0;
}
