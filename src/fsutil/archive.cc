#include "fsutil/archive.h"

#include <zip.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "fsutil/confine.h"
#include "fsutil/whole_inflate.h"
#include "log/log.h"
#include "platform/file.h"
#include "platform/os_error.h"

namespace tarvex::fsutil {

namespace fs = std::filesystem;

namespace {

// Unix file types as the zip format stores them in the upper half of the external attributes.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kUnixRegular = 0100000;
constexpr std::uint32_t kUnixSymlink = 0120000;
// MS-DOS attribute bits in the low byte.
constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kDosDirectory = 0x10;

constexpr std::size_t kCopyBlock = std::size_t{256} * 1024;

std::string lowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// The archive library's errors in the words the rest of the program uses.
std::string zipErrorText(zip_error_t* ze, std::string_view path) {
  int code = zip_error_code_zip(ze);
  int sys = zip_error_code_system(ze);
  switch (code) {
    case ZIP_ER_NOENT:
      return platform::PathError("open", path,
                                 std::make_error_code(std::errc::no_such_file_or_directory))
          .message();
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_WRITE:
      if (zip_error_system_type(ze) == ZIP_ET_SYS && sys != 0) {
        const char* op = code == ZIP_ER_OPEN ? "open" : code == ZIP_ER_WRITE ? "write" : "read";
        return platform::PathError(op, path, sys).message();
      }
      break;
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
      return "zip: not a valid zip file";
    case ZIP_ER_CRC:
      return "zip: checksum error";
    case ZIP_ER_EOF:
      return "unexpected EOF";
    default:
      break;
  }
  return "zip: " + lowerFirst(zip_error_strerror(ze));
}

struct Entry {
  zip_uint64_t index = 0;
  std::string name;      // as the archive gives it
  std::string relative;  // below the folder, "/"-separated, cleaned; empty: the folder itself
  bool directory = false;
  std::uint32_t permissions = 0666;
  // What the central directory states of the data; `stated` lists the facts it gave.
  zip_uint64_t stated = 0;
  zip_uint64_t size = 0;
  zip_uint64_t compressedSize = 0;
  zip_uint32_t crc = 0;
  zip_uint16_t method = 0;
  zip_uint16_t encryption = 0;
};

// Whether an entry is decoded whole in memory: deflated, not encrypted, every fact the check of
// the result needs stated, and both its sizes within the cap (a compressed size far above the
// decoded one is no honest deflate stream; the streaming path says what is wrong with it).
bool decodedWhole(const Entry& e) {
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                   ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  return (e.stated & kNeeded) == kNeeded && e.method == ZIP_CM_DEFLATE &&
         e.encryption == ZIP_EM_NONE && e.size > 0 && e.size <= kWholeEntryCap &&
         e.compressedSize <= kWholeEntryCap;
}

// Reads exactly `size` bytes of an open entry; false when it fails or ends first.
bool readFully(zip_file_t* entry, char* data, zip_uint64_t size) {
  zip_uint64_t got = 0;
  while (got < size) {
    zip_int64_t n = zip_fread(entry, data + got, size - got);
    if (n <= 0) return false;
    got += static_cast<zip_uint64_t>(n);
  }
  return true;
}

// The archive library's words for data that disagrees with what the directory states of it.
std::string inconsistentText() {
  zip_error_t ze;
  zip_error_init_with_code(&ze, ZIP_ER_INCONS);
  std::string text = zipErrorText(&ze, "");
  zip_error_fini(&ze);
  return text;
}

Error refused(const std::string& name, std::string_view why) {
  return Error(Format("%s | %s |%s : refused archive entry %s;error %s", "FileSystem",
                      "AccessDenied", "TXUnzipError", name, why));
}

// Reads every entry's name and kind and refuses the archive when one of them is unsafe; with
// `problems`, such an entry is listed there and left out instead.
Result<std::vector<Entry>> scan(zip_t* archive, std::vector<EntryProblem>* problems) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<Entry> entries;
  entries.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    Entry e;
    e.index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive, e.index, 0);
    if (name == nullptr) {
      Error err(Format("%s | %s |%s : failed to open the file %s;error %s", "FileSystem",
                       "FileNotFound", "TXFileOpenError", Format("#%d", i),
                       zipErrorText(zip_get_error(archive), "")));
      if (problems == nullptr) return err;
      problems->push_back({Format("#%d", i), "", err});
      continue;
    }
    e.name = name;
    e.directory = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, e.index, 0, &opsys, &attributes) != 0) {
      opsys = ZIP_OPSYS_DOS;
      attributes = 0;
    }
    auto refuse = [&](std::string_view why) -> std::optional<Error> {
      Error err = refused(e.name, why);
      if (problems == nullptr) return err;
      problems->push_back({e.name, std::string(why), err});
      return std::nullopt;
    };
    if (opsys == ZIP_OPSYS_UNIX) {
      std::uint32_t mode = attributes >> 16;
      std::uint32_t type = mode & kUnixTypeMask;
      if (type == kUnixSymlink) {
        if (auto err = refuse("symbolic links are not extracted")) return *err;
        continue;
      }
      if (type == kUnixDirectory) {
        e.directory = true;
      } else if (type != 0 && type != kUnixRegular) {
        if (auto err = refuse("special files are not extracted")) return *err;
        continue;
      }
      // Set-id and sticky bits are dropped; an entry that stored no bits at all gets the default.
      if ((mode & 0777) != 0) e.permissions = mode & 0777;
    } else {
      if (attributes & kDosDirectory) e.directory = true;
      if (attributes & kDosReadOnly) e.permissions &= ~0222u;
    }
    auto relative = ConfinedEntryPath(e.name);
    if (!relative || (relative->empty() && !e.directory)) {
      if (auto err = refuse("its target lies outside the extraction folder")) return *err;
      continue;
    }
    e.relative = std::move(*relative);
    if (zip_stat_t st; !e.directory && zip_stat_index(archive, e.index, 0, &st) == 0) {
      e.stated = st.valid;
      e.size = st.size;
      e.compressedSize = st.comp_size;
      e.crc = st.crc;
      e.method = st.comp_method;
      e.encryption = st.encryption_method;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Each type's name and the digest of what one entry wrote.
using Digests = std::map<std::string, std::string>;

class Extractor {
 public:
  // With `wanted`, extract() works out the digests it names of the files it writes whole.
  Extractor(std::string_view txn, zip_t* archive, const std::string& folder,
            const ExtractDigests* wanted)
      : txn_(txn), archive_(archive), folder_(folder), wanted_(wanted) {}

  // Stops at the first failure, or with `problems` lists each one and goes on. With `digests`
  // (one per entry), each entry's digests land in its place.
  Error run(const std::vector<Entry>& entries, std::vector<EntryProblem>* problems,
            std::vector<Digests>* digests) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (Error err = extract(e, digests ? &(*digests)[i] : nullptr)) {
        if (problems == nullptr) return err;
        problems->push_back({e.name, "", err});
      }
    }
    return Error();
  }

  Error extract(const Entry& e, Digests* digests) {
    if (e.directory) {
      if (Error err = ensureFolder(e.relative)) return dirError(target(e.relative), err);
      return Error();
    }
    if (decodedWhole(e) && decodeWhole(e)) {
      Error err = writeWhole(e);
      if (!err && digests != nullptr) digestWhole(e, *digests);
      return err;
    }
    zip_file_t* entry = zip_fopen_index(archive_, e.index, 0);
    if (entry == nullptr) {
      return Error(Format("%s | %s |%s : failed to open the file %s;error %s", "FileSystem",
                          "FileNotFound", "TXFileOpenError", e.name,
                          zipErrorText(zip_get_error(archive_), e.name)));
    }
    Error result = write(e, entry);
    if (int rc = zip_fclose(entry); rc != 0) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, rc);
      std::string text = zipErrorText(&ze, e.name);
      zip_error_fini(&ze);
      log::Get().Error(txn_, text, "%s : Error in closing file %v", "TXFileCloseError", text);
    }
    return result;
  }

 private:
  std::string target(std::string_view relative) const {
    if (relative.empty()) return folder_;
    return (fs::path(folder_) / fs::path(relative)).string();
  }

  // Creates the folders of `relative` one by one below the extraction folder, refusing to pass
  // through a symbolic link that was already there.
  Error ensureFolder(const std::string& relative) {
    if (relative.empty() || made_.count(relative)) return Error();
    std::size_t pos = 0;
    for (;;) {
      std::size_t slash = relative.find('/', pos);
      std::string prefix = relative.substr(0, slash);
      if (!made_.count(prefix)) {
        std::string path = target(prefix);
        std::error_code ec;
        auto type = fs::symlink_status(path, ec).type();
        if (type == fs::file_type::not_found) {
          fs::create_directory(path, ec);
          if (ec) return platform::PathError("mkdir", path, ec);
        } else if (ec) {
          return platform::PathError("mkdir", path, ec);
        }
        // Asked of the platform: std::filesystem on Windows takes a link for what it leads to.
        auto st = platform::Lstat(path);
        if (!st.ok()) return st.error();
        if (st->isSymlink) {
          return Error(Format("mkdir %s: refusing to follow a symbolic link", path));
        }
        if (!st->isDirectory) {
          return platform::PathError("mkdir", path,
                                     std::make_error_code(std::errc::not_a_directory));
        }
        made_.insert(prefix);
      }
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    return Error();
  }

  // Reads the entry's compressed bytes and decodes them into whole_. False, with nothing written
  // anywhere, when anything does not add up (a read failure, a damaged stream, a stated size or
  // checksum the data does not have): the streaming path then extracts the entry and reports
  // what it finds in the words it always has.
  bool decodeWhole(const Entry& e) {
    if (!compressed_) {
      compressed_ = std::make_unique_for_overwrite<char[]>(kWholeEntryCap);
      whole_ = std::make_unique_for_overwrite<char[]>(kWholeEntryCap);
    }
    zip_file_t* entry = zip_fopen_index(archive_, e.index, ZIP_FL_COMPRESSED);
    if (entry == nullptr) return false;
    const bool read = readFully(entry, compressed_.get(), e.compressedSize);
    zip_fclose(entry);
    return read && inflater_.Decode(std::string_view(compressed_.get(), e.compressedSize),
                                    whole_.get(), e.size, e.crc);
  }

  void digestWhole(const Entry& e, Digests& digests) const {
    if (wanted_ == nullptr) return;
    auto wanted = wanted_->Wanted.find(e.relative);
    if (wanted == wanted_->Wanted.end()) return;
    for (const checksum::Type& type : wanted->second) {
      auto service = checksum::GetService(type);
      if (!service.ok()) continue;
      checksum::StringReader reader(std::string_view(whole_.get(), e.size));
      if (auto sum = (*service)->Calculate(reader); sum.ok())
        digests[std::string(type.Name)] = *sum;
    }
  }

  Error writeWhole(const Entry& e) {
    auto out = create(e);
    if (!out.ok()) return out.error();
    Error result;
    if (Error err = out->WriteAll(whole_.get(), e.size)) result = copyError(err);
    closeLogged(*out);
    return result;
  }

  Error write(const Entry& e, zip_file_t* entry) {
    auto out = create(e);
    if (!out.ok()) return out.error();
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kCopyBlock);
    Error result;
    zip_uint64_t total = 0;
    for (;;) {
      zip_int64_t n = zip_fread(entry, buf_.get(), kCopyBlock);
      if (n < 0) {
        result = copyError(Error(zipErrorText(zip_file_get_error(entry), e.name)));
        break;
      }
      if (n == 0) {
        // The archive library checks a stored entry's size itself but takes the size a deflate
        // stream happens to decode to as the entry's own.
        if ((e.stated & ZIP_STAT_SIZE) && total != e.size) {
          result = copyError(Error(inconsistentText()));
        }
        break;
      }
      total += static_cast<zip_uint64_t>(n);
      if (Error err = out->WriteAll(buf_.get(), static_cast<std::size_t>(n))) {
        result = copyError(err);
        break;
      }
    }
    closeLogged(*out);
    return result;
  }

  // The entry's file, its folders made first; a link left at the target is refused rather than
  // written through.
  Result<platform::File> create(const Entry& e) {
    std::string path = target(e.relative);
    std::size_t slash = e.relative.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : e.relative.substr(0, slash);
    if (Error err = ensureFolder(parent)) return dirError(target(parent), err);
    auto out =
        platform::File::Open(path, platform::File::Mode::kCreateTruncate, e.permissions, true);
    if (!out.ok()) {
      return Error(Format("%s | %s |%s : failed to create the file %s;error %v", "FileSystem",
                          "FileNotFound", "TXCreateDirError", path, out.error()));
    }
    return out;
  }

  void closeLogged(platform::File& out) {
    if (Error err = out.Close()) {
      log::Get().Error(txn_, err.message(), "%s : Error in closing file %v", "TXFileCloseError",
                       err);
    }
  }

  static Error dirError(const std::string& path, const Error& err) {
    return Error(Format("%s | %s |%s : failed to create the directory %s;error %v", "FileSystem",
                        "Diskfull", "TXCreateDirError", path, err));
  }
  static Error copyError(const Error& err) {
    return Error(
        Format("%s | %s |%s : Error copying %v", "FileSystem", "Diskfull", "TXFileCopyError", err));
  }

  std::string_view txn_;
  zip_t* archive_;
  const std::string& folder_;
  const ExtractDigests* wanted_;
  // Made on first use: an archive of folders alone or of small entries needs no streaming block.
  std::unique_ptr<char[]> buf_;
  std::unique_ptr<char[]> compressed_;
  std::unique_ptr<char[]> whole_;
  WholeInflater inflater_;
  std::unordered_set<std::string> made_;
};

