// A portable reader for the version resource of a Windows executable image (PE32 and PE32+),
// doing what the system's version API does: find the resource, then walk its block tree.
// Every offset and length in the file is treated as hostile: each read is checked against the
// bytes really present, and sizes are computed in 64 bits so no sum can wrap.

#include "platform/file_version.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_version_reader.h"

namespace tarvex::platform {

namespace {

constexpr std::uint32_t kResourceTypeVersion = 16;
constexpr std::uint32_t kVersionResourceId = 1;
constexpr std::uint32_t kHighBit = 0x80000000u;
// Block lengths in a version tree are 16-bit, so nothing past this can belong to the tree; it
// also keeps a lying size field from making us allocate gigabytes.
constexpr std::uint64_t kMaxVersionInfo = 0x10000;

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2))
                                                       << 16;
}

class MemoryBytes final : public ImageBytes {
 public:
  explicit MemoryBytes(std::string_view data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  Error Read(std::uint64_t offset, std::size_t length, std::string& out) override {
    out.assign(data_.substr(static_cast<std::size_t>(offset), length));
    return Error();
  }

 private:
  std::string_view data_;
};

// ---- The version block tree -------------------------------------------------------------

std::size_t align4(std::size_t v) { return (v + 3) & ~std::size_t{3}; }

// One node: wLength, wValueLength, wType, a NUL-terminated UTF-16 key, the value and the
// children, each of the last two starting on a 4-byte boundary.
struct Block {
  std::size_t end = 0;            // one past the block's last byte, inside its parent
  std::uint16_t valueLength = 0;  // characters for text (type 1), bytes otherwise
  std::uint16_t type = 0;
  std::u16string key;
  std::size_t valueStart = 0;
  std::size_t childrenStart = 0;
};

// The block at `start`, which must fit before `limit` (its parent's end, at most the buffer's).
std::optional<Block> parseBlock(std::string_view buf, std::size_t start, std::size_t limit) {
  if (start > limit || limit - start < 6) return std::nullopt;
  std::uint16_t length = le16(buf, start);
  if (length < 6 || length > limit - start) return std::nullopt;
  Block b;
  b.end = start + length;
  b.valueLength = le16(buf, start + 2);
  b.type = le16(buf, start + 4);
  std::size_t p = start + 6;
  for (;;) {
    if (b.end - p < 2) return std::nullopt;  // the key has no terminator inside the block
    char16_t c = le16(buf, p);
    p += 2;
    if (c == 0) break;
    b.key.push_back(c);
  }
  b.valueStart = align4(p);
  std::size_t valueBytes = b.type == 1 ? std::size_t{b.valueLength} * 2 : b.valueLength;
  b.childrenStart = align4(b.valueStart + valueBytes);
  return b;
}

char16_t foldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c; }

bool keyEquals(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return foldAscii(x) == foldAscii(y); });
}

// The first child of `parent` with this key (compared without regard to ASCII case, as the
// system does); a damaged child ends the search.
std::optional<Block> findChild(std::string_view buf, const Block& parent, std::u16string_view key) {
  std::size_t pos = parent.childrenStart;
  while (pos < parent.end) {
    auto child = parseBlock(buf, pos, parent.end);
    if (!child) return std::nullopt;
    if (keyEquals(child->key, key)) return child;
    pos = align4(child->end);  // each child is at least 6 bytes, so this always advances
  }
  return std::nullopt;
}

