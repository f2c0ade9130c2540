/*
 * Reads and writes installation state in the SQLite status database, keeps termination signals
 * from ending the process, and loads and writes JSON configuration files. Each function that opens
 * the database makes its own service, opens it with SQLInit and only then arms a ScopeExit that
 * closes it, so a close failure is logged and does not change the result. The three package
 * queries differ only in the filters they hand to readPackages. One process-wide flag,
 * coreFileMarked, links the calls of MarkInProgressIfCoreFile: after one successful write, later
 * calls skip the database.
 */
#include "store/status_store.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/scope_exit.h"
#include "config/config.h"
#include "errors/stack_text.h"
#include "fsutil/file_utils.h"
#include "fsutil/os_info.h"
#include "json/bind.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/signals.h"
#include "store/database.h"

namespace tarvex::store {

namespace {

// Atoi-like: optional sign, decimal digits only, 64-bit range.
Result<std::int64_t> parseVersionNumber(const std::string& digits) {
  std::string_view s = digits;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, magnitude);
  // On overflow from_chars still moves ptr past the whole run of digits, so ptr != end tells
  // trailing text from a number that is merely too big: twenty 9s are out of range, twenty 9s and
  // an x are a syntax error. A second sign, as in "+-5", is rejected here too, because an unsigned
  // target accepts no minus.
  if (s.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Error(Format("parsing %q: invalid syntax", digits));
  }
  // The negative side reaches one further: 9223372036854775808 is allowed after a minus,
  // 9223372036854775807 is the most without one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Error(Format("parsing %q: value out of range", digits));
  }
  // Negating in unsigned arithmetic covers the lowest value: a magnitude of 2^63 wraps to itself
  // and converts to INT64_MIN, where negating a signed 64-bit value would overflow.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Becomes true only after the mark has reached the database, and then stays so for the life of the
// process unless ResetCoreFileMarkForTesting clears it.
std::atomic<bool> coreFileMarked{false};

void logRecovered(const std::string& transactionID, const std::string& failure) {
  log::Get().Error(transactionID, failure, "Recovered Error : %v - Stack Trace : %s", failure,
                   errors::CurrentStackText());
}

// An empty `statuses` selects on the version alone and ignores `excludedOperation`, which counts
// only together with a status list. The list is passed as one argument for the single ? inside IN.
Result<PackageRecords> readPackages(const std::string& transactionID,
                                    const std::string& manifestVersion,
                                    const std::vector<std::string>& statuses,
                                    const std::string* excludedOperation) {
  constexpr std::string_view kCode = "TXReadRecordsError";
  auto db = NewStatusDB();
  if (Error e = SQLInit(*db); e) {
    return Error(Format("%s : Connection to sqlite failed. %v", kCode, e), e);
  }
  // Armed after SQLInit succeeded, so a failed open returns without a close. `db` is declared
  // earlier and therefore destroyed later, which keeps the captured reference valid while the
  // closer runs.
  ScopeExit closer([&] {
    if (Error e = SQLClose(*db); e) {
      log::Get().Error(transactionID, kCode, "Failed to close DB connection, Err: %v", e);
    }
  });
  PackageRecords records;
  Error err = statuses.empty()
                  ? SQLGetWhereOrderByWithMultipleArgs(*db, 0, "rowid", records,
                                                       "manifest_version = ?", manifestVersion)
              : excludedOperation
                  ? SQLGetWhereOrderByWithMultipleArgs(
                        *db, 0, "rowid", records,
                        "manifest_version = ? AND status IN (?) AND operation NOT IN (?)",
                        manifestVersion, statuses, *excludedOperation)
                  : SQLGetWhereOrderByWithMultipleArgs(*db, 0, "rowid", records,
                                                       "manifest_version = ? AND status IN (?)",
                                                       manifestVersion, statuses);
  if (err) return Error(Format("%s : Could not get packages to install. Err: %v", kCode, err), err);
  return records;
}

Result<PackageRecords> getPackagesToInstall(const std::string& manifestVersion,
                                            const std::string& transactionID) {
  // "FAILURE" is never a package's last word in a run that ends: an operation's failure is written
  // before the package's final status. A row still saying it was cut short by a crash, and is
  // applied again like one still waiting.
  static const std::vector<std::string> kStatuses{
      std::string(kStatusDownloadSuccess), std::string(kStatusInstallFailure),
      std::string(kStatusRestoreFailure), std::string(kStatusUninstallFailure),
      std::string(kStatusFailure)};
  // A downloaded row with this operation is left out although its status matches; an empty
  // operation passes. In SQL a NULL operation would not pass, because NULL NOT IN (...) is not
  // true.
  static const std::string kExcluded(kOperationDownload);
  return readPackages(transactionID, manifestVersion, kStatuses, &kExcluded);
}

Result<PackageRecords> getProfilePackages(const std::string& manifestVersion,
                                          const std::string& transactionID) {
  static const std::vector<std::string> kStatuses{std::string(kStatusDownloadSuccess),
                                                  std::string(kStatusInstallSuccess)};
  // With no excluded operation, download-only rows are returned here, unlike in
  // getPackagesToInstall.
  return readPackages(transactionID, manifestVersion, kStatuses, nullptr);
}

Result<PackageRecords> getAllPackages(const std::string& manifestVersion,
                                      const std::string& transactionID) {
  return readPackages(transactionID, manifestVersion, {}, nullptr);
}

Error updatePackageStatus(const std::string& transactionID, const PackageInstallationStatus& record,
                          const std::string& failureText, const std::string& status) {
  PackageInstallationStatus copy = record;
  copy.Status = Status(status);
  copy.TimestampUTC = platform::Now();
  // The details depend on both the text and the status. An empty text with INSTALL_SUCCESS gives
  // three empty strings, which SQLSetPackageStatus still writes, so the previous failure's details
  // disappear from the row.
  std::tie(copy.ErrorCode, copy.SubErrorCode, copy.StackTrace) =
      fsutil::GetStatusErrorDetails(failureText, status);
  auto db = NewStatusDB();
  if (Error e = SQLInit(*db); e) {
    log::Get().Error(transactionID, failureText, "%s : Connection to sqlite failed. %v\n",
                     failureText, e);
    return e;
  }
  ScopeExit closer([&] {
    if (Error e = SQLClose(*db); e) {
      log::Get().Error(transactionID, failureText, "Failed to close DB connection, Err: %v", e);
    }
  });
  if (Error e = SQLSetPackageStatus(*db, copy); e) {
    log::Get().Error(transactionID, failureText, "%s : Package status update failed. %v\n",
                     failureText, e);
    return e;
  }
  return Error();
}

}  // namespace

