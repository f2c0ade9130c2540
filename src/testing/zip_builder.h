#pragma once

// Builds real zip archives for tests: files with chosen Unix modes or MS-DOS attributes,
// folder entries, symbolic links and names no honest archiver would write ("../x", "/abs",
// "C:\x"), stored or deflated.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvex::testing {

class ZipBuilder {
 public:
  // A file entry made on Unix with `mode` (type bits included, e.g. 0100755).
  ZipBuilder& File(std::string name, std::string content, std::uint32_t mode = 0100644);
  // A file entry made on MS-DOS/Windows with the given attribute byte (0x01 read-only).
  ZipBuilder& DosFile(std::string name, std::string content, std::uint8_t attributes = 0);
  // A folder entry; `name` should end in "/".
  ZipBuilder& Dir(std::string name, std::uint32_t mode = 040755);
  // A symbolic link entry pointing at `target`.
  ZipBuilder& Symlink(std::string name, std::string target);
  // Entries added from now on are stored (not compressed) when true; deflated at `level` when
  // false (1 fastest .. 9 smallest, 0 the library default).
  ZipBuilder& Stored(bool stored, int level = 0);

  // Writes the archive, replacing `path`.
  Error Write(const std::string& path) const;

 private:
  struct Entry {
    std::string name;
    std::string content;
    bool directory = false;
    bool unix = true;
    std::uint32_t attributes = 0;
    bool stored = false;
    int level = 0;
  };
  std::vector<Entry> entries_;
  bool stored_ = false;
  int level_ = 0;
};

}  // namespace tarvex::testing
