#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"
#include "log/log.h"

namespace tarvex::log {

// Appends lines to one file and moves it aside once the next line would take it past the size
// limit. Rotated files are named <base>-<UTC stamp><ext>, for example
// "platform-tarvex-2024-05-06T07-08-09.123.log", and, with compression on, gzipped to that name
// plus ".gz". After each rotation (and on the first write) the rotated files beyond the backup
// count or older than the age limit, judged by the stamp in their name, are removed.
//
// Compression never loses lines: the archive is written under a temporary name, renamed into
// place, and only then is the plain file removed; a plain rotated file left by a crash is
// compressed on the next pass. It runs on the thread that caused the rotation, outside the lock
// that writers take, so other threads keep logging meanwhile.
//
// Thread-safe: each Write lands whole (one lock around write and rotation). The file and its
// missing parent folders are made on the first write. Write failures drop the line; the file is
// opened again on the next write. After Close every write is dropped.
class RotatingWriter final : public Writer {
 public:
  struct Options {
    std::string path;
    std::int64_t maxBytes = 20 << 20;  // a single longer line is still written, alone
    int maxBackups = 5;                // 0 or less keeps every rotated file
    int maxAgeDays = 30;               // 0 or less keeps them regardless of age
    bool compress = true;
  };

  explicit RotatingWriter(Options options);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  void Write(std::string_view line) override;
  void Close() override;

  // The rotated name of `path` for the moment `t` (before compression).
  static std::string BackupName(const std::string& path, Time t);

 private:
  void openLocked();
  void rotateLocked();
  // Compresses and prunes rotated files; serialised by cleanMu_.
  void cleanUp();

  const Options options_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::int64_t size_ = 0;
  bool closed_ = false;
  bool cleanedOnce_ = false;
  std::mutex cleanMu_;
};

}  // namespace tarvex::log
