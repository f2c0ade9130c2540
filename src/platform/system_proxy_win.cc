#include <windows.h>
// The Internet settings of the user; after windows.h, which it needs.
#include <winhttp.h>

#include "base/format.h"
#include "platform/system_proxy.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

namespace {

// Strings the system allocates for us, freed with GlobalFree.
class GlobalText {
 public:
  GlobalText() = default;
  ~GlobalText() {
    if (p_ != nullptr) ::GlobalFree(p_);
  }
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  wchar_t** out() { return &p_; }
  std::string text() const { return p_ == nullptr ? std::string() : Narrow(p_); }
  bool empty() const { return p_ == nullptr || *p_ == L'\0'; }

 private:
  wchar_t* p_ = nullptr;
};

class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  ~InternetHandle() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

// What an automatic configuration (a script, or one found by detection) says for `url`: a proxy
// or a direct connection; no value when it gives no answer, so the fixed setting applies.
std::optional<std::optional<std::string>> automaticProxy(std::string_view url, bool detect,
                                                         const std::wstring& script) {
  InternetHandle session(::WinHttpOpen(L"platform-tarvex", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.get() == nullptr) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (!script.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  } else if (detect) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    return std::nullopt;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const std::wstring wideUrl = Widen(url);
  if (!::WinHttpGetProxyForUrl(session.get(), wideUrl.c_str(), &options, &info)) {
    return std::nullopt;
  }
  GlobalText proxy, bypass;
  *proxy.out() = info.lpszProxy;
  *bypass.out() = info.lpszProxyBypass;
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.empty()) {
    return std::optional<std::string>();
  }
  return ProxyFromSystemSetting(url, proxy.text(), bypass.text());
}

}  // namespace

Result<std::optional<std::string>> SystemProxyFor(std::string_view url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    DWORD err = ::GetLastError();
    // A user who never set anything has nothing to read: that is a direct connection.
    if (err == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    return Error(Format("system proxy settings: %s", WindowsErrorText(err)));
  }
  GlobalText script, proxy, bypass;
  *script.out() = config.lpszAutoConfigUrl;
  *proxy.out() = config.lpszProxy;
  *bypass.out() = config.lpszProxyBypass;
  if (config.fAutoDetect || !script.empty()) {
    if (auto found = automaticProxy(url, config.fAutoDetect, Widen(script.text()))) return *found;
  }
  if (proxy.empty()) return std::optional<std::string>();
  return ProxyFromSystemSetting(url, proxy.text(), bypass.text());
}

}  // namespace tarvex::platform
