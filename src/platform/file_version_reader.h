#pragma once

// The portable reader of an executable's version resource, shared by the platform sources: the
// POSIX backend feeds it a file, and every platform feeds it images held in memory.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_version.h"

namespace tarvex::platform {

// Random access to an image's bytes.
class ImageBytes {
 public:
  virtual ~ImageBytes() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `length` bytes at `offset`; only asked for ranges inside size().
  virtual Error Read(std::uint64_t offset, std::size_t length, std::string& out) = 0;
};

// ReadProductVersion over any source of bytes; `name` labels the messages.
ProductVersionResult ReadVersionFromBytes(ImageBytes& bytes, std::string_view name);

}  // namespace tarvex::platform
