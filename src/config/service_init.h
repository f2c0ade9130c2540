#pragma once

#include <string>
#include <vector>

namespace tarvex::config {

// Resolves the configuration and log file paths from the command line. One per process, filled
// once during start-up; before that every path is empty.
class ServiceInit {
 public:
  // Keeps the defaults unless the argument at `configIndex` / `logIndex` exists and is not
  // empty; the executable path becomes the folder part of argument 0 (not made absolute).
  void SetupOsArgs(const std::string& configPath, const std::string& logPath,
                   const std::vector<std::string>& args, int configIndex, int logIndex);
  const std::string& GetConfigPath() const { return configFilePath_; }
  const std::string& GetLogFilePath() const { return logFilePath_; }
  const std::string& GetExecutablePath() const { return executablePath_; }

 private:
  std::string configFilePath_;
  int configIndex_ = 0;
  std::string logFilePath_;
  int logIndex_ = 0;
  std::string executablePath_;
};

// The folder part of `path` (a program's argument 0), "." when it has none; not made absolute.
std::string FolderOf(const std::string& path);

// The process-wide resolver, created on first use.
ServiceInit& GetServiceInit();

// The nearest folder at or above the folder part of `path` whose own name is exactly `name`
// (climbing by joining ".." and cleaning the result); empty when there is none.
// Components are separated by the platform's path separator.
std::string GetDirectoryPath(const std::string& path, const std::string& name);

}  // namespace tarvex::config
