#include <cxxabi.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/file.h"
#include "platform/stack_trace.h"
#include "platform/wide_win.h"

// Symbolisation reads the module's own file. Names come from the COFF symbol table the GNU linker
// keeps in the image, lines from the DWARF line tables the compiler writes into it: the system's
// debug-help library reads neither on Windows itself (it knows only its own debug format).

namespace tarvex::platform {

namespace {

std::string demangle(const std::string& name) {
  if (name.compare(0, 2, "_Z") != 0) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : name;
}

// A bounded little-endian reader; reading past the end sets `bad` and yields zeros.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  bool bad = false;

  bool have(std::size_t n) {
    if (static_cast<std::size_t>(end - p) < n) {
      bad = true;
      p = end;
      return false;
    }
    return true;
  }
  std::uint64_t fixed(int n) {
    if (!have(static_cast<std::size_t>(n))) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    p += n;
    return v;
  }
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    for (int shift = 0; have(1); shift += 7) {
      const unsigned char b = *p++;
      if (shift < 64) v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  }
  std::int64_t sleb() {
    std::int64_t v = 0;
    int shift = 0;
    unsigned char b = 0;
    while (have(1)) {
      b = *p++;
      if (shift < 64) v |= static_cast<std::int64_t>(std::uint64_t{b & 0x7fu} << shift);
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    if (shift < 64 && (b & 0x40)) v |= -(std::int64_t{1} << shift);
    return v;
  }
  std::string cstr() {
    const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
    if (nul == nullptr) {
      bad = true;
      p = end;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(p));
    p = static_cast<const unsigned char*>(nul) + 1;
    return s;
  }
  void skip(std::uint64_t n) {
    if (have(static_cast<std::size_t>(n))) p += n;
  }
};

struct Function {
  std::uint32_t rva;
  std::string name;  // mangled; demangled when asked for
};

struct LineRow {
  std::uint64_t address;  // as linked (the image's preferred base)
  std::uint32_t file;     // index into Module::files
  std::uint32_t line;     // 0: the end of a sequence
};

// What one module's file says about its code, read once.
struct Module {
  std::string path;
  std::uint64_t imageBase = 0;
  std::vector<Function> functions;  // by rva
  std::vector<std::string> files;
  std::vector<LineRow> rows;  // by address
};

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || name.empty() || name[0] == '/' || name[0] == '\\' ||
      (name.size() > 1 && name[1] == ':')) {
    return name;
  }
  const char last = dir.back();
  return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

// One form of a DWARF 5 line header entry; strings are taken, everything else skipped.
std::optional<std::string> readForm(Reader& r, std::uint64_t form, bool dwarf64,
                                    const std::string& lineStr, const std::string& str,
                                    std::uint64_t* number) {
  auto at = [](const std::string& table, std::uint64_t off) -> std::string {
    if (off >= table.size()) return {};
    return std::string(table.c_str() + off);
  };
  switch (form) {
    case 0x08:  // string
      return r.cstr();
    case 0x1f:  // line_strp
      return at(lineStr, r.fixed(dwarf64 ? 8 : 4));
    case 0x0e:  // strp
      return at(str, r.fixed(dwarf64 ? 8 : 4));
    case 0x0f:  // udata
      *number = r.uleb();
      return std::nullopt;
    case 0x0b:
      *number = r.fixed(1);
      return std::nullopt;
    case 0x05:
      *number = r.fixed(2);
      return std::nullopt;
    case 0x06:
      *number = r.fixed(4);
      return std::nullopt;
    case 0x07:
      *number = r.fixed(8);
      return std::nullopt;
    case 0x1e:  // data16
      r.skip(16);
      return std::nullopt;
    case 0x09:  // block
      r.skip(r.uleb());
      return std::nullopt;
    default:
      r.bad = true;
      return std::nullopt;
  }
}

// Runs every line program of .debug_line into `m`'s rows.
void readLines(Module& m, const std::string& lines, const std::string& lineStr,
               const std::string& str) {
  Reader all{reinterpret_cast<const unsigned char*>(lines.data()),
             reinterpret_cast<const unsigned char*>(lines.data()) + lines.size()};
  while (all.p < all.end && !all.bad) {
    std::uint64_t length = all.fixed(4);
    const bool dwarf64 = length == 0xffffffffu;
    if (dwarf64) length = all.fixed(8);
    if (!all.have(static_cast<std::size_t>(length))) return;
    Reader u{all.p, all.p + length};
    all.p += length;

    const auto version = static_cast<int>(u.fixed(2));
    if (version < 2 || version > 5) continue;
    if (version >= 5) u.skip(2);  // address size, segment selector size
    const std::uint64_t headerLength = u.fixed(dwarf64 ? 8 : 4);
    if (!u.have(static_cast<std::size_t>(headerLength))) continue;
    const unsigned char* program = u.p + headerLength;
    const auto minInstruction = static_cast<std::uint32_t>(u.fixed(1));
    if (version >= 4) u.skip(1);  // operations per instruction (VLIW only)
    u.skip(1);                    // default is_stmt
    const auto lineBase = static_cast<std::int8_t>(u.fixed(1));
    const auto lineRange = static_cast<std::uint8_t>(u.fixed(1));
    const auto opcodeBase = static_cast<std::uint8_t>(u.fixed(1));
    if (lineRange == 0 || opcodeBase == 0) continue;
    std::vector<std::uint8_t> argCounts(opcodeBase, 0);
    for (int i = 1; i < opcodeBase; ++i) argCounts[i] = static_cast<std::uint8_t>(u.fixed(1));

    std::vector<std::string> dirs;
    std::vector<std::uint32_t> fileIds;  // this unit's file number -> Module::files
    auto addFile = [&](const std::string& name, std::uint64_t dir) {
      m.files.push_back(joinPath(dir < dirs.size() ? dirs[dir] : std::string(), name));
      fileIds.push_back(static_cast<std::uint32_t>(m.files.size() - 1));
    };
    if (version >= 5) {
      auto entries = [&](bool isFile) {
        const auto formatCount = static_cast<int>(u.fixed(1));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> format;
        for (int i = 0; i < formatCount; ++i) {
          const std::uint64_t type = u.uleb();
          format.emplace_back(type, u.uleb());
        }
        const std::uint64_t count = u.uleb();
        for (std::uint64_t i = 0; i < count && !u.bad; ++i) {
          std::string name;
          std::uint64_t dir = 0;
          for (auto [type, form] : format) {
            std::uint64_t number = 0;
            auto text = readForm(u, form, dwarf64, lineStr, str, &number);
            if (type == 1 && text) name = *text;  // DW_LNCT_path
            if (type == 2) dir = number;          // DW_LNCT_directory_index
          }
          if (isFile) {
            addFile(name, dir);
          } else {
            dirs.push_back(name);
          }
        }
      };
      entries(false);
      // Directory 0 is the compilation's own; the others may be relative to it.
      for (std::size_t i = 1; i < dirs.size(); ++i) dirs[i] = joinPath(dirs[0], dirs[i]);
      entries(true);
    } else {
      // Directory 0 is the compilation's own and is not listed; file numbers start at 1.
      dirs.emplace_back();
      for (std::string d = u.cstr(); !d.empty() && !u.bad; d = u.cstr()) dirs.push_back(d);
      fileIds.push_back(0);
      if (m.files.empty()) m.files.emplace_back("??");
      for (std::string f = u.cstr(); !f.empty() && !u.bad; f = u.cstr()) {
        const std::uint64_t dir = u.uleb();
        u.uleb();  // modification time
        u.uleb();  // length
        addFile(f, dir);
      }
    }
    if (u.bad || program > u.end) continue;

    Reader r{program, u.end};
    std::uint64_t address = 0;
    std::uint64_t file = 1;
    std::int64_t line = 1;
    auto emit = [&](bool end) {
      const std::uint32_t id = file < fileIds.size() ? fileIds[file] : 0;
      m.rows.push_back(LineRow{address, id, end ? 0u : static_cast<std::uint32_t>(line)});
    };
    auto reset = [&] {
      address = 0;
      file = 1;
      line = 1;
    };
    while (r.p < r.end && !r.bad) {
      const std::uint8_t op = static_cast<std::uint8_t>(r.fixed(1));
      if (op >= opcodeBase) {
        const int adjusted = op - opcodeBase;
        address += static_cast<std::uint64_t>(adjusted / lineRange) * minInstruction;
        line += lineBase + adjusted % lineRange;
        emit(false);
        continue;
      }
      switch (op) {
        case 0: {  // extended
          const std::uint64_t len = r.uleb();
          if (len == 0 || !r.have(static_cast<std::size_t>(len))) {
            r.bad = true;
            break;
          }
          const unsigned char* next = r.p + len;
          const std::uint8_t sub = static_cast<std::uint8_t>(r.fixed(1));
          if (sub == 1) {  // end_sequence
            emit(true);
            reset();
          } else if (sub == 2) {  // set_address
            address = r.fixed(static_cast<int>(std::min<std::uint64_t>(len - 1, 8)));
          } else if (sub == 3) {  // define_file
            std::string f = r.cstr();
            addFile(f, r.uleb());
          }
          r.p = next;
          break;
        }
        case 1:  // copy
          emit(false);
          break;
        case 2:  // advance_pc
          address += r.uleb() * minInstruction;
          break;
        case 3:  // advance_line
          line += r.sleb();
          break;
        case 4:  // set_file
          file = r.uleb();
          break;
        case 8:  // const_add_pc
          address += static_cast<std::uint64_t>((255 - opcodeBase) / lineRange) * minInstruction;
          break;
        case 9:  // fixed_advance_pc
          address += r.fixed(2);
          break;
        default:  // opcodes without effect on address, file or line
          for (int i = 0; i < argCounts[op]; ++i) r.uleb();
          break;
      }
    }
  }
}

// Reads the parts of the image file the lookups need; an image without them gives an empty
// module, whose frames fall back to module and offset.
void readModule(Module& m) {
  auto file = File::Open(m.path, File::Mode::kRead);
  if (!file.ok()) return;
  auto read = [&](std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    auto n = file->ReadAt(out.data(), size, static_cast<std::int64_t>(offset));
    out.resize(n.ok() ? *n : 0);
    return out;
  };
  const std::string dos = read(0, sizeof(IMAGE_DOS_HEADER));
  if (dos.size() < sizeof(IMAGE_DOS_HEADER)) return;
  IMAGE_DOS_HEADER dosHeader;
  std::memcpy(&dosHeader, dos.data(), sizeof dosHeader);
  const std::string nt =
      read(static_cast<std::uint64_t>(dosHeader.e_lfanew), sizeof(IMAGE_NT_HEADERS64));
  if (nt.size() < sizeof(IMAGE_NT_HEADERS64)) return;
  IMAGE_NT_HEADERS64 headers;
  std::memcpy(&headers, nt.data(), sizeof headers);
  if (headers.Signature != IMAGE_NT_SIGNATURE ||
      headers.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return;
  }
  m.imageBase = headers.OptionalHeader.ImageBase;
  const std::uint64_t sectionsAt = static_cast<std::uint64_t>(dosHeader.e_lfanew) +
                                   offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                                   headers.FileHeader.SizeOfOptionalHeader;
  const std::string sectionBytes = read(
      sectionsAt, std::size_t{headers.FileHeader.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER));
  std::vector<IMAGE_SECTION_HEADER> sections(sectionBytes.size() / sizeof(IMAGE_SECTION_HEADER));
  std::memcpy(sections.data(), sectionBytes.data(), sections.size() * sizeof(IMAGE_SECTION_HEADER));

  // The symbol table, and the string table right after it (its first four bytes its size).
  const std::uint64_t symbolsAt = headers.FileHeader.PointerToSymbolTable;
  const std::size_t symbolCount = headers.FileHeader.NumberOfSymbols;
  if (symbolsAt == 0 || symbolCount == 0) return;
  const std::string symbols = read(symbolsAt, symbolCount * 18);
  if (symbols.size() != symbolCount * 18) return;
  const std::string sizeBytes = read(symbolsAt + symbolCount * 18, 4);
  std::uint32_t stringsSize = 0;
  if (sizeBytes.size() == 4) std::memcpy(&stringsSize, sizeBytes.data(), 4);
  const std::string strings =
      stringsSize > 4 ? read(symbolsAt + symbolCount * 18, stringsSize) : "";
  auto stringAt = [&](std::uint32_t off) -> std::string {
    if (off >= strings.size()) return {};
    return std::string(strings.c_str() + off);
  };
  auto shortName = [&](const char* raw) -> std::string {
    std::uint32_t zeros = 0, off = 0;
    std::memcpy(&zeros, raw, 4);
    std::memcpy(&off, raw + 4, 4);
    if (zeros == 0) return stringAt(off);
    return std::string(raw, strnlen(raw, 8));
  };

  for (std::size_t i = 0; i < symbolCount; ++i) {
    const char* s = symbols.data() + i * 18;
    std::uint32_t value = 0;
    std::int16_t section = 0;
    std::uint16_t type = 0;
    std::memcpy(&value, s + 8, 4);
    std::memcpy(&section, s + 12, 2);
    std::memcpy(&type, s + 14, 2);
    const auto storage = static_cast<std::uint8_t>(s[16]);
    const auto aux = static_cast<std::uint8_t>(s[17]);
    const bool function =
        ((type >> 4) & 0x3) == IMAGE_SYM_DTYPE_FUNCTION &&
        (storage == IMAGE_SYM_CLASS_EXTERNAL || storage == IMAGE_SYM_CLASS_STATIC);
    if (function && section > 0 && static_cast<std::size_t>(section) <= sections.size()) {
      m.functions.push_back(Function{
          sections[static_cast<std::size_t>(section) - 1].VirtualAddress + value, shortName(s)});
    }
    i += aux;
  }
  std::sort(m.functions.begin(), m.functions.end(),
            [](const Function& a, const Function& b) { return a.rva < b.rva; });

  // Section names longer than eight characters ("/<offset>") are kept in the string table.
  std::string lines, lineStr, str;
  for (const IMAGE_SECTION_HEADER& sec : sections) {
    char raw[9] = {};
    std::memcpy(raw, sec.Name, 8);
    std::string name = raw;
    if (!name.empty() && name[0] == '/')
      name = stringAt(static_cast<std::uint32_t>(std::atoi(raw + 1)));
    const std::size_t size = std::min<std::size_t>(
        sec.Misc.VirtualSize ? sec.Misc.VirtualSize : sec.SizeOfRawData, sec.SizeOfRawData);
    if (name == ".debug_line") lines = read(sec.PointerToRawData, size);
    if (name == ".debug_line_str") lineStr = read(sec.PointerToRawData, size);
    if (name == ".debug_str") str = read(sec.PointerToRawData, size);
  }
  if (!lines.empty()) readLines(m, lines, lineStr, str);
  std::stable_sort(m.rows.begin(), m.rows.end(),
                   [](const LineRow& a, const LineRow& b) { return a.address < b.address; });
}

// Modules by load address, each read on its first use. Never freed: a symbolizer that cached
// a module keeps it for the life of the process, as the POSIX one does.
std::mutex modulesMu;
std::map<std::uintptr_t, std::unique_ptr<Module>>& modules() {
  static std::map<std::uintptr_t, std::unique_ptr<Module>> byBase;
  return byBase;
}

}  // namespace