Error SQLSetPackageStatus(Service& db, const PackageInstallationStatus& record) {
  return WithRetries([&] {
    // These columns are written even when empty. A name taken off this list would be skipped when
    // its value is empty, and the row would keep the value of an earlier attempt.
    return db.SetWith(record, {"ErrorCode", "SubErrorCode", "StackTrace", "InstallerLogs"});
  });
}

Result<InstallationStatus> GetInstallationStatus() {
  auto db = NewStatusDB();
  if (Error e = SQLInit(*db); e) return Error(Format("Connection to sqlite failed : %v", e), e);
  ScopeExit closer([&] {
    if (Error e = SQLClose(*db); e) {
      log::Get().Error("GetInstallationStatus", e.message(), "Failed to close DB connection. %v\n",
                       e);
    }
  });
  std::vector<InstallationStatus> records;
  if (Error e = SQLGetWhere(*db, -1, "status IN (?)", std::string(kStatusInProgress), records); e) {
    return Error(Format("Could not get packages to install. Err: %v", e), e);
  }
  if (records.empty()) return InstallationStatus{};
  // A single row is returned without reading its version, so "x.y" is accepted here, while the
  // choice among several rows would reject it.
  if (records.size() == 1) return records.front();
  return handleMoreThenOneActiveManifest(records);
}

