#include "config/service_init.h"

#include <filesystem>
#include <vector>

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
  std::string candidate = FolderOf(path);
  // The folder's names from the last one up, each a step up from the candidate. The path's own
  // reading of its names counts every separator the system accepts (both on Windows) and none
  // twice.
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : std::filesystem::path(candidate)) {
    parts.push_back(part.string());
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (*it == name) return candidate;
    candidate = cleanJoinUp(candidate);
  }
  return "";
}

}  // namespace tarvex::config
