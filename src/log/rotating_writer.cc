#include "log/rotating_writer.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"

namespace tarvex::log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGz = ".gz";
constexpr std::string_view kTmp = ".tmp";
// "2024-05-06T07-08-09.123": no colons, so the name is valid on every file system.
constexpr size_t kStampLength = 23;

std::string stampOf(Time t) {
  using namespace std::chrono;
  auto ms = time_point_cast<milliseconds>(t.point());
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

std::optional<Time> parseStamp(std::string_view s) {
  using namespace std::chrono;
  if (s.size() != kStampLength) return std::nullopt;
  // Separators at fixed places, digits everywhere else.
  static constexpr std::string_view kShape = "0000-00-00T00-00-00.000";
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == '0' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    std::from_chars(s.data() + at, s.data() + at + len, v);
    return v;
  };
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                     day{static_cast<unsigned>(num(8, 2))}};
  if (!ymd.ok() || num(11, 2) > 23 || num(14, 2) > 59 || num(17, 2) > 59) return std::nullopt;
  return Time(sys_days{ymd} + hours{num(11, 2)} + minutes{num(14, 2)} + seconds{num(17, 2)} +
              milliseconds{num(20, 3)});
}

struct NameParts {
  fs::path dir;
  std::string base;  // file name without its extension
  std::string ext;
};

NameParts splitName(const std::string& path) {
  fs::path p(path);
  NameParts parts{p.parent_path(), p.stem().string(), p.extension().string()};
  if (parts.dir.empty()) parts.dir = ".";
  return parts;
}

bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Gzips `src` to `src`.gz through a temporary name. On any failure the plain file stays.
void compressFile(const fs::path& src) {
  fs::path gz = src.string() + std::string(kGz);
  fs::path tmp = gz.string() + std::string(kTmp);
  std::ifstream in(src, std::ios::binary);
  // zlib takes a narrow name: the UTF-8 text of the path (the Windows programs' code page is
  // UTF-8 too), never the native string, which is UTF-16 there.
  const std::u8string tmpName = tmp.u8string();
  gzFile out = in ? gzopen(reinterpret_cast<const char*>(tmpName.c_str()), "wb") : nullptr;
  if (out == nullptr) return;
  bool ok = true;
  std::vector<char> buf(1 << 16);
  while (ok && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<unsigned>(in.gcount());
    if (n > 0 && gzwrite(out, buf.data(), n) != static_cast<int>(n)) ok = false;
  }
  if (in.bad()) ok = false;
  if (gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (ok) fs::rename(tmp, gz, ec);
  if (!ok || ec) {
    removeQuietly(tmp);
    return;
  }
  in.close();
  removeQuietly(src);
}

}  // namespace

RotatingWriter::RotatingWriter(Options options) : options_(std::move(options)) {}

RotatingWriter::~RotatingWriter() { Close(); }

std::string RotatingWriter::BackupName(const std::string& path, Time t) {
  NameParts parts = splitName(path);
  return (parts.dir / (parts.base + "-" + stampOf(t) + parts.ext)).string();
}

void RotatingWriter::Write(std::string_view line) {
  bool clean = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (file_ == nullptr) openLocked();
    if (file_ != nullptr && size_ > 0 &&
        size_ + static_cast<std::int64_t>(line.size()) > options_.maxBytes) {
      rotateLocked();
      clean = true;
    }
    if (!cleanedOnce_) {
      cleanedOnce_ = true;
      clean = true;
    }
    if (file_ == nullptr) return;
    size_t n = std::fwrite(line.data(), 1, line.size(), file_);
    size_ += static_cast<std::int64_t>(n);
    if (n != line.size() || std::fflush(file_) != 0) {
      // Start afresh on the next line rather than keep writing into a failed stream.
      std::fclose(file_);
      file_ = nullptr;
    }
  }
  if (clean) cleanUp();
}

void RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void RotatingWriter::openLocked() {
  std::error_code ec;
  fs::path p(options_.path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  // The log must not stay open in the installers and plug-ins the program starts.
  file_ = platform::OpenForAppend(options_.path);
  if (file_ == nullptr) return;
  auto size = fs::file_size(p, ec);
  size_ = ec ? 0 : static_cast<std::int64_t>(size);
}

void RotatingWriter::rotateLocked() {
  std::fclose(file_);
  file_ = nullptr;
  // Two rotations within one millisecond must not overwrite each other's file.
  Time t = platform::Now();
  std::string target = BackupName(options_.path, t);
  while (exists(target) || exists(target + std::string(kGz))) {
    t = Time(t.point() + std::chrono::milliseconds(1));
    target = BackupName(options_.path, t);
  }
  std::error_code ec;
  fs::rename(options_.path, target, ec);
  openLocked();
  // The file could not be moved aside: keep appending and try again after another full size
  // instead of on every line.
  if (ec) size_ = 0;
}

void RotatingWriter::cleanUp() {
  std::lock_guard lock(cleanMu_);
  NameParts parts = splitName(options_.path);
  std::string prefix = parts.base + "-";

  struct Backup {
    Time stamp;
    bool plain = false;  // not (yet) compressed
  };
  // Keyed by stamp text: fixed width, so the order is the time order.
  std::map<std::string, Backup, std::greater<>> backups;
  std::error_code ec;
  for (fs::directory_iterator it(parts.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string gzExt = parts.ext + std::string(kGz);
    bool gz = name.ends_with(gzExt);
    if (!gz && !name.ends_with(parts.ext)) continue;
    size_t suffix = gz ? gzExt.size() : parts.ext.size();
    if (name.size() < prefix.size() + suffix) continue;
    std::string stampText = name.substr(prefix.size(), name.size() - prefix.size() - suffix);
    std::optional<Time> stamp = parseStamp(stampText);
    if (!stamp) continue;
    Backup& b = backups[stampText];
    b.stamp = *stamp;
    if (!gz) b.plain = true;
  }

  Time cutoff(platform::Now().point() - std::chrono::days(options_.maxAgeDays));
  int kept = 0;
  for (const auto& [stamp, b] : backups) {
    fs::path plain = parts.dir / (prefix + stamp + parts.ext);
    fs::path gz = plain.string() + std::string(kGz);
    bool tooMany = options_.maxBackups > 0 && kept >= options_.maxBackups;
    bool tooOld = options_.maxAgeDays > 0 && b.stamp.point() < cutoff.point();
    if (tooMany || tooOld) {
      removeQuietly(plain);
      removeQuietly(gz);
      removeQuietly(gz.string() + std::string(kTmp));
      continue;
    }
    ++kept;
    // A plain file beside its archive means a crash came between the two steps; the archive is
    // complete, and compressing again simply replaces it with the same content.
    if (options_.compress && b.plain) compressFile(plain);
  }
}

}  // namespace tarvex::log
