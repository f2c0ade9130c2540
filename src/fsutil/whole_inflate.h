#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct libdeflate_decompressor;

namespace tarvex::fsutil {

// Entries whose declared size is at most this are decoded whole, in memory, in one call; larger
// ones stream through fixed blocks. Extraction keeps two buffers of this size per thread (the
// compressed bytes and the decoded ones), and UnzipEach runs up to four threads for `validate`:
// 4 MiB keeps that under 32 MiB, half the memory budget, while nearly every file of a package
// (binaries, scripts, configuration) is below it.
inline constexpr std::size_t kWholeEntryCap = std::size_t{4} << 20;

// Decodes raw deflate streams (the zip format's method 8) held whole in memory. One per thread;
// reused from entry to entry.
class WholeInflater {
 public:
  WholeInflater();
  ~WholeInflater();
  WholeInflater(const WholeInflater&) = delete;
  WholeInflater& operator=(const WholeInflater&) = delete;

  // Decodes `compressed` into out[0, size). True only when the stream is sound, ends within
  // `compressed`, decodes to exactly `size` bytes and those bytes have the CRC-32 `crc`: an entry
  // whose stated size or checksum does not match its data is never taken as decoded. On false,
  // out's content is unspecified and the caller decides what to report.
  bool Decode(std::string_view compressed, char* out, std::size_t size, std::uint32_t crc);

 private:
  libdeflate_decompressor* decompressor_;
};

}  // namespace tarvex::fsutil
