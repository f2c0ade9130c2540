/*
 * Turns a patch text into a list of operations, applies them in turn to a tree built over the
 * document, and writes that tree out as a new text. For each operation, Applier::find walks the
 * path's tokens to the container that holds the last one, parsing objects and arrays on the way in
 * place, and a Container then reads or changes that one member or element. Values that no path
 * leads through can stay raw text until the end. The operations share the tree, so each sees what
 * the earlier ones did, and the first error ends the run before anything is written.
 */
#include "jsonpatch/patch.h"

#include <limits>
#include <utility>

#include "jsonpatch/document.h"
#include "jsonpatch/raw_json.h"
#include "platform/memory.h"

namespace tarvex::jsonpatch {

namespace {

Error sentinel(std::string_view text) { return Error(std::string(text)); }

// The engine's messages carry their cause's text: "<message>: <cause>".
Error wrap(const Error& cause, const std::string& message) {
  // The cause is handed on as well as quoted, so Error::Is can still find a sentinel below several
  // layers of messages.
  return Error(message + ": " + cause.message(), cause);
}

Error missing(const std::string& message) { return wrap(sentinel(kErrMissing), message); }

Error invalidIndex(int64_t index) {
  // Callers pass the index as the patch gave it, not the shifted one, so "/a/-4" reports -4.
  return wrap(sentinel(kErrInvalidIndex), Format("Unable to access invalid index: %d", index));
}

// Add and replace wrap this once more with the path, so the final message has three parts: the
// path, the missing field and the sentinel.
Error missingValueField() { return missing("operation, missing value field"); }

// "~1" stands for "/" and "~0" for "~"; read left to right, "~01" is "~1".
std::string unescapeToken(std::string_view part) {
  std::string out;
  // Unescaping can only shorten the text, so this one reservation is enough.
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    // A "~" at the end or before any other character is no escape and is kept as it stands, so
    // "a~2" stays "a~2".
    if (part[i] == '~' && i + 1 < part.size() && (part[i + 1] == '0' || part[i + 1] == '1')) {
      out += part[i + 1] == '0' ? '~' : '/';
      // Stepping over the digit keeps it from being read again: in "~01" the "~0" gives "~" and
      // the "1" is then copied plainly.
      ++i;
    } else {
      out += part[i];
    }
  }
  return out;
}

// A decimal integer with an optional minus sign and no leading zeros.
Result<int64_t> parseIndex(std::string_view key) {
  // Accepts "0", "-0" and "-12"; refuses the empty text, "-", "+1" and "01".
  std::string_view digits = key;
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  bool ok = !digits.empty() && (digits.size() == 1 || digits.front() != '0');
  uint64_t v = 0;
  for (char c : digits) {
    if (!ok) break;
    // Tests for overflow before multiplying. With v at 922337203685477580, a last digit 7 still
    // fits the largest int64_t, while 8 lowers the bound to ...579 and is refused. The magnitude
    // therefore stays within int64_t and the negation below cannot overflow; the price is that the
    // lowest int64_t value is refused too.
    if (c < '0' || c > '9' ||
        v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) -
             static_cast<uint64_t>(c - '0')) /
                10) {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok) return Error(Format("array index %q is not a decimal integer", key));
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Matches ^{'(.*)'\s*:\s*'(.*)'}$ ('.' not matching a line feed; the first group as long as it
// can be).
bool parseKeyExpression(std::string_view key, std::string_view& name, std::string_view& value) {
  // The length test comes first because in "{'}" the opening and closing pairs would share one
  // quote.
  if (key.size() < 4 || key.substr(0, 2) != "{'" || key.substr(key.size() - 2) != "'}") {
    return false;
  }
  std::string_view in = key.substr(2, key.size() - 4);
  // Looks from the right for a quote that is followed by a colon and another quote, which gives
  // the name its greatest length: "{'a':'b':'c'}" splits into the name "a':'b" and the value "c".
  // For "{'name':'agentcore'}" the quote before "agentcore" fails, as no colon follows it, and the
  // one after "name" succeeds.
  for (size_t p = in.size(); p-- > 0;) {
    if (in[p] != '\'') continue;
    size_t q = p + 1;
    while (q < in.size() && isPatternSpace(in[q])) ++q;
    if (q >= in.size() || in[q] != ':') continue;
    ++q;
    while (q < in.size() && isPatternSpace(in[q])) ++q;
    if (q >= in.size() || in[q] != '\'') continue;
    // Both views point into the caller's key, so they last only as long as it does.
    std::string_view n = in.substr(0, p);
    std::string_view v = in.substr(q + 1);
    if (n.find('\n') != std::string_view::npos || v.find('\n') != std::string_view::npos) {
      continue;
    }
    name = n;
    value = v;
    return true;
  }
  return false;
}

// The text of an element's member as the key expression compares it, if the member exists.
std::optional<std::string> memberText(const Node& element, std::string_view name) {
  // An element that has been parsed must be read from its member map, since earlier operations may
  // have changed it. One still raw is scanned without parsing it, which keeps a search from
  // turning each element it passes into a tree.
  if (const Object* obj = element.object()) {
    auto it = obj->members.find(name);
    if (it == obj->members.end()) return std::nullopt;
    if (!it->second.parsed()) return std::string(it->second.raw());
    std::string text;
    // A parsed member is written out compactly, so its text can differ in blanks and member order
    // from what the document held.
    Write(text, ValueRef::Of(it->second), "");
    return text;
  }
  std::optional<std::string> found;
  raw::MemberReader reader(element.raw());
  std::string_view key;
  std::string_view value;
  std::string decoded;
  while (reader.Next(key, value)) {
    decoded.clear();
    // Names are compared decoded, so a member spelled with escapes still matches its plain name.
    raw::DecodeString(key, decoded);
    if (decoded == name) found = std::string(value);  // a repeated name: the last one counts
  }
  return found;
}

// The index of the first object element whose member matches the key expression.
Result<int64_t> findByExpression(const Array& array, std::string_view key) {
  std::string_view name;
  std::string_view want;
  if (!parseKeyExpression(key, name, want)) {
    // A malformed expression has its own sentinel, which lets callers tell it from an expression
    // that matched nothing.
    return wrap(sentinel(kErrInvalidState), Format("Invalid key element found: %s", key));
  }
  for (size_t i = 0; i < array.elements.size(); ++i) {
    const Node& e = array.elements[i];
    // Arrays and nulls are passed over, but any other non-object ends the search with an error,
    // even if a later element would match. Elements after the first match are not looked at.
    if (e.array() != nullptr || (!e.parsed() && raw::IsArray(e.raw()))) continue;
    if (!e.parsed() && e.raw() == "null") continue;  // no members to match
    if (e.object() == nullptr && !raw::IsObject(e.raw())) {
      return missing(Format("Broken element at index %d: %s", i, e.raw()));
    }
    std::optional<std::string> text = memberText(e, name);
    if (!text) continue;
    std::string_view t = *text;
    // The quotes of a string are dropped but its escapes are not decoded. As a number has no
    // quotes to drop, {'id':'5'} matches both 5 and "5".
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    if (t == want) return static_cast<int64_t>(i);
  }
  return missing(Format("No documents found matching search expression: %s", key));
}

// One object or array of the document, addressed by pointer tokens.
class Container {
 public:
  // One of the two pointers is set and the other stays null; the methods test object_ and
  // otherwise take array_ as present.
  Container(Object* object, const Settings& settings) : object_(object), settings_(&settings) {}
  Container(Array* array, const Settings& settings) : array_(array), settings_(&settings) {}

  // The member or element; nullptr when an object has no such member.
  Result<Node*> Get(std::string_view key) {
    // A missing member is a null result without an error, while a bad array index is an error, so
    // callers have to handle both. Negative indices are refused here whatever the settings say,
    // which covers tokens on the way as well as the last token of replace, test and "from".
    if (object_ != nullptr) {
      auto it = object_->members.find(key);
      return it == object_->members.end() ? nullptr : &it->second;
    }
    Result<int64_t> index = resolve(key);
    if (!index.ok()) return index.error();
    if (*index < 0 || *index >= size()) return invalidIndex(*index);
    return &array_->elements[static_cast<size_t>(*index)];
  }

  Error Add(std::string_view key, Node node) {
    if (object_ != nullptr) {
      object_->members.insert_or_assign(std::string(key), std::move(node));
      return Error();
    }
    // The duplicate check runs before the key is looked at, so adding a value the array already
    // holds succeeds even with an index out of range.
    if (holdsEqual(node, -1)) return Error();
    auto& elements = array_->elements;
    if (key == "-") {
      elements.push_back(std::move(node));
      return Error();
    }
    // A failed search already names its key in the message; a failed number gets the extra
    // wrapping below.
    bool expression = !key.empty() && key.front() == '{';
    Result<int64_t> index = resolve(key);
    if (!index.ok()) {
      if (expression) return index.error();
      return wrap(index.error(), Format("value was not a proper array index: '%s'", key));
    }
    int64_t at = *index;
    // Counts from one past the end, because an insertion has size + 1 possible places. In an array
    // of two, -1 becomes 2 and appends, -3 becomes 0 and inserts first, and -4 stays negative and
    // is refused.
    if (at < 0 && settings_->allowNegativeIndices && at >= -(size() + 1)) at += size() + 1;
    if (at < 0 || at > size()) return invalidIndex(*index);
    // Inserting moves elements, so a Node pointer obtained from Get on this array must not be used
    // afterwards.
    elements.insert(elements.begin() + at, std::move(node));
    return Error();
  }

  // Used by "replace": an array keeps a single copy when the new value already sits elsewhere.
  Error Set(std::string_view key, Node node) {
    if (object_ != nullptr) {
      object_->members.insert_or_assign(std::string(key), std::move(node));
      return Error();
    }
    Result<int64_t> index = resolve(key);
    if (!index.ok()) return index.error();
    if (*index < 0 || *index >= size()) return invalidIndex(*index);
    auto& elements = array_->elements;
    // The replaced element itself is left out of the comparison; otherwise replacing a value by an
    // equal one would delete it.
    if (holdsEqual(node, *index)) {
      elements.erase(elements.begin() + *index);
    } else {
      elements[static_cast<size_t>(*index)] = std::move(node);
    }
    return Error();
  }

  Error Remove(std::string_view key) {
    if (object_ != nullptr) {
      auto it = object_->members.find(key);
      if (it == object_->members.end()) {
        return missing(Format("Unable to remove nonexistent key: %s", key));
      }
      object_->members.erase(it);
      return Error();
    }
    Result<int64_t> index = resolve(key);
    if (!index.ok()) return index.error();
    int64_t at = *index;
    // Counts from the end itself, unlike Add: in an array of two, -1 becomes 1, the last element,
    // and -3 stays negative and is refused.
    if (at < 0 && settings_->allowNegativeIndices && at >= -size()) at += size();
    if (at < 0 || at >= size()) return invalidIndex(*index);
    array_->elements.erase(array_->elements.begin() + at);
    return Error();
  }

  // Detaches the node Get(key) returned.
  Node Take(std::string_view key, Node* node) {
    // Needs the pointer exactly as Get returned it, with no change to the container in between.
    // The array position comes from the pointer rather than the key, since searching again by a
    // key expression would read the node just moved out.
    Node out = std::move(*node);
    if (object_ != nullptr) {
      object_->members.erase(object_->members.find(key));
    } else {
      array_->elements.erase(array_->elements.begin() + (node - array_->elements.data()));
    }
    return out;
  }

 private:
  int64_t size() const { return static_cast<int64_t>(array_->elements.size()); }

  Result<int64_t> resolve(std::string_view key) const {
    // A leading "{" selects the search, so this applies to arrays alone; in an object such a token
    // is an ordinary member name.
    if (!key.empty() && key.front() == '{') return findByExpression(*array_, key);
    return parseIndex(key);
  }

  // Whether an element other than the one at `skip` equals `node`. Hashes rule out almost every
  // element without a comparison, which keeps adding to large arrays linear.
  bool holdsEqual(const Node& node, int64_t skip) const {
    // Relies on values that Equal accepts having the same hash; if the two disagreed, a duplicate
    // would slip in unseen. The full comparison then settles hash collisions.
    uint64_t h = node.ContentHash();
    const auto& elements = array_->elements;
    for (size_t i = 0; i < elements.size(); ++i) {
      if (static_cast<int64_t>(i) == skip) continue;
      if (elements[i].ContentHash() == h && Equal(ValueRef::Of(elements[i]), ValueRef::Of(node))) {
        return true;
      }
    }
    return false;
  }

  Object* object_ = nullptr;
  Array* array_ = nullptr;
  // A pointer rather than a reference, because find assigns a new Container to the same variable
  // at each step.
  const Settings* settings_;
};

// Where a pointer leads: the container holding its last token, or why there is none.
struct Target {
  std::optional<Container> container;
  // Owned, since the unescaped token is a new string and not a part of the path.
  std::string key;
  Error cause;  // a failing token on the way; "missing value" when there is none
};

class Applier {
 public:
  Applier(Node& root, bool allowRemove, const Settings& settings)
      : root_(root), allowRemove_(allowRemove), settings_(settings) {}

  Error Run(const Operation& op) {
    // A missing, null or non-string "op" arrives here as "unknown" and ends in the same error as
    // an unsupported name.
    std::string kind = op.Kind();
    if (kind == "add") return add(op);
    if (kind == "remove") return remove(op);
    if (kind == "replace") return replace(op);
    if (kind == "move") return move(op);
    if (kind == "copy") return copy(op);
    if (kind == "test") return test(op);
    return Error(Format("Unexpected kind: %s", kind));
  }

 private:
  Container rootContainer() {
    // ApplyWithSettings has already parsed the root into an object or an array, so one of the two
    // accessors yields a container.
    if (Object* o = root_.object()) return Container(o, settings_);
    return Container(root_.array(), settings_);
  }

  Target find(std::string_view path) {
    Target t;
    t.cause = sentinel(kErrMissing);
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t slash = path.find('/', start);
      // When no slash is left, the huge count is cut to the end of the path, which yields the last
      // token. "/a/b" gives "", "a" and "b"; a trailing slash gives an empty last token.
      parts.push_back(path.substr(start, slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (parts.size() < 2) return t;
    Container current = rootContainer();
    // Stops before the last token, which need not exist yet: add may be about to create it.
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
      Result<Node*> next = current.Get(unescapeToken(parts[i]));
      if (!next.ok()) {
        t.cause = next.error();
        return t;
      }
      Node* n = *next;
      if (n == nullptr) return t;
      if (n->array() != nullptr || (!n->parsed() && raw::IsArray(n->raw()))) {
        // Parsing happens in place, so the change made through this container later shows in the
        // written document. It also marks the node as parsed, which copy checks.
        current = Container(n->IntoArray(), settings_);
      } else if (Object* o = n->IntoObject()) {
        current = Container(o, settings_);
      } else {
        // A scalar cannot hold the next token, so this counts as a missing path.
        return t;
      }
    }
    t.container = current;
    t.key = unescapeToken(parts.back());
    return t;
  }

  Error add(const Operation& op) {
    Result<std::string> path = op.Path();
    if (!path.ok()) return wrap(path.error(), "add operation failed to decode path");
    Target t = find(*path);
    if (!t.container) {
      return wrap(t.cause,
                  Format("add operation does not apply: doc is missing path: \"%s\"", *path));
    }
    std::optional<std::string_view> value = op.RawValue();
    if (!value) return wrap(missingValueField(), Format("error in add for path: '%s'", *path));
    if (Error e = t.container->Add(t.key, Node(*value)); !e.ok()) {
      return wrap(e, Format("error in add for path: '%s'", *path));
    }
    return Error();
  }

  Error remove(const Operation& op) {
    Result<std::string> path = op.Path();
    if (!path.ok()) return wrap(path.error(), "remove operation failed to decode path");
    Target t = find(*path);
    if (!t.container) {
      return wrap(t.cause,
                  Format("remove operation does not apply: doc is missing path: \"%s\"", *path));
    }
    // The allowance covers this last step alone; a missing parent has already failed above.
    if (Error e = t.container->Remove(t.key); !e.ok() && !allowRemove_) {
      return wrap(e, Format("error in remove for path: '%s'", *path));
    }
    return Error();
  }

  Error replace(const Operation& op) {
    Result<std::string> path = op.Path();
    if (!path.ok()) return wrap(path.error(), "replace operation failed to decode path");
    Target t = find(*path);
    if (!t.container) {
      return wrap(t.cause,
                  Format("replace operation does not apply: doc is missing path: %s", *path));
    }
    // Looks first because Set would create a missing object member instead of failing.
    Result<Node*> current = t.container->Get(t.key);
    std::string missingKey =
        Format("replace operation does not apply: doc is missing key: %s", *path);
    if (!current.ok()) return wrap(current.error(), missingKey);
    if (*current == nullptr) return missing(missingKey);
    std::optional<std::string_view> value = op.RawValue();
    if (!value) return wrap(missingValueField(), Format("error in replace for path: '%s'", *path));
    if (Error e = t.container->Set(t.key, Node(*value)); !e.ok()) {
      return wrap(e, Format("error in remove for path: '%s'", *path));
    }
    return Error();
  }

  // The "from" side of move and copy: the container and the node it names.
  Error locateFrom(const Operation& op, std::string_view kind, const std::string& inFrom,
                   Target& source, Node*& node) {
    // Success can still leave `node` null, when the object has no such member; move and copy each
    // turn that into their own error. `inFrom` is a format string that takes the path.
    Result<std::string> from = op.From();
    if (!from.ok()) return wrap(from.error(), Format("%s operation failed to decode from", kind));
    source = find(*from);
    if (!source.container) {
      return wrap(source.cause,
                  Format("%s operation does not apply: doc is missing from path: %s", kind, *from));
    }
    Result<Node*> current = source.container->Get(source.key);
    if (!current.ok()) return wrap(current.error(), Format(inFrom, *from));
    node = *current;
    return Error();
  }

  Error locateDestination(const Operation& op, std::string_view kind, std::string& path,
                          Target& dest) {
    Result<std::string> p = op.Path();
    if (!p.ok()) return wrap(p.error(), Format("%s operation failed to decode path", kind));
    path = *p;
    dest = find(path);
    if (!dest.container) {
      return wrap(
          dest.cause,
          Format("%s operation does not apply: doc is missing destination path: %s", kind, path));
    }
    return Error();
  }

  Error move(const Operation& op) {
    Target source;
    Node* current = nullptr;
    if (Error e = locateFrom(op, "move", "error in move for path: '%s'", source, current);
        !e.ok()) {
      return e;
    }
    if (current == nullptr) {
      // Remove is called for its error: Get found no such member, so this fails and supplies the
      // message.
      return wrap(source.container->Remove(source.key),
                  Format("error in move for path: '%s'", *op.From()));
    }
    // The value leaves the document before the destination is looked up, so that path is read
    // against what remains. Moving /0 to /2 in [1,2,3] first gives [2,3] and then [2,3,1], and
    // moving a value into itself finds no destination. If a later step fails the value is lost,
    // but so is the whole tree.
    Node value = source.container->Take(source.key, current);

    std::string path;
    Target dest;
    if (Error e = locateDestination(op, "move", path, dest); !e.ok()) return e;
    if (Error e = dest.container->Add(dest.key, std::move(value)); !e.ok()) {
      return wrap(e, Format("error in move for path: '%s'", path));
    }
    return Error();
  }

  Error copy(const Operation& op) {
    Target source;
    Node* current = nullptr;
    if (Error e = locateFrom(op, "copy", "error in copy for from: '%s'", source, current);
        !e.ok()) {
      return e;
    }
    if (current == nullptr) return missing(Format("error in copy for from: '%s'", *op.From()));

    // Raw text never changes, so a raw value is copied by sharing its text; a value parsed (and
    // perhaps changed) by earlier operations is written out once.
    std::string_view text = current->raw();
    // With a limit set, raw values are written out too, since their written size is what counts. A
    // 6-byte text copied twice reaches 12, which a limit of 12 still allows.
    if (current->parsed() || settings_.accumulatedCopySizeLimit > 0) {
      std::string written;
      Write(written, ValueRef::Of(*current), "");
      copied_ += static_cast<int64_t>(written.size());
      if (settings_.accumulatedCopySizeLimit > 0 && copied_ > settings_.accumulatedCopySizeLimit) {
        return Error(
            Format("Unable to complete the copy, the accumulated size increase of copy "
                   "is %d, exceeding the limit %d",
                   copied_, settings_.accumulatedCopySizeLimit));
      }
      // The arena belongs to the Applier, which lives until the result has been written. The text
      // is fixed before the destination is located, because that lookup and the insertion can
      // parse or move the node `current` points to.
      text = arena_.Keep(std::move(written));
    }

    std::string path;
    Target dest;
    if (Error e = locateDestination(op, "copy", path, dest); !e.ok()) return e;
    if (Error e = dest.container->Add(dest.key, Node(text)); !e.ok()) {
      return wrap(e, "error while adding value during copy");
    }
    return Error();
  }

  Error test(const Operation& op) {
    Result<std::string> path = op.Path();
    if (!path.ok()) return wrap(path.error(), "test operation failed to decode path");
    Target t = find(*path);
    if (!t.container) {
      return wrap(t.cause, Format("test operation does not apply: is missing path: %s", *path));
    }
    Result<Node*> current = t.container->Get(t.key);
    if (!current.ok()) return wrap(current.error(), Format("error in test for path: '%s'", *path));
    std::optional<std::string_view> value = op.RawValue();
    bool passed = false;
    // Without a "value" member the test fails. A missing document member equals null and nothing
    // else.
    if (value) {
      if (*current == nullptr) {
        passed = *value == "null";
      } else {
        passed = Equal(ValueRef::Of(**current), ValueRef::Text(*value));
      }
    }
    if (passed) return Error();
    return wrap(sentinel(kErrTestFailed), Format("testing value %s failed", *path));
  }

  Node& root_;
  bool allowRemove_;
  const Settings& settings_;
  Arena arena_;
  // Adds up over the whole patch, which is why one Applier runs all its operations.
  int64_t copied_ = 0;
};

}  // namespace

std::string Operation::Kind() const {
  auto it = members_.find("op");
  std::string kind;
  // An empty optional stands for JSON null and has to be ruled out before the text is read.
  if (it == members_.end() || !it->second || !raw::StringValue(*it->second, kind)) {
    return "unknown";
  }
  return kind;
}

Result<std::string> Operation::Path() const {
  auto it = members_.find("path");
  std::string path;
  if (it == members_.end() || !it->second || !raw::StringValue(*it->second, path)) {
    return missing("operation missing path field");
  }
  return path;
}

Result<std::string> Operation::From() const {
  auto it = members_.find("from");
  std::string from;
  if (it == members_.end() || !it->second || !raw::StringValue(*it->second, from)) {
    return missing("operation, missing from field");
  }
  return from;
}

Result<nlohmann::json> Operation::ValueInterface() const {
  auto it = members_.find("value");
  // Null counts as missing here, unlike in RawValue, which add, replace and test use.
  if (it == members_.end() || !it->second) return missingValueField();
  auto v = nlohmann::json::parse(*it->second, nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, a failed parse is reported as a discarded value.
  if (v.is_discarded()) return Error("operation, value field is not valid UTF-8 JSON");
  return v;
}

std::optional<std::string_view> Operation::RawValue() const {
  auto it = members_.find("value");
  if (it == members_.end()) return std::nullopt;
  if (!it->second) return std::string_view("null");
  return std::string_view(*it->second);
}

void TarvexFormat(std::string& out, const Operation& op, Verb) {
  out += "map[";
  bool first = true;
  // The members come from an ordered map, so they print sorted by name and not in the patch's
  // order.
  for (const auto& [name, text] : op.members()) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    out += text ? std::string_view(*text) : std::string_view("<nil>");
  }
  out += ']';
}

Result<Patch> DecodePatch(std::string_view bytes) {
  // The readers below walk text that has passed this check.
  if (Error e = raw::Validate(bytes); !e.ok()) return e;
  std::string_view text = raw::Trim(bytes);
  if (!raw::IsArray(text)) return wrap(sentinel(kErrInvalidPatch), "patch is not a JSON array");
  Patch patch;
  raw::ElementReader elements(text);
  std::string_view element;
  std::string name;
  while (elements.Next(element)) {
    if (!raw::IsObject(element)) {
      // The count of operations stored so far is the zero-based position of the failing one.
      return wrap(sentinel(kErrInvalidPatch),
                  Format("patch operation %d is not a JSON object", patch.size()));
    }
    Operation op;
    raw::MemberReader members(element);
    std::string_view key;
    std::string_view value;
    while (members.Next(key, value)) {
      name.clear();
      raw::DecodeString(key, name);
      std::optional<std::string> stored;
      // Texts are copied into the operation, so a Patch does not depend on `bytes`. For a repeated
      // name the last value replaces the earlier one.
      if (value != "null") stored = std::string(value);
      op.members_.insert_or_assign(name, std::move(stored));
    }
    patch.push_back(std::move(op));
  }
  return patch;
}

Result<std::string> ApplyWithSettings(const Patch& patch, std::string_view document,
                                      std::string_view indent, bool allowRemove,
                                      const Settings& settings) {
  if (document.empty()) return wrap(sentinel(kErrInvalidDocument), "document is empty");
  raw::Layout layout;
  if (Error e = raw::Validate(document, false, layout); !e.ok()) return e;
  // Trimming affects the root's text only; the test below looks at the untrimmed first byte, so "
  // [1]" is refused.
  Node root(raw::Trim(document));
  // The first byte decides, as it always has for these files: "[" is an array document,
  // anything else must be an object.
  if (document.front() == '[') {
    root.IntoArray();
  } else if (root.IntoObject() == nullptr) {
    return wrap(sentinel(kErrInvalidDocument), "document is not a JSON object");
  }
  Applier applier(root, allowRemove, settings);
  for (const Operation& op : patch) {
    // Returning here drops the partly changed tree; the caller's document has not been touched.
    if (Error e = applier.Run(op); !e.ok()) return e;
  }
  // Sized from the document, with room for what the patch adds, so that the text is written once
  // and never moved; its pages are backed at once, which a fresh process would otherwise pay for
  // one fault at a time.
  const size_t expected = raw::WrittenSize(document.size(), layout, indent);
  std::string out;
  // For an expected 8000 bytes this reserves 8000 + 1000 + 4096 = 13096. A patch that adds more
  // still works, as the string grows. The next call must stay within this reservation.
  out.reserve(expected + expected / 8 + 4096);
  platform::PrefaultForWriting(out.data(), expected);
  // Has to run while the Applier and the patch still exist, since nodes may refer to text they
  // hold.
  Write(out, ValueRef::Of(root), indent);
  return out;
}

Result<std::string> ApplyIndentAllowRemove(const Patch& patch, std::string_view document,
                                           std::string_view indent, bool allowRemove) {
  return ApplyWithSettings(patch, document, indent, allowRemove, Settings{});
}

Result<std::string> ApplyIndent(const Patch& patch, std::string_view document,
                                std::string_view indent) {
  return ApplyWithSettings(patch, document, indent, false, Settings{});
}

Result<std::string> Apply(const Patch& patch, std::string_view document) {
  return ApplyWithSettings(patch, document, "", false, Settings{});
}

}  // namespace tarvex::jsonpatch
