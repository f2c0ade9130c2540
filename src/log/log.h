#pragma once

// The program's logger: a registry of named loggers, one text line per entry, level filtering
// before any formatting, output to a size-rotated file, standard output or error, or nowhere.
//
// Line form: "2024/05/06 07:08:09.123456 host service transaction folder/file.cc:57: INFO   msg\n"
// Error and Fatal put the error code first in the message.

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace tarvex::log {

struct LogLevel {
  int order = 0;
  std::string_view name;   // always six characters
  std::string_view value;  // the JSON text, quotes included

  friend bool operator==(const LogLevel& a, const LogLevel& b) {
    return a.order == b.order && a.name == b.name && a.value == b.value;
  }
};

inline constexpr LogLevel kOff{0, "OFF   ", "\"OFF\""};
inline constexpr LogLevel kFatal{10, "FATAL ", "\"FATAL\""};
inline constexpr LogLevel kError{20, "ERROR ", "\"ERROR\""};
inline constexpr LogLevel kWarn{30, "WARN  ", "\"WARN\""};
inline constexpr LogLevel kInfo{40, "INFO  ", "\"INFO\""};
inline constexpr LogLevel kDebug{50, "DEBUG ", "\"DEBUG\""};
inline constexpr LogLevel kTrace{60, "TRACE ", "\"TRACE\""};

struct Destination {
  int order = 0;
  std::string_view value;
  friend bool operator==(const Destination& a, const Destination& b) {
    return a.order == b.order && a.value == b.value;
  }
};

inline constexpr Destination kFile{1, "\"FILE\""};
inline constexpr Destination kStdout{2, "\"STDOUT\""};
inline constexpr Destination kStderr{3, "\"STDERR\""};
inline constexpr Destination kDiscard{4, "\"DISCARD\""};

// JSON forms: written as their value; reading never fails (unknown tokens give INFO / FILE).
LogLevel ParseLogLevel(std::string_view rawJsonToken);
Destination ParseDestination(std::string_view rawJsonToken);

struct Config {
  std::string Name;
  std::string FileName;
  int MaxSize = 0;     // megabytes; 0 or less means 20
  int MaxAge = 0;      // days; 0 or less means 30
  int MaxBackups = 0;  // 0 or less means 5
  std::string ServiceName;
  std::string Filler;
  LogLevel Level{};            // empty name counts as INFO
  Destination Dest{};          // order outside 1..4 counts as FILE
  int RelativeCallDepth = 0;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Name", "name", s.Name);
    v("FileName", "filename", s.FileName);
    v("MaxSize", "maxsize", s.MaxSize);
    v("MaxAge", "maxage", s.MaxAge);
    v("MaxBackups", "maxbackups", s.MaxBackups);
    v("ServiceName", "servicename", s.ServiceName);
    v("Filler", "filler", s.Filler);
    v("LogLevel", "logLevel", s.Level);
    v("Destination", "destination", s.Dest);
    v("RelativeCallDepth", "RelativeCallDepth", s.RelativeCallDepth);
  }
};

// A format text together with the place it was written, so a line can name its caller.
struct Fmt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Fmt(const S& s,  // NOLINT(google-explicit-constructor)
      std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// Where lines go. Implementations accept concurrent whole-line writes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
  virtual void Close() {}
};

class Log {
 public:
  explicit Log(Config config, std::string host);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  template <class... A>
  void Trace(std::string_view txn, Fmt f, const A&... a) {
    emit(kTrace, txn, f, a...);
  }
  template <class... A>
  void Debug(std::string_view txn, Fmt f, const A&... a) {
    emit(kDebug, txn, f, a...);
  }
  template <class... A>
  void Info(std::string_view txn, Fmt f, const A&... a) {
    emit(kInfo, txn, f, a...);
  }
  template <class... A>
  void Warn(std::string_view txn, Fmt f, const A&... a) {
    emit(kWarn, txn, f, a...);
  }
  template <class... A>
  void Error(std::string_view txn, std::string_view code, Fmt f, const A&... a) {
    emitCoded(kError, txn, code, f, a...);
  }
  template <class... A>
  void Fatal(std::string_view txn, std::string_view code, Fmt f, const A&... a) {
    emitCoded(kFatal, txn, code, f, a...);
  }

  // The configured level (INFO when unset).
  LogLevel Level() const;
  bool Enabled(const LogLevel& level) const { return level.order <= Level().order; }
  Config GetConfig() const;

  // Replaces configuration and output (Update).
  void reconfigure(Config config);

 private:
  template <class... A>
  void emit(const LogLevel& level, std::string_view txn, const Fmt& f, const A&... a) {
    if (!Enabled(level)) return;
    write(level, txn, f.loc, Format(f.text, a...));
  }
  template <class... A>
  void emitCoded(const LogLevel& level, std::string_view txn, std::string_view code, const Fmt& f,
                 const A&... a) {
    if (!Enabled(level)) return;
    std::string format(code);
    format += ' ';
    format += f.text;
    write(level, txn, f.loc, Format(format, a...));
  }
  void write(const LogLevel& level, std::string_view txn, const std::source_location& loc,
             std::string_view message);

  mutable std::mutex mu_;
  Config config_;
  std::string host_;
  std::shared_ptr<Writer> writer_;
};

// Registry. Create/Update are called from one thread during start-up.
// Create of a registered name returns that logger together with the already-initialized error.
std::pair<Log*, tarvex::Error> Create(Config config);
std::pair<Log*, tarvex::Error> Update(Config config);
Log& GetViaName(std::string_view name);
Log& Get();

// The program's process name and folder (computed once).
const std::string& ProcessName();
const std::string& ProcessFolder();

// Tests: forget every registered logger.
void ResetForTesting();

}  // namespace tarvex::log
