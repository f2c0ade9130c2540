#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tarvex::app {

struct SymanticVersion {
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Patch = 0;
  std::int32_t Build = 0;

  std::string String() const;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Major", "major", s.Major);
    v("Minor", "minor", s.Minor);
    v("Patch", "patch", s.Patch);
    v("Build", "build", s.Build);
  }
};

struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("FileVersion", "FileVersion", s.FileVersion);
    v("ProductVersion", "ProductVersion", s.ProductVersion);
    v("FileType", "FileType", s.FileType);
  }
};

struct StringFileInfo {
  std::string Description;
  std::string Copyright;
  std::string Filename;
  std::string ProductVersion;
  std::string ProductName;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Description", "FileDescription", s.Description);
    v("Copyright", "LegalCopyright", s.Copyright);
    v("Filename", "OriginalFilename", s.Filename);
    v("ProductVersion", "ProductVersion", s.ProductVersion);
    v("ProductName", "ProductName", s.ProductName);
  }
};

struct Metadata {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
  Time RunningSince;
  Time CompiledOn;
  std::string BuildSHA;

  // Only the two version-resource parts come from the version JSON; the rest is set at start.
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("FixedFileInfo", "FixedFileInfo", s.FixedFileInfo);
    v("StringFileInfo", "StringFileInfo", s.StringFileInfo);
  }
};

// The record the "Version" command prints, keys in this order.
struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  Time LastModifiedOn;
  std::string BuildSHA;
  Time CompiledOn;
  Time RunningSince;
};

// The process-wide metadata: built on the first call from the build-time inputs, then returned
// unchanged. A version JSON that does not decode is reported with the partly filled metadata.
std::pair<Metadata, tarvex::Error> GetMetadata();
Result<Version> CreateVersion();
// One line of compact JSON, no line break.
tarvex::Error WriteVersion(std::ostream& out);

// Build-time inputs, replaceable by tests before the first GetMetadata.
struct BuildInputs {
  std::string versionInfoJson;
  std::string compiledOn;  // RFC 1123 with numeric zone
  std::string buildSha;
};
void SetBuildInputsForTesting(const BuildInputs& inputs);  // also forgets the built metadata

}  // namespace tarvex::app
