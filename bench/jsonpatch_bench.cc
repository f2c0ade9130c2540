// The JSON patch engine against nlohmann::json's own patch() on the same input: a configuration
// document of about 5 MB and a patch of 1,000 operations, parsed, applied and written out with
// four-space indentation.
//
// What counts is the first pass in a fresh process (the program patches each file once per run),
// so each side runs in a child process of this binary, started anew for every measurement; the
// ratio of the medians is printed. Warm, repeated runs follow through Google Benchmark.
//
//   jsonpatch_bench [google benchmark flags]
//   jsonpatch_bench --input DIR        writes the input (doc.json, patch.json) to DIR, for
//                                      profiling one side with `--child ours|nlohmann DIR`

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jsonpatch/patch.h"
#include "lcg.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A lower bound on the two-space text: generation stops at the first multiple of 100 entries that
// reaches it, so the document comes out slightly larger.
constexpr size_t kDocumentBytes = 5'000'000;
constexpr int kOperations = 1000;
constexpr int kFreshRuns = 5;
// Upper limit for our median time divided by nlohmann's: 15 ms against 100 ms would just meet it.
constexpr double kGoalRatio = 0.15;

// Builds one element of the "plugins" array. All random values come from the one generator passed
// in, so adding, dropping or moving a Below() call changes every value drawn after it.
json plugin(int i, Lcg& r) {
  json tags = json::array();
  for (int t = 0; t < 6; ++t)
    tags.push_back("tag-" + std::to_string(r.Below(50)) + "-" + std::to_string(t));
  json paths = json::array();
  for (int p = 0; p < 4; ++p) {
    paths.push_back("C:\\Program Files\\Vendor\\plugin-" + std::to_string(i) + "\\data\\part-" +
                    std::to_string(p) + ".bin");
  }
  // nlohmann turns a braced list into an object when each element is a pair starting with a
  // string, otherwise into an array. The name carries the array index, which the patch's "test"
  // operation relies on.
  return {{"name", "plugin-" + std::to_string(i)},
          {"version", "1." + std::to_string(i) + ".0"},
          {"enabled", r.Below(2) == 0},
          {"timestampUTC", "2026-01-01T00:00:00Z"},
          {"config",
           {{"interval", r.Below(3600)},
            {"paths", paths},
            {"thresholds", {{"cpu", 0.75}, {"memory", 512}, {"disk", 0.9}}},
            {"tags", tags},
            {"endpoint", "https://collector.example.net/v2/plugins/" + std::to_string(i) +
                             "?region=eu&mode=<batch>"}}}};
}

json policy(int i, Lcg& r) {
  json rules = json::array();
  for (int k = 0; k < 5; ++k) {
    // With k below 5, i * 10 + k stays unique across policies: rule 3 of policy 12 gets id 123.
    // The weight is a fraction from 0.0 to 9.9, so the document also holds non-integer numbers.
    rules.push_back({{"id", i * 10 + k},
                     {"action", r.Below(2) ? "allow" : "deny"},
                     {"pattern", "/var/lib/app/" + std::to_string(r.Below(1000)) + "/**"},
                     {"weight", r.Below(100) / 10.0}});
  }
  return {{"description", "Policy number " + std::to_string(i) + " for managed endpoints"},
          {"priority", r.Below(100)},
          {"mode", "enforce"},
          {"owner", "team-" + std::to_string(r.Below(40))},
          {"rules", rules}};
}

