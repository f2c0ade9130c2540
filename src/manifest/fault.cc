/*
 * A bare rethrow inside the active handler lets the catch clauses sort the exception.
 */
#include "manifest/fault.h"

#include <stdexcept>

namespace tarvex::manifest {

std::string CurrentFaultValue() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace tarvex::manifest
