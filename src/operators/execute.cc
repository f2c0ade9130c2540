#include "operators/execute.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "fsutil/file_utils.h"
#include "json/deserializer.h"
#include "log/log.h"
#include "operators/paths.h"
#include "pipe/http.h"
#include "pipe/protocol.h"
#include "pipe/stream.h"
#include "platform/process.h"

namespace tarvex::operators {

namespace {

using PipePtr = std::shared_ptr<platform::PipeEnd>;
using SteadyClock = std::chrono::steady_clock;

constexpr char kTimeoutCode[] = "TXExecuteTimeoutError";
constexpr char kTimeoutText[] = "%s : Timeout of %d seconds Exceeded while executing file %s";
constexpr char kHandleResponseCode[] = "TXExecuteHandleResponseError";

// Reads `pipe` until it ends or is closed under the read, dropping the bytes.
void drainPipe(const PipePtr& pipe) {
  char buf[16 * 1024];
  for (;;) {
    auto n = pipe->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return;
  }
}

// One started (or half-started) program: the command, our ends of its pipes and the helper
// threads that read them. Every helper ends once the pipes are closed, so closeReaderWriter
// never waits for the program itself.
class Execution {
 public:
  explicit Execution(std::shared_ptr<fsutil::Command> cmd) : cmd_(std::move(cmd)) {}
  ~Execution() { closeReaderWriter(); }
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  fsutil::Command& cmd() { return *cmd_; }
  const std::shared_ptr<fsutil::Command>& sharedCmd() const { return cmd_; }

  PipePtr stdinPipe, stdoutPipe, stderrPipe;

  // A helper thread; it must end once the pipes are closed.
  template <class F>
  void addHelper(F&& work) {
    std::lock_guard lock(mu_);
    helpers_.emplace_back(std::forward<F>(work));
  }
  void drain(const PipePtr& pipe) {
    if (pipe) addHelper([pipe] { drainPipe(pipe); });
  }

  // The program reads end of input from now on.
  void closeStdin() { close(stdinPipe); }

  // Standard input first, then output, then error, each only if it was opened; then the helpers
  // are joined. Safe to call again.
  void closeReaderWriter() {
    close(stdinPipe);
    close(stdoutPipe);
    close(stderrPipe);
    std::vector<std::thread> helpers;
    {
      std::lock_guard lock(mu_);
      helpers.swap(helpers_);
    }
    for (std::thread& t : helpers) t.join();
  }

 private:
  void close(PipePtr& pipe) {
    std::lock_guard lock(mu_);
    if (pipe) (void)pipe->Close();
    pipe.reset();
  }

  std::shared_ptr<fsutil::Command> cmd_;
  std::mutex mu_;
  std::vector<std::thread> helpers_;
};

// A value delivered by one thread and awaited by another, for a while or for good. Only the
// first delivery counts.
template <class T>
class Mailbox {
 public:
  void Put(T value) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(value);
    cv_.notify_all();
  }
  // Whether a value is there before `deadline` (a deadline already passed only looks).
  bool WaitUntil(SteadyClock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return value_.has_value(); });
  }
  // The value, once there.
  T Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Waits for the end of the program on a thread of its own (WaitProcess). The caller awaits the
// result for a while; if it walks away (HandOver) the waiter keeps the execution and closes it
// once the program has ended, so the program is collected and nothing stays open after it.
class Waiter {
 public:
  explicit Waiter(std::shared_ptr<Execution> execution)
      : state_(std::make_shared<State>()), execution_(std::move(execution)) {
    thread_ = std::thread([state = state_, execution = execution_] {
      Error result = fsutil::WaitProcess(execution->cmd());
      bool handedOver;
      {
        std::lock_guard lock(state->mu);
        handedOver = state->handedOver;
        state->result = result;
        state->cv.notify_all();
      }
      if (handedOver) execution->closeReaderWriter();
    });
  }
  ~Waiter() { HandOver(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool WaitUntil(SteadyClock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_until(lock, deadline, [&] { return state_->result.has_value(); });
  }
  // The wait's result; waits for it.
  Error Join() {
    if (thread_.joinable()) thread_.join();
    return state_->result.value_or(Error());
  }
  // Leaves the program to run; the execution is closed when it ends (at once when it has).
  void HandOver() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->result) {
        state_->handedOver = true;
        thread_.detach();
        return;
      }
    }
    thread_.join();
    execution_->closeReaderWriter();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> result;
    bool handedOver = false;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<Execution> execution_;
  std::thread thread_;
};

// A plug-in's answer is read into memory; past the limit the read fails instead.
class LimitedReader final : public pipe::Reader {
 public:
  LimitedReader(std::shared_ptr<pipe::Reader> source, std::size_t limit)
      : source_(std::move(source)), limit_(limit), left_(limit) {}
  Result<std::size_t> Read(char* data, std::size_t size) override {
    if (left_ == 0) {
      return Error(Format("read stdout: plug-in response longer than %d bytes", limit_));
    }
    auto n = source_->Read(data, std::min(size, left_));
    if (n.ok()) left_ -= *n;
    return n;
  }

