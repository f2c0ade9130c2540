#include "config/service_init.h"

#include <filesystem>

namespace tarvex::config {

namespace {

// candidate/.. in its cleaned form, as a path join would give it.
std::string cleanJoinUp(const std::string& candidate) {
  std::string up = (std::filesystem::path(candidate) / "..").lexically_normal().string();
  while (up.size() > 1 &&
         up.back() == static_cast<char>(std::filesystem::path::preferred_separator)) {
    up.pop_back();
  }
  return up.empty() ? "." : up;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

void ServiceInit::SetupOsArgs(const std::string& configPath, const std::string& logPath,
                              const std::vector<std::string>& args, int configIndex, int logIndex) {
  configFilePath_ = configPath;
  logFilePath_ = logPath;
  configIndex_ = configIndex;
  logIndex_ = logIndex;
  auto argAt = [&](int i) -> const std::string* {
    if (i < 0 || static_cast<size_t>(i) >= args.size() || args[i].empty()) return nullptr;
    return &args[i];
  };
  if (const std::string* c = argAt(configIndex)) configFilePath_ = *c;
  if (const std::string* l = argAt(logIndex)) logFilePath_ = *l;
  if (!args.empty() && !args[0].empty()) executablePath_ = FolderOf(args[0]);
}

ServiceInit& GetServiceInit() {
  static ServiceInit init;
  return init;
}

std::string GetDirectoryPath(const std::string& path, const std::string& name) {
  if (path.empty()) return "";
  const char sep = static_cast<char>(std::filesystem::path::preferred_separator);
  std::string folder = FolderOf(path);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == sep) {
      parts.push_back(folder.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string candidate = folder;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (*it == name) return candidate;
    candidate = cleanJoinUp(candidate);
  }
  return "";
}

}  // namespace tarvex::config
