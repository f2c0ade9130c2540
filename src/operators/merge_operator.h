#pragma once

// The operator of "Configuration" operations in manifests of any version but "2.0": merges a JSON
// "delta" file shipped in the package into one of the agent's JSON configuration files ("Add"),
// or takes the delta's members out of it ("Remove").
//
// The merge rules, for each member `key` of the delta:
//  - missing in the target: Add copies it in, Remove does nothing;
//  - an object in the target: the delta must hold an object too ("TypeMismatch: <key>"); Add
//    merges it recursively (an inner error gets ":<key>" appended), Remove deletes the target
//    members the delta names, one level deep, and the member itself once it is empty;
//  - an array in the target: merged element by element, elements matched by a key member (see
//    mergeArray in the .cc); elements of the target without the key member are dropped;
//  - text, number or flag in the target: Add replaces it, Remove deletes it, whatever the delta
//    holds.
// Inputs these rules do not cover fail the merge with an error: a null in the target where the
// delta has the member, an array element that is not an object, a key member that is not a
// text, an object delta for an array that lacks a text "prop" or an array "value".

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "operators/operator.h"
#include "store/records.h"

namespace tarvex::operators {

// One way of merging. Stateless; the two instances are shared.
class IMergeMode {
 public:
  virtual ~IMergeMode();
  // "Add" or "Remove".
  virtual std::string_view Action() const = 0;
  // Merges the delta file `source` into the configuration file `target` and rewrites the target
  // (tab indent, sorted members, <>& escaped, numbers from their double value, final newline),
  // also when nothing changed. A failed parse or merge leaves the file untouched; the write goes
  // through fsutil::WriteFileAtomic, so the file holds its old or its new content, never a mix.
  // A failed write: "TXConfigOperationError : Config operation Write File for <target> Failed.
  // Error:- <write error>".
  Error MergeMaps(const std::string& source, const std::string& target) const;

  // The delta's member `key` meets a scalar in the target.
  virtual void SourceWithKey(nlohmann::json& target, const nlohmann::json& source,
                             const std::string& key, const nlohmann::json& sourceValue) const = 0;
  // The target has no member `key`.
  virtual void SourceWithoutKey(nlohmann::json& target, const nlohmann::json& source,
                                const std::string& key,
                                const nlohmann::json& sourceValue) const = 0;
  // The delta's member `key` meets an array in the target, before the array merge.
  virtual void IfArray(nlohmann::json& target, const nlohmann::json& source,
                       const std::string& key) const = 0;
};

class ModeAdd final : public IMergeMode {
 public:
  std::string_view Action() const override { return "Add"; }
  void SourceWithKey(nlohmann::json& target, const nlohmann::json& source, const std::string& key,
                     const nlohmann::json& sourceValue) const override;
  void SourceWithoutKey(nlohmann::json& target, const nlohmann::json& source,
                        const std::string& key, const nlohmann::json& sourceValue) const override;
  void IfArray(nlohmann::json&, const nlohmann::json&, const std::string&) const override {}
};

class ModeLess final : public IMergeMode {
 public:
  std::string_view Action() const override { return "Remove"; }
  void SourceWithKey(nlohmann::json& target, const nlohmann::json& source, const std::string& key,
                     const nlohmann::json& sourceValue) const override;
  void SourceWithoutKey(nlohmann::json& target, const nlohmann::json& source,
                        const std::string& key, const nlohmann::json& sourceValue) const override;
  void IfArray(nlohmann::json&, const nlohmann::json&, const std::string&) const override {}
};

// The mode of an operation's Action ("Add", "Remove", compared exactly); any other action fails
// with "TXConfigOperationError : Unsupported Action : <action>".
Result<const IMergeMode*> ModeFor(std::string_view action);

// The text MergeMaps writes to the configuration file `target` after merging the delta file
// `source` into it. Parse failures read "TXConfigOperationError : Config operation Parse File for
// <path> Failed. Error:- <error>"; merge errors come back as mergeMaps gives them. Usually
// MergeText does the work; what it declines goes through MergedConfig and store::JSONFileText,
// which give the same bytes and errors for anything both accept.
Result<std::string> MergedConfigText(const std::string& source, const std::string& target,
                                     const IMergeMode& mode);

// The merge on the documents' raw text (merge_text.cc): only the values the delta reaches are
// parsed, everything else is carried over and normalised on the way out. The result is byte for
// byte what MergedConfig and store::JSONFileText give for the same documents, or the same merge
// error. Declines (nullopt) any document it cannot vouch for that way: anything but exactly one
// JSON object with blanks around it, or holding a string that is not well-formed UTF-8 or has an
// unpaired surrogate escape.
std::optional<Result<std::string>> MergeText(std::string_view target, std::string_view source,
                                             const IMergeMode& mode);

// The tree merge: parses the configuration file `target`, then the delta file `source`, and
// merges them into the object MergeMaps would write. Errors as MergedConfigText.
Result<nlohmann::json> MergedConfig(const std::string& source, const std::string& target,
                                    const IMergeMode& mode);

// Merges the object `source` into the object `target` by the rules above. On failure `target`
// may be partly merged; the caller then drops it.
Error mergeMaps(nlohmann::json& target, const nlohmann::json& source, const IMergeMode& mode,
                std::string_view action);

// The merged array: the indexed elements of `targetKeys` in order (a key listed twice appears
// twice), then those of `sourceKeys` not yet taken; keys the index no longer holds are skipped.
nlohmann::json arrayOf(const std::vector<std::string>& targetKeys,
                       const std::vector<std::string>& sourceKeys,
                       const nlohmann::json& targetIndex);

class ConfigOperator final : public Operator {
 public:
  // Keeps a copy of `status`; only its Type is read.
  ConfigOperator(store::Operation operation, std::string manifestPath,
                 const store::PackageInstallationStatus& status)
      : Operation(std::move(operation)), ManifestPath(std::move(manifestPath)), Status(status) {}

  // Checks the delta file against FileHash/FileHashType (a failed check always asks for a
  // restore, "TXConfigOperationChecksumError : ..."), then merges ManifestPath/Name into
  // base/InstallationPath by the Action. A failed merge is
  // "TXConfigOperationError : Config operation failed. Error:- <cause> Operation: <operation>",
  // returned with the restore flag when RestoreOnFailure is set (for a vendor package only when
  // the configuration's ConsiderRestoreOnFailure is set too), else only logged (success).
  std::pair<bool, Error> Process(const std::string& txn, const std::string& baseFolder) override;

  const store::Operation Operation;
  const std::string ManifestPath;
  const store::PackageInstallationStatus Status;

 private:
  Error handleOperation(const std::string& baseFolder) const;
};

}  // namespace tarvex::operators
