// Feeds arbitrary configuration and delta documents to the configuration merge, in both modes:
// the bytes up to the first NUL are the configuration file, the rest the delta. Whatever they
// hold, the merge ends in a document or an error, never a crash.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "operators/merge_operator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return 0;
  auto target = nlohmann::json::parse(input.substr(0, cut), nullptr, false);
  auto source = nlohmann::json::parse(input.substr(cut + 1), nullptr, false);
  if (!target.is_object() || !source.is_object()) return 0;
  for (std::string_view action : {"Add", "Remove"}) {
    auto mode = tarvex::operators::ModeFor(action);
    if (!mode.ok()) __builtin_trap();
    nlohmann::json merged = target;
    (void)tarvex::operators::mergeMaps(merged, source, **mode, action);
  }
  return 0;
}
