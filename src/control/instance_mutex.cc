/*
 * Passes mutex and privilege calls on to the platform layer, with null checks before waiting and
 * releasing, so the handle of a failed create can go through the same sequence of calls.
 */
#include "control/instance_mutex.h"

#include "platform/privilege.h"

namespace tarvex::control {

std::pair<MutexHandle, Error> CreateMutex(const std::string& name) {
  return platform::NamedMutex::Create(name);
}

platform::WaitResult WaitForSingleObject(const MutexHandle& handle,
                                         std::chrono::milliseconds timeout) {
  if (!handle) return platform::WaitResult::kFailed;
  return handle->Wait(timeout);
}

void ReleaseMutex(const MutexHandle& handle) {
  if (handle) (void)handle->Release();
}

// Resetting a null handle does nothing, so a second close has no effect.
void CloseHandle(MutexHandle& handle) { handle.reset(); }

Error EnableCurrentProcessPrivilege(const std::string& name) {
  return platform::EnableProcessPrivilege(name);
}

}  // namespace tarvex::control
