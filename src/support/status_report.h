#pragma once

// What support engineers read on an endpoint where an installation failed: the rows the run
// wrote for one installation, gathered from the status database without writing anything, and
// printed as a table or as JSON for scripts.
//
// Reading never changes the database: it is opened read-only (no journal or write-ahead file is
// made, nothing is rolled back), under the same busy time-out the program uses, so it can run
// while the agent core or the program holds the file. All rows come from one read transaction,
// so they agree with each other even while a run writes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace tarvex::support {

struct StatusQuery {
  std::string DatabasePath;
  // The installation's version; empty: the newest one (the row the agent core staged last).
  std::string Version;
  // How long to wait for a writer's lock before giving up; the program's own wait by default.
  std::chrono::milliseconds BusyTimeout{5000};
};

// The groups a run applies packages in, in that order; download-only rows are never applied.
enum class PackageGroup { kStopRequired, kOrdinary, kVendor, kDownloadOnly };
const char* GroupName(PackageGroup group);

struct PackageEntry {
  PackageGroup Group = PackageGroup::kOrdinary;
  store::PackageInstallationStatus Row;
};

struct StatusReport {
  std::string DatabasePath;
  store::InstallationStatus Installation;
  // In the order the run applied them: by group, then in the order the agent core staged them.
  std::vector<PackageEntry> Packages;
  // In the order the agent core staged them.
  std::vector<store::ProfileInstallationStatuses> Profiles;
  // The program's own row ("Tarvex"), when there is one.
  std::optional<store::TarvexStatus> Program;
  // Every other installation in the file, newest first.
  std::vector<store::InstallationStatus> Others;
  // The installation's log lines, when they were asked for (see log_lines.h).
  std::optional<std::vector<std::string>> Log;
};

// The rows of one installation. Failures, each one line: the database is missing, locked beyond
// the busy time-out, not a status database, or holds no such installation (the versions it holds
// are named).
Result<StatusReport> ReadStatus(const StatusQuery& query);

// What the program's own row says, in words: "complete" (1), "updating a core file" (2), "idle"
// (any other value).
std::string InProgressMeaning(std::int64_t inProgress);

struct RenderOptions {
  // Columns to fit the tables into; 0: no limit (every cell whole).
  int Width = 0;
  // Statuses in colour (escape sequences); only for a terminal.
  bool Colour = false;
};

// The human form: the installation, its packages, its profiles, the program's row, the other
// installations and, when read, the log lines. Long cells are cut to fit `Width`; a failed
// package names where its whole text is.
std::string RenderStatus(const StatusReport& report, const RenderOptions& options);

// The JSON form (docs/support.md describes it): keys always present and in a fixed order, texts
// whole, times in RFC 3339 or null.
std::string StatusJSON(const StatusReport& report);

}  // namespace tarvex::support
