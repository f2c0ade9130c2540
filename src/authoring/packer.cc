/*
 * Builds a package archive in memory from a folder, checks a scratch copy of it, and writes it
 * under the requested name when that check finds no error. Pack sets the order: EntriesOf lists
 * the files, FillManifest puts digests into the manifest's text, Archive makes the zip bytes, and
 * ValidatePackage judges them. The manifest is read twice, by the installer's reader for what its
 * operations mean and by SpanParser for where their values sit; list indexes tie the two together.
 * Digests are spliced in by byte offset instead of printing the JSON anew, which keeps the
 * author's layout.
 */
#include "authoring/packer.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "authoring/package_validator.h"
#include "authoring/scratch.h"
#include "base/ascii.h"
#include "base/format.h"
#include "fsutil/checksum.h"
#include "fsutil/file_utils.h"
#include "manifest/service.h"
#include "operators/paths.h"
#include "platform/file.h"

namespace tarvex::authoring {
namespace {

namespace fs = std::filesystem;

// ---- where values sit in the manifest's text ----------------------------------------------

struct Span {
  // Byte offsets into the text, begin included and end excluded. In {"a": 12} the key has the span
  // 1 to 4, its quotes included, and the value 6 to 8.
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Node;
// `key` is the decoded name while `keySpan` covers the name as written, with quotes and escapes.
// The parser stores a member after its value was read, so `value` is not null in a finished tree.
struct Member {
  std::string key;
  Span keySpan;
  std::unique_ptr<Node> value;
};

// One JSON value. With neither `object` nor `array` set it is a string, number or literal, of
// which the parser keeps the position but not the content. Nodes hold offsets and copied keys, no
// views, so a tree stays usable after its parser is gone.
struct Node {
  Span span;
  bool object = false;
  bool array = false;
  std::vector<Member> members;
  std::vector<std::unique_ptr<Node>> elements;

  // The member the manifest reader takes for `key`: the exact name, else one that differs only
  // in letter case; of several, the last (a later duplicate replaces an earlier one).
  const Member* find(std::string_view key) const {
    const Member* folded = nullptr;
    const Member* exact = nullptr;
    for (const Member& m : members) {
      // Overwritten at every exact match, so in {"a": 1, "a": 2} the second member is the one
      // returned.
      if (m.key == key) exact = &m;
      if (folded == nullptr && EqualFoldAscii(m.key, key)) folded = &m;
    }
    return exact != nullptr ? exact : folded;
  }
};

// Positions of every value of a JSON text; nothing when the text is not one JSON value (the
// validator then says what is wrong, and nothing is filled).
class SpanParser {
 public:
  explicit SpanParser(std::string_view text) : text_(text) {}

  std::unique_ptr<Node> Parse() { return value(0); }

