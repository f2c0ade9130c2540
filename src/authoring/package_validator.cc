/*
 * Checks a package archive against the installer's rules without installing it. The archive is
 * unpacked into a temporary folder, its manifest is decoded, and the operations are checked
 * against the unpacked files and a made-up agent root. One Checker serves one run: the walk over
 * the manifest adds findings and queues digest comparisons, which run on several threads at the
 * end. Findings and queued comparisons draw their order numbers from one counter, so the final
 * sort puts each digest result where the walk met its operation.
 */
#include "authoring/package_validator.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "authoring/scratch.h"
#include "base/ascii.h"
#include "base/format.h"
#include "config/config.h"
#include "fsutil/archive.h"
#include "fsutil/checksum.h"
#include "fsutil/file_utils.h"
#include "json/bind.h"
#include "jsonpatch/patch.h"
#include "manifest/service.h"
#include "manifest/template.h"
#include "manifest/validator.h"
#include "net/download_actions.h"
#include "operators/file_operator.h"
#include "operators/merge_operator.h"
#include "operators/paths.h"
#include "platform/file.h"
#include "store/status_store.h"

namespace tarvex::authoring {
namespace {

namespace fs = std::filesystem;
using json::Json;
using operators::ResolveInside;
using operators::RootItself;

constexpr std::string_view kManifest = manifest::kManifestFileName;

// Paths in the agent tree are confined lexically, so any absolute folder stands for the root.
const fs::path& AgentRoot() {
  static const fs::path root = fs::path("/agent-root");
  return root;
}

// The system types the installer reports for itself (windows, and linux for this build).
bool KnownSystemType(std::string_view type) {
  std::string upper = AsciiUpper(type);
  return upper == "WINDOWS" || upper == "LINUX";
}

// Counts the insertions, deletions and replacements of single characters that turn one word into
// the other, ASCII case ignored, and keeps just one row of the usual table. "Ad" against "Add"
// gives 1, "stop" against "Stop" gives 0.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value one column to the left. row is overwritten in place, so that
    // value has to be saved before the inner loop replaces it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      bool same = AsciiLower(a.substr(i - 1, 1)) == AsciiLower(b.substr(j - 1, 1));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// " (did you mean "X"?)" for the nearest known word a slip of the keyboard away, else "".
std::string Hint(std::string_view word, const std::vector<std::string>& known) {
  std::string best;
  // One more than the largest distance accepted, so 0 to 2 can match. The test below is strict, so
  // on a tie the word listed first stays.
  std::size_t bestDistance = 3;
  for (const std::string& k : known) {
    std::size_t d = EditDistance(word, k);
    // The second condition keeps short words from matching by having all their letters replaced: a
    // word of up to two characters accepts a distance of 1 at most, longer ones 2. An empty word
    // therefore gets no hint of "Add", which is 3 away.
    if (d < bestDistance && d < std::max<std::size_t>(word.size(), 2)) {
      best = k;
      bestDistance = d;
    }
  }
  return best.empty() ? std::string() : Format(" (did you mean %q?)", best);
}

bool Contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// What the manifest reader expects for a field, in the author's words.
template <class T>
std::string Expected() {
  using U = std::remove_cvref_t<T>;
  // The order of the branches matters: is_integral_v holds for bool too, and a list of texts is
  // also a vector, so the narrower cases have to come first.
  if constexpr (std::is_same_v<U, std::string>)
    return "a text";
  else if constexpr (std::is_same_v<U, bool>)
    return "true or false";
  else if constexpr (std::is_integral_v<U>)
    return "a whole number";
  else if constexpr (std::is_same_v<U, std::vector<std::string>>)
    return "a list of texts";
  else if constexpr (std::is_same_v<U, std::map<std::string, std::string>>)
    return "an object of texts";
  else if constexpr (json::binddetail::IsVector<U>::value)
    return "a list of objects";
  else
    return "an object";
}

// Names a found value for wrongKind. A number is shown with its value, as in "the number 1.5",
// because the value can be the reason it does not fit; the other kinds are named without theirs.
std::string Kind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "a text";
    case Json::value_t::boolean:
      return "true or false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "the number " + j.dump();
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "null";
  }
}

template <class T>
struct IsRecordList : std::false_type {};
// Picks the lists that decode walks element by element, so that a problem is reported under its
// own index. A list of texts is not one of them and is decoded as a single value.
template <class T>
struct IsRecordList<std::vector<T>> : std::bool_constant<json::binddetail::IsRecord<T>> {};

// The empty pointer is the top of the manifest, where the key stands alone: "" and "name" give
// "name", "operations[3]" and "name" give "operations[3].name".
std::string Join(const std::string& pointer, std::string_view key) {
  return pointer.empty() ? std::string(key) : pointer + "." + std::string(key);
}

std::string Index(const std::string& pointer, std::size_t i) {
  return pointer + "[" + std::to_string(i) + "]";
}

// Extraction and digests run on up to four threads: they read and write every byte of the
// package, and the cores are there to share the work.
unsigned Threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// The digests the manifest's File operations may ask of package files, read from the archive's
// manifest before the extraction so that the extraction works them out from the bytes it
// writes: every object of the manifest with a non-empty "fileHash" and a "name", whatever list
// holds it (keys in any case, as the manifest reader takes them). A guess only: what the checks
// below find in the extracted manifest decides which digests are compared, and a file the guess
// missed is read back.
std::unordered_map<std::string, std::vector<fsutil::checksum::Type>> DigestsWanted(
    const std::string& packagePath) {
  std::unordered_map<std::string, std::vector<fsutil::checksum::Type>> wanted;
  // A manifest is text; one of this size is already far beyond any real package's.
  constexpr std::size_t kManifestLimit = std::size_t{64} << 20;
  std::optional<std::string> bytes =
      fsutil::PeekEntry(packagePath, std::string(kManifest), kManifestLimit);
  // Giving up here costs time but no finding: with no digest prepared, mismatch passes the file to
  // ValidateChecksum.
  if (!bytes) return wanted;
  Result<Json> doc = json::ParseFirstValue(*bytes);
  if (!doc.ok()) return wanted;
  // Returns the first string whose key matches in any case. A key that is absent and one that
  // holds another kind of value both read as empty text.
  auto text = [](const Json& object, std::string_view key) -> std::string {
    for (const auto& [k, v] : object.items()) {
      if (EqualFoldAscii(k, key) && v.is_string()) return v.get<std::string>();
    }
    return {};
  };
  // A stack of its own takes the place of recursion, so deep nesting does not use up the call
  // stack. The pointers lead into doc, which must stay unchanged until the loop ends.
  std::vector<const Json*> pending{&*doc};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (const Json& item : *node) pending.push_back(&item);
      continue;
    }
    if (!node->is_object()) continue;
    // Children are queued before the tests below, whose continue would otherwise leave out
    // whatever lies under an object without a digest.
    for (const auto& item : node->items()) pending.push_back(&item.value());
    const std::string hash = text(*node, "fileHash");
    if (hash.empty()) continue;
    const std::string type = text(*node, "fileHashType");
    const fsutil::checksum::Type t = fsutil::checksum::GetType(type.empty() ? "MD5" : type);
    auto place = fsutil::ConfinedEntryPath(text(*node, "name"));
    if (t == fsutil::checksum::kNone || !place || place->empty()) continue;
    auto& types = wanted[*place];
    // Two operations that ask for the MD5 of one file lead to one entry, while MD5 and SHA256 for
    // the same file are both kept.
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  }
  return wanted;
}

