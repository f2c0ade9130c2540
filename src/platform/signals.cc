/*
 * Maps the four caught signals to fixed words and renders any other number as text, so 9 becomes
 * "signal 9".
 */
#include "platform/signals.h"

namespace tarvex::platform {

std::string SignalName(int signal) {
  switch (signal) {
    case kSignalHangUp:
      return "hangup";
    case kSignalInterrupt:
      return "interrupt";
    case kSignalQuit:
      return "quit";
    case kSignalTerminate:
      return "terminated";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace tarvex::platform
