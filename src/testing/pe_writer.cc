#include "testing/pe_writer.h"

#include <charconv>
#include <fstream>
#include <string_view>

namespace tarvex::testing {

namespace {

// Layout of the image: headers in the first file block, a one-instruction code section, then
// the resource section. The code section is there so the reader has to pick the right section.
constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;
constexpr std::uint32_t kPeOffset = 0x80;
constexpr std::uint32_t kCodeRva = 0x1000;
constexpr std::uint32_t kCodeRaw = 0x200;
constexpr std::uint32_t kResourceRva = 0x2000;
constexpr std::uint32_t kResourceRaw = 0x400;

constexpr std::uint16_t kTypeVersion = 16;
constexpr std::uint16_t kTypeManifest = 24;

void put16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

void add16(std::string& b, std::uint32_t v) {
  b.resize(b.size() + 2);
  put16(b, b.size() - 2, v);
}

void add32(std::string& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}

void padTo(std::string& b, std::size_t alignment) {
  b.resize((b.size() + alignment - 1) / alignment * alignment, '\0');
}

std::uint32_t alignUp(std::uint32_t v, std::uint32_t alignment) {
  return (v + alignment - 1) / alignment * alignment;
}

// UTF-8 to UTF-16LE bytes; the texts here come from tests, so bad input is not expected, and a
// stray byte is taken as Latin-1.
std::string utf16le(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 |
           (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = (c & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      add16(out, 0xD800 + (cp >> 10));
      add16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      add16(out, cp);
    }
  }
  return out;
}

// One node of a version tree: wLength, wValueLength, wType, the key with its NUL, then the value
// and each child on a 4-byte boundary. Every node is placed on a 4-byte boundary of the tree, so
// aligning within the node aligns within the tree.
std::string versionBlock(std::string_view key, std::string_view value, std::uint16_t valueLength,
                         std::uint16_t type, const std::vector<std::string>& children) {
  std::string b(6, '\0');
  b += utf16le(key);
  add16(b, 0);
  padTo(b, 4);
  b += value;
  for (const std::string& child : children) {
    padTo(b, 4);
    b += child;
  }
  put16(b, 0, static_cast<std::uint32_t>(b.size()));
  put16(b, 2, valueLength);
  put16(b, 4, type);
  return b;
}

// "1.2.3.4" as the two 32-bit halves of a fixed version; parts that are not numbers count 0.
std::pair<std::uint32_t, std::uint32_t> fixedVersion(std::string_view text) {
  std::uint16_t parts[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4 && !text.empty(); ++i) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return {static_cast<std::uint32_t>(parts[0]) << 16 | parts[1],
          static_cast<std::uint32_t>(parts[2]) << 16 | parts[3]};
}

std::string versionInfo(const PeImageOptions& o) {
  std::string productVersion;
  std::vector<std::string> tables;
  for (const VersionStringTable& t : o.stringTables) {
    std::vector<std::string> strings;
    for (const auto& [name, value] : t.strings) {
      if (name == "ProductVersion" && productVersion.empty()) productVersion = value;
      std::string text = utf16le(value);
      add16(text, 0);
      auto chars = static_cast<std::uint16_t>(text.size() / 2);
      strings.push_back(versionBlock(name, text, chars, 1, {}));
    }
    tables.push_back(versionBlock(t.key, "", 0, 1, strings));
  }
  std::vector<std::string> children;
  if (!tables.empty()) children.push_back(versionBlock("StringFileInfo", "", 0, 1, tables));
  if (o.translations) {
    std::string entries;
    for (auto [language, codePage] : *o.translations) {
      add16(entries, language);
      add16(entries, codePage);
    }
    std::string var =
        versionBlock("Translation", entries, static_cast<std::uint16_t>(entries.size()), 0, {});
    children.push_back(versionBlock("VarFileInfo", "", 0, 1, {var}));
  }

  auto [ms, ls] = fixedVersion(productVersion);
  std::string fixed;
  add32(fixed, 0xFEEF04BD);  // signature
  add32(fixed, 0x00010000);  // structure version
  add32(fixed, ms);          // file version
  add32(fixed, ls);
  add32(fixed, ms);  // product version
  add32(fixed, ls);
  add32(fixed, 0x3F);     // flags mask
  add32(fixed, 0);        // flags
  add32(fixed, 0x40004);  // NT, 32-bit Windows
  add32(fixed, 1);        // application
  add32(fixed, 0);        // subtype
  add32(fixed, 0);        // date
  add32(fixed, 0);
  return versionBlock("VS_VERSION_INFO", fixed, static_cast<std::uint16_t>(fixed.size()), 0,
                      children);
}

struct Resource {
  std::string typeName;  // a named type when not empty, otherwise typeId
  std::uint16_t typeId = 0;
  std::uint16_t nameId = 1;
  std::uint16_t language = 0x0409;
  std::string data;
};

// The resource section: the three directory levels (type, name, language) for each resource,
// the data entries, the type names, then the data. Named types sort before numbered ones, and
// numbered ones ascend, as the format requires. Returns the section and, through versionAt,
// where the version data begins inside it.
std::string resourceSection(const std::vector<Resource>& resources, std::uint16_t versionType,
                            std::size_t& versionAt) {
  const std::uint32_t n = static_cast<std::uint32_t>(resources.size());
  const std::uint32_t rootSize = 16 + 8 * n;
  const std::uint32_t namesAt = rootSize;
  const std::uint32_t languagesAt = namesAt + 24 * n;
  const std::uint32_t entriesAt = languagesAt + 24 * n;
  const std::uint32_t stringsAt = entriesAt + 16 * n;

  std::string strings;
  std::vector<std::uint32_t> stringOffsets;
  for (const Resource& r : resources) {
    stringOffsets.push_back(stringsAt + static_cast<std::uint32_t>(strings.size()));
    if (!r.typeName.empty()) {
      std::string text = utf16le(r.typeName);
      add16(strings, static_cast<std::uint32_t>(text.size() / 2));
      strings += text;
    }
  }
  std::string s(stringsAt, '\0');
  s += strings;
  std::vector<std::uint32_t> dataOffsets;
  for (const Resource& r : resources) {
    padTo(s, 8);
    dataOffsets.push_back(static_cast<std::uint32_t>(s.size()));
    if (r.typeId == versionType && r.typeName.empty()) versionAt = s.size();
    s += r.data;
  }

  std::uint16_t named = 0;
  for (const Resource& r : resources) named += r.typeName.empty() ? 0 : 1;
  put16(s, 12, named);
  put16(s, 14, n - named);
  for (std::uint32_t i = 0; i < n; ++i) {
    const Resource& r = resources[i];
    put32(s, 16 + 8 * i, r.typeName.empty() ? r.typeId : (0x80000000u | stringOffsets[i]));
    put32(s, 20 + 8 * i, 0x80000000u | (namesAt + 24 * i));
    std::uint32_t name = namesAt + 24 * i;
    put16(s, name + 14, 1);
    put32(s, name + 16, r.nameId);
    put32(s, name + 20, 0x80000000u | (languagesAt + 24 * i));
    std::uint32_t language = languagesAt + 24 * i;
    put16(s, language + 14, 1);
    put32(s, language + 16, r.language);
    put32(s, language + 20, entriesAt + 16 * i);
    std::uint32_t entry = entriesAt + 16 * i;
    put32(s, entry, kResourceRva + dataOffsets[i]);
    put32(s, entry + 4, static_cast<std::uint32_t>(r.data.size()));
    put32(s, entry + 8, 0);  // code page
  }
  return s;
}

}  // namespace

PeImageOptions PeWithProductVersion(std::string version) {
  PeImageOptions o;
  o.stringTables = {{"040904B0", {{"ProductVersion", std::move(version)}}}};
  return o;
}

PeImage BuildPeImage(const PeImageOptions& o) {
  PeImage image;
  std::string rsrc;
  std::size_t versionAt = 0;
  if (o.resources) {
    std::vector<Resource> resources;
    resources.push_back({"TARVEXDATA", 0, 7, 0x0409, "opaque bytes of a custom resource"});
    if (o.versionResource) resources.push_back({"", kTypeVersion, 1, 0x0409, versionInfo(o)});
    resources.push_back({"", kTypeManifest, 1, 0x0409, "<assembly manifestVersion=\"1.0\"/>"});
    rsrc = resourceSection(resources, kTypeVersion, versionAt);
    if (o.versionResource) {
      image.versionOffset = kResourceRaw + versionAt;
      image.versionSize = resources[1].data.size();
    }
  }
  const auto rsrcSize = static_cast<std::uint32_t>(rsrc.size());
  const std::uint16_t sections = o.resources ? 2 : 1;
  const std::uint16_t optionalSize = o.pe32Plus ? 240 : 224;

  std::string& b = image.bytes;
  b.assign(kFileAlignment, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, kPeOffset);
  b.replace(kPeOffset, 4, std::string_view("PE\0\0", 4));

  const std::size_t coff = kPeOffset + 4;
  put16(b, coff, o.pe32Plus ? 0x8664 : 0x014C);  // machine: x86-64 or i386
  put16(b, coff + 2, sections);
  put16(b, coff + 16, optionalSize);
  put16(b, coff + 18, o.pe32Plus ? 0x0022 : 0x0102);  // executable; large-address or 32-bit

  const std::size_t opt = coff + 20;
  const std::uint32_t imageSize =
      alignUp((o.resources ? kResourceRva + rsrcSize : kCodeRva + 1), kSectionAlignment);
  put16(b, opt, o.pe32Plus ? 0x20B : 0x10B);
  b[opt + 2] = 14;                                       // linker version
  put32(b, opt + 4, kFileAlignment);                     // size of code
  put32(b, opt + 8, alignUp(rsrcSize, kFileAlignment));  // size of initialised data
  put32(b, opt + 16, kCodeRva);                          // entry point
  put32(b, opt + 20, kCodeRva);                          // base of code
  if (o.pe32Plus) {
    put32(b, opt + 24, 0x40000000);  // image base (low half)
    put32(b, opt + 28, 0x1);         // image base (high half)
  } else {
    put32(b, opt + 24, kResourceRva);  // base of data
    put32(b, opt + 28, 0x00400000);    // image base
  }
  put32(b, opt + 32, kSectionAlignment);
  put32(b, opt + 36, kFileAlignment);
  put16(b, opt + 40, 6);  // operating system version
  put16(b, opt + 48, 6);  // subsystem version
  put32(b, opt + 56, imageSize);
  put32(b, opt + 60, kFileAlignment);  // size of headers
  put16(b, opt + 68, 3);               // console subsystem
  put16(b, opt + 70, 0x8140);          // NX, dynamic base, terminal-server aware
  const std::size_t stackAt = opt + 72;
  const std::size_t countAt = o.pe32Plus ? opt + 108 : opt + 92;
  if (o.pe32Plus) {
    put32(b, stackAt, 0x100000);
    put32(b, stackAt + 8, 0x1000);
    put32(b, stackAt + 16, 0x100000);
    put32(b, stackAt + 24, 0x1000);
  } else {
    put32(b, stackAt, 0x100000);
    put32(b, stackAt + 4, 0x1000);
    put32(b, stackAt + 8, 0x100000);
    put32(b, stackAt + 12, 0x1000);
  }
  put32(b, countAt, 16);
  const std::size_t resourceDirectory = countAt + 4 + 2 * 8;
  if (o.resources) {
    put32(b, resourceDirectory, kResourceRva);
    put32(b, resourceDirectory + 4, rsrcSize);
  }

  std::size_t section = opt + optionalSize;
  b.replace(section, 5, ".text");
  put32(b, section + 8, 1);  // virtual size
  put32(b, section + 12, kCodeRva);
  put32(b, section + 16, kFileAlignment);
  put32(b, section + 20, kCodeRaw);
  put32(b, section + 36, 0x60000020);  // code, execute, read
  if (o.resources) {
    section += 40;
    b.replace(section, 5, ".rsrc");
    put32(b, section + 8, rsrcSize);
    put32(b, section + 12, kResourceRva);
    put32(b, section + 16, alignUp(rsrcSize, kFileAlignment));
    put32(b, section + 20, kResourceRaw);
    put32(b, section + 36, 0x40000040);  // initialised data, read
  }

  std::string code(kFileAlignment, '\0');
  code[0] = static_cast<char>(0xC3);  // ret
  b += code;
  if (o.resources) {
    b += rsrc;
    padTo(b, kFileAlignment);
  }
  return image;
}

Error WritePeImage(const std::string& path, const PeImageOptions& options) {
  std::string bytes = BuildPeImage(options).bytes;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Error("write " + path + ": cannot write the image");
  return Error();
}

}  // namespace tarvex::testing
