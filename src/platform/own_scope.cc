#include "platform/own_scope.h"

// The control-group text is the same on every system that has one; only the leaving differs.

namespace tarvex::platform {

namespace {

constexpr std::string_view kServiceSuffix = ".service";

// The path of the hierarchy systemd keeps its units in: its own named hierarchy under cgroup v1
// (where the unified line, if any, may lag behind), else the unified one.
std::string_view systemdPath(std::string_view text) {
  std::string_view unified;
  bool haveUnified = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (controllers == "name=systemd") return path;
    if (id == "0" && controllers.empty()) {
      unified = path;
      haveUnified = true;
    }
  }
  return haveUnified ? unified : std::string_view();
}

}  // namespace

std::string ServiceUnitOfCgroup(std::string_view cgroupText) {
  std::string_view path = systemdPath(cgroupText);
  // Below a unit's group there may be groups the unit made for itself (a delegated service's
  // sub-groups); the innermost component with a unit's suffix is the unit the process belongs to.
  while (!path.empty()) {
    std::size_t slash = path.rfind('/');
    std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (component.ends_with(kServiceSuffix)) return std::string(component);
    if (component.ends_with(".scope") || component.ends_with(".slice")) return "";
  }
  return "";
}

}  // namespace tarvex::platform