Result<zip_t*> openArchive(const std::string& archivePath) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_t* archive = nullptr;
  if (zip_source_t* source = zip_source_file_create(archivePath.c_str(), 0, -1, &ze)) {
    archive = zip_open_from_source(source, ZIP_RDONLY, &ze);
    if (archive == nullptr) zip_source_free(source);
  }
  if (archive == nullptr) {
    std::string text = zipErrorText(&ze, archivePath);
    zip_error_fini(&ze);
    return Error(Format("%s | %s |%s : failed to open zip file %s;error %s", "FileSystem",
                        "FileNotFound", "TXUnzipError", archivePath, text));
  }
  zip_error_fini(&ze);
  return archive;
}

// Whether two entries land on the same path: extracted one after the other the later one wins,
// which entries extracted side by side would not promise.
bool hasTwins(const std::vector<Entry>& entries) {
  std::unordered_set<std::string> seen;
  for (const Entry& e : entries) {
    if (!seen.insert(e.relative).second) return true;
  }
  return false;
}

// The entries shared out among `threads` helpers as each is ready for the next, each helper
// reading through a handle of its own (a handle serves one thread at a time); each entry's
// outcome, in archive order. A helper whose handle cannot be opened leaves its share to the
// others.
std::vector<Error> extractTogether(std::string_view txn, zip_t* archive,
                                   const std::string& archivePath, const std::string& folder,
                                   const std::vector<Entry>& entries, unsigned threads,
                                   const ExtractDigests* wanted, std::vector<Digests>* digests) {
  std::vector<Error> outcome(entries.size());
  std::vector<zip_t*> handles{archive};
  for (unsigned t = 1; t < threads; ++t) {
    if (auto more = openArchive(archivePath); more.ok()) handles.push_back(*more);
  }
  std::atomic<std::size_t> next{0};
  auto work = [&](zip_t* handle) {
    Extractor extractor(txn, handle, folder, wanted);
    for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) {
      outcome[i] = extractor.extract(entries[i], digests ? &(*digests)[i] : nullptr);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < handles.size(); ++t) helpers.emplace_back(work, handles[t]);
  work(archive);
  for (std::thread& h : helpers) h.join();
  for (std::size_t t = 1; t < handles.size(); ++t) zip_discard(handles[t]);
  return outcome;
}

