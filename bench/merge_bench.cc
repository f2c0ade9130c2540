// The configuration merge ("Add" of a delta file into a configuration file, as the merge
// operator runs it: read both files, merge, rewrite the file crash-safely) on a configuration
// file of about 5 MB and a delta of about 1 MB.
//
// For scale, the same files go through nlohmann::json's merge_patch() (RFC 7386) with the same
// tab-indented output written to a file (without the syncs). It is not the same merge (it
// replaces arrays instead of merging their elements by key) but it is what one would reach for
// first. What counts is the first pass in a fresh process (the program merges each file once per
// run), so each side runs in a child process of this binary, started anew for every measurement;
// the goal is a ratio of the medians of at most 1.0. Warm, repeated runs follow through Google
// Benchmark.
//
//   merge_bench [google benchmark flags]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lcg.h"
#include "operators/merge_operator.h"
#include "operators/merge_reference.h"
#include "platform/file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kTargetBytes = 5'000'000;
constexpr std::size_t kDeltaBytes = 1'000'000;

json plugin(int i, Lcg& r) {
  json tags = json::array();
  for (int t = 0; t < 5; ++t) tags.push_back("tag-" + std::to_string(r.Below(50)));
  return {{"name", "plugin-" + std::to_string(i)},
          {"version", "1." + std::to_string(i) + ".0"},
          {"enabled", r.Below(2) == 0},
          {"interval", r.Below(3600)},
          {"threshold", r.Below(1000) / 8.0},
          {"endpoint", "https://collector.example.net/v2/plugins/" + std::to_string(i) +
                           "?region=eu&mode=<batch>"},
          {"tags", tags},
          {"limits", {{"cpu", 0.75}, {"memory", 512}, {"disk", r.Below(100)}}}};
}

json policy(int i, Lcg& r) {
  return {{"description", "Policy number " + std::to_string(i) + " for managed endpoints"},
          {"priority", r.Below(100)},
          {"owner", "team-" + std::to_string(r.Below(40))},
          {"rules", {{"allow", r.Below(2) == 0}, {"pattern", "/var/lib/app/**"}}}};
}

// The configuration file holds keyed arrays (merged element by element) and nested objects; the
// delta changes existing elements and members and adds new ones of both. Arrays of plain values
// are only carried along: the merge has no rule for merging them.
void makeInput(const fs::path& dir) {
  Lcg r{0x9e3779b97f4a7c15ULL};
  json target = {{"agent", {{"id", "7f1c2a90-5b11-4c3e-9d4e-3a7b9c0d1e2f"}, {"version", "4.12"}}},
                 {"plugins", json::array()},
                 {"policies", json::object()}};
  int n = 0;
  // Sizes are checked on the text as written (two-space indentation) every 200 elements.
  for (; n % 200 != 0 || target.dump(2).size() < kTargetBytes; ++n) {
    target["plugins"].push_back(plugin(n, r));
    target["policies"]["policy-" + std::to_string(n)] = policy(n, r);
  }
  json delta = {{"agent", {{"version", "4.13"}}}, {"plugins", json::array()}};
  for (int k = 0; k % 200 != 0 || delta.dump(2).size() < kDeltaBytes; ++k) {
    int i = k % 4 == 3 ? n + k : r.Below(n);  // a quarter are new elements
    json p = k % 4 == 3 ? plugin(i, r)
                        : json{{"name", "plugin-" + std::to_string(i)},
                               {"version", "2." + std::to_string(k)},
                               {"limits", {{"memory", 1024}}},
                               {"note", "changed in pass " + std::to_string(k)}};
    delta["plugins"].push_back(std::move(p));
    delta["policies"]["policy-" + std::to_string(k % 4 == 3 ? i : r.Below(n))] = {
        {"priority", r.Below(100)}, {"rules", {{"allow", true}}}};
  }
  std::ofstream(dir / "target.json", std::ios::binary) << target.dump(2);
  std::ofstream(dir / "delta.json", std::ios::binary) << delta.dump(2);
}

constexpr int kFreshRuns = 5;

