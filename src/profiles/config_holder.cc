/*
 * Loads configuration files on first request, keeps them in a map and hands out copies to patch.
 * Get looks under a normalised key and, on a miss, reads from the package's archive when the
 * record map has the package, otherwise from the base folder. A caller gives its patched copy back
 * through Set, and only then do later Gets and GetUpdatedConfig see the change. Archive reads also
 * note the folders they newly extracted, to be collected through ExtractedFolders at the end of
 * the run. Nothing here locks, so calls on one holder must not overlap.
 */
#include "profiles/config_holder.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <system_error>

#include "base/ascii.h"
#include "fsutil/archive.h"
#include "fsutil/confine.h"
#include "fsutil/file_utils.h"
#include "log/log.h"
#include "operators/paths.h"
#include "platform/file.h"
#include "platform/os_error.h"

namespace tarvex::profiles {

namespace {

// A backslash separates on every platform, so "config\a.json" has two elements on POSIX too.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

Result<std::string> readConfigFile(const std::string& path) {
  Result<std::string> bytes = platform::ReadWholeFile(path);
  if (!bytes) {
    return Error(
        Format("error reading configs from file: %s with error: %s", path, bytes.error().message()),
        bytes.error());
  }
  return bytes;
}

}  // namespace

std::string backslashPath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  // When the path is nothing but separators the search returns npos, and erase then clears the
  // whole string.
  out.erase(0, out.find_first_not_of('\\'));
  return out;
}

std::string trimPluginPrefixFromFilePath(std::string_view path) {
  std::string out = backslashPath(path);
  constexpr std::string_view kPrefix = "plugin\\";
  // Compared after backslashPath, so "/plugin/x/a.json" first becomes "plugin\x\a.json" and then
  // "x\a.json".
  if (std::string_view(out).starts_with(kPrefix)) out.erase(0, kPrefix.size());
  return out;
}

Result<std::filesystem::path> resolveProfilePath(const std::string& root, std::string_view path) {
  size_t start = 0;
  while (start < path.size() && isSeparator(path[start])) ++start;
  return operators::ResolveInside(root, path.substr(start), operators::RootItself::kRefused);
}

std::string fileNamePart(std::string_view path) { return fsutil::LastPathElement(path); }

// Builds the key from text alone, without touching the disk. Package "Pkg" with
// "\Config/./x/../A.json" gives "pkg:config/a.json": the empty and "." elements are skipped and
// ".." removes "x".
std::string ConfigKey(std::string_view packageName, std::string_view configFilePath) {
  std::string key = AsciiLower(packageName);
  key += ':';
  std::vector<std::string> elements;
  size_t start = 0;
  while (start <= configFilePath.size()) {
    size_t end = start;
    while (end < configFilePath.size() && !isSeparator(configFilePath[end])) ++end;
    std::string element = AsciiLower(configFilePath.substr(start, end - start));
    // A ".." with nothing before it to cancel is kept, so "../a.json" and "a.json" do not share an
    // entry.
    if (element == ".." && !elements.empty() && elements.back() != "..") {
      elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(std::move(element));
    }
    start = end + 1;
  }
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) key += '/';
    key += elements[i];
  }
  return key;
}

PackageConfigHolder::PackageConfigHolder(std::string baseDirLocation,
                                         PackageRecordMap packageRecordMap)
    : BaseDirLocation(std::move(baseDirLocation)), packageRecordMap_(std::move(packageRecordMap)) {}

Result<PackageConfig> PackageConfigHolder::Get(const std::string& transactionID,
                                               const std::string& profileID,
                                               const std::string& packageName,
                                               const std::string& configFilePath) {
  log::Log& log = log::Get();
  log.Debug(transactionID, "Get: profileID %v. packageName %v", profileID, packageName);
  std::string key = ConfigKey(packageName, configFilePath);
  if (auto it = packageConfigMap_.find(key); it != packageConfigMap_.end()) {
    log.Debug(transactionID, "got package config from packageconfig map for packageName %v",
              packageName);
    // Works on a copy so that the cached record changes only through Set. The search keeps a
    // profile that asks for the same file twice from being listed twice.
    PackageConfig copy = it->second;
    if (std::find(copy.ProfileIDs.begin(), copy.ProfileIDs.end(), profileID) ==
        copy.ProfileIDs.end()) {
      copy.ProfileIDs.push_back(profileID);
    }
    return copy;
  }
  Result<Loaded> loaded = getConfigJsonFromPackage(transactionID, packageName, configFilePath);
  // Returns before the map is touched, so a later Get for this file tries the load again.
  if (!loaded) return loaded.error();
  PackageConfig config;
  config.ConfigFilePath = configFilePath;
  config.PackageName = packageName;
  config.PackageExtractedPath = loaded->extractedFolder;
  config.ConfigJson = std::move(loaded->bytes);
  // The folder is the only sign of where the bytes came from: the read from the base folder leaves
  // it empty.
  config.IsExtractedFromZip = !config.PackageExtractedPath.empty();
  config.ProfileIDs = {profileID};
  packageConfigMap_[key] = config;
  return config;
}

