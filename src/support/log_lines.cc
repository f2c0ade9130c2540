#include "support/log_lines.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>

#include "base/format.h"
#include "platform/file.h"

namespace tarvex::support {
namespace {

namespace fs = std::filesystem;

// The rotating writer's stamp: "2024-05-06T07-08-09.123".
constexpr std::string_view kStampShape = "0000-00-00T00-00-00.000";
// A line's time stamp: "2024/05/06 07:08:09.123456 ".
constexpr std::string_view kLineStampShape = "0000/00/00 00:00:00.000000 ";
constexpr std::string_view kStartTransaction = "single-ton instance";
// Names the program logs under before the run's transaction is known.
constexpr std::array<std::string_view, 5> kStartUpTransactions{
    kStartTransaction, "main", "", "GetInstallationStatus", "handleMoreThenOneActiveManifest"};
constexpr std::array<std::string_view, 7> kLevels{"OFF   ", "FATAL ", "ERROR ", "WARN  ",
                                                  "INFO  ", "DEBUG ", "TRACE "};
constexpr std::size_t kChunk = 1 << 20;

bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    if (shape[i] == '0' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

bool StartUp(std::string_view transaction) {
  for (std::string_view name : kStartUpTransactions) {
    if (transaction == name) return true;
  }
  return false;
}

// The transaction field of a line that begins with a time stamp: after the host and service
// names, up to the blank before the caller ("folder/file.cc:57:") and its level. Nothing when the
// line does not have that shape.
std::optional<std::string_view> TransactionOf(std::string_view line) {
  std::size_t host = kLineStampShape.size();
  std::size_t service = line.find(' ', host);
  if (service == std::string_view::npos) return std::nullopt;
  std::size_t start = line.find(' ', service + 1);
  if (start == std::string_view::npos) return std::nullopt;
  ++start;
  // The transaction may hold blanks ("single-ton instance"); the caller never does, and it is
  // the first word to end in ':' followed by a level name.
  for (std::size_t colon = line.find(':', start); colon != std::string_view::npos;
       colon = line.find(':', colon + 1)) {
    if (line.size() < colon + 2 + 6 || line[colon + 1] != ' ') continue;
    std::string_view level = line.substr(colon + 2, 6);
    bool known = false;
    for (std::string_view name : kLevels) known |= level == name;
    if (!known) continue;
    std::size_t callerStart = line.rfind(' ', colon);
    if (callerStart == std::string_view::npos || callerStart + 1 < start) return std::nullopt;
    return line.substr(start, callerStart - start);
  }
  return std::nullopt;
}

// Walks the entries of the whole log, oldest first, and keeps those of one transaction.
class Picker {
 public:
  explicit Picker(std::string_view transaction) : transaction_(transaction) {}

  void Line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::optional<std::string_view> txn;
    if (HasShape(line, kLineStampShape)) txn = TransactionOf(line);
    if (!txn) {
      // A continuation of the entry before it (a message with line breaks).
      if (last_ == Place::kOut) out_.emplace_back(line);
      if (last_ == Place::kPending) pending_.emplace_back(line);
      return;
    }
    const bool start = *txn == kStartTransaction && previous_ != kStartTransaction;
    previous_.assign(txn->data(), txn->size());
    if (start) {
      pending_.clear();
      seen_ = false;
      foreign_ = false;
    }
    if (*txn == transaction_) {
      if (!seen_) {
        for (std::string& p : pending_) out_.push_back(std::move(p));
        pending_.clear();
        seen_ = true;
      }
      keep(line, Place::kOut);
    } else if (StartUp(*txn)) {
      if (seen_) {
        keep(line, Place::kOut);
      } else if (!foreign_) {
        keep(line, Place::kPending);
      } else {
        last_ = Place::kNowhere;
      }
    } else {
      // Another run's lines: whatever came before them in this process start was theirs.
      if (!seen_) {
        foreign_ = true;
        pending_.clear();
      }
      last_ = Place::kNowhere;
    }
  }

  std::vector<std::string> Take() { return std::move(out_); }

 private:
  enum class Place { kNowhere, kPending, kOut };
  void keep(std::string_view line, Place place) {
    (place == Place::kOut ? out_ : pending_).emplace_back(line);
    last_ = place;
  }

  std::string transaction_;
  std::string previous_ = "\n";  // no transaction holds a line break
  std::vector<std::string> out_;
  std::vector<std::string> pending_;
  bool seen_ = false;
  bool foreign_ = false;
  Place last_ = Place::kNowhere;
};

// Splits what the files yield into lines; a file that does not end in a line break ends its last
// line all the same.
class LineSplitter {
 public:
  explicit LineSplitter(Picker& picker) : picker_(picker) {}

