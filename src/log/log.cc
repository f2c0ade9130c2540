/*
 * Turns log calls into finished text lines, hands them to a writer, and keeps the table of loggers
 * by name. Create and Update fill in a configuration's defaults under the registry lock, then
 * build a Log or reconfigure the registered one. GetViaName answers from a cached pointer for the
 * process logger and falls back to the locked table. An entry that passes the level check is put
 * together in a local string by Log::write. Where both locks are held, the registry's is taken
 * before the logger's own.
 */
#include "log/log.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/ascii.h"
#include "log/rotating_writer.h"
#include "platform/clock.h"
#include "platform/process_info.h"

namespace tarvex::log {

namespace {

// 64 bits wide so that the product with MaxSize is too: 2048 megabytes is 2147483648 bytes, one
// more than a 32-bit int holds.
constexpr std::int64_t kMegabyte = 1 << 20;

// Standard output or error: closing the logger's output must not close the stream. A single
// fwrite is atomic against other fwrites on the same stream, which keeps lines whole.
class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(std::FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), f_);
    // Pushes the line out at once, even when the stream is redirected and stdio would buffer it.
    // Both results are dropped because a Writer does not report failure.
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
};

// Lines arrive here already formatted, so this destination saves only the output; the level is
// what saves the formatting.
class DiscardWriter final : public Writer {
 public:
  void Write(std::string_view) override {}
};

struct Registry {
  std::mutex mu;
  // Holding each Log by pointer keeps its address fixed while the map changes, which callers
  // keeping a Log* rely on. std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<Log>, std::less<>> loggers;
  // The process logger, so Get() on every log call does not take the lock.
  std::atomic<Log*> process{nullptr};
};

Registry& registry() {
  static Registry r;
  return r;
}

bool validDestination(const Destination& d) { return d.order >= 1 && d.order <= 4; }

// Everything Create and Update fill in, written back so GetConfig shows what is in effect.
void applyDefaults(Config& c) {
  // Comes before FileName, whose default is derived from the name. Level is not filled in here: an
  // unset one stays unset in the configuration and is read as INFO by Level() and levelOrder().
  if (c.Name.empty()) c.Name = ProcessName();
  if (c.Filler.empty()) c.Filler = "-";
  if (c.ServiceName.empty()) c.ServiceName = ProcessName();
  if (c.FileName.empty()) c.FileName = DefaultFileName(c.Name);
  if (c.MaxSize <= 0) c.MaxSize = 20;
  if (c.MaxBackups <= 0) c.MaxBackups = 5;
  if (c.MaxAge <= 0) c.MaxAge = 30;
  if (!validDestination(c.Dest)) c.Dest = kFile;
}

std::shared_ptr<Writer> makeWriter(const Config& c) {
  if (c.Dest == kStdout) return std::make_shared<StreamWriter>(stdout);
  if (c.Dest == kStderr) return std::make_shared<StreamWriter>(stderr);
  if (c.Dest == kDiscard) return std::make_shared<DiscardWriter>();
  return std::make_shared<RotatingWriter>(RotatingWriter::Options{
      .path = c.FileName,
      .maxBytes = static_cast<std::int64_t>(c.MaxSize) * kMegabyte,
      .maxBackups = c.MaxBackups,
      .maxAgeDays = c.MaxAge,
      .compress = true,
  });
}

// A default LogLevel has order 0, the same as kOff, so the empty name is what tells "unset" (INFO)
// from "off".
int levelOrder(const Config& c) { return c.Level.name.empty() ? kInfo.order : c.Level.order; }

std::string normalizeToken(std::string_view raw) { return AsciiUpper(TrimSpace(raw)); }