 private:
  void blank() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      if (text_[pos_] == '\\') {
        ++pos_;
      } else if (text_[pos_] == '"') {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  // Items separated by commas up to `close` (the opening bracket already read); `item` reads one.
  template <class Item>
  bool sequence(char close, Item item) {
    // An empty list is settled here, because the loop below demands an item before it looks for
    // `close`. For the same reason a trailing comma fails: after it `item` meets the closing
    // bracket and returns false.
    blank();
    if (pos_ < text_.size() && text_[pos_] == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      blank();
      if (pos_ >= text_.size()) return false;
      const char next = text_[pos_++];
      if (next == close) return true;
      if (next != ',') return false;
    }
  }

  std::unique_ptr<Node> value(int depth) {
    // Nesting is read by recursion, so the depth is bounded to protect the stack. The root has
    // depth 0; a value at depth 257 makes the whole parse return null, and then no digest is
    // filled.
    if (depth > 256) return nullptr;
    blank();
    auto node = std::make_unique<Node>();
    // Taken after the blanks are skipped, and `end` is set before any that follow, so replacing a
    // span leaves the whitespace around the value alone.
    node->span.begin = pos_;
    if (pos_ >= text_.size()) return nullptr;
    const char c = text_[pos_];
    if (c == '{') {
      node->object = true;
      ++pos_;
      const bool ok = sequence('}', [&] {
        blank();
        Member m;
        m.keySpan.begin = pos_;
        if (!string()) return false;
        m.keySpan.end = pos_;
        auto key = nlohmann::json::parse(text_.substr(m.keySpan.begin, pos_ - m.keySpan.begin),
                                         nullptr, false);
        if (!key.is_string()) return false;
        m.key = key.get<std::string>();
        blank();
        if (pos_ >= text_.size() || text_[pos_] != ':') return false;
        ++pos_;
        m.value = value(depth + 1);
        if (!m.value) return false;
        node->members.push_back(std::move(m));
        return true;
      });
      if (!ok) return nullptr;
    } else if (c == '[') {
      node->array = true;
      ++pos_;
      const bool ok = sequence(']', [&] {
        auto element = value(depth + 1);
        if (!element) return false;
        node->elements.push_back(std::move(element));
        return true;
      });
      if (!ok) return nullptr;
    } else if (c == '"') {
      if (!string()) return nullptr;
    } else {
      // A number or a literal: up to the next delimiter.
      while (pos_ < text_.size() &&
             std::string_view(",]} \t\r\n").find(text_[pos_]) == std::string_view::npos) {
        ++pos_;
      }
      // Nothing was consumed, so a delimiter stands where a value belongs, as the bracket does in
      // [1,].
      if (pos_ == node->span.begin) return nullptr;
    }
    node->span.end = pos_;
    return node;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Replaces `remove` bytes at offset `at` by `insert`; with `remove` 0 it is a pure insertion.
// Offsets refer to the text as it was before any edit.
struct Edit {
  std::size_t at = 0;
  std::size_t remove = 0;
  std::string insert;
};

std::string Quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// The edits that give `op` (an object of the manifest text) a fileHash, and a fileHashType when
// `addType`; members are added after the last one, spaced like the first.
void FillEdits(std::string_view text, const Node& op, const std::string& digest,
               const std::string& type, bool addType, std::vector<Edit>& edits) {
  const Member* hash = op.find("fileHash");
  std::vector<std::pair<std::string, std::string>> added;
  if (hash != nullptr) {
    // The value's span is replaced whatever its kind, so a null or an outdated string gives way to
    // the digest while the key keeps its spelling and place.
    edits.push_back(
        {hash->value->span.begin, hash->value->span.end - hash->value->span.begin, Quoted(digest)});
  } else {
    added.emplace_back("fileHash", digest);
  }
  if (addType) added.emplace_back("fileHashType", type);
  if (added.empty()) return;
  std::string insert;
  // Without members there is no spacing to copy, so the new ones go right behind the opening brace
  // with plain ", " and ": " between them.
  if (op.members.empty()) {
    for (std::size_t i = 0; i < added.size(); ++i) {
      insert += (i ? ", " : "") + Quoted(added[i].first) + ": " + Quoted(added[i].second);
    }
    edits.push_back({op.span.begin + 1, 0, insert});
    return;
  }
  const Member& first = op.members.front();
  const Member& last = op.members.back();
  // The text between the brace and the first key, usually a line break and indentation, is
  // repeated before each added member. The text between the last key and its value serves as the
  // colon, so a manifest written with " : " gets " : " again.
  const std::string_view before =
      text.substr(op.span.begin + 1, first.keySpan.begin - op.span.begin - 1);
  const std::string_view colon =
      text.substr(last.keySpan.end, last.value->span.begin - last.keySpan.end);
  // In {"a":1} nothing precedes the first key, and one space is used after the comma instead.
  const std::string separator = before.empty() ? std::string(" ") : std::string(before);
  for (const auto& [key, value] : added) {
    insert += "," + separator + Quoted(key) + std::string(colon) + Quoted(value);
  }
  edits.push_back({last.value->span.end, 0, insert});
}

// An empty name, or one ending in a separator such as "bin/", names no file whose bytes could be
// digested.
bool HasFile(std::string_view name) {
  return !name.empty() && name.back() != '/' && name.back() != '\\';
}

// Finds the digest service before opening the file, then has it read the content through a
// FileReader. Any failure is handed back, and FillManifest passes it on, which ends the packing.
Result<std::string> DigestOf(const fs::path& path, const fsutil::checksum::Type& type) {
  Result<const fsutil::checksum::Service*> service = fsutil::checksum::GetService(type);
  if (!service.ok()) return service.error();
  Result<platform::File> file = platform::File::Open(path.string(), platform::File::Mode::kRead);
  if (!file.ok()) return file.error();
  fsutil::checksum::FileReader reader(*file);
  return (*service)->Calculate(reader);
}

// The manifest with its digests filled, and what was filled. A manifest the reader cannot take
// is returned as it is: the check says why.
Result<std::string> FillManifest(const fs::path& folder, const std::string& text,
                                 const std::string& defaultType,
                                 std::vector<FilledDigest>& filled) {
  auto [manifest, readErr] =
      manifest::ReadManifest((folder / manifest::kManifestFileName).string());
  if (readErr) return text;
  // Offsets must fit `text`, so the tree is built from that string and not from what the reader
  // returned.
  std::unique_ptr<Node> root = SpanParser(text).Parse();
  if (!root || !root->object) return text;
  std::vector<Edit> edits;
  const std::pair<const char*, const std::vector<store::Operation>*> lists[] = {
      {"operations", &manifest.Operations}, {"uninstallOperations", &manifest.UninstallOperations}};
  for (const auto& [key, operations] : lists) {
    const Member* list = root->find(key);
    if (list == nullptr || !list->value->array) continue;
    // Element i of the text is taken as operation i of the reader's list. Both bounds are tested,
    // so neither list is read past its end should the lengths differ.
    for (std::size_t i = 0; i < operations->size() && i < list->value->elements.size(); ++i) {
      const store::Operation& op = (*operations)[i];
      const Node& node = *list->value->elements[i];
      if (!node.object || op.Type != "File" || op.Action != "Add" || !HasFile(op.Name)) continue;
      // A templated field has no final value yet at packing time: the name may not be a path in
      // the folder, and a digest written here could contradict the template.
      if (op.TemplateFields.count("Name") || op.TemplateFields.count("FileHash") ||
          op.TemplateFields.count("FileHashType")) {
        continue;
      }
      auto source = operators::ResolveInside(folder, op.Name);
      std::error_code ec;
      // The status is taken without following a link at the end of the path. An operation whose
      // file is absent is skipped rather than refused here, so the later check can report it along
      // with everything else.
      if (!source.ok() || !fs::is_regular_file(fs::symlink_status(*source, ec))) continue;
      // A type that is blank once trimmed counts as not stated: the default is used for the digest
      // and also written into the manifest.
      const bool stated = !TrimSpace(op.FileHashType).empty();
      const std::string type = stated ? op.FileHashType : defaultType;
      const fsutil::checksum::Type kind = fsutil::checksum::GetType(type);
      if (kind == fsutil::checksum::kNone) continue;  // not checked, or a type only the check names
      Result<std::string> digest = DigestOf(*source, kind);
      if (!digest.ok()) return digest.error();
      FillEdits(text, node, *digest, type, !stated, edits);
      filled.push_back({Format("%s: %s[%d].fileHash", manifest::kManifestFileName, key, i), op.Name,
                        type, *digest, !stated});
    }
  }
  std::string out = text;
  // Edits run from the back of the text to the front, so each one leaves the offsets of those
  // still to come valid. With a fileHash value at 40 to 46 as the last member, the added type goes
  // in at 46 first, then the bytes from 40 are replaced.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
  for (const Edit& e : edits) out.replace(e.at, e.remove, e.insert);
  return out;
}

// ---- the archive --------------------------------------------------------------------------

struct Entry {
  std::string name;  // "/"-separated, UTF-8
  fs::path path;
  bool executable = false;
};

bool Excluded(const fs::path& file, const fs::path& output) {
  std::error_code ec;
  // While no output exists yet the comparison fails, and this overload then returns false instead
  // of throwing, so the file is kept. Comparing identity rather than spelling also catches the
  // output under another name.
  if (fs::equivalent(file, output, ec)) return true;
  // The crash-safe writer's stand-ins for the output ("." + name + ".tmp-...").
  const std::string stem = "." + output.filename().string() + ".tmp-";
  return file.parent_path() == output.parent_path() && file.filename().string().starts_with(stem);
}

// Walks the folder recursively and returns its regular files, sorted. Folders get no entry of
// their own, so an empty one leaves no trace in the archive.
Result<std::vector<Entry>> EntriesOf(const fs::path& folder, const fs::path& output) {
  std::vector<Entry> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) return Error(Format("read %s: %s", folder.string(), ec.message()));
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error(Format("read %s: %s", folder.string(), ec.message()));
    const fs::path& path = it->path();
    // Does not follow links, which is what lets the test below see a link as such instead of as
    // its target.
    const fs::file_status status = it->symlink_status(ec);
    const std::u8string relative = path.lexically_relative(folder).generic_u8string();
    // Copies the UTF-8 bytes unchanged from char8_t to char; the generic form has already put "/"
    // between the parts on every platform.
    const std::string name(relative.begin(), relative.end());
    if (fs::is_directory(status)) continue;
    if (fs::is_symlink(status)) {
      return Error(
          Format("%s is a symbolic link: the installer refuses a package that holds "
                 "one (put the file itself in the folder)",
                 name));
    }
    if (!fs::is_regular_file(status)) {
      return Error(Format("%s is neither a file nor a folder: a package holds files only", name));
    }
    if (Excluded(absolute(path), output)) continue;
    const bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    entries.push_back({name, path, executable});
  }
  // Directory iteration has no specified order, so without the sort the same folder could give
  // different archives. Comparison is by byte: "Z.txt" comes before "a.txt".
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// Gives back one reference to the source; libzip frees it when the last reference is gone.
struct ZipSourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

Error ZipError(std::string_view what, zip_error_t* error) {
  return Error(Format("%s: %s", what, zip_error_strerror(error)));
}

// The archive's bytes. Contents are held until the archive is closed, as libzip reads its
// buffers only then.
Result<std::string> Archive(const std::vector<Entry>& entries, const std::string& manifestText) {
  std::vector<std::string> contents;
  contents.reserve(entries.size());
  for (const Entry& e : entries) {
    // The filled text stands in for the file on disk. Names are relative to the folder, so a
    // "sub/manifest.json" does not match and is packed as it is.
    if (e.name == manifest::kManifestFileName) {
      contents.push_back(manifestText);
      continue;
    }
    Result<std::string> bytes = platform::ReadWholeFile(e.path.string());
    if (!bytes.ok()) return bytes.error();
    contents.push_back(std::move(*bytes));
  }
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, ZipSourceDeleter> buffer(
      zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return ZipError("zip", &error);
  // Two references now exist: one that zip_close or zip_discard gives up, and one held by
  // `buffer`, through which the finished bytes are read back below.
  zip_source_keep(buffer.get());  // the archive's close would free it otherwise
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) return ZipError("zip", &error);
  // 1980-01-01 00:00:00, the first moment the format can hold, as MS-DOS date and time fields.
  constexpr zip_uint16_t kDate = (0 << 9) | (1 << 5) | 1;
  // The file type bits of a regular file in a Unix mode; or-ed with 0644 they give 0100644.
  constexpr zip_uint32_t kFile = 0100000;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The last argument 0 leaves the memory with `contents`. That vector is complete by now, which
    // matters because growing it could move the bytes of short strings that libzip still points
    // to.
    zip_source_t* source = zip_source_buffer(archive, contents[i].data(), contents[i].size(), 0);
    zip_int64_t index =
        source ? zip_file_add(archive, entries[i].name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      // A successful zip_file_add hands the source to the archive; after a failed one it still
      // belongs to the caller. The message is built before zip_discard because its text comes from
      // the archive.
      if (source) zip_source_free(source);
      Error err = Error(Format("zip %s: %s", entries[i].name, zip_strerror(archive)));
      zip_discard(archive);
      return err;
    }
    // The Unix mode occupies the upper 16 bits of the external attributes, hence the shift. Only
    // the owner's execute bit decides, so other permission differences do not change the archive.
    const zip_uint32_t mode = kFile | (entries[i].executable ? 0755 : 0644);
    if (zip_file_set_dostime(archive, index, 0, kDate, 0) != 0 ||
        zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
      Error err = Error(Format("zip %s: %s", entries[i].name, zip_strerror(archive)));
      zip_discard(archive);
      return err;
    }
  }
  // The entries are read and the archive is written into `buffer` at this point. A failed close
  // leaves the archive open, so it has to be discarded.
  if (zip_close(archive) != 0) {
    Error err = Error(Format("zip: %s", zip_strerror(archive)));
    zip_discard(archive);
    return err;
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer.get(), &stat) != 0 || zip_source_open(buffer.get()) != 0) {
    return ZipError("zip", zip_source_error(buffer.get()));
  }
  std::string bytes(stat.size, '\0');
  zip_int64_t n = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  // The sign is tested first, since the cast would turn -1 into a huge number. A short read counts
  // as a failure too.
  if (n < 0 || static_cast<zip_uint64_t>(n) != stat.size) {
    return ZipError("zip", zip_source_error(buffer.get()));
  }
  return bytes;
}

}  // namespace

// A package with error findings still gives an ok Result, so callers must look at `Written`.
// `Filled` then lists digests that were computed but reached no output.
Result<PackOutcome> Pack(const PackOptions& options) {
  const fsutil::checksum::Type type = fsutil::checksum::GetType(options.DigestType);
  if (type == fsutil::checksum::kNone) {
    return Error(Format("unknown digest type %q: MD5, SHA1 or SHA256", options.DigestType));
  }
  std::error_code ec;
  // Made absolute, like `output` below, because Excluded compares parent folders by their
  // spelling.
  const fs::path folder = fs::absolute(options.Folder, ec);
  if (!fs::is_directory(folder, ec)) return Error(Format("no folder at %s", options.Folder));
  const fs::path manifestPath = folder / manifest::kManifestFileName;
  // A manifest.json that is itself a link is not accepted, as its status is taken without
  // following it.
  if (!fs::is_regular_file(fs::symlink_status(manifestPath, ec))) {
    return Error(Format("no %s in %s", manifest::kManifestFileName, options.Folder));
  }
  const fs::path output = fs::absolute(options.Output, ec);

  Result<std::vector<Entry>> entries = EntriesOf(folder, output);
  if (!entries.ok()) return entries.error();
  Result<std::string> text = platform::ReadWholeFile(manifestPath.string());
  if (!text.ok()) return text.error();
  PackOutcome outcome;
  outcome.Files = entries->size();
  Result<std::string> manifestText =
      FillManifest(folder, *text, std::string(type.Name), outcome.Filled);
  if (!manifestText.ok()) return manifestText.error();
  Result<std::string> bytes = Archive(*entries, *manifestText);
  if (!bytes.ok()) return bytes.error();

  // The check reads an archive on disk: a copy under the output's own name, in a scratch folder,
  // so that its findings name what the author asked for.
  Result<TempDir> scratch = TempDir::Make();
  if (!scratch.ok()) return scratch.error();
  const fs::path trial = scratch->path() / output.filename();
  if (Error e = fsutil::WriteFileAtomic(trial.string(), *bytes, 0600); e) return e;
  outcome.Findings = ValidatePackage(trial.string(), EndpointFacts{});
  // Findings about the archive as a whole would name the scratch copy, so that path is exchanged
  // for the one the caller gave.
  for (Finding& f : outcome.Findings) {
    if (f.location == trial.string()) f.location = options.Output;
  }
  // Warnings do not stop the packing.
  if (HasErrors(outcome.Findings)) return outcome;

  if (Error e = fsutil::WriteFileAtomic(output.string(), *bytes, 0644); e) return e;
  outcome.Written = true;
  // Replaces the findings of the trial copy with those of the file now in place; `Written` stays
  // true whatever they say.
  outcome.Findings = ValidatePackage(options.Output, EndpointFacts{});
  return outcome;
}

}  // namespace tarvex::authoring
