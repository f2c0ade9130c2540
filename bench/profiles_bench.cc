// Configuration profiles applied end to end, as the package run applies them: 1,000 profiles of
// mixed levels and ages, each patching one of 50 configuration files of about 100 KB in the agent
// tree, read from the status database, ordered, applied, the files written back and the 1,000
// status rows written. Every file must be read once and written once.
//
//   profiles_bench [rounds]   (run from a folder on the disk to measure; default 1 round)
//
// Goal: one application under 5 s. The time is printed in two parts: the file work (reading the
// records, ordering, reading, patching and writing the files) and the status rows, which the
// status store writes one fresh connection and one commit per row.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "fsutil/os_info.h"
#include "lcg.h"
#include "log/log.h"
#include "profiles/config_holder.h"
#include "profiles/installer.h"
#include "testing/agent_core.h"

namespace {

namespace fs = std::filesystem;
using tarvex::Format;

constexpr int kFiles = 50;
constexpr int kProfiles = 1000;
constexpr size_t kFileBytes = 100 * 1024;

// Zero-padded decimal (the formatter pads with blanks only).
std::string padded(int n, size_t width) {
  std::string digits = std::to_string(n);
  return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

std::string packageName(int f) { return "pkg" + padded(f, 2); }
std::string fileName(int f) { return "plugin/" + packageName(f) + "/cfg.json"; }

// About 100 KB of configuration: an array of named items and a few scalars.
std::string configText() {
  std::string out = R"({"version": "1.0.0", "enabled": true, "items": [)";
  for (int i = 0; out.size() < kFileBytes; ++i) {
    if (i) out += ", ";
    out += Format(R"({"name": "item-%d", "value": %d, "limit": 1.50, "tags": ["a", "b"], )"
                  R"("text": "%s"})",
                  i, i, std::string(48, 'x'));
  }
  out += "]}";
  return out;
}

// Targets of every level, so the ordering has work to do.
std::string targets(Lcg& rng) {
  switch (rng.Below(6)) {
    case 0:
      return "[]";
    case 1:
      return R"([{"partnerID":"p"}])";
    case 2:
      return R"([{"partnerID":"p","dynamicGroupID":"g"}])";
    case 3:
      return R"([{"partnerID":"p","clientID":"c"}])";
    case 4:
      return R"([{"partnerID":"p","clientID":"c","siteID":"s"}])";
    default:
      return R"([{"partnerID":"p","clientID":"c","siteID":"s",)"
             R"("endpointID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}])";
  }
}

std::string profileID(int n) { return "00000000-0000-0000-0000-" + padded(n, 12); }

