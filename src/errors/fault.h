#pragma once

// Turning an unexpected fault (a C++ exception caught at a recovery point: the manifest engine's,
// the profile installer's, the package run's) into the value its log lines and status texts print.

#include <exception>
#include <string>

namespace tarvex::errors {

// The fault's value: the exception's own text, or a fixed text for exceptions that carry none.
std::string FaultValue(const std::exception_ptr& fault);

// FaultValue of the exception being handled. Call only inside a catch block.
std::string CurrentFaultValue();

}  // namespace tarvex::errors
