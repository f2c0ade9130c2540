#pragma once

// Objects shared by name between the program and the agent on the same machine: the
// single-instance mutex and the event the agent core watches before its plug-ins are ended.
//
// Names are given as the agent's home system writes them ("Global\tarvexmutex"); the session
// prefixes "Global\" and "Local\" are dropped. On POSIX every object is a file in one runtime
// folder, the environment's TARVEX_RUNTIME_DIR or else /run/quillstream: the mutex an exclusive
// flock on <dir>/<name> (the system drops it when its holder dies, as it abandons a mutex), the
// event a FIFO <dir>/<name> that the agent core reads and the program writes a byte to.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/process.h"

namespace tarvex::platform {

// The runtime folder the named objects live in.
std::string RuntimeDir();

// How a wait on a mutex ended.
enum class WaitResult {
  kAcquired,
  kAbandoned,  // acquired from a holder that died (never reported on POSIX: a dead holder's lock
               // is simply gone, and the wait reports kAcquired)
  kTimedOut,
  kFailed,
};

// A machine-wide mutex. One thread uses a handle at a time.
class NamedMutex {
 public:
  // Creates the mutex, or opens it when it exists, without taking it. The runtime folder is made
  // when missing. An existing mutex gives its handle together with the error
  // "Cannot create a file when that file already exists."; on failure the handle is null.
  static std::pair<std::unique_ptr<NamedMutex>, Error> Create(std::string_view name);

  // Takes the mutex, waiting at most `timeout`. Waits go through the clock seam in short steps,
  // so a fake clock makes a timed-out wait return at once. Taking it again while held succeeds.
  WaitResult Wait(std::chrono::milliseconds timeout);

  // Gives the mutex up; fails when this handle does not hold it.
  Error Release();

  // Closing the handle (destruction) gives up the mutex too.
  ~NamedMutex() = default;

 private:
  explicit NamedMutex(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  std::string path_;
  bool held_ = false;
};

// An event that another process created and waits on.
class NamedEvent {
 public:
  // Opens the existing event. Fails when it does not exist, and on POSIX also when nobody is
  // reading it (the agent core is not running), without blocking in either case.
  static Result<std::unique_ptr<NamedEvent>> Open(std::string_view name);

  // Sets the event: one byte written to the FIFO. A FIFO already full counts as set.
  Error Set();

 private:
  explicit NamedEvent(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  std::string path_;
};

}  // namespace tarvex::platform
