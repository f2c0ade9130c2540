#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/env.h"

namespace tarvex::testing {

// Sets an environment variable for the life of the object and puts back what was there before
// (unset included).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value)
      : name_(std::move(name)), saved_(platform::GetEnv(name_)) {
    (void)platform::SetEnv(name_, value);
  }
  ~ScopedEnv() {
    if (saved_) {
      (void)platform::SetEnv(name_, *saved_);
    } else {
      (void)platform::UnsetEnv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  const std::optional<std::string>& saved() const { return saved_; }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace tarvex::testing
