#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/os_error_win.h"
#include "platform/signals.h"

namespace tarvex::platform {

namespace {

// Windows has no signals; its console control events stand in for them. The handler runs on a
// thread the system starts for each event.
std::mutex mu;
std::condition_variable arrived;
bool catching = false;
int pending = 0;  // 0: none waiting

void deliver(int signal) {
  std::lock_guard lock(mu);
  if (pending != 0) return;  // one at a time, as on POSIX
  pending = signal;
  arrived.notify_all();
}

int signalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return kSignalInterrupt;
    case CTRL_BREAK_EVENT:
      return kSignalQuit;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
      return kSignalHangUp;
    case CTRL_SHUTDOWN_EVENT:
      return kSignalTerminate;
    default:
      return 0;
  }
}

BOOL WINAPI onControl(DWORD event) {
  const int signal = signalOf(event);
  if (signal == 0) return FALSE;
  deliver(signal);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // For a closed console, a log-off and a shutdown the system ends the process as soon as the
  // handler returns, whatever it answers; holding the handler gives the program all the time the
  // system allows before it ends the process anyway.
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

Error CatchTerminationSignals() {
  std::lock_guard lock(mu);
  if (catching) return Error();
  if (!::SetConsoleCtrlHandler(onControl, TRUE)) return Error(WindowsErrorText(::GetLastError()));
  catching = true;
  return Error();
}

Result<int> NextSignal() {
  std::unique_lock lock(mu);
  if (!catching) return Error("termination signals are not being caught");
  arrived.wait(lock, [] { return pending != 0; });
  return std::exchange(pending, 0);
}

Error RaiseSignal(int signal) {
  bool caught;
  {
    std::lock_guard lock(mu);
    caught = catching;
  }
  switch (signal) {
    case kSignalHangUp:
    case kSignalInterrupt:
    case kSignalQuit:
    case kSignalTerminate:
      break;
    default:
      return Error(WindowsErrorText(ERROR_INVALID_PARAMETER));
  }
  // No other process can raise a console event in this one without sharing its console; the
  // event reaches the process as the handler would take it.
  if (caught) {
    deliver(signal);
    return Error();
  }
  // Not caught: the process ends, as the system's own handler ends it.
  ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace tarvex::platform
