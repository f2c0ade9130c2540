#pragma once

// The package authors' packing: a folder holding "manifest.json" and the package's files made
// into the package archive, with the digest of every file the manifest adds filled in, checked
// with the same code as ValidatePackage before anything is written, and written so that the same
// folder always gives the same bytes.

#include <cstddef>
#include <string>
#include <vector>

#include "authoring/findings.h"
#include "base/error.h"

namespace tarvex::authoring {

struct PackOptions {
  std::string Folder;
  std::string Output;
  // For File Add operations whose manifest states no fileHashType: MD5, SHA1 or SHA256.
  std::string DigestType = "SHA256";
};

// One fileHash written into the manifest.
struct FilledDigest {
  std::string Location;  // "manifest.json: operations[0].fileHash", as findings name it
  std::string File;      // the operation's name
  std::string Type;      // as the manifest states it, or the one given
  std::string Digest;    // lower-case hex
  bool TypeAdded = false;
};

struct PackOutcome {
  std::vector<FilledDigest> Filled;
  std::size_t Files = 0;
  // What ValidatePackage finds in the archive: before writing (with errors nothing is written)
  // and, when written, in the written file.
  std::vector<Finding> Findings;
  bool Written = false;
};

// Packs `options.Folder` into `options.Output`.
//
// The manifest keeps its bytes except where a digest is filled: every File Add operation (install
// and uninstall lists) whose named file is in the folder gets the file's digest as its fileHash,
// in the type its fileHashType states, or else in `DigestType`, which is then written as its
// fileHashType too (the installer would otherwise read the digest as MD5). Operations whose name
// or digest fields are templated, and those whose type is NONE or one the installer does not
// know, are left as written (ValidatePackage says what is wrong with the latter).
//
// The archive holds every regular file under the folder (the output itself and its temporary
// stand-ins excluded), entries in byte order of their "/"-separated names, each dated
// 1980-01-01 00:00 and marked as made on Unix with mode 0755 when its owner may execute it,
// else 0644. It is checked before writing: with error findings nothing is written and
// `Written` stays false. Otherwise it goes to `Output` through the crash-safe writer (no partial
// file under that name, ever) and the written file is checked again.
//
// Errors (nothing written): no folder, no manifest.json in it, a symbolic link or special file
// in it (an archive with one is refused by the installer), a file that cannot be read, an
// unknown `DigestType`, or a failure to write.
Result<PackOutcome> Pack(const PackOptions& options);

}  // namespace tarvex::authoring
