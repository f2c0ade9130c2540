/*
 * Answers the Wine question with a constant, since POSIX needs no probe.
 */
#include "testing/platform_facts.h"

namespace tarvex::testing {

bool UnderWine() { return false; }

}  // namespace tarvex::testing
