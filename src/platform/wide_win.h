#pragma once

// Windows only. The program keeps text in UTF-8; the Windows API is called with UTF-16 through
// these two conversions alone, and only the wide (W) functions are used.

#include <windows.h>

#include <string>
#include <string_view>

namespace tarvex::platform {

// Invalid input is replaced (U+FFFD), never dropped silently nor thrown: a name the API hands back
// must still be printable in a log line.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// Owns a kernel HANDLE (INVALID_HANDLE_VALUE and null both mean "none"); move-only.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tarvex::platform
