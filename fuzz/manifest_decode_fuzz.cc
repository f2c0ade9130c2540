// Feeds arbitrary bytes to the reader of "manifest.json": a package archive is outside input, and
// whatever it holds must end as a manifest or as the reader's error, never as a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/deserializer.h"
#include "store/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tarvex::store::PackageManifest manifest;
  tarvex::Error err = tarvex::json::Deserialize(&manifest, input);
  // A manifest that decoded prints, as the log prints it.
  if (!err) (void)tarvex::ToString(manifest, true);
  return 0;
}
