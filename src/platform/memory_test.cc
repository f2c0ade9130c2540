#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace tarvex::platform {
namespace {

// The hint runs on a buffer already holding bytes (a string grown part-way, its neighbours on the
// heap): it must leave every byte as it is, inside the range and around it, whatever the range's
// alignment and size.
TEST(MemoryTest, PrefaultingKeepsEveryByte) {
  std::string buffer(std::size_t{3} << 20, '\0');
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 31 + 7);
  const std::string before = buffer;
  struct Range {
    std::size_t offset;
    std::size_t size;
  } ranges[] = {{0, 0}, {1, 10}, {4095, 4097}, {12345, std::size_t{2} << 20}, {0, buffer.size()}};
  for (const Range& r : ranges) {
    PrefaultForWriting(buffer.data() + r.offset, r.size);
    ASSERT_EQ(buffer, before) << r.offset << "+" << r.size;
  }
  PrefaultForWriting(nullptr, 0);
}

}  // namespace
}  // namespace tarvex::platform
