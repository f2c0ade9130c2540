#pragma once

// Windows only. Reading values of a registry key, for the Windows sources that take system facts
// from the registry.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tarvex::platform {

// A key opened for reading, closed when the object goes away. Move-only.
class RegistryReader {
 public:
  // `view` is KEY_WOW64_32KEY or KEY_WOW64_64KEY: which of the two registry views to read, whatever
  // this program's own word size. An open that fails leaves a reader whose reads all fail.
  RegistryReader(HKEY root, const wchar_t* path, REGSAM view);
  ~RegistryReader();
  RegistryReader(RegistryReader&& other) noexcept;
  RegistryReader& operator=(RegistryReader&&) = delete;
  RegistryReader(const RegistryReader&) = delete;
  RegistryReader& operator=(const RegistryReader&) = delete;

  bool opened() const { return key_ != nullptr; }
  // A text value (REG_SZ or REG_EXPAND_SZ, not expanded), in UTF-8 and cut at its first NUL.
  std::optional<std::string> Text(const wchar_t* name) const;
  // A number value (REG_DWORD, or a REG_QWORD that fits).
  std::optional<std::uint32_t> Number(const wchar_t* name) const;

 private:
  HKEY key_ = nullptr;
};

}  // namespace tarvex::platform
