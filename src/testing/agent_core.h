#pragma once

// The agent core's side of the status database, for tests and the demo: the four tables as the
// agent core creates them, builders that stage an installation the way it does before starting
// the program, and readers to assert what the program wrote.
//
// Every call opens the file, does its work and closes it again, so nothing is held open while the
// code under test runs. Failures are returned; tests ASSERT on them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/database.h"
#include "store/records.h"

namespace tarvex::testing {

class AgentCoreDb {
 public:
  explicit AgentCoreDb(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Creates the file (and its folder) and the four tables, if missing.
  Error CreateSchema() const;

  // Row builders. Fields left at their zero value are not written, so their columns hold what
  // the agent core leaves there: NULL, or "install" for a package's or profile's operation.
  Error Insert(const store::InstallationStatus& row) const;
  Error Insert(const store::PackageInstallationStatus& row) const;
  Error Insert(const store::ProfileInstallationStatuses& row) const;
  // The program's own status row ("Tarvex").
  Error InsertTarvexStatus(std::int64_t inProgress) const;

  // What the agent core does before starting the program: the schema, one installation row (its
  // status forced to "INPROGRESS"), its package rows, its profile rows and the own status row
  // (in progress 0). Rows' ManifestVersion default to the installation's Version.
  Error StageInstallation(const store::InstallationStatus& installation,
                          std::vector<store::PackageInstallationStatus> packages,
                          std::vector<store::ProfileInstallationStatuses> profiles = {}) const;

  // Any statement, for rows no builder makes (NULLs, wrong kinds, locks taken by hand).
  Error Exec(const std::string& sql) const;

  // Readers, decoded like the program decodes them.
  Result<store::InstallationStatus> Installation(const std::string& version) const;
  Result<store::PackageInstallationStatus> Package(const std::string& manifestVersion,
                                                   const std::string& name) const;
  // In insertion order.
  Result<std::vector<store::PackageInstallationStatus>> Packages(
      const std::string& manifestVersion) const;
  Result<store::ProfileInstallationStatuses> Profile(const std::string& manifestVersion,
                                                     const std::string& profileID) const;
  Result<std::int64_t> TarvexInProgress() const;
  // SQLite's own check of the whole file: "ok", or its findings one a line.
  Result<std::string> IntegrityCheck() const;
  // Every table's schema and every cell of every row as text, a row a line with its table's name
  // first and cells separated by "|": integers and reals in decimal, texts and blobs as their
  // bytes, NULL as "NULL". For searching the whole file for a text without the sqlite3 program.
  Result<std::string> AllText() const;

  // One stored value exactly as the file holds it (kind and bytes), for checking encodings:
  // `where` is a condition with "?" placeholders bound to `args`.
  Result<store::SqlValue> Cell(const std::string& table, const std::string& column,
                               const std::string& where,
                               const std::vector<std::string>& args) const;

 private:
  Error query(const std::string& sql, const std::vector<std::string>& args,
              store::RowSink& sink) const;
  std::string path_;
};

// A package row as the agent core stages it: downloaded, operation left to the column default.
store::PackageInstallationStatus StagedPackage(const std::string& manifestVersion,
                                               const std::string& name,
                                               const std::string& type = "agent");

// Makes `dir` the working folder for the life of the guard (the program reaches its database as
// "../db/..." from its own folder).
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::filesystem::path& dir);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path saved_;
};

// A fresh agent root in a temporary folder: "<root>/db/agent_packages_status.db" with the schema,
// and "<root>/tarvex" as the program's folder. Removed with everything in it by the destructor.
class AgentRoot {
 public:
  AgentRoot();
  ~AgentRoot();
  AgentRoot(const AgentRoot&) = delete;
  AgentRoot& operator=(const AgentRoot&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path programDir() const { return root_ / "tarvex"; }
  const AgentCoreDb& db() const { return db_; }

 private:
  std::filesystem::path root_;
  AgentCoreDb db_;
};

}  // namespace tarvex::testing
