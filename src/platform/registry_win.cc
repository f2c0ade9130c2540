/*
 * Reads text and number values from one registry key, held open for the reader's life. A failed
 * open and a move both leave key_ null, which the reads answer with nullopt and the destructor
 * skips. Both reads check the stored type before they use the bytes.
 */
#include "platform/registry_win.h"

#include <utility>

#include "platform/wide_win.h"

namespace tarvex::platform {

RegistryReader::RegistryReader(HKEY root, const wchar_t* path, REGSAM view) {
  if (::RegOpenKeyExW(root, path, 0, KEY_READ | view, &key_) != ERROR_SUCCESS) key_ = nullptr;
}

RegistryReader::~RegistryReader() {
  if (key_ != nullptr) ::RegCloseKey(key_);
}

RegistryReader::RegistryReader(RegistryReader&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)) {}

std::optional<std::string> RegistryReader::Text(const wchar_t* name) const {
  if (key_ == nullptr) return std::nullopt;
  // The size can grow between the two calls; try again until it holds still.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
      return std::nullopt;
    }
    // Sizes are in bytes, and one extra character leaves room: 10 bytes reported gives 6
    // characters, so a 12-byte buffer.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    LONG rc =
        ::RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    value.resize(got / sizeof(wchar_t));
    // Stored text may or may not end in a NUL, so the length comes from the first one found, if
    // any.
    std::size_t nul = value.find(L'\0');
    if (nul != std::wstring::npos) value.resize(nul);
    return Narrow(value);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> RegistryReader::Number(const wchar_t* name) const {
  if (key_ == nullptr) return std::nullopt;
  DWORD type = 0;
  // Zeroed and eight bytes wide, so a REG_DWORD fills the low half and the rest stays zero.
  ULONGLONG value = 0;
  DWORD size = sizeof value;
  if (::RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type == REG_DWORD && size == sizeof(DWORD)) return static_cast<std::uint32_t>(value);
  if (type == REG_QWORD && size == sizeof value && value <= 0xFFFFFFFFu) {
    return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

}  // namespace tarvex::platform