// A JSON value's text; never throws, even for text that is not valid UTF-8.
std::string rawToken(const nlohmann::json& j) {
  // Compact, non-ASCII kept, and ill-formed UTF-8 replaced where the default handler would throw.
  // A JSON string keeps its quotes, so debug comes back as "debug" in quotes and the number 3 as a
  // bare 3.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "name" without its quotes, for writing the JSON string.
std::string unquoted(std::string_view value) {
  // The size check keeps a lone quote from counting as both ends, which would make size() - 2 wrap
  // around.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

void appendCaller(std::string& line, const SourceLocation& loc) {
  std::string_view file = loc.file_name() != nullptr ? loc.file_name() : "";
  if (file.empty()) {
    line += "????:0:";
    return;
  }
  // The last two path elements: "manifest/process.cc".
  auto slash = file.find_last_of("/\\");
  // With the slash at 0, slash - 1 would wrap and search the whole text again. For
  // "/src/log/log.cc" the last slash is at 8 and the one before at 4, which leaves "log/log.cc".
  if (slash != std::string_view::npos && slash > 0) {
    auto before = file.find_last_of("/\\", slash - 1);
    file.remove_prefix(before == std::string_view::npos ? 0 : before + 1);
  }
  line += file;
  line += ':';
  line += std::to_string(loc.line_number());
  line += ':';
}

void appendTime(std::string& line, Time now) {
  using namespace std::chrono;
  auto tp = time_point_cast<microseconds>(now.point());
  // floor rounds towards the past, so the time of day below is not negative even for a moment
  // before 1970.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02d:%02d:%02d.%06lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  line += buf;
}

// The caller holds r.mu. The pointer returned is usable even alongside the error, as it is then
// the logger registered earlier, left unchanged.
std::pair<Log*, tarvex::Error> createLocked(Registry& r, Config config) {
  if (config.Name.empty()) config.Name = ProcessName();
  if (auto it = r.loggers.find(config.Name); it != r.loggers.end()) {
    return {it->second.get(),
            tarvex::Error(Format("LoggerAlreadyInitialized for name :: %s and File :: %s",
                                 config.Name, it->second->GetConfig().FileName))};
  }
  applyDefaults(config);
  std::string host = platform::HostName().empty() ? config.Filler : platform::HostName();
  // Copied because config is moved away on the next line while the name is still needed as the map
  // key.
  std::string name = config.Name;
  auto log = std::make_unique<Log>(std::move(config), std::move(host));
  Log* p = log.get();
  r.loggers.emplace(name, std::move(log));
  if (name == ProcessName()) r.process.store(p);
  return {p, tarvex::Error()};
}

}  // namespace

// The values compared include their quotes, so a bare debug matches none of them and gives INFO.
LogLevel ParseLogLevel(std::string_view raw) {
  std::string t = normalizeToken(raw);
  for (const LogLevel& l : {kOff, kFatal, kError, kWarn, kInfo, kDebug, kTrace}) {
    if (t == l.value) return l;
  }
  return kInfo;
}

Destination ParseDestination(std::string_view raw) {
  std::string t = normalizeToken(raw);
  for (const Destination& d : {kFile, kStdout, kStderr, kDiscard}) {
    if (t == d.value) return d;
  }
  return kFile;
}

// Overwrites the level even when the token is unknown, so a value set before decoding does not
// survive.
tarvex::Error TarvexFromJson(const nlohmann::json& j, LogLevel& level) {
  level = ParseLogLevel(rawToken(j));
  return tarvex::Error();
}

nlohmann::json TarvexToJson(const LogLevel& level) {
  return unquoted(level.value.empty() ? kInfo.value : level.value);
}

tarvex::Error TarvexFromJson(const nlohmann::json& j, Destination& dest) {
  dest = ParseDestination(rawToken(j));
  return tarvex::Error();
}

nlohmann::json TarvexToJson(const Destination& dest) {
  return unquoted(validDestination(dest) ? dest.value : kFile.value);
}

void TarvexFormat(std::string& out, const LogLevel& level, tarvex::Verb verb) {
  out += verb.plus ? Format("{order:%d name:%s value:%s}", level.order, level.name, level.value)
                   : Format("{%d %s %s}", level.order, level.name, level.value);
}

void TarvexFormat(std::string& out, const Destination& dest, tarvex::Verb verb) {
  out += verb.plus ? Format("{order:%d value:%s}", dest.order, dest.value)
                   : Format("{%d %s}", dest.order, dest.value);
}

// levelOrder_ is computed from the member, since the parameter has been moved from; config_ is
// declared earlier and so is already set.
Log::Log(Config config, std::string host)
    : config_(std::move(config)), host_(std::move(host)), levelOrder_(levelOrder(config_)) {
  writer_ = makeWriter(config_);
}

Log::~Log() {
  if (writer_) writer_->Close();
}

LogLevel Log::Level() const {
  std::lock_guard lock(mu_);
  return config_.Level.name.empty() ? kInfo : config_.Level;
}

Config Log::GetConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

void Log::reconfigure(Config config) {
  std::lock_guard lock(mu_);
  // Closed before the new output is opened, as both may name the same file. A line that already
  // picked up the old writer keeps that object alive through its shared_ptr and may reach it after
  // this Close.
  if (writer_) writer_->Close();
  config_ = std::move(config);
  writer_ = makeWriter(config_);
  // Stored with the lock still held, so a line admitted by the new level has to wait for the lock
  // and then gets the new writer.
  levelOrder_.store(levelOrder(config_));
}

// Doubles each '%' of the code so that it uses up no argument: "TX%dError" with "failed %d"
// becomes "TX%%dError failed %d".
std::string Log::codedFormat(std::string_view code, std::string_view format) {
  std::string out;
  out.reserve(code.size() + 1 + format.size());
  for (char ch : code) {
    out += ch;
    if (ch == '%') out += '%';
  }
  out += ' ';
  out += format;
  return out;
}

void Log::write(const LogLevel& level, std::string_view txn, const SourceLocation& loc,
                std::string_view message) {
  std::shared_ptr<Writer> w;
  std::string line;
  line.reserve(128 + message.size());
  // Taken before the lock and the write, so lines of different threads may land slightly out of
  // time order.
  appendTime(line, platform::Now());
  line += ' ';
  {
    // Service name and writer are read under one lock, so that both come from the same
    // configuration even while reconfigure runs.
    std::lock_guard lock(mu_);
    w = writer_;
    line += host_;
    line += ' ';
    line += config_.ServiceName;
  }
  line += ' ';
  line += txn;
  line += ' ';
  appendCaller(line, loc);
  line += ' ';
  line += level.name;
  line += ' ';
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  w->Write(line);
}

std::pair<Log*, tarvex::Error> Create(Config config) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return createLocked(r, std::move(config));
}

