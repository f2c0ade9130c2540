/*
 * Merges a JSON delta file into a configuration file, or takes the delta's members out of it.
 * Process checks the delta's digest, picks the mode from the Action, resolves both paths and hands
 * them to MergeMaps, which builds the whole new text before it writes. MergedConfigText tries the
 * raw text merge first and falls back to parsed trees, where mergeMaps walks the delta. Arrays are
 * turned into objects keyed by a member's text, merged by mergeMaps as well, and put back in order
 * by arrayOf. The modes decide only what happens to scalars and to missing members; mergeMaps
 * itself handles the removal from objects.
 */
#include "operators/merge_operator.h"

#include <filesystem>
#include <unordered_set>

#include "base/format.h"
#include "config/config.h"
#include "fsutil/file_utils.h"
#include "log/log.h"
#include "operators/config_common.h"
#include "operators/paths.h"
#include "platform/file.h"
#include "store/status_store.h"

namespace tarvex::operators {

using nlohmann::json;

namespace {

constexpr char kUnsupportedDelta[] = "Not supported format for delta file";

// Files the elements of `elements` that carry `keyMember` under its text, in order; a later
// element with the same text replaces an earlier one in the index but both keep their place in
// `keys`. Elements without the member are left out. The elements are moved into the index.
Error indexElements(json& elements, const std::string& keyMember, const std::string& arrayKey,
                    json& index, std::vector<std::string>& keys) {
  for (std::size_t i = 0; i < elements.size(); ++i) {
    json& element = elements[i];
    // Checked before the lookup because find on a value that is not an object just returns end(),
    // and the element would be dropped silently like one without the key member.
    if (!element.is_object()) {
      return Error(Format("Unsupported element at index %d of array %s: %s is not an object", i,
                          arrayKey, element.type_name()));
    }
    auto member = element.find(keyMember);
    if (member == element.end()) continue;
    if (!member->is_string()) {
      return Error(
          Format("Unsupported element at index %d of array %s: member %s is %s, not a text", i,
                 arrayKey, keyMember, member->type_name()));
    }
    // The text is copied out before the element is moved, since `member` points into that element.
    std::string key = member->get<std::string>();
    index[key] = std::move(element);
    keys.push_back(std::move(key));
  }
  return Error();
}

// The target's member `key` is the array `target`; `sourceValue` is the delta's member: an array
// of elements keyed by "name", or {"prop": <key member>, "value": [elements]}.
Error mergeArray(json& target, const json& sourceValue, const std::string& key,
                 const IMergeMode& mode, std::string_view action) {
  // The delta is copied into an index, so it is never changed.
  json sourceList;
  std::string keyMember;
  if (sourceValue.is_array()) {
    sourceList = sourceValue;
    keyMember = "name";
  } else if (sourceValue.is_object()) {
    auto prop = sourceValue.find("prop");
    auto value = sourceValue.find("value");
    // Without a key member no element would match and the whole target array would be dropped:
    // a delta that says nothing usable is refused instead.
    if (prop == sourceValue.end() || !prop->is_string() || value == sourceValue.end() ||
        !value->is_array()) {
      return Error(kUnsupportedDelta);
    }
    // A copy, because indexElements moves the elements out of the list it is given.
    sourceList = *value;
    keyMember = prop->get<std::string>();
  } else {
    return Error(kUnsupportedDelta);
  }

  json targetIndex = json::object();
  json sourceIndex = json::object();
  std::vector<std::string> targetKeys;
  std::vector<std::string> sourceKeys;
  // The target is indexed first, so its bad elements are reported ahead of the delta's. Its
  // elements are moved out here, and an error after this point leaves `target` unusable for the
  // caller.
  if (Error e = indexElements(target, keyMember, key, targetIndex, targetKeys); e) return e;
  if (Error e = indexElements(sourceList, keyMember, key, sourceIndex, sourceKeys); e) {
    return e;
  }
  // Each key text now acts as a member name, so matched elements merge as objects and unmatched
  // delta elements go through SourceWithoutKey. With Remove, {"name":"y","v":2} against
  // {"name":"y","v":0} becomes empty and leaves the index, so arrayOf skips it.
  if (Error e = mergeMaps(targetIndex, sourceIndex, mode, action); e) return e;
  target = arrayOf(targetKeys, sourceKeys, targetIndex);
  return Error();
}

// ModeFor hands out pointers to these two objects; being static, they outlive every caller.
const ModeAdd kModeAdd;
const ModeLess kModeLess;

}  // namespace

IMergeMode::~IMergeMode() = default;

Error IMergeMode::MergeMaps(const std::string& source, const std::string& target) const {
  // The merge is finished before anything is written, so an error here returns with the file
  // untouched.
  Result<std::string> merged = MergedConfigText(source, target, *this);
  if (!merged) return merged.error();
  if (Error e = fsutil::WriteFileAtomic(target, *merged, 0666); e) {
    return Error(Format("%s : Config operation Write File for %s Failed. Error:- %+v",
                        "TXConfigOperationError", target, e),
                 e);
  }
  return Error();
}

void ModeAdd::SourceWithKey(json& target, const json&, const std::string& key,
                            const json& sourceValue) const {
  // Replaces the whole value whatever its type: 5 met by {"b":1} becomes that object.
  target[key] = sourceValue;
}

void ModeAdd::SourceWithoutKey(json& target, const json&, const std::string& key,
                               const json& sourceValue) const {
  target[key] = sourceValue;
}

void ModeLess::SourceWithKey(json& target, const json&, const std::string& key, const json&) const {
  // The delta's value plays no part, so {"d":0} removes "d" from {"d":4}. The erase ends the
  // caller's reference to the old value, which mergeMaps does not use afterwards.
  target.erase(key);
}

void ModeLess::SourceWithoutKey(json&, const json&, const std::string&, const json&) const {}

Result<const IMergeMode*> ModeFor(std::string_view action) {
  if (action == "Add") return static_cast<const IMergeMode*>(&kModeAdd);
  if (action == "Remove") return static_cast<const IMergeMode*>(&kModeLess);
  return Error(Format("%s : Unsupported Action : %s", "TXConfigOperationError", action));
}

Result<std::string> MergedConfigText(const std::string& source, const std::string& target,
                                     const IMergeMode& mode) {
  // Read from where ParseConfigFiles reads. A file that cannot be read takes the tree path too,
  // which then reports it in its usual words.
  auto read = [](const std::string& path) {
    return platform::ReadWholeFile(std::filesystem::path(path).lexically_normal().string());
  };
  if (Result<std::string> targetText = read(target); targetText) {
    if (Result<std::string> sourceText = read(source); sourceText) {
      // A merge error counts as a result and is returned from here; only nullopt falls through to
      // the tree merge, which reads both files again.
      if (auto merged = MergeText(*targetText, *sourceText, mode)) return std::move(*merged);
    }
  }
  Result<json> merged = MergedConfig(source, target, mode);
  if (!merged) return merged.error();
  return store::JSONFileText(*merged);
}

Result<json> MergedConfig(const std::string& source, const std::string& target,
                          const IMergeMode& mode) {
  Result<store::ConfigFiles> files = store::ParseConfigFiles(source, target);
  if (!files) return files.error();
  if (Error e = mergeMaps(files->Destination, files->Source, mode, mode.Action()); e) return e;
  return std::move(files->Destination);
}

Error mergeMaps(json& target, const json& source, const IMergeMode& mode, std::string_view action) {
  // The loop runs over the delta, so members can be added to or erased from the target on the way.
  // The two must be separate objects.
  for (auto member = source.begin(); member != source.end(); ++member) {
    const std::string& key = member.key();
    const json& sourceValue = member.value();
    auto found = target.find(key);
    if (found == target.end()) {
      mode.SourceWithoutKey(target, source, key, sourceValue);
      continue;
    }
    json& targetValue = *found;
    if (targetValue.is_object()) {
      if (!sourceValue.is_object()) return Error("TypeMismatch: " + key);
      // Remove does not recurse: the delta {"a":{"b":{"c":0}}} deletes all of "b" from "a",
      // whatever else "b" holds.
      if (action == "Remove") {
        for (auto gone = sourceValue.begin(); gone != sourceValue.end(); ++gone) {
          targetValue.erase(gone.key());
        }
        // Also drops an object that was empty before, as when {"a":{}} meets {"a":{}}.
        if (targetValue.empty()) target.erase(key);
      } else if (Error e = mergeMaps(targetValue, sourceValue, mode, action); e) {
        // Names are appended from the inside out, so a mismatch at a.b.c reads "TypeMismatch:
        // c:b:a".
        return Error(e.message() + ":" + key, e);
      }
    } else if (targetValue.is_array()) {
      mode.IfArray(target, source, key);
      // The array's own name is not appended, while objects around it still add theirs: a mismatch
      // at "v" of element "x" in a.p reads "TypeMismatch: v:x:a".
      if (Error e = mergeArray(targetValue, sourceValue, key, mode, action); e) return e;
    } else if (targetValue.is_null()) {
      return Error(Format("Unsupported null value in the target for key %s", key));
    } else {
      mode.SourceWithKey(target, source, key, sourceValue);
    }
  }
  return Error();
}

json arrayOf(const std::vector<std::string>& targetKeys, const std::vector<std::string>& sourceKeys,
             const json& targetIndex) {
  json out = json::array();
  // Holds views into the two key lists, which outlive it.
  std::unordered_set<std::string_view> taken;
  for (const std::string& key : targetKeys) {
    auto element = targetIndex.find(key);
    if (element == targetIndex.end()) continue;
    out.push_back(*element);
    taken.insert(key);
  }
  for (const std::string& key : sourceKeys) {
    // Only delta keys are checked against `taken`, so repeats in the target stay. Target keys b,
    // x, x and delta keys c, x, a give b, x, x, c, a.
    if (taken.contains(key)) continue;
    auto element = targetIndex.find(key);
    if (element == targetIndex.end()) continue;
    out.push_back(*element);
    taken.insert(key);
  }
  return out;
}

std::pair<bool, Error> ConfigOperator::Process(const std::string& txn,
                                               const std::string& baseFolder) {
  log::Get().Info(txn, "Starting processing conf operator: %+v", Operation);

  // A failed digest check asks for a restore whatever RestoreOnFailure says.
  if (Error e = ValidateConfigFileChecksum(Operation, ManifestPath); e) return {true, e};

  Error err = handleOperation(baseFolder);
  if (!err) return {false, Error()};
  return ConfigOperationFailed(txn, err, Operation, RestoreWanted(Operation, Status.Type));
}

Error ConfigOperator::handleOperation(const std::string& baseFolder) const {
  // The Action is checked before either path, so an unknown one is reported even when the paths
  // are bad too.
  Result<const IMergeMode*> mode = ModeFor(Operation.Action);
  if (!mode) return mode.error();
  auto source = ResolveInside(ManifestPath, Operation.Name);
  if (!source) return source.error();
  auto target = ResolveInside(baseFolder, Operation.InstallationPath);
  if (!target) return target.error();
  return (*mode)->MergeMaps(source->string(), target->string());
}

}  // namespace tarvex::operators