  void Feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
      if (nl == nullptr) {
        partial_.append(bytes);
        return;
      }
      std::size_t n = static_cast<const char*>(nl) - bytes.data();
      if (partial_.empty()) {
        picker_.Line(bytes.substr(0, n));
      } else {
        partial_.append(bytes.substr(0, n));
        picker_.Line(partial_);
        partial_.clear();
      }
      bytes.remove_prefix(n + 1);
    }
  }
  void EndOfFile() {
    if (partial_.empty()) return;
    picker_.Line(partial_);
    partial_.clear();
  }

 private:
  Picker& picker_;
  std::string partial_;
};

Error ReadPlain(const std::string& path, LineSplitter& lines, std::string& buffer) {
  Result<platform::File> file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file.ok()) return file.error();
  for (;;) {
    Result<std::size_t> n = file->Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    lines.Feed(std::string_view(buffer.data(), *n));
  }
  lines.EndOfFile();
  return Error();
}

Error ReadCompressed(const std::string& path, LineSplitter& lines, std::string& buffer) {
  // zlib takes a narrow name: the UTF-8 text of the path, as the log writer gives it.
  const std::u8string name = fs::path(path).u8string();
  gzFile gz = gzopen(reinterpret_cast<const char*>(name.c_str()), "rb");
  if (gz == nullptr) {
    // The platform's own words for why the file cannot be opened.
    Result<platform::File> file = platform::File::Open(path, platform::File::Mode::kRead);
    return file.ok() ? Error(Format("open %s: cannot be read as a compressed log", path))
                     : file.error();
  }
  gzbuffer(gz, 1 << 17);
  Error err;
  for (;;) {
    int n = gzread(gz, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      int code = 0;
      err = Error(Format("read %s: damaged compressed log (%s)", path, gzerror(gz, &code)));
      break;
    }
    if (n == 0) break;
    lines.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (gzclose(gz) != Z_OK && !err) {
    err = Error(Format("read %s: damaged compressed log (truncated)", path));
  }
  lines.EndOfFile();
  return err;
}

}  // namespace

std::vector<std::string> LogFilesInTimeOrder(const std::string& logPath) {
  const fs::path path(logPath);
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = path.stem().string() + "-";
  const std::string ext = path.extension().string();
  const std::string gzExt = ext + ".gz";
  // Stamps have a fixed width, so their text order is the time order.
  std::map<std::string, std::pair<bool, bool>> backups;  // stamp -> {plain, compressed}
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const bool gz = name.ends_with(gzExt);
    if (!gz && !name.ends_with(ext)) continue;
    const std::size_t suffix = gz ? gzExt.size() : ext.size();
    if (name.size() != prefix.size() + kStampShape.size() + suffix) continue;
    const std::string stamp = name.substr(prefix.size(), kStampShape.size());
    if (!HasShape(stamp, kStampShape)) continue;
    (gz ? backups[stamp].second : backups[stamp].first) = true;
  }
  std::vector<std::string> files;
  for (const auto& [stamp, kinds] : backups) {
    std::string file = (dir / (prefix + stamp + ext)).string();
    if (!kinds.first) file += ".gz";
    files.push_back(std::move(file));
  }
  if (fs::exists(path, ec)) files.push_back(logPath);
  return files;
}

Result<std::vector<std::string>> TransactionLogLines(const std::string& logPath,
                                                     const std::string& transaction) {
  std::vector<std::string> files = LogFilesInTimeOrder(logPath);
  if (files.empty()) {
    return Error(Format("no log at %s (nor rotated backups beside it)", logPath));
  }
  Picker picker(transaction);
  LineSplitter lines(picker);
  std::string buffer(kChunk, '\0');
  for (const std::string& file : files) {
    Error err = file.ends_with(".gz") && file != logPath ? ReadCompressed(file, lines, buffer)
                                                         : ReadPlain(file, lines, buffer);
    if (err) return err;
  }
  return picker.Take();
}

}  // namespace tarvex::support
