#include "fsutil/whole_inflate.h"

#include <libdeflate.h>

namespace tarvex::fsutil {

WholeInflater::WholeInflater() : decompressor_(libdeflate_alloc_decompressor()) {}

WholeInflater::~WholeInflater() {
  if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
}

bool WholeInflater::Decode(std::string_view compressed, char* out, std::size_t size,
                           std::uint32_t crc) {
  // Without a decompressor (no memory for one) every entry takes the streaming path.
  if (decompressor_ == nullptr) return false;
  // Without a count to return, the library succeeds only when the stream fills the buffer
  // exactly: a stream that ends short or runs on is refused, whatever its stated size.
  if (libdeflate_deflate_decompress(decompressor_, compressed.data(), compressed.size(), out, size,
                                    nullptr) != LIBDEFLATE_SUCCESS) {
    return false;
  }
  return libdeflate_crc32(0, out, size) == crc;
}

}  // namespace tarvex::fsutil
