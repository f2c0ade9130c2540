// Feeds arbitrary bytes to the reading of a vendor installer's log: the installer writes whatever
// it likes, and the manifest's size and tail attributes decide which part of it is copied into the
// status row. The first line of the input is the manifest's logMaxSize, followed by " tail" to
// read from the end; the rest is the log file. Whatever the log holds, the status row receives
// exactly its first (or last) logMaxSize bytes, the whole log when it is shorter, and the empty
// text for a size of 0 or less.

#include <stdlib.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "log/log.h"
#include "manifest/vendor_logs.h"
#include "store/records.h"

namespace {

namespace store = tarvex::store;

// One package folder per process, so that fuzzers running side by side never share a file.
class Package {
 public:
  Package() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarvex-vendor-log-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) __builtin_trap();
    dir_ = pattern;
    // Every unreadable log is logged as an error; the fuzzer needs none of it.
    tarvex::log::Config lc;
    lc.FileName = (dir_ / "fuzz.log").string();
    lc.Level = tarvex::log::kOff;
    (void)tarvex::log::Create(lc);
  }
  ~Package() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes the manifest naming the log (by its full path: a relative one would be read from the
  // program's folder) with these attributes, and the log itself, then copies the log as a
  // finished "Execute" does.
  std::string copy(std::int64_t maxSize, bool fromTail, std::string_view log) const {
    nlohmann::json manifest = {{"type", store::kTypeVendor},
                               {"operations",
                                {{{"action", "Execute"},
                                  {"logFile", (dir_ / "install.log").string()},
                                  {"logMaxSize", maxSize},
                                  {"logReadFromTail", fromTail}}}}};
    std::ofstream(dir_ / "manifest.json", std::ios::binary | std::ios::trunc) << manifest.dump();
    std::ofstream(dir_ / "install.log", std::ios::binary | std::ios::trunc) << log;
    store::Operation operation;
    operation.Action = "Execute";
    store::PackageInstallationStatus status;
    status.Type = std::string(store::kTypeVendor);
    status.InstallerLogs = "not copied";
    tarvex::manifest::populateVendorInstallerLogs("fuzz", dir_.string(), "manifest.json", operation,
                                                  status);
    return status.InstallerLogs;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Package package;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view header = input.substr(0, nl);
  std::string_view log = input.substr(nl + 1);
  bool fromTail = header.ends_with(" tail");
  if (fromTail) header.remove_suffix(5);
  std::int64_t maxSize = 0;
  auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), maxSize);
  if (ec != std::errc() || end != header.data() + header.size()) return 0;

  std::string copied = package.copy(maxSize, fromTail, log);
  std::string_view expected;
  if (maxSize > 0) {
    std::size_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(maxSize), log.size());
    expected = fromTail ? log.substr(log.size() - n) : log.substr(0, n);
  }
  if (copied != expected) __builtin_trap();
  return 0;
}
