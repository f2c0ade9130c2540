/*
 * Rethrows a stored exception so that catch clauses can sort it: std::exception gives what(),
 * anything else a fixed text.
 */
#include "errors/fault.h"

#include <stdexcept>

namespace tarvex::errors {

std::string FaultValue(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

std::string CurrentFaultValue() { return FaultValue(std::current_exception()); }

}  // namespace tarvex::errors
