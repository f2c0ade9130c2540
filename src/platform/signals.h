#pragma once

#include <string>

#include "base/error.h"

namespace tarvex::platform {

// The signals a run must survive, by their conventional numbers.
inline constexpr int kSignalHangUp = 1;
inline constexpr int kSignalInterrupt = 2;
inline constexpr int kSignalQuit = 3;
inline constexpr int kSignalTerminate = 15;

// How logs name a signal: "hangup", "interrupt", "quit", "terminated"; "signal N" otherwise.
std::string SignalName(int signal);

// From the first successful call on, hang-up, interrupt, quit and terminate no longer end the
// process: each arrival is held for NextSignal, at most one at a time (a signal arriving while
// another is still waiting to be taken is dropped). Later calls change nothing. Any thread.
Error CatchTerminationSignals();

// Blocks until a caught signal arrives and returns its number. Fails only when signals are not
// being caught (CatchTerminationSignals was not called). Meant for one background thread.
Result<int> NextSignal();

// Sends `signal` to this process, as another process would (tests).
Error RaiseSignal(int signal);

}  // namespace tarvex::platform
