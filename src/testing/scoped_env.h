#pragma once

#include <optional>
#include <string>

#include "platform/env.h"

namespace tarvex::testing {

// Sets (or, given nothing, removes) one environment variable for the life of the guard and puts
// the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(platform::GetEnv(name_)) {
    apply(value);
  }
  ~ScopedEnv() { apply(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      (void)platform::SetEnv(name_, *value);
    } else {
      (void)platform::UnsetEnv(name_);
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// Clears every proxy variable for the life of the guard, so a developer's own settings cannot
// route a loopback test through their proxy.
class NoProxyEnv {
 public:
  NoProxyEnv()
      : a_("HTTP_PROXY", std::nullopt),
        b_("http_proxy", std::nullopt),
        c_("HTTPS_PROXY", std::nullopt),
        d_("https_proxy", std::nullopt),
        e_("NO_PROXY", std::nullopt),
        f_("no_proxy", std::nullopt) {}

 private:
  ScopedEnv a_, b_, c_, d_, e_, f_;
};

}  // namespace tarvex::testing
