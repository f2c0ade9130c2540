#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvex {

// How a value is to be printed: the verb letter and the '+' flag ("%+v").
struct Verb {
  char letter = 'v';
  bool plus = false;
};

// Extra behaviour an error may carry (an exception's stack, an error code). It decides how the
// error prints under each verb; without one an error prints its message.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual void FormatTo(std::string& out, Verb verb) const = 0;
};

// A failure as a value. An empty Error means success. The message is the text exactly as the
// program writes it into logs and status rows; a cause, when given, is kept for inspection
// (Is, Cause) and is not repeated in the message. Cheap to copy; immutable once made.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message);
  Error(std::string message, Error cause);
  Error(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail);

  bool ok() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  // The message; empty for success.
  const std::string& message() const;
  const Error& cause() const;
  const ErrorDetail* detail() const;

  // True when this error or any cause in its chain has exactly this message (sentinel check).
  bool Is(std::string_view sentinel) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

struct Error::State {
  std::string message;
  Error cause;
  std::shared_ptr<const ErrorDetail> detail;
};

void TarvexFormat(std::string& out, const Error& e, Verb verb);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tarvex
