/*
 * Creates errors that carry a code, an inner error, data and a call stack, and prints them. New
 * puts these into a detail object attached to the Error; the accessors recover it by a checked
 * cast and give empty values for errors of another kind.
 */
#include "errors/exception.h"

#include <utility>

#include "base/format.h"
#include "errors/stack_text.h"
#include "platform/stack_trace.h"

namespace tarvex::errors {

ExceptionDetail::ExceptionDetail(std::string errorCode, Error inner, Data data,
                                 std::vector<std::uintptr_t> callers)
    : errorCode_(std::move(errorCode)),
      inner_(std::move(inner)),
      data_(std::move(data)),
      callers_(std::move(callers)) {}

void ExceptionDetail::FormatTo(std::string& out, Verb verb) const {
  if (verb.letter == 's') {
    out += errorCode_;
    out += '\n';
    return;
  }
  if (verb.letter != 'v') return;
  out += errorCode_;
  out += '\n';
  if (!data_.empty()) {
    out += "\tdata-";
    out += Format(verb.plus ? "%+v" : "%v", data_);
    out += '\n';
  }
  if (verb.plus) {
    out += StackText(callers_);
  } else if (!callers_.empty()) {
    // The braces build a one-element list holding the address; parentheses would take it as a
    // length.
    out += StackText({callers_.front()});
  }
  if (inner_) {
    // An inner exception comes back to FormatTo through Format, so a whole chain prints. Its own
    // text already ends in a line break, so the one added next leaves a blank line.
    out += Format(verb.plus ? "%+v" : "%v", inner_);
    out += '\n';
  }
}

// Not inlined, so that the frames dropped below are exactly CaptureStack's caller (New) and the
// first kept frame is whoever called New.
[[gnu::noinline]] Error New(std::string errorCode, Error inner, Data data) {
  std::vector<std::uintptr_t> callers = platform::CaptureStack(1, kMaxStackFrames);
  // Copied before the moves below, since the Error and its detail each hold the code and the inner
  // error.
  std::string message = errorCode;
  Error cause = inner;
  auto detail = std::make_shared<const ExceptionDetail>(std::move(errorCode), std::move(inner),
                                                        std::move(data), std::move(callers));
  return Error(std::move(message), std::move(cause), std::move(detail));
}

const ExceptionDetail* AsException(const Error& err) {
  // If detail() is null the cast gives null as well, so that case needs no separate test.
  return dynamic_cast<const ExceptionDetail*>(err.detail());
}

std::string GetErrorCode(const Error& err) {
  const ExceptionDetail* d = AsException(err);
  return d ? d->errorCode() : std::string();
}

Error GetInnerError(const Error& err) {
  const ExceptionDetail* d = AsException(err);
  return d ? d->inner() : Error();
}

Data GetData(const Error& err) {
  const ExceptionDetail* d = AsException(err);
  return d ? d->data() : Data();
}

}  // namespace tarvex::errors
