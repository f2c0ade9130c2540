/*
 * Plain records of settings for an HTTP client, its proxy and its tracing, each listing its
 * members once in a static Fields template. A visitor passed to Fields gets two names and a
 * reference for each member, so code that walks a record needs no list of its own. The records
 * check nothing, and a bare ClientConfig starts with zero limits and certificate validation off;
 * Config::DefaultDownload supplies the working values.
 */
#pragma once

#include <optional>
#include <string>

#include "base/format.h"

namespace tarvex::config {

// An explicit proxy. The password never appears in any printed form.
struct ProxySetting {
  std::string IP;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string Protocol;

  // Self is deduced, so one template serves both a const record being read and a mutable one being
  // filled. A member without a line here stays unseen by every visitor.
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("IP", "IP", s.IP);
    v("Port", "Port", s.Port);
    v("UserName", "UserName", s.UserName);
    v("Password", "Password", s.Password);
    v("Protocol", "Protocol", s.Protocol);
  }
};
// Fields hands the password to visitors unmasked, so printing needs this overload to hide it.
void TarvexFormat(std::string& out, const ProxySetting& p, Verb verb);

struct TracingConfig {
  std::string Type;
  std::string HostPlatform;
  bool Enabled = false;
  std::string Address;
  std::string ServiceName;
  std::string ServiceVersion;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Type", "Type", s.Type);
    v("HostPlatform", "HostPlatform", s.HostPlatform);
    v("Enabled", "Enabled", s.Enabled);
    v("Address", "Address", s.Address);
    v("ServiceName", "ServiceName", s.ServiceName);
    v("ServiceVersion", "ServiceVersion", s.ServiceVersion);
  }
};

// Settings of one HTTP client; used exactly as given.
struct ClientConfig {
  int MaxIdleConns = 0;
  int MaxIdleConnsPerHost = 0;
  int IdleConnTimeoutMinute = 0;
  int TimeoutMinute = 0;
  int TimeoutMillisecond = 0;
  int DialTimeoutSecond = 0;
  int DialKeepAliveSecond = 0;
  int TLSHandshakeTimeoutSecond = 0;
  int ExpectContinueTimeoutSecond = 0;
  bool UseIEProxy = false;
  // The type is written with its namespace because the member takes the type's own name inside
  // this struct.
  tarvex::config::ProxySetting ProxySetting;
  bool ValidateSSLCertificate = false;
  // Empty means that no tracing record was given, which differs from a record whose Enabled is
  // false.
  std::optional<tarvex::config::TracingConfig> TracingConfig;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("MaxIdleConns", "MaxIdleConns", s.MaxIdleConns);
    v("MaxIdleConnsPerHost", "MaxIdleConnsPerHost", s.MaxIdleConnsPerHost);
    v("IdleConnTimeoutMinute", "IdleConnTimeoutMinute", s.IdleConnTimeoutMinute);
    v("TimeoutMinute", "TimeoutMinute", s.TimeoutMinute);
    v("TimeoutMillisecond", "TimeoutMillisecond", s.TimeoutMillisecond);
    v("DialTimeoutSecond", "DialTimeoutSecond", s.DialTimeoutSecond);
    v("DialKeepAliveSecond", "DialKeepAliveSecond", s.DialKeepAliveSecond);
    v("TLSHandshakeTimeoutSecond", "TLSHandshakeTimeoutSecond", s.TLSHandshakeTimeoutSecond);
    v("ExpectContinueTimeoutSecond", "ExpectContinueTimeoutSecond",
      s.ExpectContinueTimeoutSecond);
    v("UseIEProxy", "UseIEProxy", s.UseIEProxy);
    v("ProxySetting", "ProxySetting", s.ProxySetting);
    v("ValidateSSLCertificate", "ValidateSSLCertificate", s.ValidateSSLCertificate);
    v("TracingConfig", "TracingConfig", s.TracingConfig);
  }
};

}  // namespace tarvex::config