fs::path makeWorkDir() {
  fs::path d = fs::temp_directory_path() /
               ("tarvex_merge_bench_" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(d);
  makeInput(d);
  return d;
}

// The files of this run; children are told where they are.
fs::path& workDir() {
  static fs::path dir;
  return dir;
}

void ours(const fs::path& dir) {
  static const tarvex::operators::ModeAdd add;
  tarvex::Error e = add.MergeMaps((dir / "delta.json").string(), (dir / "work.json").string());
  if (e) throw std::runtime_error(e.message());
}

void reference(const fs::path& dir) {
  std::ifstream t(dir / "work.json", std::ios::binary);
  std::ifstream d(dir / "delta.json", std::ios::binary);
  json target = json::parse(t);
  target.merge_patch(json::parse(d));
  std::ofstream(dir / "work.json", std::ios::binary) << target.dump(1, '\t') << '\n';
}

// A fresh copy of the original file, already on disk as a configuration file is when a package
// run meets it: the merge's own syncs should not pay for writing out the bench's setup.
void freshWorkFile(const fs::path& dir) {
  fs::copy_file(dir / "target.json", dir / "work.json", fs::copy_options::overwrite_existing);
  for (const char* name : {"target.json", "delta.json", "work.json"}) {
    auto file =
        tarvex::platform::File::Open((dir / name).string(), tarvex::platform::File::Mode::kRead);
    if (!file || file->Sync()) throw std::runtime_error("cannot sync the bench's files");
  }
  if (tarvex::platform::SyncFolder(dir.string())) throw std::runtime_error("cannot sync folder");
}

// Every pass starts from the original file, as each package run does.
template <void (*Run)(const fs::path&)>
void BM_Merge(benchmark::State& state) {
  const fs::path dir = workDir();
  for (auto _ : state) {
    state.PauseTiming();
    freshWorkFile(dir);
    state.ResumeTiming();
    Run(dir);
  }
  state.counters["target_MB"] = static_cast<double>(fs::file_size(dir / "target.json")) / 1e6;
  state.counters["delta_MB"] = static_cast<double>(fs::file_size(dir / "delta.json")) / 1e6;
}
BENCHMARK_TEMPLATE(BM_Merge, ours)->Name("MergeAdd/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Merge, reference)
    ->Name("MergeAdd/nlohmann_merge_patch")
    ->Unit(benchmark::kMillisecond);

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Child: one timed pass on a fresh work file; the elapsed milliseconds go to "<side>.ms".
int child(const std::string& side, const fs::path& dir) {
  freshWorkFile(dir);
  auto start = std::chrono::steady_clock::now();
  (side == "ours" ? ours : reference)(dir);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(dir / (side + ".ms")) << ms;
  return 0;
}

double freshRun(const fs::path& self, const std::string& side, const fs::path& dir) {
  std::string cmd = "'" + self.string() + "' --child " + side + " '" + dir.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "child %s failed\n", side.c_str());
    std::exit(1);
  }
  return std::stod(readAll(dir / (side + ".ms")));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
  const fs::path dir = workDir() = makeWorkDir();
  const std::string target = readAll(dir / "target.json");
  const std::string delta = readAll(dir / "delta.json");

  // A merge the text path declined would time the tree path instead; and the text path must
  // write what the tree merge writes.
  static const tarvex::operators::ModeAdd add;
  auto text = tarvex::operators::MergeText(target, delta, add);
  if (!text || !text->ok()) {
    std::fprintf(stderr, "the merge on raw text declined the input or failed\n");
    return 1;
  }
  bool same = **text == tarvex::testing::TreeMergeText(target, delta, add).value_or("");

  fs::path self = fs::absolute(argv[0]);
  std::vector<double> mine;
  std::vector<double> theirs;
  for (int i = 0; i < kFreshRuns; ++i) {
    mine.push_back(freshRun(self, "ours", dir));
    theirs.push_back(freshRun(self, "reference", dir));
  }
  double ratio = median(mine) / median(theirs);
  std::printf(
      "merge of a %.1f MB delta into a %.1f MB file, first pass in a fresh process (median of "
      "%d)\n  tarvex merge          %8.1f ms\n  nlohmann merge_patch  %8.1f ms\n"
      "  ratio %.2f (goal <= 1.00, %s), output %s the tree merge's\n",
      static_cast<double>(delta.size()) / 1e6, static_cast<double>(target.size()) / 1e6, kFreshRuns,
      median(mine), median(theirs), ratio, ratio <= 1.0 ? "met" : "MISSED",
      same ? "byte for byte" : "DIFFERS FROM");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(dir);
  return ratio <= 1.0 && same ? 0 : 1;
}
