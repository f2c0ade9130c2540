// Feeds arbitrary bytes to the executable version reader as if they were an image file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/file_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvex::platform::ProductVersionResult r = tarvex::platform::ReadProductVersionFromImage(
      std::string_view(reinterpret_cast<const char*>(data), size));
  // A failure always names its step and its reason; success never carries an error.
  if (r.ok() != r.error.ok()) __builtin_trap();
  return 0;
}