std::string profileDetails(int n, Lcg& rng) {
  const int item = rng.Below(500);  // every file holds more items than that
  const std::string day = padded(1 + rng.Below(28), 2);
  const std::string hour = padded(rng.Below(24), 2);
  const std::string where = targets(rng);
  return Format(
      R"({"id":"%s","modifiedTime":"2024-05-%sT%s:00:00Z","targets":%s,"configurations":[)"
      R"({"packageName":"%s","fileName":"%s","patch":[)"
      R"({"op":"replace","path":"/items/{'name':'item-%d'}/value","value":%d},)"
      R"({"op":"add","path":"/profile-%d","value":{"applied":true}}]}]})",
      profileID(n), day, hour, where, packageName(n % kFiles), fileName(n % kFiles), item, n, n);
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

void fail(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  const fs::path root = fs::current_path() / "profiles_bench_root";
  fs::remove_all(root);
  fs::create_directories(root / "tarvex");
  tarvex::log::Config lc;
  lc.FileName = (root / "bench.log").string();
  (void)tarvex::log::Create(lc);

  tarvex::testing::AgentCoreDb db((root / "db" / "agent_packages_status.db").string());
  tarvex::store::InstallationStatus installation;
  installation.Version = "1.2.3";
  if (tarvex::Error e = db.StageInstallation(installation, {}); e) fail(e.message());
  // One transaction for the agent core's 1,000 rows; staging is not what is measured.
  Lcg rng;
  std::string sql = "BEGIN;";
  for (int n = 0; n < kProfiles; ++n) {
    sql += Format(
        "INSERT INTO profile_installation_statuses (manifest_version, profile_id, "
        "profile_details) VALUES ('1.2.3', %s, %s);",
        quoted(profileID(n)), quoted(profileDetails(n, rng)));
  }
  if (tarvex::Error e = db.Exec(sql + "COMMIT;"); e) fail(e.message());
  const std::string config = configText();

  std::map<std::string, int> reads, writes;
  std::chrono::duration<double> writing{};
  tarvex::Seam<tarvex::Result<std::string>(const std::string&)>::Override countReads(
      tarvex::profiles::ReadConfigFile,
      [&, real = tarvex::profiles::ReadConfigFile](const std::string& path) {
        ++reads[path];
        return real(path);
      });
  tarvex::Seam<tarvex::Error(const std::string&, const std::string&)>::Override countWrites(
      tarvex::profiles::WriteConfigFile, [&, real = tarvex::profiles::WriteConfigFile](
                                             const std::string& path, const std::string& bytes) {
        ++writes[path];
        auto start = std::chrono::steady_clock::now();
        tarvex::Error e = real(path, bytes);
        writing += std::chrono::steady_clock::now() - start;
        return e;
      });

  // The status rows are written last, one per profile: the first row's error details mark
  // where the file work ends.
  std::optional<std::chrono::steady_clock::time_point> rowsStart;
  tarvex::Seam<std::tuple<std::string, std::string, std::string>(const std::string&,
                                                                 const std::string&)>::Override
  markRows(tarvex::fsutil::GetStatusErrorDetails,
           [&, real = tarvex::fsutil::GetStatusErrorDetails](const std::string& text,
                                                             const std::string& status) {
             if (!rowsStart) rowsStart = std::chrono::steady_clock::now();
             return real(text, status);
           });

  std::vector<double> seconds;
  for (int round = 0; round < rounds; ++round) {
    for (int f = 0; f < kFiles; ++f) {
      fs::create_directories((root / fileName(f)).parent_path());
      std::ofstream(root / fileName(f), std::ios::binary) << config;
    }
    if (tarvex::Error e = db.Exec("UPDATE profile_installation_statuses SET status = NULL"); e) {
      fail(e.message());
    }
    reads.clear();
    writes.clear();
    rowsStart.reset();
    writing = {};

    tarvex::testing::ScopedWorkingDir cwd(root / "tarvex");
    auto start = std::chrono::steady_clock::now();
    tarvex::Error err =
        tarvex::profiles::NewProfileInstaller("1.2.3", "../", {})->ProcessProfile("bench");
    auto end = std::chrono::steady_clock::now();
    std::chrono::duration<double> took = end - start;
    if (err) fail(err.message());
    if (!rowsStart) fail("no status row written");
    std::chrono::duration<double> files = *rowsStart - start;
    std::chrono::duration<double> rows = end - *rowsStart;
    seconds.push_back(took.count());

    int succeeded = 0;
    for (int n = 0; n < kProfiles; ++n) {
      auto row = db.Profile("1.2.3", profileID(n));
      if (!row) fail(row.error().message());
      if (row->Status == "SUCCESS") ++succeeded;
    }
    bool once = std::all_of(reads.begin(), reads.end(), [](auto& r) { return r.second == 1; }) &&
                std::all_of(writes.begin(), writes.end(), [](auto& w) { return w.second == 1; });
    std::cout << std::fixed << std::setprecision(3) << "round " << round + 1 << ": " << took.count()
              << " s = records, order, read, patch, write " << files.count() << " s (writing files "
              << writing.count() << " s) + status rows " << rows.count() << " s ("
              << rows.count() * 1000 / kProfiles << " ms a row); files read " << reads.size()
              << ", written " << writes.size() << (once ? " (each once)" : " (NOT each once)")
              << "; rows SUCCESS " << succeeded << " of " << kProfiles << "\n";
    if (!once || succeeded != kProfiles || static_cast<int>(reads.size()) != kFiles ||
        static_cast<int>(writes.size()) != kFiles) {
      fail("wrong outcome");
    }
  }
  std::sort(seconds.begin(), seconds.end());
  std::cout << std::fixed << std::setprecision(3) << kProfiles << " profiles on " << kFiles
            << " files of " << config.size() / 1024 << " KB, end to end: median "
            << seconds[seconds.size() / 2] << " s (goal: under 5 s)\n";
  fs::remove_all(root);
  return 0;
}
