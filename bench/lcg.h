#pragma once

#include <cstdint>

// A small deterministic generator, so both sides of a comparison and every run see the same
// input.
struct Lcg {
  std::uint64_t s = 0x2545f4914f6cdd1dULL;
  std::uint64_t Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint64_t>(n)); }
};