// Returns the document text (members in generation order, two-space indentation, as a
// hand-maintained configuration file would look) and the patch text.
void makeInput(std::string& docText, std::string& patchText) {
  Lcg r;
  json plugins = json::array();
  // Policies are members of an object while plugins are array elements, so the patch paths
  // exercise both lookup by key and lookup by index.
  json policies = json::object();
  json doc = {{"agent",
               {{"id", "7f1c2a90-5b11-4c3e-9d4e-3a7b9c0d1e2f"},
                {"version", "4.12.0"},
                {"logging", {{"level", "INFO"}, {"maxSizeMB", 50}, {"files", 5}}}}}};
  int n = 0;
  for (;; ++n) {
    plugins.push_back(plugin(n, r));
    policies["policy-" + std::to_string(n)] = policy(n, r);
    // Measuring the size means serializing the whole document, so it is done once per 100 entries.
    // The lists are copied into the document only here; entries added since the last copy would
    // otherwise be missing from it.
    if (n % 100 == 99) {
      doc["plugins"] = plugins;
      doc["policies"] = policies;
      if (doc.dump(2).size() >= kDocumentBytes) break;
    }
  }
  docText = doc.dump(2);
  // The break skips the loop's increment, so n is still the last index: leaving at n = 199 means
  // 200 entries.
  int count = n + 1;

  json patch = json::array();
  std::vector<int> order(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
  // Fisher-Yates shuffle: each position from the end swaps with a random one at or before it,
  // which spreads the operations over the document instead of walking it front to back.
  for (int i = count - 1; i > 0; --i) std::swap(order[i], order[r.Below(i + 1)]);
  // The counter lives inside the lambda and persists between calls. Every index comes up once
  // before one repeats, so no entry is patched twice while count is at least kOperations; a second
  // "remove" of the same owner would make the patch fail.
  auto pick = [&, next = 0]() mutable { return order[static_cast<size_t>(next++ % count)]; };
  for (int k = 0; k < kOperations; ++k) {
    int i = pick();
    std::string pl = "/plugins/" + std::to_string(i);
    std::string po = "/policies/policy-" + std::to_string(i);
    // Eight kinds of operation in rotation, 125 of each for 1,000. None adds or removes a whole
    // plugin, so the array indices in later paths stay valid.
    switch (k % 8) {
      case 0:
        patch.push_back(
            {{"op", "replace"}, {"path", pl + "/version"}, {"value", "2.0." + std::to_string(k)}});
        break;
      case 1:
        patch.push_back({{"op", "add"},
                         {"path", po + "/override"},
                         {"value", {{"mode", "audit"}, {"until", "2027-01-01"}, {"k", k}}}});
        break;
      case 2:
        patch.push_back({{"op", "remove"}, {"path", po + "/owner"}});
        break;
      case 3:
        patch.push_back(
            {{"op", "test"}, {"path", pl + "/name"}, {"value", "plugin-" + std::to_string(i)}});
        break;
      case 4:
        // The final "-" in a JSON Pointer names the position after the last element, so this
        // appends to the tags.
        patch.push_back({{"op", "add"},
                         {"path", pl + "/config/tags/-"},
                         {"value", "new-" + std::to_string(k)}});
        break;
      case 5:
        patch.push_back({{"op", "copy"}, {"from", po + "/rules/0"}, {"path", po + "/firstRule"}});
        break;
      case 6:
        patch.push_back(
            {{"op", "move"}, {"from", pl + "/config/thresholds"}, {"path", pl + "/limits"}});
        break;
      default:
        patch.push_back({{"op", "replace"}, {"path", po + "/rules/1/weight"}, {"value", k}});
        break;
    }
  }
  patchText = patch.dump();
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Decoding the patch is part of the measured work, as parsing it is on the nlohmann side. Errors
// become exceptions; in a child nothing catches them, so the process ends abnormally and
// freshRun() sees a failure.
std::string runOurs(const std::string& doc, const std::string& patchText) {
  auto patch = tarvex::jsonpatch::DecodePatch(patchText);
  if (!patch.ok()) throw std::runtime_error(patch.error().message());
  auto out = tarvex::jsonpatch::ApplyIndent(*patch, doc, "    ");
  if (!out.ok()) throw std::runtime_error(out.error().message());
  return std::move(*out);
}

std::string runNlohmann(const std::string& doc, const std::string& patchText) {
  json d = json::parse(doc);
  json p = json::parse(patchText);
  // patch() works on a copy and leaves d unchanged, so the time includes that copy. The
  // indentation matches the four spaces given to ApplyIndent().
  return d.patch(p).dump(4);
}

// Child: one timed pass; the elapsed microseconds go to `timeFile`, the output to `outFile`.
int child(const std::string& side, const fs::path& dir) {
  std::string doc = readFile(dir / "doc.json");
  std::string patch = readFile(dir / "patch.json");
  // The clock starts after both files are in memory and stops before the output is written,
  // leaving file access and process start-up out of the result.
  auto start = std::chrono::steady_clock::now();
  std::string out = side == "ours" ? runOurs(doc, patch) : runNlohmann(doc, patch);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  writeFile(dir / (side + ".out"), out);
  writeFile(dir / (side + ".us"), std::to_string(us));
  return 0;
}

// Runs one child to completion and returns its time in milliseconds: a recorded 84500 gives 84.5.
// A failed child ends the whole bench, so a time left by an earlier run is never read as a new
// one.
double freshRun(const fs::path& self, const std::string& side, const fs::path& dir) {
  std::string cmd = "'" + self.string() + "' --child " + side + " '" + dir.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "child %s failed\n", side.c_str());
    std::exit(1);
  }
  return std::stod(readFile(dir / (side + ".us"))) / 1000.0;
}

