/*
 * Fetches one file into a temporary sibling, checks its digest and only then renames it into
 * place. Download walks the mirrors through attemptLoop, falls back to one singleAttempt at the
 * configured URL, and passes the surviving temporary path to validate, which may call
 * singleAttempt again for the digest file. Each attempt sends its request, possibly a second one
 * around the proxy, and lets handleResponse write the body. The Config is working state shared by
 * these steps: names chosen early in it decide later paths, so the order matters.
 */
#include "net/downloader.h"

#include <filesystem>

#include "fsutil/file_utils.h"
#include "net/download_naming.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace tarvex::net::downloader {

namespace {

namespace fs = std::filesystem;

// Other statuses, such as 206 or 304, fail in handleResponse. The retryable set is checked first
// there, so a 200 listed as retryable would count as a failure.
const std::set<int> kSuccessStatuses{200, 201, 204};
// Checked on the first reply before handleResponse sees it, so a 401 listed in RetryableStatuses
// is still treated as a proxy-type failure at that point.
const std::set<int> kProxyTypeStatuses{305, 401, 403, 407, 504};
// A digest text is a few dozen characters; a "digest file" larger than this is refused rather
// than read into memory.
constexpr std::int64_t kMaxDigestFile = 1 << 20;

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return (fs::path(folder) / name).string();
}

// Folds "." and ".." by text alone, without touching the disk: "dl/./a.msi" becomes "dl/a.msi".
// Destination is built with joinPath and stays unfolded.
std::string cleanPath(const std::string& folder, const std::string& name) {
  return fs::path(joinPath(folder, name)).lexically_normal().string();
}

// The error_code overload does not throw for a file system error and its result is dropped, so a
// failed cleanup cannot replace the error being reported.
void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Reports a failure of the temporary file under the name the caller knows.
Error underFinalName(const Error& err, const std::string& temp, const std::string& final) {
  std::string text = err.message();
  for (size_t at = text.find(temp); at != std::string::npos; at = text.find(temp, at)) {
    text.replace(at, temp.size(), final);
    // Continues after the inserted text, so the loop still ends if the final name happened to
    // contain the temporary one.
    at += final.size();
  }
  return Error(std::move(text));
}

// File naming when a response arrives and no name was given (the rules are in download_naming.h).
void chooseFileName(Config& c, const net::Response& response) {
  // A name chosen here stays in the Config, so later Destination calls agree with the path
  // written. The fallback in Download works on a copy taken earlier and chooses afresh.
  if (!c.FileName.empty()) return;
  c.FileName = ResponseFileName(response.URL, GetHeader(response.Header, "Content-Disposition"),
                                c.KeepOriginalName);
}

// One attempt's outcome.
struct Attempt {
  Response resp;
  // Sends Download on to the next mirror. It is also set for a proxy-type status received with no
  // proxy configured, such as a plain 401.
  bool connectionLevel = false;
  // Read only by attemptLoop; the direct calls to singleAttempt ignore it.
  bool retry = false;
  std::string tempPath;  // the complete file, still under its temporary name (success only)
  bool failed() const { return !resp.Error.ok(); }
};

Request buildRequest(const Config& c) {
  Request r;
  r.Method = "GET";
  r.URL = c.URL;
  for (const auto& [k, v] : c.Header) SetHeader(r.Header, k, v);
  return r;
}

RedirectPolicy redirectPolicy(const Config& c) {
  // The headers are captured by value because the policy stays installed on the client after the
  // Config of this attempt may be gone.
  return [header = c.Header](Request& next, const std::vector<Request>& via) {
    // Ten requests are the limit: a chain of nine redirects succeeds, while the tenth redirect
    // would need an eleventh request and is refused.
    if (via.size() >= 10) return Error("stopped after 10 redirects");
    for (const auto& [k, v] : header) SetHeader(next.Header, k, v);
    return Error();
  };
}

class serviceImpl final : public Service {
 public:
  serviceImpl(ClientType type, config::ClientConfig clientConfig)
      : type_(type),
        clientConfig_(std::move(clientConfig)),
        client_(ClientFactoryImpl().GetClientServiceByType(type_, clientConfig_)) {}

  Response Download(Config& config) override;

 private:
  Attempt singleAttempt(Config& c);
  std::optional<Attempt> attemptLoop(Config& c);
  Attempt handleResponse(Config& c, net::Response& response);
  Response validate(Config& c, const std::string& tempPath);
  std::unique_ptr<HTTPClientService> directClient() const;

