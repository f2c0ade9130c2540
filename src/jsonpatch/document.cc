#include "jsonpatch/document.h"

#include <algorithm>

#include "json/writer.h"
#include "jsonpatch/raw_json.h"

namespace tarvex::jsonpatch {

namespace {

// Equality leaves this member out on both sides: the program stamps it into configuration array
// elements, and an element differing only in its stamp is the same element.
constexpr std::string_view kIgnoredMember = "timestampUTC";

enum class Kind { kObject, kArray, kScalar };

Kind kindOf(ValueRef v) {
  if (v.node != nullptr) {
    if (v.node->object() != nullptr) return Kind::kObject;
    if (v.node->array() != nullptr) return Kind::kArray;
  }
  std::string_view t = v.node != nullptr ? v.node->raw() : v.raw;
  if (raw::IsObject(t)) return Kind::kObject;
  if (raw::IsArray(t)) return Kind::kArray;
  return Kind::kScalar;
}

bool isParsed(ValueRef v) { return v.node != nullptr && v.node->parsed(); }
std::string_view textOf(ValueRef v) { return v.node != nullptr ? v.node->raw() : v.raw; }

struct Member {
  std::string_view name;
  ValueRef value;
};

// Decoded names that contained escapes; string_views into it stay valid while it lives.
using NameStore = std::deque<std::string>;

std::string_view decodedName(std::string_view inner, NameStore& names) {
  bool plain = std::all_of(inner.begin(), inner.end(), [](char c) {
    return c != '\\' && static_cast<unsigned char>(c) < 0x80;
  });
  if (plain) return inner;
  std::string& s = names.emplace_back();
  raw::DecodeString(inner, s);
  return s;
}

// The members of an object value, sorted by name, a repeated name keeping its last value.
void collectMembers(ValueRef v, std::vector<Member>& out, NameStore& names) {
  out.clear();
  if (v.node != nullptr && v.node->object() != nullptr) {
    for (const auto& [name, child] : v.node->object()->members) {
      out.push_back({name, ValueRef::Of(child)});
    }
    return;
  }
  raw::MemberReader reader(textOf(v));
  std::string_view key;
  std::string_view value;
  bool sorted = true;
  while (reader.Next(key, value)) {
    std::string_view name = decodedName(key, names);
    if (!out.empty() && !(out.back().name < name)) sorted = false;
    out.push_back({name, ValueRef::Text(value)});
  }
  if (sorted) return;
  std::stable_sort(out.begin(), out.end(),
                   [](const Member& a, const Member& b) { return a.name < b.name; });
  // Within a run of one name the input order is kept; the last one wins.
  size_t w = 0;
  for (size_t r = 0; r < out.size(); ++r) {
    if (r + 1 < out.size() && out[r + 1].name == out[r].name) continue;
    out[w++] = out[r];
  }
  out.resize(w);
}

void collectElements(ValueRef v, std::vector<ValueRef>& out) {
  out.clear();
  if (v.node != nullptr && v.node->array() != nullptr) {
    for (const Node& child : v.node->array()->elements) out.push_back(ValueRef::Of(child));
    return;
  }
  raw::ElementReader reader(textOf(v));
  std::string_view value;
  while (reader.Next(value)) out.push_back(ValueRef::Text(value));
}

// The text a scalar is written as. `scratch` holds it when it differs from the input text.
std::string_view scalarText(std::string_view t, std::string& scratch) {
  if (!raw::IsString(t) || raw::WrittenAsIs(t)) return t;
  scratch.clear();
  raw::AppendRawString(scratch, t);
  return scratch;
}

constexpr uint64_t kObjectSeed = 0x6f626a6563747631ULL;
constexpr uint64_t kArraySeed = 0x6172726179763131ULL;

uint64_t hashBytes(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

uint64_t hashValue(ValueRef v);

uint64_t hashMembers(const std::vector<Member>& members) {
  uint64_t h = kObjectSeed;
  for (const Member& m : members) {
    if (m.name == kIgnoredMember) continue;
    h = mix(h, hashBytes(m.name));
    h = mix(h, hashValue(m.value));
  }
  return h;
}

uint64_t hashText(std::string_view t) {
  Kind k = kindOf(ValueRef::Text(t));
  if (k == Kind::kObject) {
    std::vector<Member> members;
    NameStore names;
    collectMembers(ValueRef::Text(t), members, names);
    return hashMembers(members);
  }
  if (k == Kind::kArray) {
    uint64_t h = kArraySeed;
    raw::ElementReader reader(t);
    std::string_view e;
    while (reader.Next(e)) h = mix(h, hashText(e));
    return h;
  }
  std::string scratch;
  return hashBytes(scalarText(t, scratch));
}

uint64_t hashValue(ValueRef v) {
  return v.node != nullptr ? v.node->ContentHash() : hashText(v.raw);
}

class Writer {
 public:
  Writer(std::string& out, std::string_view indent, Scalars scalars)
      : out_(out), indent_(indent), decoded_(scalars == Scalars::kDecoded) {}

  void Value(ValueRef v, int depth) {
    if (!isParsed(v)) {
      rawValue(textOf(v), raw::SkipSpace(textOf(v), 0), depth);
    } else if (v.node->object() != nullptr) {
      object(*v.node->object(), depth);
    } else {
      array(*v.node->array(), depth);
    }
  }

 private:
  // One member of an object being written: its name and where its text sits in the output (after
  // the comma that separates it from the one before).
  struct Written {
    std::string_view name;
    size_t begin;
    size_t end;
  };

  void newline(int depth) {
    if (indent_.empty()) return;
    // A line break and `depth` indents, cut from one string made as deep as needed.
    size_t length = 1 + static_cast<size_t>(depth) * indent_.size();
    while (lineStart_.size() < length) {
      if (lineStart_.empty()) lineStart_ += '\n';
      lineStart_.append(indent_);
    }
    out_.append(lineStart_, 0, length);
  }

  void name(std::string_view decoded) {
    json::AppendString(out_, decoded);
    out_ += indent_.empty() ? ":" : ": ";
  }

  // The name of the member whose key begins at s[pos]; `end` is set just past the key.
  std::string_view rawName(std::string_view s, size_t pos, size_t& end) {
    bool plain = false;
    end = raw::StringEnd(s, pos, plain);
    std::string_view inner = s.substr(pos + 1, end - pos - 2);
    if (plain) {
      out_ += '"';
      out_ += inner;
      out_ += indent_.empty() ? "\":" : "\": ";
      return inner;
    }
    std::string_view decoded = decodedName(inner, names_);
    name(decoded);
    return decoded;
  }

  void scalar(std::string_view t) {
    if (raw::IsString(t)) {
      if (decoded_) {
        raw::AppendDecodedString(out_, t);
      } else {
        raw::AppendRawString(out_, t);
      }
    } else if (decoded_ && (t.front() == '-' || (t.front() >= '0' && t.front() <= '9'))) {
      raw::AppendNumberAsDouble(out_, t);
    } else {
      out_.append(t);
    }
  }

  void object(const Object& o, int depth) {
    if (o.members.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [n, child] : o.members) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      name(n);
      Value(ValueRef::Of(child), depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  void array(const Array& a, int depth) {
    if (a.elements.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < a.elements.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(depth + 1);
      Value(ValueRef::Of(a.elements[i]), depth + 1);
    }
    newline(depth);
    out_ += ']';
  }

  // Raw text is written in one pass over it, whatever its depth: each member is written where it
  // comes, and only an object whose names are out of order (or given twice) has its members'
  // output put in order afterwards. Returns the index just past the value at s[pos].
  size_t rawValue(std::string_view s, size_t pos, int depth) {
    char c = s[pos];
    if (c == '{') return rawObject(s, pos, depth);
    if (c == '[') return rawArray(s, pos, depth);
    size_t end;
    if (c == '"') {
      bool plain = false;
      end = raw::StringEnd(s, pos, plain);
      if (plain) {
        out_.append(s, pos, end - pos);
        return end;
      }
    } else if (c >= '0' && c <= '9') {
      // Short integers read back as the very same digits.
      end = pos;
      while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
      if (end - pos <= 15 &&
          (end == s.size() || (s[end] != '.' && s[end] != 'e' && s[end] != 'E'))) {
        out_.append(s, pos, end - pos);
        return end;
      }
      end = raw::ValueEnd(s, pos);
    } else {
      end = raw::ValueEnd(s, pos);
    }
    scalar(s.substr(pos, end - pos));
    return end;
  }

  size_t rawObject(std::string_view s, size_t pos, int depth) {
    size_t i = raw::SkipSpace(s, pos + 1);
    if (s[i] == '}') {
      out_ += "{}";
      return i + 1;
    }
    // One list per depth, reused across the whole write; a deque keeps the lists in use in place
    // while deeper ones are added.
    if (static_cast<int>(pool_.size()) <= depth) pool_.resize(depth + 1);
    std::vector<Written>& members = pool_[depth];
    members.clear();
    out_ += '{';
    const size_t start = out_.size();
    bool ordered = true;
    for (;;) {
      if (!members.empty()) out_ += ',';
      size_t begin = out_.size();
      newline(depth + 1);
      size_t keyEnd;
      std::string_view decoded = rawName(s, i, keyEnd);
      if (!members.empty() && !(members.back().name < decoded)) ordered = false;
      i = raw::SkipSpace(s, raw::SkipSpace(s, keyEnd) + 1);  // past the colon
      i = raw::SkipSpace(s, rawValue(s, i, depth + 1));
      members.push_back({decoded, begin, out_.size()});
      if (s[i] == '}') break;
      i = raw::SkipSpace(s, i + 1);  // past the comma
    }
    if (!ordered) reorder(start, members);
    newline(depth);
    out_ += '}';
    return i + 1;
  }

  // Puts the members written from `start` on in name order, the last of a repeated name winning.
  void reorder(size_t start, std::vector<Written>& members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Written& a, const Written& b) { return a.name < b.name; });
    std::string sorted;
    sorted.reserve(out_.size() - start);
    for (size_t r = 0; r < members.size(); ++r) {
      if (r + 1 < members.size() && members[r + 1].name == members[r].name) continue;
      if (!sorted.empty()) sorted += ',';
      sorted.append(out_, members[r].begin, members[r].end - members[r].begin);
    }
    out_.resize(start);
    out_ += sorted;
  }

  size_t rawArray(std::string_view s, size_t pos, int depth) {
    size_t i = raw::SkipSpace(s, pos + 1);
    if (s[i] == ']') {
      out_ += "[]";
      return i + 1;
    }
    out_ += '[';
    for (bool first = true;; first = false) {
      if (!first) out_ += ',';
      newline(depth + 1);
      i = raw::SkipSpace(s, rawValue(s, i, depth + 1));
      if (s[i] == ']') break;
      i = raw::SkipSpace(s, i + 1);  // past the comma
    }
    newline(depth);
    out_ += ']';
    return i + 1;
  }

  std::string& out_;
  std::string_view indent_;
  bool decoded_;
  std::deque<std::vector<Written>> pool_;
  NameStore names_;
  std::string lineStart_;
};

}  // namespace

Node::Node(Node&&) noexcept = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

Object* Node::IntoObject() {
  if (object_ != nullptr) return object_.get();
  if (array_ != nullptr || !raw::IsObject(raw_)) return nullptr;
  auto obj = std::make_unique<Object>();
  raw::MemberReader reader(raw_);
  std::string_view key;
  std::string_view value;
  std::string name;
  while (reader.Next(key, value)) {
    name.clear();
    raw::DecodeString(key, name);
    // Names mostly come in order: each then goes in at the end without a search of the map.
    obj->members.insert_or_assign(obj->members.end(), name, Node(value));
  }
  object_ = std::move(obj);
  hash_.reset();
  return object_.get();
}

Array* Node::IntoArray() {
  if (array_ != nullptr) return array_.get();
  if (object_ != nullptr || !raw::IsArray(raw_)) return nullptr;
  auto arr = std::make_unique<Array>();
  raw::ElementReader reader(raw_);
  std::string_view value;
  while (reader.Next(value)) arr->elements.emplace_back(value);
  array_ = std::move(arr);
  hash_.reset();
  return array_.get();
}

uint64_t Node::ContentHash() const {
  if (object_ != nullptr) {
    uint64_t h = kObjectSeed;
    for (const auto& [name, child] : object_->members) {
      if (name == kIgnoredMember) continue;
      h = mix(h, hashBytes(name));
      h = mix(h, child.ContentHash());
    }
    return h;
  }
  if (array_ != nullptr) {
    uint64_t h = kArraySeed;
    for (const Node& child : array_->elements) h = mix(h, child.ContentHash());
    return h;
  }
  if (!hash_) hash_ = hashText(raw_);
  return *hash_;
}

bool Equal(ValueRef a, ValueRef b) {
  Kind ka = kindOf(a);
  if (ka != kindOf(b)) return false;
  if (!isParsed(a) && !isParsed(b) && textOf(a) == textOf(b)) return true;
  if (ka == Kind::kScalar) {
    std::string sa;
    std::string sb;
    return scalarText(textOf(a), sa) == scalarText(textOf(b), sb);
  }
  if (ka == Kind::kArray) {
    std::vector<ValueRef> ea;
    std::vector<ValueRef> eb;
    collectElements(a, ea);
    collectElements(b, eb);
    if (ea.size() != eb.size()) return false;
    for (size_t i = 0; i < ea.size(); ++i) {
      if (!Equal(ea[i], eb[i])) return false;
    }
    return true;
  }
  std::vector<Member> ma;
  std::vector<Member> mb;
  NameStore names;
  collectMembers(a, ma, names);
  collectMembers(b, mb, names);
  auto drop = [](std::vector<Member>& m) {
    std::erase_if(m, [](const Member& x) { return x.name == kIgnoredMember; });
  };
  drop(ma);
  drop(mb);
  if (ma.size() != mb.size()) return false;
  for (size_t i = 0; i < ma.size(); ++i) {
    if (ma[i].name != mb[i].name || !Equal(ma[i].value, mb[i].value)) return false;
  }
  return true;
}

void Write(std::string& out, ValueRef v, std::string_view indent, Scalars scalars) {
  Writer(out, indent, scalars).Value(v, 0);
}

}  // namespace tarvex::jsonpatch