// Keeps each entry's digests under its path, unless another entry's path is the same to a file
// system that ignores case, or the path is not ASCII (whose case such a system may fold too): the
// file there may then hold another entry's bytes.
void keepDigests(const std::vector<Entry>& entries, std::vector<Digests>& digests,
                 ExtractDigests& out) {
  std::unordered_map<std::string, int> folded;
  for (const Entry& e : entries) {
    if (!e.directory) ++folded[AsciiLower(e.relative)];
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (digests[i].empty() || folded[AsciiLower(e.relative)] != 1) continue;
    bool ascii = true;
    for (unsigned char c : e.relative) ascii = ascii && c < 0x80;
    if (ascii) out.Found[e.relative] = std::move(digests[i]);
  }
}

Error unzipInto(std::string_view txn, const std::string& archivePath, const std::string& folder,
                std::vector<EntryProblem>* problems, unsigned threads,
                ExtractDigests* wanted = nullptr) {
  auto opened = openArchive(archivePath);
  if (!opened.ok()) return opened.error();
  zip_t* archive = *opened;

  Error result;
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) {
    fs::create_directory(folder, ec);
    if (ec) {
      result = Error(Format("%s | %s |%s : failed to create the directory %s;error %v",
                            "FileSystem", "Diskfull", "TXCreateDirError", folder,
                            platform::PathError("mkdir", folder, ec)));
    }
  }
  if (!result) {
    auto entries = scan(archive, problems);
    std::vector<Digests> digests(wanted != nullptr && entries.ok() ? entries->size() : 0);
    std::vector<Digests>* digestsOut = wanted != nullptr ? &digests : nullptr;
    if (!entries.ok()) {
      result = entries.error();
    } else if (problems == nullptr || threads <= 1 || hasTwins(*entries)) {
      result = Extractor(txn, archive, folder, wanted).run(*entries, problems, digestsOut);
    } else {
      std::vector<Error> outcome =
          extractTogether(txn, archive, archivePath, folder, *entries, threads, wanted, digestsOut);
      for (std::size_t i = 0; i < outcome.size(); ++i) {
        if (outcome[i]) problems->push_back({(*entries)[i].name, "", outcome[i]});
      }
    }
    if (wanted != nullptr && entries.ok()) keepDigests(*entries, digests, *wanted);
  }
  // Opened read-only, so closing has nothing to write back and cannot fail.
  zip_discard(archive);
  return result;
}

}  // namespace