void PackageConfigHolder::Set(const std::string& packageName, const std::string& configFilePath,
                              PackageConfig config) {
  // The record is replaced whole, not merged. If two profiles both Get a file before either calls
  // Set, the second Set discards the first one's patch, so each Get, patch and Set must finish
  // before the next begins.
  packageConfigMap_[ConfigKey(packageName, configFilePath)] = std::move(config);
}

std::vector<PackageConfig> PackageConfigHolder::GetUpdatedConfig() const {
  std::vector<PackageConfig> out;
  // The records are copies and NeedUpdate stays true in the map, so a second call lists the same
  // files again.
  for (const auto& [key, config] : packageConfigMap_) {
    if (config.NeedUpdate) out.push_back(config);
  }
  return out;
}

std::vector<std::string> PackageConfigHolder::ExtractedFolders() const {
  return {extracted_.begin(), extracted_.end()};
}

Result<PackageConfigHolder::Loaded> PackageConfigHolder::getConfigJsonFromPackage(
    const std::string& transactionID, const std::string& packageName,
    const std::string& configFilePath) {
  if (auto it = packageRecordMap_.find(packageName); it != packageRecordMap_.end()) {
    log::Get().Debug(transactionID, "fetching package config: %v from package zip package: %v",
                     configFilePath, packageName);
    // An archive failure is returned as it is, with no fallback to the installed file, whose
    // content may belong to another version of the package.
    return getConfigFromPackageZip(transactionID, packageName, it->second, configFilePath);
  }
  log::Get().Debug(transactionID, "fetching package config: %v from installed package: %v",
                   configFilePath, packageName);
  auto path = resolveProfilePath(BaseDirLocation, configFilePath);
  if (!path) return path.error();
  Result<std::string> bytes = ReadConfigFile(path->string());
  if (!bytes) return bytes.error();
  return Loaded{std::move(*bytes), ""};
}

Result<PackageConfigHolder::Loaded> PackageConfigHolder::getConfigFromPackageZip(
    const std::string& transactionID, const std::string& packageName,
    const store::PackageInstallationStatus& record, const std::string& configFilePath) {
  const std::string& archive = record.InstallerPath;
  if (archive.empty()) {
    return Error(Format(
        "failed to get package download path from db, packageName: %s, empty installation path",
        packageName));
  }
  // The folder is derived from the archive's path, so all files of one package share it and the
  // archive is unpacked at most once while the folder exists.
  std::string folder = fsutil::ExtractFolderOf(archive);
  if (!fsutil::PathExists(folder)) {
    if (Error e = fsutil::Unzip(transactionID, archive, folder); e) {
      // A half-extracted folder would be taken as a complete one by the next file of this
      // package (an existing folder is used as it is), so it goes now.
      if (fsutil::PathExists(folder)) (void)fsutil::DeletePath(transactionID, folder);
      return Error(Format("%s : failed to unzip %s; error %+v", "TXFailedToUnzipError", archive, e),
                   e);
    }
    // Only what this holder extracted is its to remove: a folder that was there before may be
    // anything the row's path happens to name.
    if (fsutil::RemovableExtractFolder(folder, BaseDirLocation)) extracted_.insert(folder);
  }
  // The confinement root here is the extracted folder and not the base folder, so a ".." in the
  // profile's path cannot lead from the archive into the agent's tree.
  auto path = resolveProfilePath(folder, trimPluginPrefixFromFilePath(configFilePath));
  if (!path) return path.error();
  Result<std::string> bytes = ReadConfigFile(path->string());
  if (!bytes) {
    return Error(Format("error reading configs from file: %s with error: %s", path->string(),
                        bytes.error().message()),
                 bytes.error());
  }
  // The folder is reported even when it existed before and is missing from `extracted_`, so a
  // filled PackageExtractedPath does not mean that the folder may be removed.
  return Loaded{std::move(*bytes), folder};
}

// Both load paths read through this object and not through readConfigFile directly, so replacing
// its function affects archive and installed files alike.
Seam<Result<std::string>(const std::string&)> ReadConfigFile(readConfigFile);
Seam<Error(const std::string&, const std::string&)> WriteConfigFile([](const std::string& path,
                                                                       const std::string& bytes) {
  // The mode is octal: read and write for owner, group and others, without execute.
  return fsutil::WriteFileAtomic(path, bytes, 0666);
});

}  // namespace tarvex::profiles
