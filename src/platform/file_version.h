#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvex::platform {

// The query that failed while reading a product version. The steps are those of the Windows
// version API (size, read, root query, translation query, string query), so callers can report
// each the same way on every platform.
enum class VersionQueryStep {
  kNone,              // success
  kInfoSize,          // no version information: the file is missing or unreadable, not an
                      // executable image, or has no (or an empty) version resource
  kInfoRead,          // the version information was found but could not be read
  kRoot,              // the root block is damaged or does not fit the version information
  kTranslation,       // "\VarFileInfo\Translation" is missing, does not fit its block, or its
                      // length is not a whole number of 4-byte entries
  kTranslationEmpty,  // the translation table has no entries
  kProductVersion,    // "\StringFileInfo\<first translation>\ProductVersion" is missing or
                      // does not fit its block
};

struct ProductVersionResult {
  std::string version;  // UTF-8, cut at the first NUL; may be empty even on success
  VersionQueryStep failedStep = VersionQueryStep::kNone;
  Error error;  // why the step failed, in the system's words ("open /x: no such file or directory")

  bool ok() const { return failedStep == VersionQueryStep::kNone; }
};

// The "ProductVersion" string of an executable's version resource, for the first language and
// code page of its translation table. Never throws; a damaged or truncated file is reported as a
// failed step and is never read outside its bounds. Reads the file, changes nothing. Any thread.
ProductVersionResult ReadProductVersion(const std::string& path);

// The same reading over the bytes of an image held in memory; `name` only labels the messages.
// This is the portable reader the POSIX backend uses, exposed so it can be exercised on damaged
// input without files.
ProductVersionResult ReadProductVersionFromImage(std::string_view image,
                                                 std::string_view name = "image");

}  // namespace tarvex::platform