[[gnu::noinline]] std::vector<std::uintptr_t> CaptureStack(int skip, int max) {
  if (skip < 0) skip = 0;
  if (max <= 0) return {};
  constexpr int kSlack = 8;
  std::vector<void*> raw(static_cast<std::size_t>(max + skip + kSlack));
  // The call takes at most 62 frames beyond those it skips (older systems refuse more).
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(raw.size(), 62));
  const int n = ::RtlCaptureStackBackTrace(0, want, raw.data(), nullptr);
  // Our caller's frame found by its return address rather than by counting, which inlining
  // would upset.
  void* callerFrame = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (raw[static_cast<std::size_t>(i)] == callerFrame) {
      first = i;
      break;
    }
  }
  std::vector<std::uintptr_t> out;
  for (int i = first + skip; i < n && static_cast<int>(out.size()) < max; ++i) {
    out.push_back(reinterpret_cast<std::uintptr_t>(raw[static_cast<std::size_t>(i)]));
  }
  return out;
}

StackFrame SymbolizeFrame(std::uintptr_t returnAddress) {
  StackFrame frame{"??", "??", 0};
  if (returnAddress == 0) return frame;
  // One byte back stays inside the call instruction, whose line is the one wanted.
  const std::uintptr_t pc = returnAddress - 1;
  HMODULE handle = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(pc), &handle)) {
    return frame;
  }
  const auto base = reinterpret_cast<std::uintptr_t>(handle);
  std::lock_guard lock(modulesMu);
  std::unique_ptr<Module>& slot = modules()[base];
  if (!slot) {
    slot = std::make_unique<Module>();
    wchar_t path[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(handle, path, static_cast<DWORD>(std::size(path)));
    if (n > 0 && n < std::size(path)) slot->path = Narrow(std::wstring_view(path, n));
    readModule(*slot);
  }
  const Module& m = *slot;
  const std::uint32_t rva = static_cast<std::uint32_t>(pc - base);

  auto fn = std::upper_bound(m.functions.begin(), m.functions.end(), rva,
                             [](std::uint32_t v, const Function& f) { return v < f.rva; });
  if (fn != m.functions.begin()) {
    frame.Function = demangle(std::prev(fn)->name);
  } else {
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%x", rva);
    frame.Function = "?? (" + (m.path.empty() ? std::string("??") : m.path) + offset + ")";
  }

  // Line rows carry the addresses the image was linked for.
  const std::uint64_t linked = m.imageBase + rva;
  auto row = std::upper_bound(m.rows.begin(), m.rows.end(), linked,
                              [](std::uint64_t v, const LineRow& r) { return v < r.address; });
  if (row != m.rows.begin() && std::prev(row)->line != 0 && row != m.rows.end()) {
    const LineRow& r = *std::prev(row);
    if (r.file < m.files.size()) {
      frame.File = m.files[r.file];
      frame.Line = static_cast<int>(r.line);
    }
  }
  return frame;
}

}  // namespace tarvex::platform
