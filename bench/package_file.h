#pragma once

// The content of one file of the benchmark packages: 64 KiB, 40 KiB of it random and the rest
// repetitive text, so that 5,000 of them deflate to about 200 MB as real packages of binaries and
// configuration do.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

inline std::string PackageFile(std::mt19937_64& rng) {
  std::string content(64 * 1024, '\0');
  const std::size_t randomPart = 40 * 1024;
  for (std::size_t j = 0; j < randomPart; j += 8) {
    std::uint64_t w = rng();
    std::memcpy(&content[j], &w, 8);
  }
  for (std::size_t j = randomPart; j < content.size(); ++j) {
    content[j] = "{\"key\": \"value\", \"n\": 12}\n"[j % 27];
  }
  return content;
}
