// Feeds arbitrary text to the manifest template language: the bytes up to the first empty line
// ("\n\n") are the template, the rest the JSON data it renders with.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "manifest/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find("\n\n");
  std::string_view text = input.substr(0, cut);
  std::string_view rest =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 2);

  auto tmpl = tarvex::manifest::Template::Parse("fuzz", text);
  if (!tmpl.ok()) return 0;
  nlohmann::json value = nlohmann::json::parse(rest, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  // Rendering any parsed template with any data either succeeds or fails as a value.
  auto out = tmpl->Execute(value);
  // Text without actions is copied unchanged.
  if (out.ok() && text.find("{{") == std::string_view::npos && *out != text) __builtin_trap();
  return 0;
}
