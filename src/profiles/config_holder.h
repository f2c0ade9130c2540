#pragma once

// The package configuration files that profiles patch, each loaded once into memory, patched
// there by every profile that touches it, and written back once at the end (by the profile
// installer). A file of a package that this installation brings is read from that package's
// archive, so the new package's own configuration is the starting point; any other file is read
// from the agent's tree.
//
// Every path a profile names is confined: files are read and written only inside the agent's
// tree (the base folder) or inside the package's extracted archive.
//
// One holder serves one profile run on the main thread.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/seam.h"
#include "store/records.h"

namespace tarvex::profiles {

// One cached configuration file.
struct PackageConfig {
  // The file's path relative to the agent folder, as the profile delta names it.
  std::string ConfigFilePath;
  std::string PackageName;
  // Where the package archive was extracted to read the file; empty when read from the agent
  // folder.
  std::string PackageExtractedPath;
  // The current content, patched in memory; absent until loaded.
  std::optional<std::string> ConfigJson;
  bool NeedUpdate = false;
  // The profiles that touched the file, each once.
  std::vector<std::string> ProfileIDs;
  bool IsExtractedFromZip = false;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("ConfigFilePath", "configFilePath", s.ConfigFilePath);
    v("PackageName", "packageName", s.PackageName);
    v("PackageExtractedPath", "packageExtractedPath", s.PackageExtractedPath);
    v("ConfigJson", "configJson", s.ConfigJson);
    v("NeedUpdate", "needUpdate", s.NeedUpdate);
    v("ProfileIDs", "profileIDs", s.ProfileIDs);
    v("IsExtractedFromZip", "isExtractedFromZip", s.IsExtractedFromZip);
  }
};

// Packages of this installation whose archive is available, by package name.
using PackageRecordMap = std::map<std::string, store::PackageInstallationStatus>;

// A profile path in one spelling: forward slashes turned into backslashes, leading backslashes
// removed ("/config/a.json" -> "config\a.json").
std::string backslashPath(std::string_view path);

// The path as it lies inside a package archive: backslashPath without a leading "plugin\" (in
// exactly that case), since a plug-in's files sit at the top of its own package.
std::string trimPluginPrefixFromFilePath(std::string_view path);

// Where a profile's path lies below `root`: leading separators are dropped (profiles name paths
// relative to the agent folder with or without one), then the one confinement rule applies
// (operators::ResolveInside; a path naming `root` itself is refused too).
Result<std::filesystem::path> resolveProfilePath(const std::string& root, std::string_view path);

// The last element of a path, either separator counting.
std::string fileNamePart(std::string_view path);

// The cache key of a file: the package name and the path with its spelling evened out (either
// separator, leading separators, "." elements and letter case do not matter), so that two
// spellings of one file share one entry while two files of one name in different folders do not.
std::string ConfigKey(std::string_view packageName, std::string_view configFilePath);

class ConfigHolder {
 public:
  virtual ~ConfigHolder() = default;

  // The file's record. A cached one is returned as a copy with `profileID` added to its
  // ProfileIDs (the cache keeps its own list until the copy is Set). Otherwise the file is
  // loaded, cached at once with ProfileIDs [profileID] and NeedUpdate false, and returned; a load
  // failure caches nothing.
  virtual Result<PackageConfig> Get(const std::string& transactionID, const std::string& profileID,
                                    const std::string& packageName,
                                    const std::string& configFilePath) = 0;
  // Stores `config` under the file's key, replacing any earlier record.
  virtual void Set(const std::string& packageName, const std::string& configFilePath,
                   PackageConfig config) = 0;
  // Every record whose NeedUpdate is true, in no particular order.
  virtual std::vector<PackageConfig> GetUpdatedConfig() const = 0;
  // The folders to remove after the run, once each: those this holder extracted an archive into
  // itself (updated or not, so none can serve a later run stale content) and that lie inside the
  // agent's tree (fsutil::RemovableExtractFolder). A folder that existed before is used but never
  // listed.
  virtual std::vector<std::string> ExtractedFolders() const = 0;
};

class PackageConfigHolder final : public ConfigHolder {
 public:
  PackageConfigHolder(std::string baseDirLocation, PackageRecordMap packageRecordMap);

  Result<PackageConfig> Get(const std::string& transactionID, const std::string& profileID,
                            const std::string& packageName,
                            const std::string& configFilePath) override;
  void Set(const std::string& packageName, const std::string& configFilePath,
           PackageConfig config) override;
  std::vector<PackageConfig> GetUpdatedConfig() const override;
  std::vector<std::string> ExtractedFolders() const override;

  // The agent folder every configuration path resolves against.
  const std::string BaseDirLocation;

 private:
  struct Loaded {
    std::string bytes;
    std::string extractedFolder;
  };
  Result<Loaded> getConfigJsonFromPackage(const std::string& transactionID,
                                          const std::string& packageName,
                                          const std::string& configFilePath);
  Result<Loaded> getConfigFromPackageZip(const std::string& transactionID,
                                         const std::string& packageName,
                                         const store::PackageInstallationStatus& record,
                                         const std::string& configFilePath);

  std::map<std::string, PackageConfig> packageConfigMap_;
  PackageRecordMap packageRecordMap_;
  std::set<std::string> extracted_;
};

// The whole file. Failure: "error reading configs from file: <path> with error: <error>".
extern Seam<Result<std::string>(const std::string& path)> ReadConfigFile;

// Replaces the file at `path` with `bytes` crash-safely, through the one writer of configuration
// files (fsutil::WriteFileAtomic): after a crash the file holds its old or its new content.
extern Seam<Error(const std::string& path, const std::string& bytes)> WriteConfigFile;

}  // namespace tarvex::profiles