InstallationStatus handleMoreThenOneActiveManifest(const std::vector<InstallationStatus>& records) {
  std::int64_t best = 0;
  const InstallationStatus* chosen = nullptr;
  for (const auto& record : records) {
    std::string digits;
    for (char c : record.Version) {
      if (c != '.') digits += c;
    }
    std::int64_t number = 0;
    Result<std::int64_t> parsed = parseVersionNumber(digits);
    if (parsed) {
      number = *parsed;
    } else {
      log::Get().Error("handleMoreThenOneActiveManifest", parsed.error().message(),
                       "Manifest Version is not number. Versio : %s : Error : %v", record.Version,
                       parsed.error());
    }
    // A best of 0 means that no usable version has been seen yet, since an unreadable one also
    // counts as 0; whatever comes next then replaces it. For "a.b" and "1.0" best goes from 0 to
    // 10. The strict comparison keeps the first of equals: "2.0" and "20" both read as 20, and
    // "2.0" stays.
    if (best == 0 || number > best) {
      best = number;
      chosen = &record;
    }
  }
  // `chosen` may point at an unreadable version whose number is 0, as with "a.b" and "c.d", so
  // best decides as well. The null check covers an empty list.
  if (best <= 0 || chosen == nullptr) return InstallationStatus{};
  return *chosen;
}

Error updateStatus(const std::string& transactionID, std::int64_t inProgress) {
  auto db = NewStatusDB();
  if (Error e = SQLInit(*db); e) {
    return Error(Format("%s : Connection to sqlite failed. %v", "TXUpdateStatusConnectionError", e),
                 e);
  }
  ScopeExit closer([&] {
    if (Error e = SQLClose(*db); e) {
      log::Get().Error(transactionID, "TXDBCloseError", "%s : Failed to close DB connection. %v",
                       "TXDBCloseError", e);
    }
  });
  TarvexStatus row{std::string(kTarvexApplicationName), inProgress};
  if (Error e = SQLSet(*db, row); e) {
    return Error(
        Format("%s : Could not update packages status. Err: %v", "TXUpdateStatusSetError", e), e);
  }
  return Error();
}

Error MarkInProgressIfCoreFile(const std::string& transactionID, const Operation& operation) {
  const std::vector<std::string>& coreFiles = config::Current().CoreFileList;
  // Once the mark is written the row is not looked at again, even if something else has changed it
  // since.
  if (coreFileMarked.load()) return Error();
  bool touchesCoreFile = false;
  for (const std::string& name : coreFiles) {
    // This is a plain substring search, so an entry matches anywhere in a name or path, including
    // as a folder. An empty entry would match every operation.
    if (operation.Name.find(name) != std::string::npos ||
        operation.InstallationPath.find(name) != std::string::npos) {
      touchesCoreFile = true;
      break;
    }
  }
  if (!touchesCoreFile) return Error();
  log::Get().Info(transactionID, "Updating status in sqlite -> Inprogress");
  if (Error e = updateStatus(transactionID, kInProgressCoreFile); e) {
    return Error(Format("%s : %v", "TXProcessIfCoreFileUpdateError", e), e);
  }
  // Set last: had the flag been raised before a failed write, no later operation would try again.
  coreFileMarked.store(true);
  return Error();
}

void MarkComplete(const std::string& transactionID) {
  log::Get().Info(transactionID, "Updating status in sqlite -> Complete");
  // Each attempt goes through updateStatus and so opens a new connection; the second does not
  // depend on the state the first one left behind.
  if (Error e = updateStatus(transactionID, kInProgressComplete); !e) return;
  platform::Sleep(std::chrono::seconds(2));
  if (Error e = updateStatus(transactionID, kInProgressComplete); e) {
    log::Get().Error(transactionID, "TXMarkTXCompleteError",
                     "%s : Unable to mark tarvex complete, Error: %v", "TXMarkTXCompleteError", e);
  }
}

void ResetCoreFileMarkForTesting() { coreFileMarked.store(false); }