  // Members are initialised in declaration order, and client_ is built from the two before it, so
  // it must stay last.
  ClientType type_;
  config::ClientConfig clientConfig_;
  std::unique_ptr<HTTPClientService> client_;
};

// Only the fields assigned here carry over. ProxySetting keeps its default, which is what makes
// the resend bypass the configured proxy.
std::unique_ptr<HTTPClientService> serviceImpl::directClient() const {
  config::ClientConfig direct;
  direct.MaxIdleConns = clientConfig_.MaxIdleConns;
  direct.MaxIdleConnsPerHost = clientConfig_.MaxIdleConnsPerHost;
  direct.IdleConnTimeoutMinute = clientConfig_.IdleConnTimeoutMinute;
  direct.TimeoutMinute = clientConfig_.TimeoutMinute;
  direct.DialTimeoutSecond = clientConfig_.DialTimeoutSecond;
  direct.DialKeepAliveSecond = clientConfig_.DialKeepAliveSecond;
  direct.TLSHandshakeTimeoutSecond = clientConfig_.TLSHandshakeTimeoutSecond;
  direct.ExpectContinueTimeoutSecond = clientConfig_.ExpectContinueTimeoutSecond;
  direct.ValidateSSLCertificate = clientConfig_.ValidateSSLCertificate;
  return ClientFactoryImpl().GetClientServiceByType(type_, direct);
}

// Makes one request, plus at most one direct resend. It serves mirrors, the configured URL and the
// digest file alike, and reads c.URL as it stands at the call.
Attempt serviceImpl::singleAttempt(Config& c) {
  log::Log& logger = c.Logger();
  Attempt out;
  // Moves the captured outcome away, so it can be used once per call. Destination may also
  // generate a name and store it in the Config.
  auto fail = [&](Error err, const char* code, bool connectionLevel) {
    out.resp.Error = std::move(err);
    out.resp.ErrorCode = code;
    out.resp.Destination = c.Destination();
    out.connectionLevel = connectionLevel;
    return std::move(out);
  };

  // A malformed URL is caught before any connection and is not connection-level, so on a mirror it
  // ends the mirror walk instead of moving to the next one.
  if (Error err = ParseRequestURL(c.URL)) {
    logger.Trace(c.TransactionID, "Failed to create request for url : %s with Error : %v", c.URL,
                 err);
    return fail(err, kRequestCreationFailed, false);
  }
  client_->Create();
  // Installed anew for each attempt, because the digest request uses its own Config with no
  // headers and must not inherit those of the file.
  client_->SetCheckRedirect(redirectPolicy(c));
  Reply reply = client_->Do(buildRequest(c));

  // A proxy failure shows up either as an error text containing "proxyconnect" or as a status. A
  // 403 from the server itself looks the same as one from the proxy and is handled alike.
  bool proxyType = (reply.Err && reply.Err.message().find("proxyconnect") != std::string::npos) ||
                   (reply.Response && kProxyTypeStatuses.count(reply.Response->StatusCode) > 0);
  if (proxyType) {
    Error err = reply.Err;
    if (!err) err = Error(Format("Failed to download. StatusCode %d", reply.Response->StatusCode));
    // The first body is closed before the resend overwrites the reply that holds it.
    if (reply.Response) reply.Response->Body->Close();
    // With no proxy there is nothing to bypass, so the failure is final for this URL.
    if (clientConfig_.ProxySetting.IP.empty()) {
      logger.Trace(c.TransactionID,
                   "Failed to execute request without Proxy for url : %s with Error : %v", c.URL,
                   err);
      return fail(err, kWithoutProxyRequestExecutionFailed, true);
    }
    logger.Trace(
        c.TransactionID,
        "Failed to execute request with Proxy for url : %s with Error : %v retrying without "
        "Proxy ",
        c.URL, err);
    auto direct = directClient();
    direct->Create();
    direct->SetCheckRedirect(redirectPolicy(c));
    if (Error bad = ParseRequestURL(c.URL)) {
      logger.Trace(c.TransactionID, "Failed to create request for url : %s with Error : %v", c.URL,
                   bad);
      return fail(bad, kWithoutProxyRequestExecutionFailed, true);
    }
    reply = direct->Do(buildRequest(c));
    // Only transport errors are checked here. A second 403 passes on to handleResponse and ends as
    // HandleResponseFailed.
    if (reply.Err) {
      logger.Trace(c.TransactionID,
                   "Failed to execute request without Proxy for url  : %s with Error : %v \n ",
                   c.URL, reply.Err);
      return fail(reply.Err, kWithoutProxyRequestExecutionFailed, true);
    }
  } else if (reply.Err) {
    logger.Trace(c.TransactionID,
                 "Failed to execute request with or without proxy for url : %s with Error : %v",
                 c.URL, reply.Err);
    // Covers a refused connection as well as a redirect chain stopped by the policy.
    return fail(reply.Err, kRequestExecutionFailed, true);
  }
  Attempt handled = handleResponse(c, *reply.Response);
  reply.Response->Body->Close();
  return handled;
}

