#pragma once

// The machine-wide single-instance mutex of a run and the process privilege taken beside it.
// Handles are owned values: a null handle stands for a mutex that could not be created.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "platform/named_objects.h"

namespace tarvex::control {

using MutexHandle = std::unique_ptr<platform::NamedMutex>;

// Creates the named mutex or opens the existing one, without taking it. An existing mutex gives a
// valid handle together with an "already exists" error, which callers may ignore.
std::pair<MutexHandle, Error> CreateMutex(const std::string& name);

// Takes the mutex, waiting at most `timeout` through the clock seam. A null handle fails at once.
platform::WaitResult WaitForSingleObject(const MutexHandle& handle,
                                         std::chrono::milliseconds timeout);

// Gives up the mutex; the outcome is of no use to anyone, so none is returned.
void ReleaseMutex(const MutexHandle& handle);

// Closes the handle (a held mutex is given up with it) and leaves it null.
void CloseHandle(MutexHandle& handle);

// Enables `name` in the process's privileges (a no-op that succeeds on POSIX).
Error EnableCurrentProcessPrivilege(const std::string& name);

}  // namespace tarvex::control
