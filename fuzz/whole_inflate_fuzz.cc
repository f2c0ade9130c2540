// Feeds arbitrary bytes as the compressed data of a deflated archive entry to the whole-entry
// decoder, checked against zlib's streaming inflate (the decoder extraction falls back to): a
// stream zlib decodes must be accepted with exactly the size and checksum zlib finds, give the
// same bytes, and be refused with any other size. Any other input must merely be handled safely.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fsutil/whole_inflate.h"

namespace {

// Enough for any stream a short fuzz input can describe to be decoded in full or cut off.
constexpr std::size_t kLimit = std::size_t{1} << 20;

// zlib's reading of `in` as a raw deflate stream: the bytes, and whether the stream ended.
bool zlibInflate(std::string_view in, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out.assign(kLimit, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static tarvex::fsutil::WholeInflater inflater;
  std::string expected;
  const bool ended = zlibInflate(in, expected);
  std::vector<char> out(expected.size() + 2);
  const auto crc = static_cast<std::uint32_t>(crc32(
      0, reinterpret_cast<const Bytef*>(expected.data()), static_cast<uInt>(expected.size())));
  if (!ended) {
    // Only memory safety to check: libdeflate may read some damaged streams differently.
    (void)inflater.Decode(in, out.data(), expected.size(), crc);
    return 0;
  }
  if (!inflater.Decode(in, out.data(), expected.size(), crc)) __builtin_trap();
  if (std::string_view(out.data(), expected.size()) != expected) __builtin_trap();
  if (inflater.Decode(in, out.data(), expected.size() + 1, crc)) __builtin_trap();
  if (!expected.empty() && inflater.Decode(in, out.data(), expected.size() - 1, crc)) {
    __builtin_trap();
  }
  return 0;
}
