// The configuration merge ("Add" of a delta file into a configuration file, as the merge
// operator runs it: read both files, merge, rewrite the file crash-safely) on a configuration
// file of about 5 MB and a delta of about 1 MB.
//
// For scale, the same files go through nlohmann::json's merge_patch() (RFC 7386) with the same
// tab-indented output written to a file (without the syncs). It is not the same merge (it
// replaces arrays instead of merging their elements by key) but it is what one would reach for
// first. The goal is a first pass no slower than it: a ratio of at most 1.0.
//
//   merge_bench [google benchmark flags]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lcg.h"
#include "operators/merge_operator.h"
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

fs::path workDir() {
  static const fs::path dir = [] {
    // Per process: two runs at once must not share their files.
    fs::path d = fs::temp_directory_path() /
                 ("tarvex_merge_bench_" + std::to_string(std::random_device{}()));
    fs::remove_all(d);
    fs::create_directories(d);
    makeInput(d);
    return d;
  }();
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

double timedMs(void (*run)(const fs::path&), const fs::path& dir) {
  freshWorkFile(dir);
  auto start = std::chrono::steady_clock::now();
  run(dir);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path dir = workDir();
  // A merge the text path declined would time the tree path instead.
  static const tarvex::operators::ModeAdd add;
  if (!tarvex::operators::MergeText(readAll(dir / "target.json"), readAll(dir / "delta.json"), add)
           .has_value()) {
    std::fprintf(stderr, "the merge on raw text declined the input\n");
    return 1;
  }
  // The first pass of a fresh process is what a package run sees.
  double first = timedMs(ours, dir);
  double ref = timedMs(reference, dir);
  double ratio = first / ref;
  std::printf(
      "first pass: merge of a %.1f MB delta into a %.1f MB file: %.0f ms; nlohmann merge_patch "
      "%.0f ms; ratio %.2f (goal <= 1.00, %s)\n",
      static_cast<double>(fs::file_size(dir / "delta.json")) / 1e6,
      static_cast<double>(fs::file_size(dir / "target.json")) / 1e6, first, ref, ratio,
      ratio <= 1.0 ? "met" : "MISSED");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(dir);
  return ratio <= 1.0 ? 0 : 1;
}