// A package file whose digest is compared once every other check has run (the comparisons read
// every byte and so run side by side).
struct DigestJob {
  // Drawn from the Checker's counter when the job is queued, not when it is compared, so the
  // result sorts in among the findings of its operation.
  std::size_t order = 0;
  std::string location;
  std::string name;
  std::string path;
  std::string hash;
  // As the manifest has it; empty stands for MD5.
  std::string type;
};

// What an earlier operation of the same list leaves in an environment variable for templates.
struct WebValue {
  // The operation that sets the variable, named in the message when the value cannot serve a
  // template.
  std::string pointer;
  // Set for ValueAs of exactly "Base64"; such a text is not the JSON object a template needs.
  bool base64 = false;
};

// Meant for one package: Run fills the members in a fixed order and the checks rely on it. The
// endpoint facts are held by reference and have to outlive the object.
class Checker {
 public:
  explicit Checker(const EndpointFacts& facts) : facts_(facts) {}

  std::vector<Finding> Run(const std::string& packagePath) {
    // Has to stay alive until the end of Run, since package_ lies below it and the digest
    // comparisons still open files there.
    auto scratch = TempDir::Make();
    if (!scratch.ok()) {
      add(Severity::kError, packagePath,
          Format("no temporary folder to extract the package into: %v", scratch.error()));
      return take();
    }
    package_ = scratch->path() / "package";
    std::vector<fsutil::EntryProblem> problems;
    // Must come before the extraction, which gets digests_ to work these digests out while it
    // writes the files; mismatch later looks them up in Found.
    digests_.Wanted = DigestsWanted(packagePath);
    // An error here ends the check because there is no tree to look at. Trouble with single
    // entries comes back in problems instead, and the manifest is still checked against whatever
    // was unpacked.
    if (Error err = fsutil::UnzipEach("validate", packagePath, package_.string(), problems,
                                      Threads(), &digests_)) {
      add(Severity::kError, packagePath, err.message());
      return take();
    }
    for (const fsutil::EntryProblem& p : problems) {
      add(Severity::kError, p.Name,
          p.Why.empty()
              ? p.Err.message()
              : Format("the installer refuses this entry (%s) and with it the package", p.Why));
    }
    // The order is fixed: checkManifestFile queues the jobs that runDigests compares, and take()
    // sorts the findings of both, so it has to be last.
    checkManifestFile(problems);
    runDigests();
    return take();
  }

 private:
  // Digest findings are added last but carry earlier numbers: a comparison queued as number 4
  // comes out between findings 3 and 5. The list is emptied by the call.
  std::vector<Finding> take() {
    std::stable_sort(findings_.begin(), findings_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Finding> out;
    out.reserve(findings_.size());
    for (auto& [order, f] : findings_) out.push_back(std::move(f));
    findings_.clear();
    return out;
  }

  // This form takes a number drawn earlier and is what runDigests uses; the form below draws the
  // next one.
  void add(Severity s, std::string location, std::string message, std::size_t order) {
    findings_.push_back({order, Finding{s, std::move(location), std::move(message)}});
  }
  void add(Severity s, std::string location, std::string message) {
    add(s, std::move(location), std::move(message), next_++);
  }
  // An empty pointer means the manifest as a whole and gives the file name alone, without a colon.
  static std::string at(const std::string& pointer) {
    return pointer.empty() ? std::string(kManifest) : std::string(kManifest) + ": " + pointer;
  }
  void error(const std::string& pointer, std::string message) {
    add(Severity::kError, at(pointer), std::move(message));
  }
  void warning(const std::string& pointer, std::string message) {
    add(Severity::kWarning, at(pointer), std::move(message));
  }

  // ---- the manifest file and its JSON ----

  void checkManifestFile(const std::vector<fsutil::EntryProblem>& problems) {
    const fs::path path = package_ / kManifest;
    std::error_code ec;
    // With an error code passed in, a status that cannot be read gives false like an absent file,
    // so both take this branch instead of throwing.
    if (!fs::is_regular_file(path, ec)) {
      for (const auto& p : problems) {
        if (p.Name == kManifest) return;  // already reported
      }
      error("", Format("not found at the top of the archive: the installer fails the "
                       "package%s",
                       manifestElsewhere()));
      return;
    }
    Result<std::string> bytes = platform::ReadWholeFile(path.string());
    if (!bytes.ok()) {
      error("", bytes.error().message());
      return;
    }
    // The installer's own reader decides whether the manifest can be read at all; the walk
    // below says where each problem is and goes on past it.
    auto [decoded, readErr] = manifest::ReadManifest(path.string());
    // Tested before the parse, so that a blank file, or one that starts with a closing bracket,
    // gets its own message and not a general parse error.
    std::size_t first = bytes->find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (*bytes)[first] == ']' || (*bytes)[first] == '}') {
      error("", "holds no JSON value (JSONInvalidStream): the installer fails the package");
      return;
    }
    Result<Json> doc = json::ParseFirstValue(*bytes);
    if (!doc.ok()) {
      error("", Format("not valid JSON: %v (JSONFailedToDeserialize): the installer fails the "
                       "package",
                       doc.error()));
      return;
    }
    // accept() wants the whole text to be one JSON value, while the parse above stops caring after
    // the first. A manifest like "{} x" gets past the parse and is caught here.
    if (!Json::accept(*bytes)) {
      warning("", "text after the first JSON value is ignored");
    }
    store::PackageManifest m;
    // Counted up by wrongKind during the walk. When it is still 0 although the reader failed, the
    // walk found no place to blame, and the reader's own error is reported for the whole manifest.
    errorsInJson_ = 0;
    decode(*doc, m, "");
    if (readErr && errorsInJson_ == 0) {
      error("", Format("%s: %s: the installer fails the package", readErr.message(),
                       readErr.cause().message()));
    }
    // A list or a text at the top has been reported by decode already. Checking the untouched
    // record would add findings that mislead, such as a blank minimumAgentVersion.
    if (!doc->is_object() && !doc->is_null()) return;  // a null reads as an empty manifest
    checkManifest(m);
  }

