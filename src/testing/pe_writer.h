#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarvex::testing {

// One "StringFileInfo" table: its key is the language and code page as 8 hex digits
// ("040904B0"), its strings are name and value pairs in UTF-8.
struct VersionStringTable {
  std::string key;
  std::vector<std::pair<std::string, std::string>> strings;
};

// What goes into a minimal Windows executable image. The defaults give a PE32 image whose
// version resource holds ProductVersion "1.2.3.4" for US English, Unicode.
struct PeImageOptions {
  bool pe32Plus = false;
  // false: the image has no resource section at all.
  bool resources = true;
  // false: the resource section holds other resources but no version resource.
  bool versionResource = true;
  // The translation table, each entry a language and a code page. nullopt leaves out
  // "VarFileInfo" altogether; an empty list writes a table with no entries.
  std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> translations =
      std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0x0409, 0x04B0}};
  // An empty list leaves out "StringFileInfo".
  std::vector<VersionStringTable> stringTables = {{"040904B0", {{"ProductVersion", "1.2.3.4"}}}};
};

// The defaults with another product version.
PeImageOptions PeWithProductVersion(std::string version);

struct PeImage {
  std::string bytes;
  // Where the version resource's data lies in `bytes`; both 0 when there is none.
  std::size_t versionOffset = 0;
  std::size_t versionSize = 0;
};

PeImage BuildPeImage(const PeImageOptions& options);

// Writes BuildPeImage(options).bytes to `path`, replacing any file there.
Error WritePeImage(const std::string& path, const PeImageOptions& options);

}  // namespace tarvex::testing
