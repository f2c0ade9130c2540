/*
 * Checks how RemoveEntry treats a file that another handle keeps open, without any real waiting.
 * The fixture creates a file and holds it through holder_; each test installs clock_ through
 * ScopedClock, so the waits between tries land in StepClock::Sleep. One test frees the handle
 * during such a wait and expects success, the other keeps it and expects the error.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/wide_win.h"

namespace tarvex::platform {
namespace {

namespace fs = std::filesystem;

// Fake time that moves only when asked to wait; `onSleep` runs at each wait, as whatever the
// program waits for would happen meanwhile.
class StepClock final : public Clock {
 public:
  Time Now() override { return Time(Time::Point(slept)); }
  void Sleep(std::chrono::nanoseconds d) override {
    slept += d;
    ++sleeps;
    // Runs after both counters have moved, so the callback sees the current wait already counted.
    if (onSleep) onSleep();
  }
  std::chrono::nanoseconds slept{0};
  int sleeps = 0;
  std::function<void()> onSleep;
};

class BusyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("busy-file-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    file_ = dir_ / "setup.exe";
    std::ofstream(file_) << "an installer that has just ended";
    // Held as a program's image is held: read, with no share of its deletion.
    holder_.reset(::CreateFileW(Widen(file_.string()).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder_.valid());
  }
  void TearDown() override {
    // The handle goes first: while it is open the file cannot be deleted, and the folder would
    // stay behind.
    holder_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path file_;
  UniqueHandle holder_;
  StepClock clock_;
};

TEST_F(BusyFileTest, IsRemovedOnceItsHolderLetsGo) {
  ScopedClock installed(clock_);
  clock_.onSleep = [&] {
    // Waits one and two leave the file held; the third frees it, so the next try succeeds with 3 *
    // kBusyFileStep slept.
    if (clock_.sleeps == 3) holder_.reset();
  };

  EXPECT_FALSE(RemoveEntry(file_.string()));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(clock_.sleeps, 3);
  EXPECT_EQ(clock_.slept, 3 * std::chrono::nanoseconds(kBusyFileStep));
}

TEST_F(BusyFileTest, StillHeldAfterTheBoundIsASharingViolation) {
  ScopedClock installed(clock_);

  std::error_code ec = RemoveEntry(file_.string());

  EXPECT_EQ(ec.value(), ERROR_SHARING_VIOLATION) << ec.message();
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_EQ(clock_.slept, std::chrono::nanoseconds(kBusyFileWait));
}

}  // namespace
}  // namespace tarvex::platform
