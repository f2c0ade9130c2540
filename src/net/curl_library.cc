#include "net/curl_library.h"

#include "base/format.h"
#include "platform/shared_library.h"

namespace tarvex::net {

namespace {

// Fills `slot` with `name` from `lib`; false when the library lacks it.
template <typename Fn>
bool bind(const platform::SharedLibrary& lib, Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(lib.Symbol(name));
  return slot != nullptr;
}

}  // namespace

Result<CurlLibrary> BindCurlLibrary(const std::string& fileName) {
  auto lib = platform::SharedLibrary::Open(fileName);
  if (!lib.ok()) return lib.error();
  CurlLibrary c{};
  const char* missing = nullptr;
  auto need = [&](auto& slot, const char* name) {
    if (!bind(*lib, slot, name) && missing == nullptr) missing = name;
  };
  need(c.global_init, "curl_global_init");
  need(c.easy_init, "curl_easy_init");
  need(c.easy_setopt, "curl_easy_setopt");
  need(c.easy_getinfo, "curl_easy_getinfo");
  need(c.easy_pause, "curl_easy_pause");
  need(c.easy_cleanup, "curl_easy_cleanup");
  need(c.easy_strerror, "curl_easy_strerror");
  need(c.multi_init, "curl_multi_init");
  need(c.multi_setopt, "curl_multi_setopt");
  need(c.multi_add_handle, "curl_multi_add_handle");
  need(c.multi_remove_handle, "curl_multi_remove_handle");
  need(c.multi_perform, "curl_multi_perform");
  need(c.multi_poll, "curl_multi_poll");
  need(c.multi_info_read, "curl_multi_info_read");
  need(c.multi_cleanup, "curl_multi_cleanup");
  need(c.share_init, "curl_share_init");
  need(c.share_setopt, "curl_share_setopt");
  need(c.share_cleanup, "curl_share_cleanup");
  need(c.slist_append, "curl_slist_append");
  need(c.slist_free_all, "curl_slist_free_all");
  need(c.url, "curl_url");
  need(c.url_set, "curl_url_set");
  need(c.url_get, "curl_url_get");
  need(c.url_cleanup, "curl_url_cleanup");
  need(c.url_strerror, "curl_url_strerror");
  need(c.free, "curl_free");
  if (missing != nullptr) return Error(Format("%s: undefined symbol: %s", fileName, missing));

  bind(*lib, c.ssl_ctx_set_ex_data, "SSL_CTX_set_ex_data");
  bind(*lib, c.ssl_ctx_get_ex_data, "SSL_CTX_get_ex_data");
  bind(*lib, c.ssl_ctx_set_info_callback, "SSL_CTX_set_info_callback");
  bind(*lib, c.ssl_get_ssl_ctx, "SSL_get_SSL_CTX");
  return c;
}

Result<const CurlLibrary*> Curl() {
  static const Result<CurlLibrary> bound = []() -> Result<CurlLibrary> {
    auto c = BindCurlLibrary(TARVEX_CURL_LIBRARY);
    if (!c.ok()) return c;
    if (CURLcode rc = c->global_init(CURL_GLOBAL_ALL); rc != CURLE_OK) {
      return Error(
          Format("%s: initialisation failed: %s", TARVEX_CURL_LIBRARY, c->easy_strerror(rc)));
    }
    return c;
  }();
  if (!bound.ok()) return bound.error();
  return &*bound;
}

}  // namespace tarvex::net