 private:
  std::shared_ptr<pipe::Reader> source_;
  const std::size_t limit_;
  std::size_t left_;
};

SteadyClock::time_point deadlineAfter(int seconds) {
  auto now = SteadyClock::now();
  return seconds <= 0 ? now : now + std::chrono::seconds(seconds);
}

struct Started {
  std::shared_ptr<Execution> execution;
  Error err;
};

Started startExecution(const std::string& txn, const std::string& baseFolder,
                       const store::Operation& operation, const std::string& manifestPath) {
  auto& log = log::Get();
  auto resolved = ProgramPath(baseFolder, manifestPath, operation.Name);
  std::string path = resolved.ok() ? resolved->string() : std::string();
  auto cmd = std::make_shared<fsutil::Command>(path, operation.Arguments);
  Started s{std::make_shared<Execution>(cmd), Error()};
  if (!resolved.ok()) {
    s.err = resolved.error();
    return s;
  }

  log.Info(txn, "Starting execution (%s) for manifest path : %s", path, manifestPath);
  log.Info(txn, "Command existing CWD %s", cmd->Dir);
  cmd->Dir = manifestPath;
  log.Info(txn, "Command new CWD %s", cmd->Dir);

  Execution& ex = *s.execution;
  auto out = cmd->StdoutPipe();
  if (!out.ok()) return {s.execution, out.error()};
  ex.stdoutPipe = *out;
  auto in = cmd->StdinPipe();
  if (!in.ok()) return {s.execution, in.error()};
  ex.stdinPipe = *in;
  auto err = cmd->StderrPipe();
  if (!err.ok()) return {s.execution, err.error()};
  ex.stderrPipe = *err;

  s.err = fsutil::StartProcess(*cmd);
  return s;
}

pipe::Request constructRequest(const store::Operation& operation) {
  pipe::Request request = pipe::NewRequest();
  request.Path = "/install";
  request.Headers.SetKeyValue(std::string(pipe::kHeaderUserAgent), "Tarvex");
  request.Headers.SetKeyValue(std::string(pipe::kHeaderPluginMessageType), "Execute");
  request.Headers.SetKeyValue(std::string(pipe::kHeaderContentType), "text/plain");
  request.Body = std::make_shared<pipe::BytesReader>(operation.Input);
  return request;
}

// Kills the program itself (not what it started). True when the kill was delivered.
bool killCommand(fsutil::Command& cmd, const store::Operation& operation) {
  auto& log = log::Get();
  log.Info("", "Trying to kill the process of File %s using Kill Command", operation.Name);
  Error err = fsutil::KillProcess(cmd);
  if (err) log.Error("", "", "Failed to Kill Process, Error: %v", err);
  log.Info("", "The file %s execeeded its runtime and hence was terminated forcefully",
           operation.Name);
  return !err;
}

// A killed program normally ends at once and is collected before the run goes on. One that the
// kill cannot end (stuck in the kernel, on a hung network mount) would hold the run for good: past
// this bound it is handed over like a vendor program left running.
constexpr std::chrono::seconds kKilledProgramGrace(3);

void collectKilled(Waiter& waiter, bool killed) {
  if (killed && waiter.WaitUntil(SteadyClock::now() + kKilledProgramGrace)) {
    (void)waiter.Join();
  } else {
    waiter.HandOver();
  }
}

// Both forms past their time-out. A vendor program is left running: its output is still read
// until it ends (with the pipes closed now, its next write would end it) and the pipes are closed
// after it. Any other program is killed and collected, and the operation fails.
Error timedOut(const std::string& txn, int seconds, const store::Operation& operation, bool vendor,
               Execution& ex, Waiter& waiter) {
  log::Get().Error(txn, kTimeoutCode, kTimeoutText, kTimeoutCode, seconds, operation.Name);
  if (vendor) {
    ex.closeStdin();
    waiter.HandOver();
    return Error();
  }
  bool killed = killCommand(ex.cmd(), operation);
  ex.closeReaderWriter();
  collectKilled(waiter, killed);
  return Error(Format(kTimeoutText, kTimeoutCode, seconds, operation.Name));
}

// The plain form.
Error execute(const std::string& txn, const std::string& baseFolder,
              const store::Operation& operation, const std::string& manifestPath, int seconds,
              bool vendor) {
  Started s = startExecution(txn, baseFolder, operation, manifestPath);
  std::shared_ptr<Execution> ex = s.execution;
  if (s.err) {
    ex->closeReaderWriter();
    return Error(Format("ErrorFailedToStartCommand %+v", s.err), s.err);
  }
  ex->drain(ex->stdoutPipe);
  ex->drain(ex->stderrPipe);

  Waiter waiter(ex);
  if (waiter.WaitUntil(deadlineAfter(seconds))) {
    Error result = waiter.Join();
    ex->closeReaderWriter();
    return result;
  }

  return timedOut(txn, seconds, operation, vendor, *ex, waiter);
}

