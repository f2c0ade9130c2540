#include <gtest/gtest.h>
#include <windows.h>

#include <numeric>
#include <random>
#include <thread>

#include "platform/named_objects.h"
#include "platform/wide_win.h"
#include "testing/fake_clock.h"

namespace tarvex::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A name of its own per test, so that runs side by side do not share a mutex.
std::string uniqueName(const char* base) {
  return std::string("Global\\") + base + "_" + std::to_string(std::random_device{}());
}

// Another holder of the mutex, on a thread of its own: Windows ties a mutex to its owning thread,
// and a thread that ends while it holds one abandons it, just as a process that dies does.
class Holder {
 public:
  explicit Holder(const std::string& name) {
    thread_ = std::thread([this, name] {
      UniqueHandle h(::CreateMutexW(nullptr, FALSE, Widen(name).c_str()));
      taken_ = h && ::WaitForSingleObject(h.get(), INFINITE) == WAIT_OBJECT_0;
      ::SetEvent(ready_.get());
      ::WaitForSingleObject(stop_.get(), INFINITE);
      if (release_) ::ReleaseMutex(h.get());
    });
    ::WaitForSingleObject(ready_.get(), INFINITE);
    EXPECT_TRUE(taken_);
  }
  // Gives the mutex up, or with `release` false ends the holding thread without doing so.
  void End(bool release) {
    release_ = release;
    ::SetEvent(stop_.get());
    thread_.join();
  }
  ~Holder() {
    if (thread_.joinable()) End(true);
  }

 private:
  UniqueHandle ready_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  UniqueHandle stop_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  bool taken_ = false;
  bool release_ = true;
  std::thread thread_;
};

TEST(NamedMutexWinTest, AHolderThatEndsWithoutReleasingLeavesItAbandonedAndTaken) {
  const std::string name = uniqueName("tarvexmutex");
  auto [mutex, err] = NamedMutex::Create(name);
  ASSERT_TRUE(mutex) << err.message();
  Holder holder(name);
  {
    // Held elsewhere: the wait runs its whole length on the clock seam, in short steps.
    testing::FakeClock clock;
    EXPECT_EQ(mutex->Wait(milliseconds(60'000)), WaitResult::kTimedOut);
    auto sleeps = clock.Sleeps();
    EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), nanoseconds(0)), milliseconds(60'000));
    EXPECT_LE(*std::max_element(sleeps.begin(), sleeps.end()), milliseconds(100));
  }
  holder.End(false);
  EXPECT_EQ(mutex->Wait(milliseconds(0)), WaitResult::kAbandoned);
  // An abandoned mutex, once taken, is held like any other.
  auto [other, exists] = NamedMutex::Create(name);
  ASSERT_TRUE(other);
  EXPECT_EQ(exists.message(), "Cannot create a file when that file already exists.");
  EXPECT_EQ(other->Wait(milliseconds(0)), WaitResult::kTimedOut);
  EXPECT_FALSE(mutex->Release());
  EXPECT_EQ(other->Wait(milliseconds(0)), WaitResult::kAcquired);
}

// Windows counts an owner's waits; the program's contract does not: one Release (or closing the
// handle) gives the mutex up however often it was taken.
TEST(NamedMutexWinTest, OneReleaseOrCloseGivesUpAMutexTakenTwice) {
  testing::FakeClock clock;
  const std::string name = uniqueName("tarvexmutex");
  auto [first, created] = NamedMutex::Create(name);
  auto [second, exists] = NamedMutex::Create(name);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(created);
  EXPECT_TRUE(exists);

  EXPECT_EQ(first->Wait(milliseconds(0)), WaitResult::kAcquired);
  EXPECT_EQ(first->Wait(milliseconds(0)), WaitResult::kAcquired);
  EXPECT_EQ(second->Wait(milliseconds(0)), WaitResult::kTimedOut);
  EXPECT_FALSE(first->Release());
  EXPECT_EQ(first->Release().message(), "Attempt to release mutex not owned by caller.");
  EXPECT_EQ(second->Wait(milliseconds(0)), WaitResult::kAcquired);
  EXPECT_EQ(second->Wait(milliseconds(0)), WaitResult::kAcquired);
  second.reset();
  EXPECT_EQ(first->Wait(milliseconds(0)), WaitResult::kAcquired);
  EXPECT_TRUE(clock.Sleeps().empty());

  auto [none, bad] = NamedMutex::Create("Global\\a\\b");
  EXPECT_FALSE(none);
  EXPECT_TRUE(bad);
}

TEST(NamedEventWinTest, SetsTheEventTheAgentCoreWaitsOn) {
  const std::string name = uniqueName("QuillstreamStopping");
  auto missing = NamedEvent::Open(name);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("open " + name + ": ", 0), 0u)
      << missing.error().message();

  // The agent core's side: a manual-reset event it made and waits on.
  UniqueHandle core(::CreateEventW(nullptr, TRUE, FALSE, Widen(name).c_str()));
  ASSERT_TRUE(core);
  auto event = NamedEvent::Open(name);
  ASSERT_TRUE(event.ok()) << event.error().message();
  EXPECT_EQ(::WaitForSingleObject(core.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE((*event)->Set());
  EXPECT_EQ(::WaitForSingleObject(core.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_FALSE((*event)->Set());  // setting a set event is no failure
}

}  // namespace
}  // namespace tarvex::platform
