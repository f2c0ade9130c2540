#include "base/error.h"

namespace tarvex {

Error::Error(std::string message) : Error(std::move(message), Error(), nullptr) {}

Error::Error(std::string message, Error cause) : Error(std::move(message), std::move(cause), nullptr) {}

Error::Error(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail)
    : state_(std::make_shared<const State>(
          State{std::move(message), std::move(cause), std::move(detail)})) {}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

const Error& Error::cause() const {
  static const Error kNone;
  return state_ ? state_->cause : kNone;
}

const ErrorDetail* Error::detail() const { return state_ ? state_->detail.get() : nullptr; }

bool Error::Is(std::string_view sentinel) const {
  for (const State* s = state_.get(); s != nullptr; s = s->cause.state_.get()) {
    if (s->message == sentinel) return true;
  }
  return false;
}

void TarvexFormat(std::string& out, const Error& e, Verb verb) {
  if (e.ok()) {
    out += "<nil>";
    return;
  }
  if (const ErrorDetail* d = e.detail()) {
    d->FormatTo(out, verb);
    return;
  }
  if (verb.letter == 'q') {
    out += '"';
    out += e.message();
    out += '"';
    return;
  }
  out += e.message();
}

}  // namespace tarvex
