#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

namespace {

// How often a waiting process looks whether the holder has let go. The looks do not wait in the
// kernel, so that every wait goes through the clock seam as on POSIX.
constexpr std::chrono::milliseconds kMutexPollStep(100);

// A Windows mutex belongs to a thread, not to a handle: a second handle used on the holder's
// thread would be granted it. The contract (and POSIX, whose lock belongs to the open file) makes
// each handle exclude every other, so the process keeps which of its handles holds each name.
std::mutex holdersMu;
std::map<std::wstring, const void*>& holders() {
  static std::map<std::wstring, const void*> byName;
  return byName;
}

}  // namespace

struct NamedMutex::Impl {
  UniqueHandle handle;
  std::wstring name;
};

struct NamedEvent::Impl {
  UniqueHandle handle;
  std::string name;
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NamedMutex::~NamedMutex() {
  // Closing a handle does not give up a Windows mutex (only the owning thread's end does, as an
  // abandonment); the contract says closing gives it up.
  if (held_) (void)Release();
}

NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedEvent::~NamedEvent() = default;

std::pair<std::unique_ptr<NamedMutex>, Error> NamedMutex::Create(std::string_view name) {
  ::SetLastError(ERROR_SUCCESS);
  std::wstring wideName = Widen(name);
  UniqueHandle handle(::CreateMutexW(nullptr, FALSE, wideName.c_str()));
  if (!handle) return {nullptr, Error(WindowsErrorText(::GetLastError()))};
  Error exists;
  // The message the contract names, the system's text for ERROR_ALREADY_EXISTS on Windows itself
  // (emulators word it otherwise).
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    exists = Error("Cannot create a file when that file already exists.");
  }
  return {std::unique_ptr<NamedMutex>(
              new NamedMutex(std::make_unique<Impl>(Impl{std::move(handle), std::move(wideName)}))),
          exists};
}

WaitResult NamedMutex::Wait(std::chrono::milliseconds timeout) {
  // A Windows mutex counts its owner's waits and would need as many releases; the contract has
  // one Release give it up, so a held mutex is not waited for again.
  if (held_) return WaitResult::kAcquired;
  auto result = PollUntil(timeout, kMutexPollStep, [this]() -> std::optional<WaitResult> {
    std::lock_guard lock(holdersMu);
    DWORD got = WAIT_TIMEOUT;
    if (holders().count(impl_->name) == 0) got = ::WaitForSingleObject(impl_->handle.get(), 0);
    switch (got) {
      case WAIT_OBJECT_0:
      case WAIT_ABANDONED:
        held_ = true;
        holders()[impl_->name] = this;
        // Abandoned: ours now, but whatever the dead holder was protecting may be half done.
        return got == WAIT_OBJECT_0 ? WaitResult::kAcquired : WaitResult::kAbandoned;
      case WAIT_TIMEOUT:
        return std::nullopt;
      default:
        return WaitResult::kFailed;
    }
  });
  return result.value_or(WaitResult::kTimedOut);
}

Error NamedMutex::Release() {
  if (!held_) return Error("Attempt to release mutex not owned by caller.");
  std::lock_guard lock(holdersMu);
  if (!::ReleaseMutex(impl_->handle.get())) return Error(WindowsErrorText(::GetLastError()));
  held_ = false;
  holders().erase(impl_->name);
  return Error();
}

Result<std::unique_ptr<NamedEvent>> NamedEvent::Open(std::string_view name) {
  // Only the right to set it: the agent core that made it may have granted no more.
  UniqueHandle handle(::OpenEventW(EVENT_MODIFY_STATE, FALSE, Widen(name).c_str()));
  if (!handle) return WindowsPathError("open", name, ::GetLastError());
  return std::unique_ptr<NamedEvent>(
      new NamedEvent(std::make_unique<Impl>(Impl{std::move(handle), std::string(name)})));
}

Error NamedEvent::Set() {
  if (!::SetEvent(impl_->handle.get())) {
    return WindowsPathError("set", impl_->name, ::GetLastError());
  }
  return Error();
}

}  // namespace tarvex::platform
