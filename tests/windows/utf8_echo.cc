// Writes what reached it through the narrow routes of the C runtime, its first argument and the
// variable TARVEX_UTF8_PROBE, one per line, to the file named by its second argument (opened by
// that narrow name too). windows_utf8_test compares the bytes with the UTF-8 it started it with.

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* probe = std::getenv("TARVEX_UTF8_PROBE");
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 3;
  std::fprintf(out, "%s\n%s\n", argv[1], probe != nullptr ? probe : "(unset)");
  return std::fclose(out) == 0 ? 0 : 4;
}
