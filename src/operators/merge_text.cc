// The configuration merge on the files' own text. A configuration file is large and a delta
// touches little of it, so the target stays the raw text it was read as (jsonpatch's document
// model) except for the values the delta reaches, which are parsed one level at a time. Writing
// then normalises everything on the way out exactly as decoding the whole file and writing it with
// the shared writer would, which is what keeps this byte for byte equal to the tree merge in
// merge_operator.cc (the fuzz target compares the two).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "jsonpatch/document.h"
#include "jsonpatch/raw_json.h"
#include "operators/merge_operator.h"

namespace tarvex::operators {

namespace {

using jsonpatch::Node;
using jsonpatch::Object;
namespace raw = jsonpatch::raw;

constexpr char kUnsupportedDelta[] = "Not supported format for delta file";
// An empty array, for a node that is to hold new elements.
constexpr std::string_view kNoElements = "[]";

// The kind of a value as the tree merge names it in its errors.
std::string_view typeName(std::string_view value) {
  switch (value.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// The value of the member `name` of the raw object that begins `object` (the last one when the
// name is given twice). `end`, when given, is set just past the object: the text may go on.
std::optional<std::string_view> memberOf(std::string_view object, std::string_view name,
                                         size_t* end = nullptr) {
  std::optional<std::string_view> found;
  raw::MemberReader reader(object);
  std::string_view key;
  std::string_view value;
  std::string decoded;
  while (reader.Next(key, value)) {
    if (key.find('\\') == std::string_view::npos) {
      if (key == name) found = value;
      continue;
    }
    decoded.clear();
    raw::DecodeString(key, decoded);
    if (decoded == name) found = value;
  }
  if (end != nullptr) *end = reader.End();
  return found;
}

// The members' decoded names of a raw object.
std::vector<std::string> namesOf(std::string_view object) {
  std::vector<std::string> names;
  raw::MemberReader reader(object);
  std::string_view key;
  std::string_view value;
  while (reader.Next(key, value)) raw::DecodeString(key, names.emplace_back());
  return names;
}

class TextMerge {
 public:
  explicit TextMerge(bool remove) : remove_(remove) {}

  // The delta object `source` (raw text) into `target`, by the rules of mergeMaps.
  Error Objects(Object& target, std::string_view source) {
    // One level of the delta, sorted by name with a repeated name keeping its last value: the
    // order the tree merge meets them in, so that the first error is the same one.
    Node parsed(source);
    for (const auto& [key, member] : parsed.IntoObject()->members) {
      std::string_view sourceValue = member.raw();
      auto found = target.members.find(key);
      if (found == target.members.end()) {
        if (!remove_) target.members.emplace(key, Node(sourceValue));
        continue;
      }
      Node& targetValue = found->second;
      if (Object* object = targetValue.IntoObject()) {
        if (!raw::IsObject(sourceValue)) return Error("TypeMismatch: " + key);
        if (remove_) {
          for (const std::string& name : namesOf(sourceValue)) object->members.erase(name);
          if (object->members.empty()) target.members.erase(found);
        } else if (Error e = Objects(*object, sourceValue); e) {
          return Error(e.message() + ":" + key, e);
        }
      } else if (targetValue.array() != nullptr || raw::IsArray(targetValue.raw())) {
        if (Error e = arrays(targetValue, sourceValue, key); e) return e;
      } else if (targetValue.raw().front() == 'n') {
        return Error(Format("Unsupported null value in the target for key %s", key));
      } else if (remove_) {
        target.members.erase(found);
      } else {
        targetValue = Node(sourceValue);
      }
    }
    return Error();
  }

 private:
  // Keyed elements: the element under its key member's text, and the keys in array order.
  struct TargetIndex {
    using Element = Node;
    std::map<std::string, Node, std::less<>> elements;
    std::vector<std::string> keys;
  };
  struct SourceIndex {
    using Element = std::string_view;
    std::map<std::string, std::string_view, std::less<>> elements;
    std::vector<std::string> keys;
  };

  // Indexes the raw array `list` by `keyMember` (the delta's member `arrayKey` or the target's):
  // each element that has the member goes under its text, in `keys` in array order, a later
  // element with the same text replacing an earlier one in `elements`. Elements without the
  // member are left out. Each element's members are walked once, which finds both its key and
  // where it ends.
  template <class Index>
  static Error index(std::string_view list, const std::string& keyMember,
                     const std::string& arrayKey, Index& out) {
    size_t at = raw::SkipSpace(list, 1);
    for (size_t i = 0; list[at] != ']'; ++i) {
      if (list[at] != '{') {
        return Error(Format("Unsupported element at index %d of array %s: %s is not an object", i,
                            arrayKey, typeName(list.substr(at, 1))));
      }
      size_t length = 0;
      std::optional<std::string_view> member = memberOf(list.substr(at), keyMember, &length);
      std::string_view element = list.substr(at, length);
      at = raw::SkipSpace(list, at + length);
      if (list[at] == ',') at = raw::SkipSpace(list, at + 1);
      if (!member) continue;
      std::string key;
      if (!raw::StringValue(*member, key)) {
        return Error(
            Format("Unsupported element at index %d of array %s: member %s is %s, not a text", i,
                   arrayKey, keyMember, typeName(*member)));
      }
      out.elements.insert_or_assign(key, typename Index::Element(element));
      out.keys.push_back(std::move(key));
    }
    return Error();
  }

  // The target's member `key` is the array `target`; `sourceValue` is the delta's member.
  Error arrays(Node& target, std::string_view sourceValue, const std::string& key) {
    std::string_view sourceList;
    std::string keyMember;
    if (raw::IsArray(sourceValue)) {
      sourceList = sourceValue;
      keyMember = "name";
    } else if (raw::IsObject(sourceValue)) {
      std::optional<std::string_view> prop = memberOf(sourceValue, "prop");
      std::optional<std::string_view> value = memberOf(sourceValue, "value");
      if (!prop || !raw::IsString(*prop) || !value || !raw::IsArray(*value)) {
        return Error(kUnsupportedDelta);
      }
      raw::StringValue(*prop, keyMember);
      sourceList = *value;
    } else {
      return Error(kUnsupportedDelta);
    }

    // Only values the delta reached are parsed, and it reaches each array once, so the array is
    // raw; should it ever be parsed, its text is made again.
    if (target.parsed()) target = copy(target);
    TargetIndex targetIndex;
    if (Error e = index(target.raw(), keyMember, key, targetIndex); e) return e;
    SourceIndex sourceIndex;
    if (Error e = index(sourceList, keyMember, key, sourceIndex); e) return e;
    if (Error e = indexes(targetIndex, sourceIndex); e) return e;
    target = Node(kNoElements);
    target.IntoArray()->elements = arrayOf(targetIndex, sourceIndex);
    return Error();
  }

  // mergeMaps over the two indexes: each of their values is an object.
  Error indexes(TargetIndex& target, const SourceIndex& source) {
    for (const auto& [key, sourceElement] : source.elements) {
      auto found = target.elements.find(key);
      if (found == target.elements.end()) {
        if (!remove_) target.elements.emplace(key, Node(sourceElement));
        continue;
      }
      Object* object = found->second.IntoObject();
      if (remove_) {
        for (const std::string& name : namesOf(sourceElement)) object->members.erase(name);
        if (object->members.empty()) target.elements.erase(found);
      } else if (Error e = Objects(*object, sourceElement); e) {
        return Error(e.message() + ":" + key, e);
      }
    }
    return Error();
  }

  // As operators::arrayOf. An element listed more than once is copied for all but its last
  // place, where it is moved.
  std::vector<Node> arrayOf(TargetIndex& target, const SourceIndex& source) {
    std::vector<Node*> picks;
    std::unordered_set<std::string_view> taken;
    auto pick = [&](const std::string& key) {
      auto found = target.elements.find(key);
      if (found == target.elements.end()) return;
      picks.push_back(&found->second);
      taken.insert(key);
    };
    for (const std::string& key : target.keys) pick(key);
    for (const std::string& key : source.keys) {
      if (!taken.contains(key)) pick(key);
    }
    std::unordered_map<const Node*, size_t> last;
    for (size_t i = 0; i < picks.size(); ++i) last[picks[i]] = i;
    std::vector<Node> out;
    out.reserve(picks.size());
    for (size_t i = 0; i < picks.size(); ++i) {
      out.push_back(last[picks[i]] == i ? std::move(*picks[i]) : copy(*picks[i]));
    }
    return out;
  }

  // A parsed node is copied through its text, which is then kept for the life of the merge.
  Node copy(const Node& node) {
    if (!node.parsed()) return Node(node.raw());
    std::string text;
    jsonpatch::Write(text, jsonpatch::ValueRef::Of(node), "");
    return Node(copies_.Keep(std::move(text)));
  }

  bool remove_;
  jsonpatch::Arena copies_;
};

}  // namespace

std::optional<Result<std::string>> MergeText(std::string_view target, std::string_view source,
                                             const IMergeMode& mode) {
  if (raw::Validate(target, true) || raw::Validate(source, true)) return std::nullopt;
  target = raw::Trim(target);
  source = raw::Trim(source);
  if (!raw::IsObject(target) || !raw::IsObject(source)) return std::nullopt;

  Node root(target);
  TextMerge merge(mode.Action() == "Remove");
  if (Error e = merge.Objects(*root.IntoObject(), source); e) return Result<std::string>(e);
  std::string out;
  out.reserve(target.size() + source.size() / 2);
  jsonpatch::Write(out, jsonpatch::ValueRef::Of(root), "\t", jsonpatch::Scalars::kDecoded);
  out += '\n';
  return Result<std::string>(std::move(out));
}

}  // namespace tarvex::operators
