#pragma once

// The file downloader: fetches one file over HTTP or HTTPS into a folder, retrying without the
// configured proxy when the failure looks like the proxy's, trying mirror sites with a bounded
// number of attempts each, choosing the file's name and verifying its digest (fetching the
// expected digest from the server when none is given).
//
// What a download leaves behind: the file under its final name only when it arrived complete and
// its digest checked out. Until then it is written under a hidden temporary name beside the final
// one, which is removed on every failure; a file of the same name from before is left untouched
// by a failed download. A fetched digest file is kept under its own name once complete.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "config/client_config.h"
#include "fsutil/checksum.h"
#include "log/log.h"
#include "net/http_client.h"

namespace tarvex::net::downloader {

// Error codes of a failed download (Response::ErrorCode).
inline constexpr char kRequestCreationFailed[] = "RequestCreationFailed";
inline constexpr char kWithoutProxyRequestExecutionFailed[] = "WithoutProxyRequestExecutionFailed";
inline constexpr char kRequestExecutionFailed[] = "RequestExecutionFailed";
inline constexpr char kHandleResponseFailed[] = "HandleResponseFailed";
inline constexpr char kChecksumServiceCreationFailed[] = "ChecksumServiceCreationFailed";
inline constexpr char kFileReadingFailed[] = "FileReadingFailed";
inline constexpr char kChecksumValidationFailed[] = "ChecksumValidationFailed";

struct MirrorSites {
  std::string MirrorURL;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("MirrorURL", "MirrorURL", s.MirrorURL);
  }
};

// One download request. The service changes some fields in place (URL while mirrors are tried,
// FileName once a name is chosen), so the caller sees the chosen name afterwards.
struct Config {
  std::string URL;
  // The name inside DownloadLocation; when empty it is chosen from the response (see
  // GenerateFileName and the naming rules in downloader.cc) and written here.
  std::string FileName;
  std::string DownloadLocation;  // created with its parents when missing
  std::string TransactionID;     // for log entries
  // The expected digest; when empty and CheckSumType is not NONE it is fetched from
  // "<URL>.<type name>".
  std::string CheckSum;
  bool KeepOriginalName = false;
  // The zero value (never set) makes the download fail after the transfer with
  // "ChecksumServiceCreationFailed".
  fsutil::checksum::Type CheckSumType;
  std::string UserAgent;
  int BufferSize = 0;
  // Set (under canonical names) on every request and again on every redirect, whatever its host.
  std::map<std::string, std::string> Header;
  // The logger of this download; absent means "downloader-service", whose entries are dropped.
  std::function<log::Log*()> LoggerFunc;
  // The name GenerateFileName settled on; not part of the request.
  std::string generatedFileName;
  int DownloadRetryCount = 0;  // attempts per mirror; 0 means 1, a negative count allows none
  std::chrono::nanoseconds DownloadRetryDelay{0};    // pause between two attempts on one mirror
  std::vector<downloader::MirrorSites> MirrorSites;  // tried in order before URL
  // Statuses after which an attempt on a mirror is repeated; absent means {404, 429}.
  std::optional<std::set<int>> RetryableStatuses;

  int GetDownloadRetryCount() const { return DownloadRetryCount == 0 ? 1 : DownloadRetryCount; }
  std::set<int> GetRetryableStatuses() const {
    return RetryableStatuses ? *RetryableStatuses : std::set<int>{404, 429};
  }
  log::Log& Logger() const;
  std::string UsrAgent() const { return UserAgent.empty() ? "downloader" : UserAgent; }
  int BuffSize() const { return BufferSize == 0 ? 32768 : BufferSize; }
  // DownloadLocation joined (with the platform's separator) with GenerateFileName.
  std::string Destination();
  // FileName when one is set (remembered); otherwise the name remembered earlier, else a new
  // "platform<nanoseconds since the epoch>" (remembered), or "." with KeepOriginalName.
  std::string GenerateFileName();
};
// Printed as a record: {URL:... FileName:... ... DownloadRetryDelay:2s MirrorSites:[...] ...}.
void TarvexFormat(std::string& out, const Config& config, Verb verb);

struct Response {
  tarvex::Error Error;    // absent on success
  std::string ErrorCode;  // one of the codes above; empty on success
  std::string Destination;
  std::int64_t Size = 0;  // the downloaded file's size, with "ChecksumValidationFailed" only
  int StatusCode = 0;     // not filled by this downloader
  const downloader::Config* Config = nullptr;  // not filled by this downloader
  // Mirrors were tried, the last one failed at the connection level, and the file then came
  // from URL; MirrorFailureError is that mirror's error.
  bool MirrorFailure = false;
  tarvex::Error MirrorFailureError;
};

class Service {
 public:
  virtual ~Service() = default;
  // Performs the download; every failure is in the Response. One download at a time per service
  // (each installs its own redirect policy on the shared client).
  virtual Response Download(Config& config) = 0;
};

// A service holding an unbuilt client of `clientType` (kClientTypeTLS: the TLS service, else the
// basic one) for `clientConfig`.
std::unique_ptr<Service> GetDownloader(ClientType clientType,
                                       const config::ClientConfig& clientConfig);

// Category and code of the error-code pair for a download's ErrorCode:
//   ErrClientOffline, RequestCreationFailed, RequestExecutionFailed and
//   WithoutProxyRequestExecutionFailed: "Network", "Connection";
//   FileReadingFailed: "FileSystem", "FileNotFound";
//   ChecksumValidationFailed: "Download", "ChecksumValidationFailed";
//   anything else: "Internal", "Operational".
std::pair<std::string, std::string> DetermineDownloadErrors(std::string_view errorCode);

}  // namespace tarvex::net::downloader
