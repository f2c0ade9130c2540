#include "log/log.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/clock.h"

namespace tarvex::log {

namespace {

class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(std::FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
};

class DiscardWriter final : public Writer {
 public:
  void Write(std::string_view) override {}
};

// Appends whole lines to a file. (Rotation is layered on by the rotating writer.)
class AppendWriter final : public Writer {
 public:
  explicit AppendWriter(const std::string& path) : f_(std::fopen(path.c_str(), "ae")) {}
  ~AppendWriter() override { Close(); }
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (!f_) return;
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    if (f_) std::fclose(f_);
    f_ = nullptr;
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

std::map<std::string, std::unique_ptr<Log>, std::less<>>& registry() {
  static std::map<std::string, std::unique_ptr<Log>, std::less<>> r;
  return r;
}

const std::string& hostName(const std::string& filler) {
  static const std::string host = [] {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return host.empty() ? filler : host;
}

std::string defaultFileName(const Config& c) {
  std::string name = ProcessName();
  if (c.Name != ProcessName()) {
    name += '-';
    for (char ch : c.Name) {
      if (ch != ' ') name += ch;
    }
  }
  name += ".log";
  return (std::filesystem::path(ProcessFolder()) / name).string();
}

void applyDefaults(Config& c) {
  if (c.Name.empty()) c.Name = ProcessName();
  if (c.Filler.empty()) c.Filler = "-";
  if (c.ServiceName.empty()) c.ServiceName = ProcessName();
  if (c.FileName.empty()) c.FileName = defaultFileName(c);
  if (c.MaxSize <= 0) c.MaxSize = 20;
  if (c.MaxBackups <= 0) c.MaxBackups = 5;
  if (c.MaxAge <= 0) c.MaxAge = 30;
}

std::shared_ptr<Writer> makeWriter(const Config& c) {
  switch (c.Dest.order) {
    case 2: return std::make_shared<StreamWriter>(stdout);
    case 3: return std::make_shared<StreamWriter>(stderr);
    case 4: return std::make_shared<DiscardWriter>();
    default: return std::make_shared<AppendWriter>(c.FileName);
  }
}

}  // namespace

LogLevel ParseLogLevel(std::string_view raw) {
  std::string t;
  for (char ch : raw) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
    t += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  for (const LogLevel& l : {kOff, kFatal, kError, kWarn, kInfo, kDebug, kTrace}) {
    if (t == l.value) return l;
  }
  return kInfo;
}

Destination ParseDestination(std::string_view raw) {
  std::string t;
  for (char ch : raw) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
    t += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  for (const Destination& d : {kFile, kStdout, kStderr, kDiscard}) {
    if (t == d.value) return d;
  }
  return kFile;
}

Log::Log(Config config, std::string host) : config_(std::move(config)), host_(std::move(host)) {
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
  if (writer_) writer_->Close();
  config_ = std::move(config);
  writer_ = makeWriter(config_);
}

void Log::write(const LogLevel& level, std::string_view txn, const std::source_location& loc,
                std::string_view message) {
  std::shared_ptr<Writer> w;
  std::string service;
  {
    std::lock_guard lock(mu_);
    w = writer_;
    service = config_.ServiceName;
  }
  Time now = platform::Now();
  auto tp = now.point();
  auto day = std::chrono::floor<std::chrono::days>(tp);
  std::chrono::year_month_day ymd{day};
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp - day).count();
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d/%02u/%02u %02lld:%02lld:%02lld.%06lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), us / 3'600'000'000LL, us / 60'000'000LL % 60,
                us / 1'000'000LL % 60, us % 1'000'000LL);
  std::string caller = "????:0:";
  if (loc.file_name() != nullptr && *loc.file_name() != '\0') {
    std::filesystem::path p(loc.file_name());
    caller = p.parent_path().filename().string() + "/" + p.filename().string() + ":" +
             std::to_string(loc.line()) + ":";
  }
  std::string line;
  line.reserve(64 + message.size());
  line += stamp;
  line += ' ';
  line += host_;
  line += ' ';
  line += service;
  line += ' ';
  line += txn;
  line += ' ';
  line += caller;
  line += ' ';
  line += level.name;
  line += ' ';
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  w->Write(line);
}

std::pair<Log*, tarvex::Error> Create(Config config) {
  if (config.Name.empty()) config.Name = ProcessName();
  auto& r = registry();
  if (auto it = r.find(config.Name); it != r.end()) {
    return {it->second.get(),
            tarvex::Error(Format("LoggerAlreadyInitialized for name :: %s and File :: %s",
                                 config.Name, it->second->GetConfig().FileName))};
  }
  applyDefaults(config);
  std::string host = hostName(config.Filler);
  auto log = std::make_unique<Log>(config, host);
  Log* p = log.get();
  r.emplace(config.Name, std::move(log));
  return {p, tarvex::Error()};
}

std::pair<Log*, tarvex::Error> Update(Config config) {
  if (config.Name.empty()) config.Name = ProcessName();
  auto& r = registry();
  auto it = r.find(config.Name);
  if (it == r.end()) return Create(std::move(config));
  applyDefaults(config);
  it->second->reconfigure(std::move(config));
  return {it->second.get(), tarvex::Error()};
}

Log& GetViaName(std::string_view name) {
  if (name.empty()) name = ProcessName();
  auto& r = registry();
  if (auto it = r.find(name); it != r.end()) return *it->second;
  if (name == ProcessName()) return *Create(Config{}).first;
  std::fprintf(stderr, "logger with Name: %s does not exist\n", std::string(name).c_str());
  std::abort();
}

Log& Get() { return GetViaName(ProcessName()); }

const std::string& ProcessName() {
  static const std::string name = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("platform-tarvex") : exe.filename().string();
  }();
  return name;
}

const std::string& ProcessFolder() {
  static const std::string folder = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
  }();
  return folder;
}

void ResetForTesting() { registry().clear(); }

}  // namespace tarvex::log
