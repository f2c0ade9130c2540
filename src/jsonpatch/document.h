#pragma once

// The engine's document model. A Node is one JSON value kept as the exact text it came in
// (validated beforehand, see raw_json.h) until a patch needs to look inside it; then it is parsed
// one level: an object into a map of member name to Node, an array into a list of Nodes, each of
// them raw again. A patch against a large document therefore parses only the values its pointers
// pass through, and everything else is carried to the output as it was read.
//
// Nodes never own their text: it lives in the caller's document, in the decoded patch, or in an
// Arena the applying code keeps for copies. All of it must outlive the Nodes.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::jsonpatch {

struct Object;
struct Array;

class Node {
 public:
  explicit Node(std::string_view raw) : raw_(raw) {}
  Node(Node&&) noexcept;
  Node& operator=(Node&&) noexcept;
  ~Node();

  // The value's text; meaningful only while the node is not parsed.
  std::string_view raw() const { return raw_; }
  bool parsed() const { return object_ != nullptr || array_ != nullptr; }
  Object* object() { return object_.get(); }
  const Object* object() const { return object_.get(); }
  Array* array() { return array_.get(); }
  const Array* array() const { return array_.get(); }

  // Parses the value one level as an object (or an array); nullptr when it is not one. Parsing is
  // kept: later calls and writes see the parsed form.
  Object* IntoObject();
  Array* IntoArray();

  // Hash of the value's content under the engine's equality (see Equal); equal values hash
  // alike. Cached while the node is raw, because raw text never changes.
  uint64_t ContentHash() const;

 private:
  std::string_view raw_;
  std::unique_ptr<Object> object_;
  std::unique_ptr<Array> array_;
  mutable std::optional<uint64_t> hash_;
};

struct Object {
  // Sorted by name in byte order, which is also the order the members are written in.
  std::map<std::string, Node, std::less<>> members;
};

struct Array {
  std::vector<Node> elements;
};

// Storage for texts made while a patch is applied (deep copies).
class Arena {
 public:
  std::string_view Keep(std::string text) { return texts_.emplace_back(std::move(text)); }

 private:
  std::deque<std::string> texts_;
};

// Either a Node or a bare value text: what equality and the writer walk.
struct ValueRef {
  const Node* node = nullptr;
  std::string_view raw;  // used when node is null

  static ValueRef Of(const Node& n) { return ValueRef{&n, {}}; }
  static ValueRef Text(std::string_view t) { return ValueRef{nullptr, t}; }
};

// Equality as the engine defines it: objects compare member by member regardless of order and
// after setting aside any member named "timestampUTC"; arrays compare element by element in
// order; any other value compares by the exact text the engine would write for it (so the number
// 1 differs from 1.0, and "<" equals "\u003c"). Neither side is modified.
bool Equal(ValueRef a, ValueRef b);

// How Write spells strings and numbers.
enum class Scalars {
  // Numbers and literals as they were read, strings as read but with the writer's escapes added.
  kAsRead,
  // As the shared JSON writer writes the decoded value with numbersAsDouble: strings decoded and
  // escaped anew, numbers from their double value (raw::AppendNumberAsDouble). Only for text
  // that passed the strict raw::Validate.
  kDecoded,
};

// Writes a value: members sorted by name (byte order; a name given twice keeps its last value),
// `indent` per level ("" writes compact text), names written by the shared JSON writer, strings
// and numbers as `scalars` says.
void Write(std::string& out, ValueRef v, std::string_view indent,
           Scalars scalars = Scalars::kAsRead);

}  // namespace tarvex::jsonpatch
