#pragma once

// Objects shared by name between the program and the agent on the same machine: the
// single-instance mutex and the event the agent core watches before its plug-ins are ended.
//
// Names are given as the agent's home system writes them ("Global\tarvexmutex"), and on Windows
// they are the kernel objects of that name. On POSIX the session prefixes "Global\" and "Local\"
// are dropped, and every object is a file in one runtime
// folder, the environment's TARVEX_RUNTIME_DIR or else /run/quillstream: the mutex an exclusive
// flock on <dir>/<name> (the system drops it when its holder dies, as it abandons a mutex), the
// event a FIFO <dir>/<name> that the agent core reads and the program writes a byte to.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarvex::platform {

// The runtime folder the named objects live in (POSIX; Windows keeps them in the kernel).
std::string RuntimeDir();

// How a wait on a mutex ended.
enum class WaitResult {
  kAcquired,
  kAbandoned,  // acquired from a holder that died without giving it up (Windows; on POSIX a dead
               // holder's lock is simply gone, and the wait reports kAcquired)
  kTimedOut,
  kFailed,
};

// A machine-wide mutex. One thread uses a handle at a time; on Windows the thread that took the
// mutex must also give it up (Release, or destruction), since the system ties it to that thread.
class NamedMutex {
 public:
  // Creates the mutex, or opens it when it exists, without taking it. The runtime folder is made
  // when missing. An existing mutex gives its handle together with the error
  // "Cannot create a file when that file already exists."; on failure the handle is null.
  static std::pair<std::unique_ptr<NamedMutex>, Error> Create(std::string_view name);

  // Takes the mutex, waiting at most `timeout`. Waits go through the clock seam in short steps,
  // so a fake clock makes a timed-out wait return at once. Taking it again while held succeeds
  // and is not counted: one Release gives it up.
  WaitResult Wait(std::chrono::milliseconds timeout);

  // Gives the mutex up; fails when this handle does not hold it.
  Error Release();

  // Closing the handle (destruction) gives up the mutex too.
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

 private:
  struct Impl;  // the system's object
  explicit NamedMutex(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  bool held_ = false;
};

// An event that another process created and waits on.
class NamedEvent {
 public:
  // Opens the existing event. Fails when it does not exist, and on POSIX also when nobody is
  // reading it (the agent core is not running), without blocking in either case.
  static Result<std::unique_ptr<NamedEvent>> Open(std::string_view name);

  // Sets the event (on POSIX: one byte written to the FIFO; a FIFO already full counts as set).
  Error Set();

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

 private:
  struct Impl;
  explicit NamedEvent(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::platform
