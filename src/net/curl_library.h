#pragma once

// libcurl, bound on the first request that needs it. libcurl brings in dozens of libraries (TLS,
// Kerberos, LDAP, SSH...) whose mapping and start-up cost more than everything else the program
// does before its first network step, and most runs (and every `Version`) never make one. Only
// http_client.cc calls libcurl, and only through this table.

#include <curl/curl.h>

#include <string>

#include "base/error.h"

// The TLS library's objects, opaque: the hook below only passes them back to the library, so no
// TLS header is needed, and a build whose libcurl does not use OpenSSL (Schannel on Windows)
// compiles the same code and simply finds the calls unbound.
struct ssl_st;
struct ssl_ctx_st;

namespace tarvex::net {

using SslCtx = ::ssl_ctx_st;
using Ssl = ::ssl_st;
// The info callback's "a handshake begins" bit (SSL_CB_HANDSHAKE_START in OpenSSL's ABI).
inline constexpr int kSslHandshakeStart = 0x10;

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;

  // The TLS library's calls that tell when a handshake begins (found through libcurl's own
  // dependencies, so they are the ones libcurl's TLS uses). All null when libcurl's TLS backend
  // is not OpenSSL; the handshake is then timed together with the dial.
  int (*ssl_ctx_set_ex_data)(SslCtx*, int, void*);
  void* (*ssl_ctx_get_ex_data)(const SslCtx*, int);
  void (*ssl_ctx_set_info_callback)(SslCtx*, void (*)(const Ssl*, int, int));
  SslCtx* (*ssl_get_ssl_ctx)(const Ssl*);

  bool hasTlsHook() const {
    return ssl_ctx_set_ex_data != nullptr && ssl_ctx_get_ex_data != nullptr &&
           ssl_ctx_set_info_callback != nullptr && ssl_get_ssl_ctx != nullptr;
  }
};

// The system's libcurl, bound and globally initialised on the first call; the same table (or the
// same error) on every later call, from any thread.
Result<const CurlLibrary*> Curl();

// Binds the library at `fileName` into a fresh table (without initialising it). Curl() uses it
// for the system's libcurl; tests use it to show what a missing or wrong library gives.
Result<CurlLibrary> BindCurlLibrary(const std::string& fileName);

}  // namespace tarvex::net
