#pragma once

// The program's logger: a registry of named loggers, one text line per entry, level filtering
// before any formatting, output to a size-rotated file, standard output or error, or nowhere.
//
// Line form: "2024/05/06 07:08:09.123456 host service transaction folder/file.cc:57: INFO   msg\n"
// Error and Fatal put the error code first in the message.

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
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

// JSON forms: written as their value. Reading compares the raw JSON token, trimmed and upper-cased,
// quotes included, with the values, and never fails: anything else (an unknown name, a number)
// gives INFO / FILE. The hooks are found by the JSON binding (json/bind.h).
LogLevel ParseLogLevel(std::string_view rawJsonToken);
Destination ParseDestination(std::string_view rawJsonToken);
tarvex::Error TarvexFromJson(const nlohmann::json& j, LogLevel& level);
nlohmann::json TarvexToJson(const LogLevel& level);
tarvex::Error TarvexFromJson(const nlohmann::json& j, Destination& dest);
nlohmann::json TarvexToJson(const Destination& dest);

// Printed like a plain record: {40 INFO   "INFO"}, or {order:40 name:INFO   value:"INFO"} with %+v.
void TarvexFormat(std::string& out, const LogLevel& level, tarvex::Verb verb);
void TarvexFormat(std::string& out, const Destination& dest, tarvex::Verb verb);

// A logger's settings. Create and Update fill the empty ones and keep the result, so GetConfig
// shows what is in effect.
struct Config {
  std::string Name;         // registry name; empty means the process name
  std::string FileName;     // empty means DefaultFileName(Name)
  int MaxSize = 0;          // megabytes; 0 or less means 20
  int MaxAge = 0;           // days; 0 or less means 30
  int MaxBackups = 0;       // 0 or less means 5
  std::string ServiceName;  // empty means the process name
  std::string Filler;       // stands in for an unreadable host name; empty means "-"
  LogLevel Level{};         // empty name counts as INFO
  Destination Dest{};       // order outside 1..4 counts as FILE
  // Kept for configuration files that set it. The caller a line names is always the place the
  // log call was written (captured at compile time, no stack walk), so this adds nothing; a
  // helper that logs for its callers takes a Fmt parameter itself and so names its caller.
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

// Where a log call was written. The compiler builtins serve both GCC and clang (whose
// std::source_location needs a newer standard library than Debian 12 pairs it with).
struct SourceLocation {
  const char* file = nullptr;
  unsigned line = 0;
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  const char* file_name() const { return file; }
  unsigned line_number() const { return line; }
};

// A format text together with the place it was written, so a line can name its caller. A function
// that wraps the logger and takes a Fmt parameter passes its own caller's place along.
struct Fmt {
  // clang-format off
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Fmt(const S& s,  // NOLINT(google-explicit-constructor)
      SourceLocation l = SourceLocation::Current())
      : text(s), loc(l) {}
  // clang-format on
  std::string_view text;
  SourceLocation loc;
};

// Where lines go. Implementations accept concurrent whole-line writes and never report failure:
// logging must not fail the caller.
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
  bool Enabled(const LogLevel& level) const {
    return level.order <= levelOrder_.load(std::memory_order_relaxed);
  }
  // The configuration with its defaults filled in (file name, sizes, service name...).
  Config GetConfig() const;

  // Replaces configuration and output, closing the old output (Update). The host name stays.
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
    write(level, txn, f.loc, Format(codedFormat(code, f.text), a...));
  }
  // The code becomes the first word of the format; a '%' in it is taken literally.
  static std::string codedFormat(std::string_view code, std::string_view format);
  void write(const LogLevel& level, std::string_view txn, const SourceLocation& loc,
             std::string_view message);

  // Guards config_ and writer_. A line takes it only to pick up the current writer; the write
  // itself runs outside, relying on the writer to keep lines whole.
  mutable std::mutex mu_;
  Config config_;
  std::string host_;
  std::shared_ptr<Writer> writer_;
  std::atomic<int> levelOrder_;
};

// The registry. Loggers live for the process (until ResetForTesting) and are updated in place, so
// a Log& or Log* stays valid and sees later updates. Safe to call from any thread.
//
// Create: an empty Name means the process name. A registered name returns that logger together
// with the error "LoggerAlreadyInitialized for name :: <name> and File :: <its log file>".
// Otherwise fills the defaults (see Config), opens the output and registers the logger.
std::pair<Log*, tarvex::Error> Create(Config config);
// Update: Create for an unregistered name; otherwise replaces that logger's configuration and
// output. Never fails.
std::pair<Log*, tarvex::Error> Update(Config config);
// An empty name means the process name, whose logger is created with the defaults on first use.
// Any other unregistered name is a programming error: throws std::logic_error
// "logger with Name: <name> does not exist".
Log& GetViaName(std::string_view name);
// The program's logger (GetViaName of the process name).
Log& Get();

// The program's process name (the file name of its executable) and folder; "platform-tarvex" and
// the current folder when the executable cannot be found.
const std::string& ProcessName();
const std::string& ProcessFolder();

// The log file used when Config.FileName is empty: <process name>[-<Name without blanks>].log in
// the process folder (the suffix only when Name differs from the process name).
std::string DefaultFileName(std::string_view name);

// Tests: forget every registered logger. No Log reference may be in use.
void ResetForTesting();

}  // namespace tarvex::log
