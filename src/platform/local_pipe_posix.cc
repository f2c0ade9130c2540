#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "platform/clock.h"
#include "platform/local_pipe.h"
#include "platform/named_objects.h"
#include "platform/os_error.h"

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
  return std::unique_ptr<LocalPipe>(new LocalPipe(std::move(socket), std::move(cancel),
                                                  std::move(readTimer), std::move(writeTimer),
                                                  std::string(name), std::move(*path)));
}

LocalPipe::LocalPipe(Fd socket, Fd cancel, Fd readTimer, Fd writeTimer, std::string name,
                     std::string path)
    : fd_(std::move(socket)),
      cancel_(std::move(cancel)),
      name_(std::move(name)),
      path_(std::move(path)) {
  read_.timer = std::move(readTimer);
  write_.timer = std::move(writeTimer);
}

LocalPipe::~LocalPipe() { (void)Close(); }

bool LocalPipe::Deadline::passed() const {
  const std::int64_t t = at.load();
  return t != 0 && monotonicNow() >= t;
}

bool LocalPipe::enter() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  ++busy_;
  return true;
}

void LocalPipe::leave() {
  std::lock_guard lock(mu_);
  if (--busy_ == 0 && closing_) idle_.notify_all();
}

Error LocalPipe::waitReady(short events, const Deadline& deadline) {
  pollfd fds[3] = {
      {fd_.get(), events, 0}, {cancel_.get(), POLLIN, 0}, {deadline.timer.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return PathError(events == POLLIN ? "read" : "write", path_, errno);
    }
    if (fds[1].revents != 0) return Error(std::string(kErrPipeClosed));
    // A timer that fired for a deadline replaced a moment ago is judged by the new deadline.
    if (fds[2].revents != 0 && deadline.passed()) return Error(std::string(kErrPipeTimeout));
    // Hang-up and error states are left for the next read or write to report.
    if (fds[0].revents != 0) return Error();
  }
}

Result<std::size_t> LocalPipe::Read(char* data, std::size_t size) {
  if (!enter()) return Error(std::string(kErrPipeClosed));
  Leave leave{this};
  if (read_.passed()) return Error(std::string(kErrPipeTimeout));
  if (size == 0) return std::size_t{0};
  for (;;) {
    ssize_t n = ::recv(fd_.get(), data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The peer closed with bytes of ours still unread: its end is gone all the same.
    if (errno == ECONNRESET) return std::size_t{0};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PathError("read", path_, errno);
    if (Error e = waitReady(POLLIN, read_)) return e;
  }
}

Error LocalPipe::Write(const char* data, std::size_t size) {
  if (!enter()) return Error(std::string(kErrPipeClosed));
  Leave leave{this};
  if (write_.passed()) return Error(std::string(kErrPipeTimeout));
  while (size > 0) {
    // MSG_NOSIGNAL: a peer that has gone is an error to report, not a signal that ends us.
    ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PathError("write", path_, errno);
    if (Error e = waitReady(POLLOUT, write_)) return e;
  }
  return Error();
}

Error LocalPipe::Close() {
  std::unique_lock lock(mu_);
  if (closing_) return Error();
  closing_ = true;
  const std::uint64_t one = 1;
  if (::write(cancel_.get(), &one, sizeof one) < 0) {
    // An eventfd written once cannot overflow; nothing else can fail here.
  }
  idle_.wait(lock, [this] { return busy_ == 0; });
  fd_.reset();
  return Error();
}

void LocalPipe::setDeadline(Deadline& d, Time t) {
  std::lock_guard lock(setMu_);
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
  setDeadline(read_, t);
  setDeadline(write_, t);
}

void LocalPipe::SetReadDeadline(Time t) { setDeadline(read_, t); }

void LocalPipe::SetWriteDeadline(Time t) { setDeadline(write_, t); }

Error LocalPipe::Flush() {
  if (!enter()) return Error(std::string(kErrPipeClosed));
  leave();
  return Error();
}

}  // namespace tarvex::platform