// On success the body lies under tempPath and the caller owns that file: it must rename or remove
// it.
Attempt serviceImpl::handleResponse(Config& c, net::Response& response) {
  log::Log& logger = c.Logger();
  Attempt out;
  auto fail = [&](Error err, bool retry) {
    out.resp.Error = std::move(err);
    out.resp.ErrorCode = kHandleResponseFailed;
    out.resp.Destination = c.Destination();
    out.retry = retry;
    return std::move(out);
  };
  if (!response.Body)
    return fail(Error("Failed to download. Response and body does not exist"), false);
  int status = response.StatusCode;
  if (c.GetRetryableStatuses().count(status) > 0) {
    return fail(Error(Format("Failed to download. StatusCode %d", status)), true);
  }
  if (kSuccessStatuses.count(status) == 0) {
    return fail(Error(Format("Failed to download. StatusCode %d", status)), false);
  }
  // Done only after the status was accepted, so a rejected reply creates no folder.
  if (Error err = fsutil::MakeDirectory(c.DownloadLocation.empty() ? "." : c.DownloadLocation)) {
    return fail(err, false);
  }
  chooseFileName(c, response);
  logger.Trace(c.TransactionID, "Received Response with status %s for url : %s", response.Status,
               c.URL);

  std::string final = joinPath(c.DownloadLocation, c.FileName);
  // The stand-in a download killed before its rename left would otherwise stay for good.
  fsutil::RemoveStaleTempSiblings(final);
  // A sibling shares the folder of the final file, so the later rename does not have to cross file
  // systems.
  std::string temp = fsutil::TempSiblingName(final);
  auto file = platform::File::Open(temp, platform::File::Mode::kCreateNew, 0666);
  if (!file.ok()) {
    Error err = underFinalName(file.error(), temp, final);
    logger.Trace(c.TransactionID, "Failed to create File : %s with Error : %v", final, err);
    return fail(err, false);
  }
  auto copied = response.Body->WriteTo(
      [&file](const char* data, std::size_t size) { return file->WriteAll(data, size); });
  // Closed before any removal, since Windows may refuse to delete an open file, and checked
  // because a write error can surface only at close.
  Error closeErr = file->Close();
  if (!copied.ok() || closeErr) {
    Error err = underFinalName(copied.ok() ? closeErr : copied.error(), temp, final);
    logger.Trace(c.TransactionID, "Failed to copy File : %s with Error %v", final, err);
    removeQuietly(temp);
    return fail(err, false);
  }
  logger.Trace(c.TransactionID, "%d of bytes copied for File : %s", *copied, final);
  out.resp.Destination = c.Destination();
  out.tempPath = temp;
  return out;
}

// Up to GetDownloadRetryCount attempts, repeated only after a retryable status, with the retry
// delay between two of them. Nothing when no attempt was allowed.
std::optional<Attempt> serviceImpl::attemptLoop(Config& c) {
  int allowed = c.GetDownloadRetryCount();
  std::optional<Attempt> last;
  for (int i = 0; i < allowed; ++i) {
    last = singleAttempt(c);
    if (!last->retry) break;
    // No pause follows the last attempt: three attempts ending in 429 sleep twice.
    if (i + 1 < allowed) platform::Sleep(c.DownloadRetryDelay);
  }
  return last;
}

