#include "fsutil/whole_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace tarvex::fsutil {
namespace {

// `data` as a raw deflate stream (no zlib or gzip wrapper), as a zip entry holds it.
std::string deflateRaw(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::uint32_t crcOf(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

TEST(WholeInflaterTest, AcceptsOnlyAStreamThatMatchesItsStatedSizeAndChecksum) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "line " + std::to_string(i * 7919 % 1000) + "\n";
  const std::string stream = deflateRaw(data);
  const std::uint32_t crc = crcOf(data);
  struct Case {
    const char* what;
    std::string compressed;
    std::size_t size;
    std::uint32_t crc;
    bool decoded;
  } cases[] = {
      {"as stated", stream, data.size(), crc, true},
      // The zip format reads a deflate stream only up to its end block.
      {"bytes after the end of the stream", stream + "junk", data.size(), crc, true},
      {"stated size one more", stream, data.size() + 1, crc, false},
      {"stated size one less", stream, data.size() - 1, crc, false},
      {"another checksum", stream, data.size(), crc ^ 1, false},
      {"stream cut short", stream.substr(0, stream.size() - 8), data.size(), crc, false},
      {"not a stream", std::string(100, '\xff'), data.size(), crc, false},
  };
  WholeInflater inflater;  // one for every case, as one extraction thread reuses it
  for (const Case& c : cases) {
    std::vector<char> out(c.size + 16);
    EXPECT_EQ(inflater.Decode(c.compressed, out.data(), c.size, c.crc), c.decoded) << c.what;
    if (c.decoded) {
      EXPECT_EQ(std::string(out.data(), c.size), data) << c.what;
    }
  }
}

}  // namespace
}  // namespace tarvex::fsutil
