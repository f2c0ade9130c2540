#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "platform/clock.h"
#include "platform/local_pipe.h"
#include "platform/named_objects.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace tarvex::platform {

namespace {

// How often a dial looks again whether a busy listener has taken a waiting connection: a full
// queue gives no signal when it drains.
constexpr std::chrono::milliseconds kBusyRetryStep(10);

// Deadlines arrive as points on the real-time clock but are kept and timed on the monotonic
// one: a step of the system time (by hand or by time synchronisation) must neither cut an
// exchange short nor stretch it, and the timer and the check must agree on what has passed.
std::int64_t monotonicNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

struct LocalPipe::Impl {
  // One direction's deadline: the time (monotonic nanoseconds, 0 for none) checked before
  // an operation starts, and a timer that wakes an operation blocked when it passes.
  struct Deadline {
    std::atomic<std::int64_t> at{0};
    Fd timer;
    bool passed() const;
  };

  // Counts an operation in; false once Close has begun.
  bool enter();
  void leave();
  // Counts an entered operation out when it returns.
  struct Leave {
    Impl* impl;
    ~Leave() { impl->leave(); }
  };
  // Waits until the socket is ready for `events`; fails on the deadline or Close.
  Error waitReady(short events, const Deadline& deadline);
  void setDeadline(Deadline& d, Time t);

  Fd fd;
  // Readable from Close on, so every blocked poll wakes.
  Fd cancel;
  Deadline read;
  Deadline write;
  std::string path;

  std::mutex mu;  // guards closing and busy
  std::condition_variable idle;
  bool closing = false;
  int busy = 0;
  std::mutex setMu;  // serialises deadline changes
};

Result<std::string> PipeSocketPath(std::string_view name) {
  std::string_view rest = name;
  // The system treats pipe names without regard to case, the prefix included.
  if (rest.size() < kPipePrefix.size() ||
      !EqualFoldAscii(rest.substr(0, kPipePrefix.size()), kPipePrefix)) {
    return PathError("open", name, EINVAL);
  }
  rest.remove_prefix(kPipePrefix.size());
  if (rest.empty() || rest == "." || rest == ".." ||
      rest.find_first_of("/\\") != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos) {
    return PathError("open", name, EINVAL);
  }
  return RuntimeDir() + "/" + std::string(rest);
}

Result<std::unique_ptr<LocalPipe>> LocalPipe::Dial(
    std::string_view name, std::optional<std::chrono::nanoseconds> timeout) {
  auto path = PipeSocketPath(name);
  if (!path.ok()) return path.error();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path->size() >= sizeof addr.sun_path) return PathError("open", *path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path->data(), path->size());

  Fd socket;
  auto connected = PollUntil(
      timeout.value_or(kDefaultPipeBusyWait), kBusyRetryStep, [&]() -> std::optional<Error> {
        for (;;) {
          // A fresh socket for every attempt: a failed connect leaves nothing worth reusing.
          socket = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
          if (!socket.valid()) return PathError("open", *path, errno);
          if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            return Error();
          }
          if (errno == EINTR) continue;
          // Every slot of the listener's queue taken: the pipe is busy.
          if (errno != EAGAIN) return PathError("open", *path, errno);
          return std::nullopt;
        }
      });
  if (!connected) return Error(std::string(kErrPipeTimeout));
  if (*connected) return *connected;

  Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel.valid()) return PathError("open", *path, errno);
  Fd readTimer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!readTimer.valid()) return PathError("open", *path, errno);
  Fd writeTimer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!writeTimer.valid()) return PathError("open", *path, errno);
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(socket);
  impl->cancel = std::move(cancel);
  impl->read.timer = std::move(readTimer);
  impl->write.timer = std::move(writeTimer);
  impl->path = *path;
  return std::unique_ptr<LocalPipe>(
      new LocalPipe(std::move(impl), std::string(name), std::move(*path)));
}

LocalPipe::LocalPipe(std::unique_ptr<Impl> impl, std::string name, std::string path)
    : impl_(std::move(impl)), name_(std::move(name)), path_(std::move(path)) {}

LocalPipe::~LocalPipe() { (void)Close(); }

bool LocalPipe::Impl::Deadline::passed() const {
  const std::int64_t t = at.load();
  return t != 0 && monotonicNow() >= t;
}