// Takes a copy so the caller's order survives the sort. The list must not be empty; five values
// give index 2, and an even count gives the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before makeInput(), so a child reads the prepared files and does not generate the
  // document itself.
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);

  std::string doc;
  std::string patch;
  makeInput(doc, patch);
  if (argc == 3 && std::string(argv[1]) == "--input") {
    fs::create_directories(argv[2]);
    writeFile(fs::path(argv[2]) / "doc.json", doc);
    writeFile(fs::path(argv[2]) / "patch.json", patch);
    return 0;
  }
  fs::path dir = fs::temp_directory_path() /
                 ("jsonpatch_bench_" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  writeFile(dir / "doc.json", doc);
  writeFile(dir / "patch.json", patch);
  fs::path self = fs::absolute(argv[0]);

  std::vector<double> ours;
  std::vector<double> theirs;
  // The sides alternate so that a slow drift in machine load falls on both.
  for (int i = 0; i < kFreshRuns; ++i) {
    ours.push_back(freshRun(self, "ours", dir));
    theirs.push_back(freshRun(self, "nlohmann", dir));
  }
  // Compares parsed values, so spacing and member order do not matter. Each run overwrites its
  // side's output, so this checks the last pair, and it must happen before the folder is removed.
  bool same =
      json::parse(readFile(dir / "ours.out")) == json::parse(readFile(dir / "nlohmann.out"));
  std::printf(
      "document %.2f MB, patch %d operations, first pass in a fresh process (median of %d)\n",
      static_cast<double>(doc.size()) / 1e6, kOperations, kFreshRuns);
  std::printf("  tarvex::jsonpatch  %8.1f ms\n", median(ours));
  std::printf("  nlohmann patch()   %8.1f ms\n", median(theirs));
  const double ratio = median(ours) / median(theirs);
  std::printf("  ratio %.3f (goal <= %.2f) %s, results %s\n", ratio, kGoalRatio,
              ratio <= kGoalRatio ? "ok" : "MISSED", same ? "equal" : "DIFFER");
  fs::remove_all(dir);
  // Differing results fail the bench and skip the warm runs; a missed goal is only printed.
  if (!same) return 1;

  // The lambdas hold doc and patch by reference, which works because both live in main() until the
  // benchmarks have run.
  benchmark::RegisterBenchmark("warm/tarvex_jsonpatch", [&](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(runOurs(doc, patch));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("warm/nlohmann_patch", [&](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(runNlohmann(doc, patch));
  })->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
