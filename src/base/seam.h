#pragma once

#include <functional>
#include <utility>

namespace tarvex {

// A process-wide replaceable function value. Production code calls it like a function; a test
// replaces it for a scope with Seam::Override, whose destructor puts the original back.
// Overrides are made by tests on one thread while nothing else calls the seam.
template <class Sig>
class Seam;

template <class R, class... A>
class Seam<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;

  explicit Seam(Fn fn) : fn_(std::move(fn)) {}

  R operator()(A... args) const { return fn_(std::forward<A>(args)...); }

  class [[nodiscard]] Override {
   public:
    Override(Seam& seam, Fn fn) : seam_(seam), saved_(std::exchange(seam.fn_, std::move(fn))) {}
    ~Override() { seam_.fn_ = std::move(saved_); }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

   private:
    Seam& seam_;
    Fn saved_;
  };

 private:
  Fn fn_;
};

}  // namespace tarvex