// Takes over tempPath: it is renamed into place on success and removed on failure. The type is
// resolved first, so an unsupported one costs no digest request.
Response serviceImpl::validate(Config& c, const std::string& tempPath) {
  auto failWith = [&](Error err, const char* code, std::int64_t size = 0) {
    removeQuietly(tempPath);
    Response r;
    r.Error = std::move(err);
    r.ErrorCode = code;
    r.Destination = c.Destination();
    r.Size = size;
    return r;
  };
  auto service = fsutil::checksum::GetService(c.CheckSumType);
  if (!service.ok())
    return failWith(Error("ErrUnsupportedChecksumType"), kChecksumServiceCreationFailed);

  std::string expected = c.CheckSum;
  if (expected.empty() && !(c.CheckSumType == fsutil::checksum::kNone)) {
    Config digest;
    // c.URL is the address that served the file, so after a mirror succeeded the digest comes from
    // that mirror: ".../agent.msi" with SHA256 asks for ".../agent.msi.SHA256".
    digest.URL = Format("%s.%s", c.URL, c.CheckSumType.Name);
    digest.DownloadLocation = c.DownloadLocation;
    digest.KeepOriginalName = c.KeepOriginalName;
    digest.TransactionID = c.TransactionID;
    digest.CheckSumType = c.CheckSumType;
    digest.LoggerFunc = c.LoggerFunc;
    Attempt fetched = singleAttempt(digest);
    if (fetched.failed()) {
      removeQuietly(tempPath);
      // The error code and Destination returned here are those of the digest file.
      return fetched.resp;
    }
    std::string digestPath = cleanPath(digest.DownloadLocation, digest.FileName);
    if (Error err = fsutil::RenamePath(c.TransactionID, fetched.tempPath, digestPath)) {
      // failWith removes only the main temporary file, so the digest's own is removed separately.
      removeQuietly(fetched.tempPath);
      return failWith(err, kHandleResponseFailed);
    }
    auto stat = platform::Stat(digestPath);
    if (stat.ok() && stat->size > kMaxDigestFile) {
      return failWith(
          Error(Format("read %s: digest file larger than %d bytes", digestPath, kMaxDigestFile)),
          kFileReadingFailed);
    }
    auto text = platform::ReadWholeFile(digestPath);
    if (!text.ok()) return failWith(text.error(), kFileReadingFailed);
    // Passed on untrimmed; whether a trailing line break is tolerated depends on the checksum
    // service.
    expected = *text;
  }

  std::string final = cleanPath(c.DownloadLocation, c.FileName);
  auto file = platform::File::Open(tempPath, platform::File::Mode::kRead);
  if (!file.ok())
    return failWith(underFinalName(file.error(), tempPath, final), kFileReadingFailed);
  file->AdviseSequential();
  fsutil::checksum::FileReader reader(*file);
  fsutil::checksum::Verdict verdict = (*service)->Validate(reader, expected);
  // Measured while the file is still open; the size is used only in a mismatch report.
  auto stat = file->Stat();
  (void)file->Close();
  if (!verdict.valid) {
    // A verdict can be invalid without carrying an error, which then gets the general text.
    Error err = verdict.error ? verdict.error : Error("Checksum validation failed");
    return failWith(err, kChecksumValidationFailed, stat.ok() ? stat->size : 0);
  }
  // The last step, after the handle is closed, so an earlier file of that name survives until the
  // new one has been verified.
  if (Error err = fsutil::RenamePath(c.TransactionID, tempPath, final)) {
    return failWith(underFinalName(err, tempPath, final), kHandleResponseFailed);
  }
  Response ok;
  ok.Destination = c.Destination();
  return ok;
}

Response serviceImpl::Download(Config& config) {
  if (!config.MirrorSites.empty()) {
    // The mirrors learn the configured URL and the expected digest.
    config.Header["url"] = config.URL;
    config.Header["checksumValue"] = config.CheckSum;
    config.Header["checksumType"] = std::string(config.CheckSumType.Name);
  }
  // Copied after the headers were added but before URL changes, so the fallback request carries
  // them too.
  Config work = config;

  std::optional<Attempt> result;
  Error mirrorError;  // kept only while every mirror so far failed at the connection level
  for (const MirrorSites& mirror : work.MirrorSites) {
    config.URL = mirror.MirrorURL;
    result = attemptLoop(config);
    // Only a connection-level failure moves on. Success, a bad status or no allowed attempt ends
    // the walk.
    if (!result || !result->connectionLevel) {
      mirrorError = Error();
      break;
    }
    mirrorError = result->resp.Error;
  }
  if (!result || result->failed()) {
    result = singleAttempt(work);
    // Restoring the copy brings back the configured URL and this attempt's FileName, but a name
    // generated during the mirror attempts is kept.
    std::string remembered = config.generatedFileName;
    config = work;
    config.generatedFileName = remembered;
  }
  if (result->failed()) {
    // When the URL fails as well, its own error is returned and the mirror's is dropped.
    result->resp.MirrorFailure = false;
    return result->resp;
  }
  Response validated = validate(config, result->tempPath);
  // Added even when validation failed, since the file still came from the URL.
  if (mirrorError) {
    validated.MirrorFailure = true;
    validated.MirrorFailureError = mirrorError;
  }
  return validated;
}

}  // namespace

