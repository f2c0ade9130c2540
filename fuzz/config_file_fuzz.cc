// Feeds arbitrary bytes to the loader of the program's configuration file
// (platform_tarvex_cfg.json): the file sits in the agent's folder, where an administrator edits it
// by hand, and everything from timeouts to log levels and the key passphrase comes from it.
// Whatever it holds:
//  - the load gives a configuration or the start-up error, and after a failure the configuration
//    is every default, never a half-read file;
//  - a configuration that loads, written back as JSON, loads again as itself;
//  - it prints, as the log prints it.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/format.h"
#include "config/config.h"
#include "config/service_init.h"
#include "json/bind.h"
#include "log/log.h"

namespace {

namespace config = tarvex::config;

// One folder per process, so that fuzzers running side by side never read each other's file.
class Scratch {
 public:
  Scratch() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarvex-config-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) __builtin_trap();
    dir_ = pattern;
    file_ = (dir_ / "platform_tarvex_cfg.json").string();
    // Every unreadable input is logged as an error; the fuzzer needs none of it.
    tarvex::log::Config lc;
    lc.FileName = (dir_ / "fuzz.log").string();
    lc.Level = tarvex::log::kOff;
    (void)tarvex::log::Create(lc);
    config::GetServiceInit().SetupOsArgs(file_, "", {}, 1, 2);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes `bytes` as the configuration file and loads it afresh.
  tarvex::Error load(std::string_view bytes) const {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << bytes;
    config::ResetForTesting();
    return config::GetConfigService().InitConfig("fuzz");
  }

 private:
  std::filesystem::path dir_;
  std::string file_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tarvex::Error err = scratch.load(input);
  const config::Config loaded = config::GetConfigService().GetConfig();
  const tarvex::json::Json encoded = tarvex::json::Encode(loaded);
  if (err) {
    if (!err.message().starts_with("TXConfigInitializeError : ")) __builtin_trap();
    if (encoded != tarvex::json::Encode(config::Config())) __builtin_trap();
    return 0;
  }
  (void)tarvex::Format("%+v", loaded);
  // Loaded once per process: a second start-up step reads nothing and cannot fail.
  if (config::GetConfigService().InitConfig("fuzz")) __builtin_trap();

  if (scratch.load(encoded.dump())) __builtin_trap();
  if (tarvex::json::Encode(config::GetConfigService().GetConfig()) != encoded) __builtin_trap();
  return 0;
}
