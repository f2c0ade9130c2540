#pragma once

// Runs a function when a scope ends, on every way out (return, fault or exception). The function
// must not throw: it runs in a destructor, also while a fault unwinds the stack.

#include <utility>

namespace tarvex {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace tarvex
