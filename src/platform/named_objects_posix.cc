#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/named_objects.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/sigpipe_posix.h"

namespace tarvex::platform {

namespace {

constexpr const char* kDefaultRuntimeDir = "/run/quillstream";
// How often a waiting process looks whether the holder has let go.
constexpr std::chrono::milliseconds kMutexPollStep(100);

// The object's file, or an error for a name that would leave the runtime folder.
Result<std::string> objectPath(std::string_view name) {
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos) {
    return Error("The filename, directory name, or volume label syntax is incorrect.");
  }
  return RuntimeDir() + "/" + std::string(name);
}

}  // namespace

struct NamedMutex::Impl {
  Fd fd;
  std::string path;
};

struct NamedEvent::Impl {
  Fd fd;
  std::string path;
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::~NamedMutex() = default;
NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedEvent::~NamedEvent() = default;

std::string RuntimeDir() {
  auto dir = GetEnv("TARVEX_RUNTIME_DIR");
  return dir && !dir->empty() ? *dir : kDefaultRuntimeDir;
}

std::pair<std::unique_ptr<NamedMutex>, Error> NamedMutex::Create(std::string_view name) {
  auto path = objectPath(name);
  if (!path.ok()) return {nullptr, path.error()};
  std::error_code ec;
  std::filesystem::create_directories(RuntimeDir(), ec);
  if (ec) return {nullptr, PathError("mkdir", RuntimeDir(), ec)};
  // Only this user may open the file: anyone able to open it could hold the lock.
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  Error exists;
  if (fd < 0 && errno == EEXIST) {
    fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    exists = Error("Cannot create a file when that file already exists.");
  }
  if (fd < 0) return {nullptr, PathError("open", *path, errno)};
  return {std::unique_ptr<NamedMutex>(new NamedMutex(std::make_unique<Impl>(Impl{Fd(fd), *path}))),
          exists};
}

WaitResult NamedMutex::Wait(std::chrono::milliseconds timeout) {
  auto result = PollUntil(timeout, kMutexPollStep, [this]() -> std::optional<WaitResult> {
    for (;;) {
      if (::flock(impl_->fd.get(), LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return WaitResult::kAcquired;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return WaitResult::kFailed;
      return std::nullopt;
    }
  });
  return result.value_or(WaitResult::kTimedOut);
}

Error NamedMutex::Release() {
  if (!held_) return Error("Attempt to release mutex not owned by caller.");
  if (::flock(impl_->fd.get(), LOCK_UN) != 0) return PathError("unlock", impl_->path, errno);
  held_ = false;
  return Error();
}

Result<std::unique_ptr<NamedEvent>> NamedEvent::Open(std::string_view name) {
  auto path = objectPath(name);
  if (!path.ok()) return path.error();
  // Non-blocking: a FIFO without a reader fails at once (ENXIO) instead of waiting for one.
  int fd = ::open(path->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PathError("open", *path, errno);
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", *path, errno);
  // Anything but a FIFO would take the byte as content.
  if (!S_ISFIFO(st.st_mode)) return Error("open " + *path + ": not a named event");
  return std::unique_ptr<NamedEvent>(
      new NamedEvent(std::make_unique<Impl>(Impl{std::move(owned), *path})));
}

Error NamedEvent::Set() {
  SigpipeGuard sigpipe;
  const char byte = 1;
  for (;;) {
    if (::write(impl_->fd.get(), &byte, 1) == 1) return Error();
    if (errno == EINTR) continue;
    // A full FIFO holds bytes the reader has not taken yet: the event is already set.
    if (errno == EAGAIN) return Error();
    int err = errno;
    sigpipe.Failed(err);
    return PathError("write", impl_->path, err);
  }
}

}  // namespace tarvex::platform
