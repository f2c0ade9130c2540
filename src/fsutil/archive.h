#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "fsutil/checksum.h"

namespace tarvex::fsutil {

// Extracts the zip archive at `archivePath` into `folder`, entries in archive order.
// `folder` is created when missing (one level: its parent must exist). Parent folders of entries
// are created as needed (0777 less the umask); files get the permission bits their entry
// carries (without set-id or sticky bits); existing files are overwritten and files the archive
// does not name are left alone.
// Before anything is written, every entry name is checked: a name whose target would lie outside
// `folder` (".." climbing out, an absolute name, a drive letter, backslashes used to climb), a
// symbolic link or another special entry makes the whole extraction fail with nothing written.
// A folder inside `folder` that is a symbolic link is never followed.
// The first failure stops the extraction; what was extracted before it stays in place.
extern Seam<Error(std::string_view txn, const std::string& archivePath, const std::string& folder)>
    Unzip;

// Where a package archive is extracted: beside itself, under its path without the extension
// (the text from the last "." that follows the last separator, either kind; a path without one is
// returned whole). The package step, the profiles' configuration holder and the clean-up of
// folders a cut-short run left all name the folder through this.
std::string ExtractFolderOf(const std::string& archivePath);

// Whether an extract folder is one the run may remove with everything in it: only when the
// folder, cleaned, lies below `agentRoot` (both taken against the working folder; the root
// itself does not count). The archive path is a database row's text, so a ".." in it or an
// absolute path elsewhere must never aim a removal outside the agent's tree. Purely lexical, like
// the other confinement rules: a link inside the tree that points elsewhere is not detected.
bool RemovableExtractFolder(const std::string& folder, const std::string& agentRoot);

// The check every entry name passes before anything is written: where the entry lands below the
// extraction folder ("/"-separated, "." and ".." resolved, backslashes taken as separators;
// empty for the folder itself), or nothing when it would not stay inside: an absolute name, a
// drive letter (also one that only the cleaning brings to the front), a ".." climbing above the
// folder at any point, or a NUL byte.
std::optional<std::string> ConfinedEntryPath(std::string_view name);

// An entry that UnzipEach could not extract: the error Unzip would have stopped at, and for a
// name or kind of entry that Unzip refuses, the reason alone ("symbolic links are not
// extracted", "its target lies outside the extraction folder").
struct EntryProblem {
  std::string Name;
  std::string Why;  // empty unless refused
  Error Err;
};

// Digests UnzipEach works out from the bytes it writes, for a caller that would otherwise read
// the files back. Paths are below the extraction folder, as ConfinedEntryPath gives them.
struct ExtractDigests {
  // The digest types (MD5, SHA1, SHA256) wanted of the file at a path.
  std::unordered_map<std::string, std::vector<checksum::Type>> Wanted;
  // Filled by UnzipEach: for a path, each wanted type's name and the lower-case hex digest of the
  // file written there. Only files written in one piece from memory are listed; a path is left
  // out when its entry streamed or failed, when two entries land on it (also when their names
  // differ only in ASCII case, which some file systems take for one name) or when its name is
  // not ASCII: the caller reads those files itself.
  std::unordered_map<std::string, std::map<std::string, std::string>> Found;
};

// Unzip for tools that report every problem of a package at once: the same rules, but an entry
// Unzip would refuse or fail on is skipped and listed in `problems` (in archive order: refused
// names first, then failures while writing), and the extraction goes on with the next one. Only a
// failure to open the archive or create `folder` is returned. With `threads` above 1 that many
// threads extract at once, each through its own handle on the archive. With `digests`, the
// digests it asks for are worked out on the way.
Error UnzipEach(std::string_view txn, const std::string& archivePath, const std::string& folder,
                std::vector<EntryProblem>& problems, unsigned threads = 1,
                ExtractDigests* digests = nullptr);

// The content of the archive's entry named exactly `name`, read without extracting anything:
// nothing when the archive cannot be opened, has no such entry, or the entry is a folder, is
// larger than `limit` or cannot be read whole. For a look ahead (the manifest, before the
// extraction); the extraction itself still decides what the archive holds.
std::optional<std::string> PeekEntry(const std::string& archivePath, const std::string& name,
                                     std::size_t limit);

}  // namespace tarvex::fsutil