std::optional<std::string> ConfinedEntryPath(std::string_view name) {
  auto segments = ConfinedSegments({name}, LeadingSeparator::kRefused);
  if (!segments) return std::nullopt;
  std::string out;
  for (std::string_view segment : *segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

Error UnzipEach(std::string_view txn, const std::string& archivePath, const std::string& folder,
                std::vector<EntryProblem>& problems, unsigned threads, ExtractDigests* digests) {
  return unzipInto(txn, archivePath, folder, &problems, threads, digests);
}

std::optional<std::string> PeekEntry(const std::string& archivePath, const std::string& name,
                                     std::size_t limit) {
  auto opened = openArchive(archivePath);
  if (!opened.ok()) return std::nullopt;
  zip_t* archive = *opened;
  std::optional<std::string> content;
  zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  zip_stat_t st;
  if (index >= 0 && !name.empty() && name.back() != '/' &&
      zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
      (st.valid & ZIP_STAT_SIZE) && st.size <= limit) {
    if (zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0)) {
      std::string bytes(st.size, '\0');
      if (readFully(entry, bytes.data(), st.size)) content = std::move(bytes);
      zip_fclose(entry);
    }
  }
  zip_discard(archive);
  return content;
}

Seam<Error(std::string_view, const std::string&, const std::string&)> Unzip{
    [](std::string_view txn, const std::string& archivePath, const std::string& folder) {
      return unzipInto(txn, archivePath, folder, nullptr, 1);
    }};

std::string ExtractFolderOf(const std::string& archivePath) {
  const std::size_t dot = archivePath.rfind('.');
  if (dot == std::string::npos) return archivePath;
  const std::size_t separator = archivePath.find_last_of("/\\");
  if (separator != std::string::npos && separator > dot) return archivePath;
  return archivePath.substr(0, dot);
}

bool RemovableExtractFolder(const std::string& folder, const std::string& agentRoot) {
  if (folder.empty() || agentRoot.empty()) return false;
  std::error_code ec;
  const fs::path cleanFolder = fs::absolute(folder, ec).lexically_normal();
  if (ec) return false;
  fs::path cleanRoot = fs::absolute(agentRoot, ec).lexically_normal();
  if (ec) return false;
  // "../" cleans to a path with an empty last element, which no folder below it has.
  if (cleanRoot.has_relative_path() && cleanRoot.filename().empty()) {
    cleanRoot = cleanRoot.parent_path();
  }
  const fs::path inside = cleanFolder.lexically_relative(cleanRoot);
  return !inside.empty() && inside != "." && *inside.begin() != "..";
}

}  // namespace tarvex::fsutil