  // " (found at x/manifest.json: ...)" when the manifest sits one folder down, as it does when
  // a folder was zipped instead of its contents.
  std::string manifestElsewhere() const {
    // An error during the search ends the loop and leaves the hint out; the finding it would have
    // been added to is reported all the same.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(package_, ec), end; !ec && it != end;
         it.increment(ec)) {
      // depth() is 0 for what lies directly in package_, so 1 is an entry of a top-level folder,
      // as in x/manifest.json. Anything deeper is not taken as a folder zipped by mistake.
      if (it->path().filename() == kManifest && it.depth() <= 1) {
        return Format(" (found at %s: zip the folder's contents, not the folder)",
                      it->path().lexically_relative(package_).generic_string());
      }
    }
    return "";
  }

  // Decodes what it can of `j` into `out` by the reader's rules (keys exactly, then without
  // regard to case; null leaves a field alone), reporting every value of the wrong kind and every
  // key no field takes, and going on past them.
  template <class T>
  void decode(const Json& j, T& out, const std::string& pointer) {
    using U = std::remove_cvref_t<T>;
    // A record with a from hook is not walked field by field; it goes to json::Decode as a whole
    // in the last branch.
    if constexpr (json::binddetail::IsRecord<U> && !json::binddetail::HasFromHook<U>) {
      if (j.is_null()) return;
      if (!j.is_object()) {
        wrongKind(pointer, Expected<U>(), j);
        return;
      }
      for (const auto& item : j.items()) {
        const std::string& key = item.key();
        const Json& value = item.value();
        bool done = false;
        auto visit = [&](bool exact) {
          U::Fields(out, [&](std::string_view, std::string_view declared, auto& member) {
            // Fields visits every declared field and cannot be stopped early, so this flag makes
            // the first match the one that takes the value.
            if (done) return;
            std::string_view name = json::binddetail::ParseKey(declared).name;
            if (exact ? name == key : EqualFoldAscii(name, key)) {
              done = true;
              decode(value, member, Join(pointer, name));
            }
          });
        };
        // The exact pass covers all fields before the loose one starts. In a single pass, a field
        // that matches apart from case could take the value away from a later field that matches
        // exactly.
        visit(true);
        if (!done) visit(false);
        if (!done) {
          std::vector<std::string> known;
          U::Fields(out, [&](std::string_view, std::string_view declared, auto&) {
            known.emplace_back(json::binddetail::ParseKey(declared).name);
          });
          warning(Join(pointer, key),
                  Format("unknown key: the installer ignores it%s", Hint(key, known)));
        }
      }
    } else if constexpr (IsRecordList<U>::value) {
      if (j.is_null()) return;
      if (!j.is_array()) {
        wrongKind(pointer, Expected<U>(), j);
        return;
      }
      // The list gets its full length first, so an element that cannot be decoded stays at its
      // defaults and those after it keep the index they have in the JSON.
      out.assign(j.size(), typename U::value_type{});
      for (std::size_t i = 0; i < j.size(); ++i) decode(j[i], out[i], Index(pointer, i));
    } else {
      // The error's own text is dropped for wrongKind's, which gives the place, the kind expected
      // and the kind found.
      if (Error err = json::Decode(j, out)) wrongKind(pointer, Expected<U>(), j);
    }
  }

  void wrongKind(const std::string& pointer, const std::string& expected, const Json& found) {
    ++errorsInJson_;
    error(pointer, Format("expected %s, found %s: the installer cannot read the manifest", expected,
                          Kind(found)));
  }

  // ---- the manifest's meaning ----

  void checkManifest(const store::PackageManifest& m) {
    // Points at a local of checkManifestFile, so it is valid during the checks below and no longer
    // when runDigests starts. checkConfigurationOperation reads the manifest version through it.
    manifest_ = &m;
    checkManifestVersion(m);
    checkAgentVersion(m.MinimumAgentVersion);
    checkSystems("unsupportedOS", m.UnsupportedOS, SystemList::kPackageExclusion);
    if (!m.Arch.empty()) {
      warning("supportedArch",
              "not checked by the installer: the package installs on every "
              "architecture");
    }
    if (m.StallInstallation && m.Name != manifest::kOwnPackageName) {
      warning("stallInstallation",
              Format("only the installer's own package (%q) can stop the installation: ignored",
                     manifest::kOwnPackageName));
    }
    checkBackup(m.Backup);
    if (m.Operations.empty() && m.UninstallOperations.empty()) {
      warning("operations", "the package has no operations");
    }
    // Each call starts with a fresh ListState, so a variable set by an install operation does not
    // count as provided for the uninstall operations.
    checkList("operations", m.Operations, true);
    checkList("uninstallOperations", m.UninstallOperations, false);
  }

  void checkManifestVersion(const store::PackageManifest& m) {
    if (m.ManifestVersion == "2.0") return;
    bool configuration = false;
    for (const auto* list : {&m.Operations, &m.UninstallOperations}) {
      for (const auto& op : *list) configuration |= op.Type == "Configuration";
    }
    std::string trimmed(TrimSpace(m.ManifestVersion));
    char* end = nullptr;
    double number = std::strtod(trimmed.c_str(), &end);
    // The whole trimmed text has to be the number 2. "2", " 2.0" and "2.00" qualify and are warned
    // about; "2.0.0" does not, because strtod stops after "2.0" and text is left over.
    bool looksLikeTwo = !trimmed.empty() && end == trimmed.c_str() + trimmed.size() && number == 2;
    if (configuration && looksLikeTwo) {
      warning("manifest_version",
              Format("%q is not exactly \"2.0\": its Configuration operations are merges, not "
                     "JSON patches",
                     m.ManifestVersion));
    }
  }

  void checkAgentVersion(const std::string& minimum) {
    const std::string pointer = "minimumAgentVersion";
    if (minimum.empty()) {
      error(pointer,
            "missing: the installer refuses the package (TXValidateManifestError : "
            "Minimum agent version blank)");
      return;
    }
    Result<std::int64_t> wanted = manifest::normalize(minimum, 4);
    if (!wanted.ok()) {
      error(pointer, Format("%q is not a version the installer can read (%v): it refuses the "
                            "package",
                            minimum, wanted.error()));
      return;
    }
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      std::size_t dot = minimum.find('.', start);
      // For the last part dot is npos; the length is then far larger than the text, and substr
      // takes what remains.
      parts.push_back(std::string_view(minimum).substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (parts.size() < 4) {
      warning(pointer,
              Format("%q has %d parts: versions compare as their parts' four-digit groups "
                     "written one after the other, so it is lower than every version with more "
                     "parts (2.0.0 is lower than 1.0.0.0)",
                     minimum, parts.size()));
    }
    for (std::string_view part : parts) {
      if (part.size() > 4) {
        warning(pointer, Format("part %q is longer than four digits: the versions no longer "
                                "compare part by part",
                                part));
        break;
      }
    }
    // Without an agent version there is nothing to compare with. One that cannot be normalized is
    // passed over below without a finding, as it is no property of the package.
    if (facts_.AgentVersion.empty()) return;
    Result<std::int64_t> current = manifest::normalize(facts_.AgentVersion, 4);
    if (current.ok() && *current < *wanted) {
      error(pointer, Format("current Agent Version %s less than minimum required Agent Version "
                            "%s: the installer refuses the package",
                            facts_.AgentVersion, minimum));
    }
  }

  // Tells checkSystems what a match means: the first kind refuses the package, the second skips
  // the operation, and the third is what lets the operation run.
  enum class SystemList { kPackageExclusion, kOperationExclusion, kOperationInclusion };

  void checkSystems(const std::string& pointer, const std::vector<store::OS>& list,
                    SystemList kind) {
    // About endpoints in general: some entry names a system type the installer reports.
    // endpointMatches is about the one endpoint described by facts_.OS, which need not be given.
    bool anyCanMatch = false;
    bool endpointMatches = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const store::OS& entry = list[i];
      // Hides the member function at() inside the loop. error() and warning() still call that one,
      // so this has to be a bare pointer without the manifest's name.
      const std::string at = Index(pointer, i);
      if (entry.Type.empty()) {
        warning(Join(at, "type"), "missing: the entry matches no system");
      } else if (!KnownSystemType(entry.Type)) {
        warning(Join(at, "type"), Format("%q is no system type the installer reports (windows, "
                                         "linux): the entry matches no system",
                                         entry.Type));
      } else {
        anyCanMatch = true;
      }
      if (!entry.Version.empty()) {
        warning(Join(at, "version"), "not compared: the entry stands for every version");
      }
      if (facts_.OS && manifest::MatchesOS(entry, *facts_.OS)) {
        endpointMatches = true;
        if (kind == SystemList::kPackageExclusion) {
          error(at, Format("matches the endpoint's system: the installer refuses the package "
                           "(Package not supported for this OS %+v)",
                           *facts_.OS));
        } else if (kind == SystemList::kOperationExclusion) {
          warning(at, "matches the endpoint's system: the operation is skipped there");
        }
      }
    }
    // Exclusion lists are finished after the loop. An inclusion list can shut systems out by
    // matching nothing, but an empty one sets no limit and is not reported.
    if (kind != SystemList::kOperationInclusion || list.empty()) return;
    if (!anyCanMatch) {
      error(pointer, "no entry can match a system: the operation is skipped everywhere");
    } else if (facts_.OS && !endpointMatches) {
      warning(pointer, "the endpoint's system is not among them: the operation is skipped there");
    }
  }

  void checkBackup(const std::vector<std::string>& backup) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < backup.size(); ++i) {
      const std::string pointer = Index("backup", i);
      auto resolved = ResolveInside(AgentRoot(), backup[i]);
      if (!resolved.ok()) {
        error(pointer, Format("%q lies outside the agent root: the backup fails and the package "
                              "with it",
                              backup[i]));
      } else if (*resolved == AgentRoot()) {
        warning(pointer, "names the agent root itself: every file of the agent is copied aside");
      } else if (!seen.insert(resolved->generic_string()).second) {
        // The resolved paths are compared and not the manifest's texts, so two spellings that
        // resolve to the same place count as one.
        warning(pointer, "listed twice: backed up once");
      }
    }
  }

  // ---- operations ----

  struct ListState {
    std::string list;
    bool install = false;
    // Keyed by variable name. A later WebFunction that sets the same variable replaces the entry,
    // so templates after it are judged by the newer value.
    std::map<std::string, WebValue> webValues;
    // Set together with firstLogFile by the first install Execute that names a log; an empty
    // firstLogFile means there has been none yet.
    std::string firstLogPointer;
    std::string firstLogFile;
  };

  void checkList(const std::string& list, const std::vector<store::Operation>& operations,
                 bool install) {
    ListState state{list, install, {}, {}, {}};
    // Has to follow the list's order, because each operation is judged by what the ones before it
    // left in state.
    for (std::size_t i = 0; i < operations.size(); ++i) {
      checkOperation(state, Index(list, i), operations[i]);
    }
  }

  void checkOperation(ListState& state, const std::string& base, const store::Operation& op) {
    // Done first, because a templated field has no final value yet: plain() then keeps the later
    // checks from judging its raw text. The set holds record names such as "Name", not manifest
    // keys such as "name".
    std::set<std::string> templated = checkTemplates(state, base, op);
    auto plain = [&](std::string_view field) { return !templated.count(std::string(field)); };
    auto field = [&](std::string_view key) { return Join(base, key); };

    if (op.Type == "File") {
      checkFileOperation(base, op, plain);
    } else if (op.Type == "Service") {
      if (op.Action != "Stop" && op.Action != "Start" && plain("Action")) {
        error(field("action"),
              Format("unknown Service action %q: the installer fails the operation and restores "
                     "the package%s",
                     op.Action, Hint(op.Action, {"Stop", "Start"})));
      }
      if (!op.BaseService && op.Name.empty() && plain("Name")) {
        error(field("name"),
              "missing: no service to act on (name one, or set baseService for "
              "the agent core's service)");
      }
    } else if (op.Type == "Configuration") {
      checkConfigurationOperation(base, op, plain);
    } else if (plain("Type")) {
      error(field("type"), Format("%s: the installer skips the operation and counts it a success%s",
                                  op.Type.empty() ? std::string("missing")
                                                  : Format("unknown operation type %q", op.Type),
                                  Hint(op.Type, {"File", "Service", "Configuration"})));
    }
    checkSystems(field("unsupportedOS"), op.UnsupportedOS, SystemList::kOperationExclusion);
    checkSystems(field("supportedOnlyForOS"), op.SupportedOnlyForOS,
                 SystemList::kOperationInclusion);
    if (op.FileExecutionTimeoutinSeconds != 0) {
      warning(field("fileExecutionTimeoutinSeconds"),
              "not read: programs run under the configuration's FileExecutionTimeoutInSeconds");
    }
    checkInstallerLog(state, base, op);
    // Recorded after the operation's own templates were checked, since the value does not exist
    // until the operation has run. A WebFunction with an installation path writes a file and
    // provides no variable.
    if (op.Type == "File" && op.Action == "WebFunction" &&
        op.WebFunction.InstallationPath.empty() && !op.WebFunction.EnvironmentVariable.empty()) {
      state.webValues[op.WebFunction.EnvironmentVariable] = {base,
                                                             op.WebFunction.ValueAs == "Base64"};
    }
  }

  // The fields the operation templates (by their record names), each checked as the installer
  // fills it: a text field, a template that parses, data an earlier operation provides.
  std::set<std::string> checkTemplates(const ListState& state, const std::string& base,
                                       const store::Operation& op) {
    std::set<std::string> templated;
    for (const auto& field : op.TemplateFields) {
      const std::string& fieldName = field.first;
      const auto& variable = field.second;
      const std::string pointer = Join(Join(base, "templateFields"), fieldName);
      bool found = false;
      bool text = false;
      std::string key;
      std::string current;
      std::vector<std::string> names;
      std::string sameKey;
      // Members have different types, so the visitor is generic and copies the value for text
      // members alone. All names are collected on the way, for the hint given when none matches.
      store::Operation::Fields(
          op, [&](std::string_view name, std::string_view declared, const auto& member) {
            names.emplace_back(name);
            // Catches a field given by its manifest key: "installationPath" matches no record name
            // but leads to the hint "InstallationPath".
            if (EqualFoldAscii(declared, fieldName)) sameKey = name;
            if (name != fieldName) return;
            found = true;
            key = declared;
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>) {
              text = true;
              current = member;
            }
          });
      if (!found) {
        std::string hint = sameKey.empty() ? Hint(fieldName, names)
                                           : Format(
                                                 " (did you mean %q? template fields use the "
                                                 "operation's field names, not its keys)",
                                                 sameKey);
        error(pointer, Format("ErrTemplateNotSupported %s: no field of the operation is so named: "
                              "the installer skips the operation%s",
                              fieldName, hint));
        continue;
      }
      // Added before the tests that follow, so that a field with a faulty template gets the
      // finding about the template and none about its raw text.
      templated.insert(fieldName);
      if (!text) {
        error(pointer, Format("%s holds no text and cannot take a template (ErrTemplatePanic): "
                              "the installer skips the operation",
                              fieldName));
        continue;
      }
      auto parsed = manifest::Template::Parse(fieldName, current);
      if (!parsed.ok()) {
        error(Join(base, key), Format("bad template (ErrTemplateInvalid %v): the installer skips "
                                      "the operation",
                                      parsed.error()));
      }
      // The three outcomes differ in certainty: no variable name and a Base64 value are errors,
      // while a variable unknown to this list is a warning, because an earlier package may have
      // set it.
      auto provider = state.webValues.find(variable);
      if (variable.empty()) {
        error(pointer,
              "names no environment variable: the template has no data "
              "(ErrTemplateInvalidSource) and the installer skips the operation");
      } else if (provider == state.webValues.end()) {
        warning(pointer,
                Format("environment variable %q is set by no earlier WebFunction operation of "
                       "%s: unless an earlier package sets it, the template has no data "
                       "(ErrTemplateInvalidSource) and the installer skips the operation",
                       variable, state.list));
      } else if (provider->second.base64) {
        error(pointer, Format("environment variable %q holds Base64 text (%s.webFunction.ValueAs), "
                              "not a JSON object: the template has no data "
                              "(ErrTemplateInvalidSource)",
                              variable, provider->second.pointer));
      }
    }
    return templated;
  }

  template <class Plain>
  void checkFileOperation(const std::string& base, const store::Operation& op, const Plain& plain) {
    auto field = [&](std::string_view key) { return Join(base, key); };
    static const std::vector<std::string> kActions{"Add",     "Remove",   "Rename",
                                                   "Execute", "Download", "WebFunction"};
    // The comparison is exact, case included: "add" is refused, and its distance of 0 from "Add"
    // produces the hint.
    if (!Contains(kActions, op.Action)) {
      if (plain("Action")) {
        error(field("action"), Format("unknown File action %q: the installer fails the "
                                      "operation%s",
                                      op.Action, Hint(op.Action, kActions)));
      }
      return;
    }
    if (op.Action == "Add") {
      // For Add the one name has two uses, the place in the agent tree and the source in the
      // package, so it is checked against both roots.
      inTree(base, op, op.Name, "name", plain);
      if (!plain("Name")) return;
      auto source = inPackage(field("name"), op.Name, RootItself::kAllowed);
      std::string_view name = op.Name;
      // An empty name or one that ends in a slash of either kind names a folder, for which no
      // single file or digest can be looked up.
      bool hasFile = !name.empty() && name.back() != '/' && name.back() != '\\';
      if (source && hasFile && packageFile(field("name"), op.Name, *source) && plain("FileHash") &&
          plain("FileHashType")) {
        digest(base, op, *source);
      }
    } else if (op.Action == "Remove") {
      inTree(base, op, op.Name, "name", plain);
    } else if (op.Action == "Rename") {
      inTree(base, op, op.Name, "name", plain);
      if (op.NewFileName.empty() && plain("NewFileName")) {
        error(field("newFileName"), "missing: the rename has no new name");
      } else {
        inTree(base, op, op.NewFileName, "newFileName", plain);
      }
    } else if (op.Action == "Execute") {
      if (!plain("Name")) return;
      // Has to come before inPackage, which would report the same name as an error although it may
      // be allowed where the package is unpacked.
      if (sharedProgram(field("name"), op.Name)) return;
      auto program = inPackage(field("name"), op.Name, RootItself::kRefused);
      if (program) packageFile(field("name"), op.Name, *program);
      if (!op.Input.empty() && !op.ReadResult) {
        warning(field("input"), "sent only when readResult is true: ignored");
      }
    } else {
      // Only Download and WebFunction are left at this point, the unknown actions having returned
      // above.
      checkDownload(base, op, plain);
    }
  }

  template <class Plain>
  void checkDownload(const std::string& base, const store::Operation& op, const Plain& plain) {
    auto field = [&](std::string_view key) { return Join(base, key); };
    const store::WebFunction& fn = op.WebFunction;
    const net::DownloadOperation request = operators::DownloadRequest(op);
    // With an empty second argument and a default Config, the operation's own fields are all that
    // is given here to make an address from.
    if (!net::getURL(request, "", config::Config()).ok() && plain("URL") &&
        plain("TamoBrokerPath")) {
      error(field("url"),
            "no address: set url, tamoBrokerPath, or both webFunction.Provider and "
            "webFunction.Name (ErrInvalidWebFunction): the installer fails the "
            "operation");
    }
    // Such an operation stores its value in an environment variable and writes no file. The folder
    // and digest checks below are left out for it, and the variable's name is required instead.
    bool toVariable = op.Action == "WebFunction" && fn.InstallationPath.empty();
    // Downloads name their folder from the program's own folder in the tree.
    if (!toVariable && plain("InstallationPath") && plain("Name") &&
        operators::DownloadInside(AgentRoot(), "tarvex", op)) {
      // The operation's own folder is named in the finding when it is set, otherwise the one
      // inside webFunction.
      const bool ownFolder = !op.InstallationPath.empty();
      error(field(ownFolder ? "installationPath" : "webFunction.InstallationPath"),
            Format("%q with name %q lies outside the agent root: the installer refuses the "
                   "operation",
                   ownFolder ? op.InstallationPath : fn.InstallationPath, op.Name));
    }
    if (toVariable && fn.EnvironmentVariable.empty()) {
      error(field("webFunction.EnvironmentVariable"),
            "missing: the value fetched has no environment variable to go to (ErrFailedSetEnv): "
            "the installer fails the operation");
    }
    // Catches "base64" or "BASE64", which differ from the accepted word in case alone; any other
    // text passes without a warning.
    if (toVariable && fn.ValueAs != "Base64" && EqualFoldAscii(fn.ValueAs, "Base64")) {
      warning(field("webFunction.ValueAs"),
              Format("%q is not exactly \"Base64\": the value is stored as it comes", fn.ValueAs));
    }
    if (!toVariable && !op.FileHash.empty() && plain("FileHashType")) {
      std::string type = AsciiUpper(TrimSpace(op.FileHashType));
      // An empty type is warned about here, whereas for a package file it counts as MD5. It is a
      // warning and not an error because the download goes ahead unchecked.
      if (type != "MD5" && type != "SHA1" && type != "SHA256") {
        warning(
            field("fileHashType"),
            Format("%q is not MD5, SHA1 or SHA256: the download is not checked", op.FileHashType));
      }
    }
  }

  template <class Plain>
  void checkConfigurationOperation(const std::string& base, const store::Operation& op,
                                   const Plain& plain) {
    auto field = [&](std::string_view key) { return Join(base, key); };
    // Exactly "2.0" selects JSON patches; any other version text means merges.
    // checkManifestVersion warns about texts that look like 2 but are not this one.
    const bool patch = manifest_->ManifestVersion == "2.0";
    // The action matters for merges alone, as each step of a patch file carries its own "op".
    if (!patch && plain("Action")) {
      if (auto mode = operators::ModeFor(op.Action); !mode.ok()) {
        error(field("action"), Format("%s: the installer fails the operation%s",
                                      mode.error().message(), Hint(op.Action, {"Add", "Remove"})));
      }
    }
    if (plain("InstallationPath")) {
      if (op.InstallationPath.empty()) {
        error(field("installationPath"), "missing: no configuration file to change");
      } else if (!ResolveInside(AgentRoot(), op.InstallationPath).ok()) {
        error(field("installationPath"), outsideTree(op.InstallationPath));
      }
    }
    if (!plain("Name")) return;
    auto source = inPackage(field("name"), op.Name, RootItself::kAllowed);
    // A name that resolves to the package folder itself is let through by kAllowed above and
    // reported here as a folder.
    if (!source || !packageFile(field("name"), op.Name, *source)) return;
    if (plain("FileHash") && plain("FileHashType")) digest(base, op, *source);
    if (patch) {
      checkPatchFile(field("name"), op.Name, *source);
    } else {
      // The parsed object is thrown away; the call is made to learn whether the file holds an
      // object that can be merged.
      Json delta = Json::object();
      if (Error err = store::ParseJSONFile(source->string(), delta)) {
        error(field("name"), Format("%s is no JSON object to merge (%v): the installer fails the "
                                    "operation",
                                    op.Name, err));
      }
    }
  }

  void checkPatchFile(const std::string& pointer, const std::string& name, const fs::path& path) {
    Result<std::string> bytes = platform::ReadWholeFile(path.string());
    if (!bytes.ok()) {
      error(pointer, bytes.error().message());
      return;
    }
    Result<jsonpatch::Patch> patch = jsonpatch::DecodePatch(*bytes);
    if (!patch.ok()) {
      error(pointer, Format("%s is no JSON patch (%v): the installer fails the operation", name,
                            patch.error()));
      return;
    }
    for (std::size_t i = 0; i < patch->size(); ++i) {
      const jsonpatch::Operation& step = (*patch)[i];
      const std::string kind = step.Kind();
      std::string problem;
      // The chain reports the first problem of each step. The kind is tested first because it
      // decides what else is required: a "move" with a path but no "from" fails on "from", while
      // "remove" needs nothing beyond its path.
      if (kind != "add" && kind != "remove" && kind != "replace" && kind != "move" &&
          kind != "copy" && kind != "test") {
        problem = "has no known \"op\"";
      } else if (!step.Path().ok()) {
        problem = Format("%s has no \"path\"", kind);
      } else if ((kind == "move" || kind == "copy") && !step.From().ok()) {
        problem = Format("%s has no \"from\"", kind);
      } else if ((kind == "add" || kind == "replace" || kind == "test") && !step.RawValue()) {
        problem = Format("%s has no \"value\"", kind);
      }
      if (!problem.empty()) {
        error(pointer, Format("%s: patch operation %d %s: the installer fails the operation", name,
                              i, problem));
      }
    }
  }

  void checkInstallerLog(ListState& state, const std::string& base, const store::Operation& op) {
    auto field = [&](std::string_view key) { return Join(base, key); };
    const bool attributes = !op.LogFile.empty() || op.LogMaxSize != 0 || op.LogReadFromTail;
    if (!attributes) return;
    // The finding is placed at the first log attribute that is set, so that it points to something
    // the author wrote.
    const std::string pointer = field(!op.LogFile.empty()  ? "logFile"
                                      : op.LogMaxSize != 0 ? "logMaxSize"
                                                           : "logReadFromTail");
    // The tests run from the broadest reason to the narrowest, and each one returns, so an
    // operation gets one explanation of why its log settings have no effect.
    if (op.Action != "Execute") {
      warning(pointer, "read only from Execute operations: ignored");
      return;
    }
    if (!state.install) {
      warning(pointer, "read only from the install operations: ignored");
      return;
    }
    if (op.LogFile.empty()) {
      warning(pointer, "no logFile: nothing is copied");
      return;
    }
    if (!state.firstLogFile.empty()) {
      // Naming the same log again changes nothing, so only a different name is worth a warning.
      if (op.LogFile != state.firstLogFile) {
        warning(field("logFile"),
                Format("ignored: every Execute copies the log of the first Execute that names one "
                       "(%s)",
                       state.firstLogPointer));
      }
      return;
    }
    // Recorded before the path is checked: the first Execute that names a log is the one that
    // counts, even when that log turns out to lie outside the package.
    state.firstLogFile = op.LogFile;
    state.firstLogPointer = base;
    if (!ResolveInside(package_, op.LogFile).ok()) {
      error(field("logFile"), Format("%q lies outside the package folder, where the installer "
                                     "runs: its log is never copied",
                                     op.LogFile));
    }
    if (op.LogMaxSize <= 0) {
      warning(field("logMaxSize"), "0 or less: the log is copied as an empty text");
    }
  }

  // ---- paths and package files ----

  static std::string outsideTree(std::string_view path) {
    return Format("%q lies outside the agent root: the installer refuses the operation", path);
  }

  // base/InstallationPath/<name> as the file operator resolves it (the whole tree itself refused).
  template <class Plain>
  void inTree(const std::string& base, const store::Operation& op, const std::string& name,
              std::string_view nameKey, const Plain& plain) {
    const bool pathPlain = plain("InstallationPath");
    const bool namePlain = plain(nameKey == "name" ? "Name" : "NewFileName");
    // The folder is tried alone first, so a bad one is reported at installationPath and the name
    // is not blamed for it.
    if (pathPlain && !ResolveInside(AgentRoot(), op.InstallationPath).ok()) {
      error(Join(base, "installationPath"), outsideTree(op.InstallationPath));
      return;
    }
    if (!namePlain) return;
    // A templated folder is unknown; the name alone must still stay below it.
    auto resolved =
        pathPlain ? ResolveInside(AgentRoot(), {op.InstallationPath, name}, RootItself::kRefused)
                  : ResolveInside(AgentRoot(), name);
    // It is the joined path that counts. With the folder "a", the name "../b" still ends below the
    // root and passes, while ".." ends at the root itself and is refused.
    if (resolved.ok()) return;
    // The start of the message is what separates the two refusals. If that text changes in
    // ResolveInside, the root case falls into the general message below.
    if (resolved.error().message().starts_with("TXPathIsBaseError")) {
      error(Join(base, nameKey),
            "names the agent root itself: the installer refuses the "
            "operation");
    } else {
      error(Join(base, nameKey), outsideTree(name));
    }
  }

  // A program name that climbs out of the package is refused or run depending on where the run
  // unpacks the package (operators::ProgramPath): from a package unpacked inside the agent tree it
  // may be one the tree shares, which a package alone cannot show. Only climbing decides that; a
  // drive, UNC or device name is refused wherever the package lies.
  bool sharedProgram(const std::string& pointer, const std::string& name) {
    // A name that stays within the package is no case for this method; the caller goes on to look
    // the file up.
    if (ResolveInside(package_, name).ok()) return false;
    std::string deep;
    // Puts 64 made-up folders below package_ to give a climbing name room. "../x.exe" stays inside
    // from there and gets the warning; a name refused even so returns false, and inPackage then
    // reports it as an error.
    for (int i = 0; i < 64; ++i) deep += "d/";
    if (!ResolveInside(package_, {deep, name}).ok()) return false;
    warning(pointer, Format("%q lies outside the package: the installer runs it only when the "
                            "package is unpacked inside the agent tree and the program is there, "
                            "and refuses the operation otherwise",
                            name));
    return true;
  }

  std::optional<fs::path> inPackage(const std::string& pointer, const std::string& name,
                                    RootItself rootItself) {
    auto resolved = ResolveInside(package_, name, rootItself);
    if (resolved.ok()) return *resolved;
    error(pointer, name.empty() ? std::string("missing: no package file named")
                                : Format("%q lies outside the package: the installer refuses the "
                                         "operation",
                                         name));
    return std::nullopt;
  }

  bool packageFile(const std::string& pointer, const std::string& name, const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link is not a regular file here, whatever it
    // points to. For a path that does not exist the type is not_found, which leads to the last
    // message as well.
    fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::regular) return true;
    if (status.type() == fs::file_type::directory) {
      error(pointer, Format("%q is a folder in the package, not a file", name));
    } else {
      error(pointer, Format("%q is not in the package: the installer fails the operation", name));
    }
    return false;
  }

  // Queues the digest comparison of a package file the installer checks before using it.
  void digest(const std::string& base, const store::Operation& op, const fs::path& path) {
    if (op.FileHash.empty()) return;
    // The trimmed upper-case form serves the tests below. The job keeps the type as the manifest
    // has it, because ValidateChecksum is given the manifest's own text.
    std::string type = AsciiUpper(TrimSpace(op.FileHashType.empty() ? "MD5" : op.FileHashType));
    if (type == "NONE") {
      warning(Join(base, "fileHashType"), "NONE: the digest is not checked");
      return;
    }
    if (type != "MD5" && type != "SHA1" && type != "SHA256") {
      error(Join(base, "fileHashType"),
            Format("unknown digest type %q (MD5, SHA1, SHA256 or NONE): the installer cannot "
                   "check the file and fails the operation",
                   op.FileHashType));
      return;
    }
    jobs_.push_back({next_++, at(Join(base, "fileHash")), op.Name, path.string(), op.FileHash,
                     op.FileHashType});
  }

  void runDigests() {
    // One slot for each job, made before the threads start. A thread writes only to the slots
    // whose index it drew, so the results need no lock.
    std::vector<std::optional<std::string>> problems(jobs_.size());
    std::atomic<std::size_t> nextJob{0};
    auto work = [&] {
      // fetch_add hands out each index once. Every worker finally draws a number past the end,
      // which stops it, so nextJob ends up larger than the number of jobs.
      for (std::size_t i; (i = nextJob.fetch_add(1)) < jobs_.size();) {
        problems[i] = mismatch(jobs_[i]);
      }
    };
    std::size_t threads = std::min<std::size_t>(Threads(), jobs_.size());
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread works too: three jobs with four threads allowed
    // start two threads, and the caller is the third. Without jobs no thread starts and work()
    // returns at once.
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    // All threads have to be done before the results are read. Findings are then added by this
    // thread alone, as neither add() nor findings_ has a lock.
    for (std::thread& t : pool) t.join();
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (problems[i])
        add(Severity::kError, jobs_[i].location, std::move(*problems[i]), jobs_[i].order);
    }
    jobs_.clear();
  }

  // The installer's own verdict; the digest the file has is worked out only to say so. A digest
  // the extraction already worked out of the file's bytes spares reading it back when it
  // matches; any other outcome is left to the installer's own check, which words it.
  std::optional<std::string> mismatch(const DigestJob& job) const {
    // Several threads run this method at once, so it must change no member; it reads package_ and
    // digests_, which are settled by the end of the extraction.
    const fsutil::checksum::Type wanted =
        fsutil::checksum::GetType(job.type.empty() ? std::string("MD5") : job.type);
    // Found is looked up by the path relative to the package folder, written with forward slashes.
    auto found =
        digests_.Found.find(fs::path(job.path).lexically_relative(package_).generic_string());
    if (found != digests_.Found.end()) {
      auto sum = found->second.find(std::string(wanted.Name));
      auto service = fsutil::checksum::GetService(wanted);
      if (sum != found->second.end() && service.ok() &&
          (*service)->Matches(sum->second, job.hash)) {
        return std::nullopt;
      }
    }
    fsutil::checksum::Verdict verdict = fsutil::ValidateChecksum(job.path, job.hash, job.type);
    if (verdict.valid) return std::nullopt;
    fsutil::checksum::Type type =
        fsutil::checksum::GetType(job.type.empty() ? std::string("MD5") : job.type);
    // Stays empty when there is no service for the type, the file cannot be opened or the
    // calculation fails. The finding then gives the verdict's error, as there is no digest to
    // show.
    std::string actual;
    if (auto service = fsutil::checksum::GetService(type); service.ok()) {
      if (auto file = platform::File::Open(job.path, platform::File::Mode::kRead); file.ok()) {
        fsutil::checksum::FileReader reader(*file);
        actual = (*service)->Calculate(reader).value_or("");
      }
    }
    if (actual.empty()) {
      return Format("%s: %v: the installer fails the operation", job.name, verdict.error);
    }
    return Format(
        "%s of %q is %s, not %q: the installer refuses the file and restores the "
        "package",
        type.Name, job.name, actual, job.hash);
  }

  const EndpointFacts& facts_;
  fs::path package_;
  const store::PackageManifest* manifest_ = nullptr;
  // Each finding with the order number it is sorted by in take(); the order in the vector itself
  // means nothing.
  std::vector<std::pair<std::size_t, Finding>> findings_;
  // Shared by findings and queued comparisons. Drawing from it in both cases keeps the numbers
  // unique and in the order of the walk.
  std::size_t next_ = 0;
  std::size_t errorsInJson_ = 0;
  // Filled by digest() during the walk. It must not change once runDigests has started its
  // threads, which read it without a lock.
  std::vector<DigestJob> jobs_;
  // Wanted is filled before the extraction and Found is read after it.
  fsutil::ExtractDigests digests_;
};

}  // namespace

// The Checker lasts for this one call, so the reference it holds to facts does not outlive the
// caller's object.
std::vector<Finding> ValidatePackage(const std::string& packagePath, const EndpointFacts& facts) {
  return Checker(facts).Run(packagePath);
}

// Normalizes with the same part count as checkAgentVersion, so a text accepted here is one that
// check can compare.
Error CheckVersionText(std::string_view version) {
  Result<std::int64_t> n = manifest::normalize(version, 4);
  return n.ok() ? Error() : n.error();
}

}  // namespace tarvex::authoring
