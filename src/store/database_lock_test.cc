// The status database shared with another process that holds its locks: a small SQL shell built
// with the tests stands in for the agent core, fed statements through a pipe.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "store/database.h"
#include "store/status_store.h"
#include "testing/agent_core.h"
#include "testing/fake_clock.h"

namespace tarvex::store {
namespace {

using std::chrono::seconds;

// A SQL shell on `db` that runs whatever the test writes to it.
class OtherProcess {
 public:
  explicit OtherProcess(const std::string& db) {
    Result<platform::Pipe> in = platform::MakePipe(platform::PipeDirection::kChildReads, "stdin");
    if (!in) {
      error_ = in.error();
      return;
    }
    input_ = in->parent;
    platform::SpawnOptions options;
    options.program = TARVEX_SQL_SHELL;
    options.args = {db};
    options.stdinFd = std::move(in->child);
    Result<std::unique_ptr<platform::ChildProcess>> child =
        platform::ChildProcess::Start(std::move(options));
    if (!child) {
      error_ = child.error();
      return;
    }
    child_ = std::move(*child);
    // Without a busy time-out of its own the shell's BEGIN fails at once when it meets the
    // test's probe mid-write, and the rest then runs without any lock held.
    error_ = Send(".timeout 5000\n");
  }
  ~OtherProcess() {
    if (input_) (void)input_->Close();
    if (child_) (void)child_->Wait();
  }

  const Error& error() const { return error_; }
  Error Send(const std::string& statements) {
    return input_->WriteAll(statements.data(), statements.size());
  }

 private:
  Error error_;
  std::shared_ptr<platform::PipeEnd> input_;
  std::unique_ptr<platform::ChildProcess> child_;
};

// Waits until another connection holds a lock on `db` that keeps this one from writing (a
// readiness poll on the other process, not a timed wait).
bool waitUntilLocked(const std::string& db) {
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto s = NewService(Config{db, std::chrono::milliseconds(0)});
    Error e = s->Init();
    // An update of a row that does not exist still needs the write lock.
    if (!e) e = s->Set(TarvexStatus{"no such row", 5});
    if (e) return e.message().ends_with("database is locked");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class DatabaseLockTest : public ::testing::Test {
 protected:
  testing::AgentRoot root_;
};

TEST_F(DatabaseLockTest, AFileLockedOnEveryAttemptFailsAfterTheLastRetry) {
  testing::FakeClock clock;
  OtherProcess other(root_.db().path());
  ASSERT_FALSE(other.error()) << other.error().message();
  ASSERT_FALSE(other.Send("BEGIN EXCLUSIVE;\nUPDATE tarvex_statuses SET in_progress = 9;\n"));
  ASSERT_TRUE(waitUntilLocked(root_.db().path()));

  // A short busy time-out keeps the test quick; the schedule between attempts is the point.
  auto service = NewService(Config{root_.db().path(), std::chrono::milliseconds(50)});
  Error e = SQLInit(*service);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "failed to initilaize database connection for config : {DBName:" +
                             root_.db().path() + "} with error : database is locked");
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(7), seconds(14)}));
  ASSERT_FALSE(other.Send("ROLLBACK;\n"));
}

TEST_F(DatabaseLockTest, AStatusUpdateWaitsForAWriteLockHeldThreeSeconds) {
  ASSERT_FALSE(root_.db().StageInstallation(
      [] {
        InstallationStatus i;
        i.Version = "1.2.3";
        return i;
      }(),
      {testing::StagedPackage("1.2.3", "a")}));
  testing::ScopedWorkingDir cwd(root_.programDir());

  OtherProcess other(root_.db().path());
  ASSERT_FALSE(other.error()) << other.error().message();
  ASSERT_FALSE(other.Send("BEGIN IMMEDIATE;\nUPDATE tarvex_statuses SET in_progress = 9;\n"));
  ASSERT_TRUE(waitUntilLocked(root_.db().path()));
  auto locked = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(seconds(3));
    (void)other.Send("COMMIT;\n");
  });

  Error e = UpdatePackageStatus("txn", testing::StagedPackage("1.2.3", "a"), "", "INSTALL_SUCCESS");
  auto waited = std::chrono::steady_clock::now() - locked;
  release.join();
  ASSERT_FALSE(e) << e.message();
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
  Result<PackageInstallationStatus> row = root_.db().Package("1.2.3", "a");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Status, "INSTALL_SUCCESS");
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 9);  // the other process's write landed
}

}  // namespace
}  // namespace tarvex::store