// What the background exchange with a plug-in gave.
struct Exchange {
  Error sendError;
  pipe::Received received;
};

Error saveResponseToDB(const pipe::Response& response, store::InstallVariables& variables) {
  std::map<std::string, std::string> values;
  if (Error err = json::ReadString(&values, response.Body)) return err;
  for (auto& [key, value] : values) variables.Set(key, std::move(value));
  return Error();
}

// The program answered. `ex` is closed on every way out; a program not waited for here is
// collected in the background.
Error handleResponse(const std::string& txn, const pipe::Response& response,
                     const store::Operation& operation, store::InstallVariables& variables,
                     const std::shared_ptr<Execution>& ex) {
  if (response.Status == 200) {
    if (Error err = saveResponseToDB(response, variables)) {
      ex->closeReaderWriter();
      Waiter(ex).HandOver();
      return Error(
          Format("%s : Failed to Decode Response with Error : %v", kHandleResponseCode, err), err);
    }
  }
  log::Get().Debug(txn, "Waiting for Command to complete execution for operation : %+v ",
                   operation);
  ex->closeStdin();
  Error result = fsutil::WaitProcess(ex->cmd());
  ex->closeReaderWriter();
  return result;
}

// The result-reading form.
Error executeReadingResult(const std::string& txn, const std::string& baseFolder,
                           const store::Operation& operation, const std::string& manifestPath,
                           int seconds, bool vendor, store::InstallVariables& variables) {
  Started s = startExecution(txn, baseFolder, operation, manifestPath);
  std::shared_ptr<Execution> ex = s.execution;
  if (s.err) {
    ex->closeReaderWriter();
    return s.err;
  }
  ex->drain(ex->stderrPipe);

  // The request is written on the helper thread too, so a program that never reads its input
  // cannot hold us past the time-out.
  std::optional<pipe::Request> request;
  if (!operation.Input.empty()) request = constructRequest(operation);
  auto exchange = std::make_shared<Mailbox<Exchange>>();
  std::shared_ptr<pipe::Client> client = pipe::NewClient(
      std::make_shared<pipe::PipeEndWriter>(ex->stdinPipe),
      std::make_shared<LimitedReader>(std::make_shared<pipe::PipeEndReader>(ex->stdoutPipe),
                                      kMaxPluginResponseBytes));
  ex->addHelper([client, request = std::move(request), exchange, out = ex->stdoutPipe] {
    Exchange x;
    if (request) x.sendError = client->SendRequest(*request);
    if (!x.sendError) x.received = client->ReceiveResponse();
    exchange->Put(std::move(x));
    // Whatever follows the response is not read by anyone else.
    drainPipe(out);
  });

  if (exchange->WaitUntil(deadlineAfter(seconds))) {
    Exchange x = exchange->Take();
    Error failed = x.sendError ? x.sendError : x.received.error;
    if (failed) {
      ex->closeReaderWriter();
      Waiter(ex).HandOver();
      return failed;
    }
    return handleResponse(txn, *x.received.response, operation, variables, ex);
  }

  Waiter waiter(ex);
  return timedOut(txn, seconds, operation, vendor, *ex, waiter);
}

}  // namespace

Result<std::filesystem::path> ProgramPath(const std::filesystem::path& root,
                                          const std::string& manifestPath, std::string_view name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // Where the two folders really are; what the manifest names below them stays lexical.
  auto whole = [&cwd](const fs::path& p) {
    std::error_code failed;
    fs::path out = fs::weakly_canonical(cwd / p, failed);
    if (failed) out = (cwd / p).lexically_normal();
    return out.has_filename() || out == out.root_path() ? out : out.parent_path();
  };
  const fs::path tree = whole(root);
  const fs::path below = whole(manifestPath).lexically_relative(tree);
  Result<fs::path> program = ResolveInside(manifestPath, name, RootItself::kRefused);
  if (!below.empty() && *below.begin() != "..") {
    Result<fs::path> inTree =
        ResolveInside(tree, {below.generic_string(), name}, RootItself::kRefused);
    // Back at the package folder itself: refused as the package's own rule refuses it.
    if (!inTree.ok() || *inTree != (tree / below).lexically_normal()) program = inTree;
  }
  if (!program.ok()) return program;
  // A bare name would be looked up on the search path, outside the package.
  if (!program->has_parent_path()) return fs::path(".") / *program;
  return program;
}

Error executeFile(const std::string& txn, const std::string& baseFolder,
                  const store::Operation& operation, const std::string& manifestPath,
                  const store::PackageInstallationStatus& status,
                  store::InstallVariables& variables) {
  const int seconds = config::Current().FileExecutionTimeoutInSeconds;
  const bool vendor = status.Type == store::kTypeVendor;
  if (!operation.ReadResult) {
    return execute(txn, baseFolder, operation, manifestPath, seconds, vendor);
  }
  return executeReadingResult(txn, baseFolder, operation, manifestPath, seconds, vendor, variables);
}

}  // namespace tarvex::operators