void IgnoreSignals(const std::string& transactionID) {
  // An exception that left the function of a thread would end the process through std::terminate,
  // so every one is turned into a log entry here.
  try {
    // Repeats the call StartIgnoreSignals has already made, so that this function also works when
    // it is called directly.
    if (Error e = platform::CatchTerminationSignals(); e) {
      logRecovered(transactionID, e.message());
      return;
    }
    for (;;) {
      Result<int> signal = platform::NextSignal();
      if (!signal) {
        logRecovered(transactionID, signal.error().message());
        return;
      }
      log::Get().Info(transactionID, "Received %v. Ignore since installation in progress",
                      platform::SignalName(*signal));
    }
  } catch (const std::exception& e) {
    logRecovered(transactionID, e.what());
  } catch (...) {
    logRecovered(transactionID, "unknown failure");
  }
}

void StartIgnoreSignals(const std::string& transactionID) {
  // Done on the calling thread, before the new one exists. Left to the thread alone, a signal
  // arriving before it first runs could still end the process.
  if (Error e = platform::CatchTerminationSignals(); e) {
    logRecovered(transactionID, e.message());
    return;
  }
  // std::thread copies the string, so the detached task does not depend on the caller's one.
  // Nothing joins it: it runs until taking a signal fails or the process ends.
  std::thread(IgnoreSignals, transactionID).detach();
}

Error ParseJSONFile(const std::string& path, nlohmann::json& into) {
  // Works on the text alone, without looking at the disk: "config/../config/cfg.json" becomes
  // "config/cfg.json" even if config is a link.
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  Result<std::string> content = platform::ReadWholeFile(cleaned);
  if (!content) return content.error();
  Result<json::Json> parsed = json::ParseFirstValue(*content);
  if (!parsed) return parsed.error();
  // A top-level null would decode to nothing and leave no object to merge into.
  if (!parsed->is_object()) return json::binddetail::TypeError(*parsed, "", "map[string]any");
  // Decoding into a separate map means that `into` is first touched when the whole file has been
  // accepted.
  std::map<std::string, json::Json> members;
  if (Error e = json::Decode(*parsed, members); e) return e;
  if (!into.is_object()) into = json::Json::object();
  // The merge is one level deep: a member in the file replaces the member of the same name whole,
  // nested objects included, and other members of `into` stay.
  for (auto& [key, value] : members) into[key] = std::move(value);
  return Error();
}

std::string JSONFileText(const nlohmann::json& from) {
  return json::Write(from, json::WriteOptions{"\t", true, true});
}

Error WriteJSONFile(const std::string& path, const nlohmann::json& from) {
  return fsutil::WriteFileAtomic(path, JSONFileText(from), 0666);
}

// The parameters come in the opposite order to the parsing, and both are strings, so swapped
// arguments would compile.
Result<ConfigFiles> ParseConfigFiles(const std::string& source, const std::string& destination) {
  ConfigFiles files;
  auto fail = [](const std::string& path, const Error& e) {
    return Error(Format("%s : Config operation Parse File for %s Failed. Error:- %+v",
                        "TXConfigOperationError", path, e),
                 e);
  };
  if (Error e = ParseJSONFile(destination, files.Destination); e) return fail(destination, e);
  if (Error e = ParseJSONFile(source, files.Source); e) return fail(source, e);
  return files;
}

// The functions behind these objects have internal linkage, so other code reaches them only
// through here. The version comes before the transaction ID, the reverse of readPackages, and the
// compiler cannot tell the two strings apart.
Seam<Result<PackageRecords>(const std::string&, const std::string&)> GetPackagesToInstall(
    getPackagesToInstall);
Seam<Result<PackageRecords>(const std::string&, const std::string&)> GetAllPackages(getAllPackages);
Seam<Result<PackageRecords>(const std::string&, const std::string&)> GetProfilePackages(
    getProfilePackages);
Seam<Error(const std::string&, const PackageInstallationStatus&, const std::string&,
           const std::string&)>
    UpdatePackageStatus(updatePackageStatus);

}  // namespace tarvex::store