bool LocalPipe::Impl::enter() {
  std::lock_guard lock(mu);
  if (closing) return false;
  ++busy;
  return true;
}

void LocalPipe::Impl::leave() {
  std::lock_guard lock(mu);
  if (--busy == 0 && closing) idle.notify_all();
}

Error LocalPipe::Impl::waitReady(short events, const Deadline& deadline) {
  pollfd fds[3] = {
      {fd.get(), events, 0}, {cancel.get(), POLLIN, 0}, {deadline.timer.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return PathError(events == POLLIN ? "read" : "write", path, errno);
    }
    if (fds[1].revents != 0) return Error(std::string(kErrPipeClosed));
    // A timer that fired for a deadline replaced a moment ago is judged by the new deadline.
    if (fds[2].revents != 0 && deadline.passed()) return Error(std::string(kErrPipeTimeout));
    // Hang-up and error states are left for the next read or write to report.
    if (fds[0].revents != 0) return Error();
  }
}

Result<std::size_t> LocalPipe::Read(char* data, std::size_t size) {
  Impl& p = *impl_;
  if (!p.enter()) return Error(std::string(kErrPipeClosed));
  Impl::Leave leave{&p};
  if (p.read.passed()) return Error(std::string(kErrPipeTimeout));
  if (size == 0) return std::size_t{0};
  for (;;) {
    ssize_t n = ::recv(p.fd.get(), data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The peer closed with bytes of ours still unread: its end is gone all the same.
    if (errno == ECONNRESET) return std::size_t{0};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PathError("read", path_, errno);
    if (Error e = p.waitReady(POLLIN, p.read)) return e;
  }
}

Error LocalPipe::Write(const char* data, std::size_t size) {
  Impl& p = *impl_;
  if (!p.enter()) return Error(std::string(kErrPipeClosed));
  Impl::Leave leave{&p};
  if (p.write.passed()) return Error(std::string(kErrPipeTimeout));
  while (size > 0) {
    // MSG_NOSIGNAL: a peer that has gone is an error to report, not a signal that ends us.
    ssize_t n = ::send(p.fd.get(), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PathError("write", path_, errno);
    if (Error e = p.waitReady(POLLOUT, p.write)) return e;
  }
  return Error();
}

Error LocalPipe::Close() {
  Impl& p = *impl_;
  std::unique_lock lock(p.mu);
  if (p.closing) return Error();
  p.closing = true;
  const std::uint64_t one = 1;
  if (::write(p.cancel.get(), &one, sizeof one) < 0) {
    // An eventfd written once cannot overflow; nothing else can fail here.
  }
  p.idle.wait(lock, [&p] { return p.busy == 0; });
  p.fd.reset();
  return Error();
}

void LocalPipe::Impl::setDeadline(Deadline& d, Time t) {
  std::lock_guard lock(setMu);
  std::int64_t at = 0;
  itimerspec alarm{};  // all zero: disarmed
  if (!t.IsZero()) {
    // What is left of the time from now on; a deadline already passed passes now. Compared
    // before subtracting: the earliest times lie further back than a difference can hold.
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const std::int64_t left = t.point() > now ? (t.point() - now).count() : 0;
    at = std::max<std::int64_t>(monotonicNow() + left, 1);  // 0 would mean "none"
    alarm.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    alarm.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
  }
  d.at.store(at);
  // Re-arming also clears a timer that fired for the old deadline.
  if (::timerfd_settime(d.timer.get(), TFD_TIMER_ABSTIME, &alarm, nullptr) != 0) {
    // Only invalid arguments fail, and these are not: the time lies between boot and 2262.
  }
}

void LocalPipe::SetDeadline(Time t) {
  impl_->setDeadline(impl_->read, t);
  impl_->setDeadline(impl_->write, t);
}

void LocalPipe::SetReadDeadline(Time t) { impl_->setDeadline(impl_->read, t); }

void LocalPipe::SetWriteDeadline(Time t) { impl_->setDeadline(impl_->write, t); }

Error LocalPipe::Flush() {
  if (!impl_->enter()) return Error(std::string(kErrPipeClosed));
  impl_->leave();
  return Error();
}

}  // namespace tarvex::platform
