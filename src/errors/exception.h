#pragma once

// Errors with a machine-readable identity: an error code as the whole message, an optional inner
// error as the cause, and the call stack at creation, printed in detail under "%+v".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvex::errors {

// Extra facts attached to an exception, printed as map[k:v]; optional.
using Data = std::map<std::string, std::string>;

// The detail behind an exception. Immutable; shared by every copy of the Error.
class ExceptionDetail : public ErrorDetail {
 public:
  ExceptionDetail(std::string errorCode, Error inner, Data data,
                  std::vector<std::uintptr_t> callers);

  const std::string& errorCode() const { return errorCode_; }
  const Error& inner() const { return inner_; }
  const Data& data() const { return data_; }
  // Return addresses, innermost first; the first is in the function that called New.
  const std::vector<std::uintptr_t>& callers() const { return callers_; }

  //   %s   the code and a line break;
  //   %v   the code, the data line when there is data, the first frame, the inner error (%v);
  //   %+v  the same with every frame and the data and inner error printed with %+v;
  //   other verbs print nothing.
  // Frames are printed as StackText prints them.
  void FormatTo(std::string& out, Verb verb) const override;

 private:
  std::string errorCode_;
  Error inner_;
  Data data_;
  std::vector<std::uintptr_t> callers_;
};

// Makes an exception: message() is `errorCode`, cause() is `inner` (may be empty), and the stack
// of at most 32 frames is captured starting at the caller of New.
[[gnu::noinline]] Error New(std::string errorCode, Error inner = Error(), Data data = {});

// The exception detail of `err`, or null when `err` is not an exception.
const ExceptionDetail* AsException(const Error& err);

// The code of an exception (empty for other errors), its inner error, its data.
std::string GetErrorCode(const Error& err);
Error GetInnerError(const Error& err);
Data GetData(const Error& err);

}  // namespace tarvex::errors