std::u16string toU16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 text up to its first NUL; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::string hex4(std::uint16_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(4, '0');
  for (int i = 3; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
  return s;
}

// ---- The image --------------------------------------------------------------------------

struct Section {
  std::uint32_t virtualAddress = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawPointer = 0;
};

struct DirEntry {
  bool named = false;
  std::uint32_t id = 0;
  bool directory = false;
  std::uint32_t offset = 0;  // from the start of the resource directory
};

class VersionReader {
 public:
  VersionReader(ImageBytes& bytes, std::string_view name) : bytes_(bytes), name_(name) {}

  ProductVersionResult Run() {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    if (Error e = locate(offset, length)) return failed(VersionQueryStep::kInfoSize, std::move(e));
    std::string info;
    if (Error e = bytes_.Read(offset, length, info)) {
      return failed(VersionQueryStep::kInfoRead, std::move(e));
    }
    return query(info);
  }

 private:
  Error invalid(std::string_view why) const {
    std::string text = "version info ";
    text += name_;
    text += ": ";
    text += why;
    return Error(std::move(text));
  }

  static ProductVersionResult failed(VersionQueryStep step, Error e) {
    ProductVersionResult r;
    r.failedStep = step;
    r.error = std::move(e);
    return r;
  }

  // Bytes at a file offset; a range past the end means the headers are damaged or cut short.
  Error readAt(std::uint64_t offset, std::uint64_t length, std::string& out) {
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
      return invalid("not a valid image file: its headers are cut short");
    }
    return bytes_.Read(offset, static_cast<std::size_t>(length), out);
  }

  // The file offset of `length` bytes at an address of the loaded image, when a section holds
  // all of them in the file. Bytes a section only has in memory (zero fill) do not count.
  std::optional<std::uint64_t> mapAddress(std::uint64_t rva, std::uint64_t length) const {
    for (const Section& s : sections_) {
      if (rva < s.virtualAddress) continue;
      std::uint64_t into = rva - s.virtualAddress;
      if (into >= s.rawSize || length > s.rawSize - into) continue;
      std::uint64_t offset = std::uint64_t{s.rawPointer} + into;
      if (offset > bytes_.size() || length > bytes_.size() - offset) return std::nullopt;
      return offset;
    }
    return std::nullopt;
  }

  Error readAddress(std::uint64_t rva, std::uint64_t length, std::string& out) {
    auto offset = mapAddress(rva, length);
    if (!offset) return invalid("the resource directory is damaged or cut short");
    return bytes_.Read(*offset, static_cast<std::size_t>(length), out);
  }

  Error readDirectory(std::uint64_t rootRva, std::uint32_t offset, std::vector<DirEntry>& out) {
    std::string head;
    if (Error e = readAddress(rootRva + offset, 16, head)) return e;
    std::uint64_t count = std::uint64_t{le16(head, 12)} + le16(head, 14);
    std::string raw;
    if (Error e = readAddress(rootRva + offset + 16, count * 8, raw)) return e;
    out.clear();
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t name = le32(raw, i * 8);
      std::uint32_t data = le32(raw, i * 8 + 4);
      out.push_back(DirEntry{(name & kHighBit) != 0, name & ~kHighBit, (data & kHighBit) != 0,
                             data & ~kHighBit});
    }
    return Error();
  }

  // Where the version resource's bytes lie in the file.
  Error locate(std::uint64_t& offset, std::size_t& length) {
    if (bytes_.size() < 64) return invalid("not a valid image file: it is too small");
    std::string dos;
    if (Error e = readAt(0, 64, dos)) return e;
    if (dos[0] != 'M' || dos[1] != 'Z') return invalid("not a valid image file");
    std::uint64_t peOffset = le32(dos, 0x3C);

    std::string coff;
    if (Error e = readAt(peOffset, 24, coff)) return e;
    if (coff.compare(0, 4, std::string_view("PE\0\0", 4)) != 0) {
      return invalid("not a valid image file");
    }
    std::uint16_t sectionCount = le16(coff, 6);
    std::uint16_t optionalSize = le16(coff, 20);

    std::string opt;
    if (Error e = readAt(peOffset + 24, optionalSize, opt)) return e;
    if (opt.size() < 2) return invalid("not a valid image file");
    std::size_t countAt = 0;
    std::size_t directoriesAt = 0;
    switch (le16(opt, 0)) {
      case 0x10B:  // PE32
        countAt = 92;
        directoriesAt = 96;
        break;
      case 0x20B:  // PE32+
        countAt = 108;
        directoriesAt = 112;
        break;
      default:
        return invalid("not a valid image file");
    }
    constexpr std::size_t kResourceDirectory = 2;
    const std::size_t resourceAt = directoriesAt + kResourceDirectory * 8;
    if (opt.size() < countAt + 4 || le32(opt, countAt) <= kResourceDirectory ||
        opt.size() < resourceAt + 8) {
      return invalid("the specified image file did not contain a resource section");
    }
    std::uint32_t rootRva = le32(opt, resourceAt);
    if (rootRva == 0) {
      return invalid("the specified image file did not contain a resource section");
    }

    std::string table;
    if (Error e = readAt(peOffset + 24 + optionalSize, std::uint64_t{sectionCount} * 40, table)) {
      return e;
    }
    sections_.clear();
    for (std::size_t i = 0; i < sectionCount; ++i) {
      sections_.push_back(
          Section{le32(table, i * 40 + 12), le32(table, i * 40 + 16), le32(table, i * 40 + 20)});
    }

    // Type, then name, then language, as the system's resource lookup walks them.
    std::vector<DirEntry> entries;
    if (Error e = readDirectory(rootRva, 0, entries)) return e;
    auto type = std::find_if(entries.begin(), entries.end(), [](const DirEntry& d) {
      return !d.named && d.id == kResourceTypeVersion;
    });
    if (type == entries.end()) {
      return invalid("the specified resource type cannot be found in the image file");
    }
    if (!type->directory) return invalid("the resource directory is damaged");
    std::uint32_t namesAt = type->offset;

    if (Error e = readDirectory(rootRva, namesAt, entries)) return e;
    if (entries.empty()) {
      return invalid("the specified resource name cannot be found in the image file");
    }
    auto name = std::find_if(entries.begin(), entries.end(), [](const DirEntry& d) {
      return !d.named && d.id == kVersionResourceId;
    });
    if (name == entries.end()) name = entries.begin();
    if (!name->directory) return invalid("the resource directory is damaged");
    std::uint32_t languagesAt = name->offset;

    if (Error e = readDirectory(rootRva, languagesAt, entries)) return e;
    if (entries.empty()) {
      return invalid("the specified resource language ID cannot be found in the image file");
    }
    if (entries.front().directory) return invalid("the resource directory is damaged");

    std::string dataEntry;
    if (Error e = readAddress(std::uint64_t{rootRva} + entries.front().offset, 16, dataEntry)) {
      return e;
    }
    std::uint32_t dataRva = le32(dataEntry, 0);
    std::uint64_t size = std::min<std::uint64_t>(le32(dataEntry, 4), kMaxVersionInfo);
    if (size == 0) return invalid("the version resource is empty");
    auto at = mapAddress(dataRva, size);
    if (!at) return invalid("the version resource lies outside the file");
    offset = *at;
    length = static_cast<std::size_t>(size);
    return Error();
  }

  ProductVersionResult query(std::string_view info) const {
    auto root = parseBlock(info, 0, info.size());
    if (!root || root->valueStart > root->end ||
        root->end - root->valueStart < std::size_t{root->valueLength}) {
      return failed(VersionQueryStep::kRoot, invalid("the root version block is damaged"));
    }

    constexpr std::string_view kTranslationPath = "\\VarFileInfo\\Translation";
    std::optional<Block> translation;
    if (auto var = findChild(info, *root, u"VarFileInfo")) {
      translation = findChild(info, *var, u"Translation");
    }
    if (!translation) {
      return failed(VersionQueryStep::kTranslation,
                    invalid(std::string(kTranslationPath) + " not found"));
    }
    // The length the system reports for this value is counted in bytes: whole 4-byte entries.
    std::size_t tableBytes = translation->valueLength;
    if (translation->valueStart > translation->end ||
        translation->end - translation->valueStart < tableBytes) {
      return failed(VersionQueryStep::kTranslation,
                    invalid(std::string(kTranslationPath) + " does not fit its block"));
    }
    if (tableBytes % 4 != 0) {
      return failed(VersionQueryStep::kTranslation,
                    invalid(std::string(kTranslationPath) + " is not a list of 4-byte entries"));
    }
    if (tableBytes == 0) {
      return failed(VersionQueryStep::kTranslationEmpty,
                    invalid(std::string(kTranslationPath) + " has no entries"));
    }
    std::string table =
        hex4(le16(info, translation->valueStart)) + hex4(le16(info, translation->valueStart + 2));

    const std::string path = "\\StringFileInfo\\" + table + "\\ProductVersion";
    std::optional<Block> value;
    if (auto files = findChild(info, *root, u"StringFileInfo")) {
      if (auto strings = findChild(info, *files, toU16(table))) {
        value = findChild(info, *strings, u"ProductVersion");
      }
    }
    if (!value) return failed(VersionQueryStep::kProductVersion, invalid(path + " not found"));
    // The length is in characters. Some resource tools count bytes instead, so the text is
    // bounded by its block rather than rejected, and ends at its first NUL either way.
    std::size_t chars = value->valueLength;
    if (chars != 0 && value->valueStart >= value->end) {
      return failed(VersionQueryStep::kProductVersion, invalid(path + " does not fit its block"));
    }
    if (chars != 0) chars = std::min(chars, (value->end - value->valueStart) / 2);
    std::u16string text;
    for (std::size_t i = 0; i < chars; ++i) text.push_back(le16(info, value->valueStart + i * 2));

    ProductVersionResult r;
    r.version = utf16ToUtf8(text);
    return r;
  }

  ImageBytes& bytes_;
  std::string name_;
  std::vector<Section> sections_;
};

}  // namespace

ProductVersionResult ReadProductVersionFromImage(std::string_view image, std::string_view name) {
  MemoryBytes bytes(image);
  return VersionReader(bytes, name).Run();
}

ProductVersionResult ReadVersionFromBytes(ImageBytes& bytes, std::string_view name) {
  return VersionReader(bytes, name).Run();
}

}  // namespace tarvex::platform