std::pair<Log*, tarvex::Error> Update(Config config) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (config.Name.empty()) config.Name = ProcessName();
  auto it = r.loggers.find(config.Name);
  if (it == r.loggers.end()) return createLocked(r, std::move(config));
  // Defaults do not come from the old configuration: updating a logger that had MaxSize 50 with
  // MaxSize 0 gives 20.
  applyDefaults(config);
  it->second->reconfigure(std::move(config));
  return {it->second.get(), tarvex::Error()};
}

Log& GetViaName(std::string_view name) {
  Registry& r = registry();
  if (name.empty() || name == ProcessName()) {
    if (Log* p = r.process.load()) return *p;
  }
  // The cached pointer is null until the process logger exists. Another thread may create it
  // between that load and this lock, hence the lookup before creating.
  std::lock_guard lock(r.mu);
  if (name.empty()) name = ProcessName();
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
  if (name == ProcessName()) return *createLocked(r, Config{}).first;
  throw std::logic_error(Format("logger with Name: %s does not exist", name));
}

Log& Get() { return GetViaName(ProcessName()); }

const std::string& ProcessName() {
  static const std::string name =
      platform::ProcessName().empty() ? std::string("platform-tarvex") : platform::ProcessName();
  return name;
}

const std::string& ProcessFolder() {
  static const std::string folder =
      platform::ExecutablePath().empty() ? std::string(".") : platform::ProcessFolder();
  return folder;
}

// For a process named agent, "two words" gives agent-twowords.log and "agent" itself gives
// agent.log.
std::string DefaultFileName(std::string_view name) {
  std::string file = ProcessName();
  if (name != ProcessName()) {
    file += '-';
    for (char ch : name) {
      if (ch != ' ') file += ch;
    }
  }
  file += ".log";
  return (std::filesystem::path(ProcessFolder()) / file).string();
}

void ResetForTesting() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Cleared before the loggers are destroyed, so that the lock-free path in GetViaName does not
  // pick up a pointer to a dead one.
  r.process.store(nullptr);
  r.loggers.clear();
}

}  // namespace tarvex::log
