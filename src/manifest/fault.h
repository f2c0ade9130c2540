#pragma once

// Turning an unexpected fault (a C++ exception caught at one of the manifest engine's recovery
// points) into the values its log lines and status texts print.

#include <exception>
#include <string>

namespace tarvex::manifest {

// The fault's value: the exception's own text, or a fixed text for exceptions that carry none.
// Call only inside a catch block.
std::string CurrentFaultValue();

}  // namespace tarvex::manifest