log::Log& Config::Logger() const {
  if (LoggerFunc) {
    // A function that returns null is treated like an absent one.
    if (log::Log* l = LoggerFunc()) return *l;
  }
  log::Config discard;
  discard.Name = "downloader-service";
  discard.Dest = log::kDiscard;
  return *log::Create(discard).first;
}

std::string Config::GenerateFileName() {
  if (!FileName.empty()) {
    generatedFileName = FileName;
    return FileName;
  }
  if (!generatedFileName.empty()) return generatedFileName;
  // Not remembered, so a real name can still be chosen later; Destination then denotes the folder
  // itself.
  if (KeepOriginalName) return ".";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                platform::Now().point().time_since_epoch())
                .count();
  generatedFileName = Format("platform%v%s", static_cast<long long>(ns), FileName);
  return generatedFileName;
}

std::string Config::Destination() { return joinPath(DownloadLocation, GenerateFileName()); }

void TarvexFormat(std::string& out, const Config& c, Verb verb) {
  auto seconds = std::chrono::duration<double>(c.DownloadRetryDelay).count();
  std::string delay = FormatShortestG(seconds) + "s";
  // An absent set prints as empty here, although GetRetryableStatuses would use its defaults.
  std::string statuses = c.RetryableStatuses ? ToString(*c.RetryableStatuses) : "map[]";
  const char* logger = c.LoggerFunc ? "func" : "<nil>";
  if (verb.plus) {
    out += Format(
        "{URL:%s FileName:%s DownloadLocation:%s TransactionID:%s CheckSum:%s KeepOriginalName:%v "
        "CheckSumType:%+v UserAgent:%s BufferSize:%d Header:%+v LoggerFunc:%s generatedFileName:%s "
        "DownloadRetryCount:%d DownloadRetryDelay:%s MirrorSites:%+v RetryableStatuses:%s}",
        c.URL, c.FileName, c.DownloadLocation, c.TransactionID, c.CheckSum, c.KeepOriginalName,
        c.CheckSumType, c.UserAgent, c.BufferSize, c.Header, logger, c.generatedFileName,
        c.DownloadRetryCount, delay, c.MirrorSites, statuses);
  } else {
    // Both branches must list the same 16 values in the same order as their placeholders.
    out += Format("{%s %s %s %s %s %v %v %s %d %v %s %s %d %s %v %s}", c.URL, c.FileName,
                  c.DownloadLocation, c.TransactionID, c.CheckSum, c.KeepOriginalName,
                  c.CheckSumType, c.UserAgent, c.BufferSize, c.Header, logger, c.generatedFileName,
                  c.DownloadRetryCount, delay, c.MirrorSites, statuses);
  }
}

std::unique_ptr<Service> GetDownloader(ClientType clientType,
                                       const config::ClientConfig& clientConfig) {
  return std::make_unique<serviceImpl>(clientType, clientConfig);
}

std::pair<std::string, std::string> DetermineDownloadErrors(std::string_view errorCode) {
  if (errorCode == kErrClientOffline || errorCode == kRequestCreationFailed ||
      errorCode == kRequestExecutionFailed || errorCode == kWithoutProxyRequestExecutionFailed) {
    return {"Network", "Connection"};
  }
  // This code also covers an oversized digest file, so the pair does not prove that a file was
  // missing.
  if (errorCode == kFileReadingFailed) return {"FileSystem", "FileNotFound"};
  if (errorCode == kChecksumValidationFailed) return {"Download", "ChecksumValidationFailed"};
  return {"Internal", "Operational"};
}

}  // namespace tarvex::net::downloader
