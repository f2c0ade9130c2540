/*
 * Decides whether a package may be applied here. ValidateManifest first matches the running system
 * against the manifest's exclusions, then compares the installed agent core's version with the
 * required minimum; the first failure ends the check. Versions are compared as integers that
 * normalize builds and ParseInt64 reads. A bad minimum refuses the package, while an unreadable
 * installed version is only logged, and exceptions are turned into returned errors.
 */
#include "manifest/validator.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/ascii.h"
#include "base/format.h"
#include "errors/stack_text.h"
#include "fsutil/os_info.h"
#include "log/log.h"
#include "errors/fault.h"
#include "platform/file_version.h"

namespace tarvex::manifest {
namespace {

constexpr char kValidateCode[] = "TXValidateManifestError";

// False for an empty list, so callers decide beforehand what an empty list means.
bool AnyMatches(const std::vector<store::OS>& list, const store::OS& running) {
  return std::any_of(list.begin(), list.end(),
                     [&](const store::OS& entry) { return MatchesOS(entry, running); });
}

// The signed decimal reading of the folded version, with the two reasons such a reading fails.
Result<std::int64_t> ParseInt64(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign or empty text leaves no digits and is refused here, since all_of alone would
  // accept an empty range.
  bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
  if (!allDigits) return Error(Format("parsing %q: invalid syntax", text));
  // Accumulate toward the negative side so the smallest value still fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. The division truncates
    // toward zero, which gives the exact limit: at -922337203685477580 a further 8 reaches the
    // minimum and passes, while a 9 makes the limit -922337203685477579 and fails.
    if (value < (kMin + d) / 10) return Error(Format("parsing %q: value out of range", text));
    value = value * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is out
    // of range and must not be negated.
    if (value == kMin) return Error(Format("parsing %q: value out of range", text));
    value = -value;
  }
  return value;
}

}  // namespace

store::OS RunningOS() { return fsutil::GetOSInfo(); }

bool MatchesOS(const store::OS& entry, const store::OS& running) {
  // The search runs one way: entry "server 2019" is found in "Windows Server 2019 Datacenter", but
  // a longer entry name is not found in a shorter running name.
  return AsciiUpper(entry.Type) == AsciiUpper(running.Type) &&
         AsciiUpper(running.Name).find(AsciiUpper(entry.Name)) != std::string::npos;
}

Error ValidateOperatingSystem(const std::vector<store::OS>& exclusionList) {
  // An empty list returns before the system is queried, so a fault in that query cannot affect
  // such a manifest.
  if (exclusionList.empty()) return Error();
  store::OS running = RunningOS();
  if (!AnyMatches(exclusionList, running)) return Error();
  return Error(Format("%s | %s | %s : Package not supported for this OS %+v", "Internal",
                      "Operational", kValidateCode, running));
}

Error ValideOnlyOnOS(const std::vector<store::OS>& inclusionList) {
  // Needed because no entry matches in an empty list, which would otherwise refuse every system.
  if (inclusionList.empty()) return Error();
  store::OS running = RunningOS();
  if (AnyMatches(inclusionList, running)) return Error();
  return Error(Format("Package not supported for this OS %+v", running));
}

Error ValidateManifest(const std::string& transactionID, const store::PackageManifest& manifest) {
  try {
    if (Error err = ValidateOperatingSystem(manifest.UnsupportedOS); err) {
      // The inner error is passed along as well as formatted into the message.
      return Error(Format("%s : OS Error: %+v", kValidateCode, err), err);
    }
    return validateAgentVersion(transactionID, manifest.MinimumAgentVersion);
  } catch (...) {
    // Both texts are taken while the exception is still being handled, and before logging, since
    // the returned error needs them even if logging throws.
    std::string fault = errors::CurrentFaultValue();
    std::string stack = errors::CurrentStackText();
    try {
      log::Get().Error(transactionID, kValidateCode, "%s : Recovered Error : %v - Stack Trace : %v",
                       kValidateCode, fault, stack);
    } catch (...) {
      // The check's answer matters more than its log line.
    }
    return Error(Format("Error : %v, StackTrace : %s", fault, stack));
  }
}

Result<std::int64_t> normalize(std::string_view version, int width) {
  std::string folded;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    std::string_view part =
        version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The comparison guards the unsigned subtraction, which would wrap for a part longer than the
    // width. With width 4, "10.0.1" folds to "001000000001", read as 1000000001.
    if (static_cast<int>(part.size()) < width) folded.append(width - part.size(), '0');
    folded += part;
    if (dot == std::string_view::npos) break;
    // After a trailing dot this equals the text's length, which substr accepts, so the last part
    // is empty and becomes all zeros.
    start = dot + 1;
  }
  return ParseInt64(folded);
}

Error validateAgentVersion(const std::string& transactionID, const std::string& minimum) {
  if (minimum.empty()) return Error(Format("%s : Minimum agent version blank", kValidateCode));
  // The minimum is checked before the installed file is touched, so a malformed one refuses the
  // package whatever is installed.
  auto wanted = normalize(minimum, 4);
  if (!wanted.ok()) {
    return Error(Format("%s : Unable to normalize request Agent version %s; Error %+v",
                        kValidateCode, minimum, wanted.error()),
                 wanted.error());
  }

  std::string path = std::string(kAgentCoreFolder) + std::string(kAgentCoreExecutable);
  auto current = GetAgentVersion(transactionID, path);
  std::string currentText = current.ok() ? *current : std::string();
  if (!current.ok() || currentText.empty()) {
    // An unreadable installed version must not block the package: the agent core may be one
    // that carries no version resource.
    log::Get().Error(transactionID, kValidateCode,
                     "%s : Unable to retrieve Agent version %s: Error : %v", kValidateCode,
                     currentText, current.error());
    return Error();
  }
  // Must use the same width as the minimum, or the two integers could not be compared.
  auto have = normalize(currentText, 4);
  if (!have.ok()) {
    log::Get().Error(transactionID, kValidateCode,
                     "%s : Unable to normalize current Agent version %s: Error : %v", kValidateCode,
                     currentText, have.error());
    return Error();
  }

  log::Get().Info(transactionID,
                  "current Agent Version %s -> %d, minimum required Agent Version %s -> %d",
                  currentText, *have, minimum, *wanted);
  if (*have < *wanted) {
    return Error(Format("%s : current Agent Version %s less than minimum required Agent Version %s",
                        kValidateCode, currentText, minimum));
  }
  return Error();
}

Result<std::string> GetAgentVersion(const std::string& /*transactionID*/, const std::string& path) {
  if (path.empty()) return Error("NoPathFound");
  platform::ProductVersionResult r = platform::ReadProductVersion(path);
  using Step = platform::VersionQueryStep;
  switch (r.failedStep) {
    case Step::kNone:
      return r.version;
    case Step::kInfoSize:
      return Error("FileSizeLessThanZero", r.error);
    case Step::kInfoRead:
      return Error("FileVersionError", r.error);
    case Step::kRoot:
      return Error("FileQueryValueError", r.error);
    case Step::kTranslation:
      return Error("QueryValueTranslationError", r.error);
    case Step::kTranslationEmpty:
      return Error("TranslationLengthError", r.error);
    case Step::kProductVersion:
      return Error("ErrAppVersionNotFound", r.error);
  }
  // Reached only when failedStep holds none of the values handled above.
  return Error("ErrAppVersionNotFound", r.error);
}

}  // namespace tarvex::manifest
