/*
 * Runs the service calls against the real Windows service manager, and ServiceStopTimeout against
 * the real machine setting. The fixture registers a service before each test and removes it
 * afterwards, so it needs rights to create services. Starts and stops return before the service
 * has changed state, so tests go through waitFor before they rely on the new one. The timeout test
 * stands apart from the fixture and puts the setting back at the end.
 */
#include <gtest/gtest.h>
#include <windows.h>
// <windows.h> renames StartService to its narrow form, which would rename ours too.
#undef StartService

#include <memory>

#include "platform/child_program_win.h"
#include "platform/command_line.h"
#include "platform/service.h"
#include "platform/wide_win.h"

namespace tarvex::platform {
namespace {

struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The name is fixed so that SetUp can find and remove a service left by a run that was cut short.
constexpr char kName[] = "TarvexTestService";

// A real service under the system's service manager, run by the test program itself (its
// "service" child mode), removed again after each test.
class WinServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_) << ::GetLastError();
    remove();
    // The manager stores one command line, not a list of arguments, so path and arguments are
    // joined into a single string here.
    std::wstring command =
        Widen(JoinCommandLine(testing::ChildProgramPath(), testing::ChildArgs("service")));
    // Started on demand only, so each test begins with the service stopped. This handle closes
    // when SetUp returns; an open one would delay a later deletion.
    ServiceHandle created(::CreateServiceW(
        manager_.get(), Widen(kName).c_str(), L"Tarvex test service", SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, command.c_str(),
        nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(created) << ::GetLastError();
  }

  void TearDown() override { remove(); }

  // Does nothing when the service is missing. A refused stop is ignored, since the service may
  // already be stopped. The wait comes before the deletion because the manager only marks a
  // running service and drops it once it has stopped and its handles are closed.
  void remove() {
    ServiceHandle s(::OpenServiceW(manager_.get(), Widen(kName).c_str(), SERVICE_ALL_ACCESS));
    if (!s) return;
    SERVICE_STATUS status{};
    ::ControlService(s.get(), SERVICE_CONTROL_STOP, &status);
    (void)waitFor(ServiceState::kStopped);
    ::DeleteService(s.get());
  }

  // The service manager moves the service on its own time: look until it is there (or give up
  // after a generous bound, which a test never reaches when all is well).
  static Result<ServiceState> waitFor(ServiceState wanted) {
    Result<ServiceState> state = QueryServiceState(kName);
    // At most 400 looks 25 ms apart, about 10 s. A failed query ends the loop early, and on a
    // timeout the last state seen is returned, so callers must still compare it.
    for (int i = 0; i < 400 && state.ok() && *state != wanted; ++i) {
      ::Sleep(25);
      state = QueryServiceState(kName);
    }
    return state;
  }

  ServiceHandle manager_;
};

// The empty name takes another path than the unknown one: openService refuses it before it
// contacts the manager.
TEST_F(WinServiceTest, EveryCallOnAnUnknownServiceSaysItIsNotInstalled) {
  for (const std::string& name : {std::string("TarvexNoSuchService"), std::string()}) {
    SCOPED_TRACE(name);
    auto state = QueryServiceState(name);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().message(), kServiceNotInstalled);
    EXPECT_EQ(StartService(name).message(), kServiceNotInstalled);
    EXPECT_EQ(SendServiceStop(name).message(), kServiceNotInstalled);
  }
}

TEST_F(WinServiceTest, StartsAndStopsARealService) {
  auto state = QueryServiceState(kName);
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(*state, ServiceState::kStopped);
  EXPECT_EQ(SendServiceStop(kName).message(), kServiceNotActive);

  ASSERT_FALSE(StartService(kName));
  // A stop sent while the service is still starting can be refused, so the test waits for the
  // running state first.
  state = waitFor(ServiceState::kRunning);
  ASSERT_TRUE(state.ok()) << state.error().message();
  ASSERT_EQ(*state, ServiceState::kRunning);
  // A second start is the manager's refusal, in its words.
  Error again = StartService(kName);
  EXPECT_TRUE(again);

  ASSERT_FALSE(SendServiceStop(kName));
  state = waitFor(ServiceState::kStopped);
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(*state, ServiceState::kStopped);

  // The control tool reaches the same service.
  ASSERT_FALSE(StartService(kName));
  ASSERT_EQ(*waitFor(ServiceState::kRunning), ServiceState::kRunning);
  EXPECT_FALSE(StopServiceWithControlTool(kName));
  EXPECT_EQ(*waitFor(ServiceState::kStopped), ServiceState::kStopped);
  // Stopped already: the tool fails, naming the service.
  Error stopped = StopServiceWithControlTool(kName);
  ASSERT_TRUE(stopped);
  // Only the prefix is fixed; what follows is the tool's own output or its exit state.
  EXPECT_EQ(stopped.message().rfind(std::string("sc stop ") + kName + ": ", 0), 0u)
      << stopped.message();
}

TEST(WinServiceStopTimeoutTest, FollowsTheMachineSettingWhenItIsANumber) {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", 0,
                      KEY_READ | KEY_SET_VALUE, &raw) != ERROR_SUCCESS) {
    // Writing under this key usually needs administrator rights, so without them the test is
    // skipped, not failed.
    GTEST_SKIP() << "the machine setting cannot be changed here";
  }
  std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&::RegCloseKey)> key(raw, ::RegCloseKey);
  const wchar_t* kValue = L"WaitToKillServiceTimeout";
  std::wstring saved(256, L'\0');
  // The registry counts bytes, not characters: 256 characters are 512 bytes. The query then
  // replaces this with the size actually stored, which the restore uses.
  DWORD savedSize = static_cast<DWORD>(saved.size() * sizeof(wchar_t));
  DWORD savedType = 0;
  const bool had =
      ::RegQueryValueExW(key.get(), kValue, nullptr, &savedType,
                         reinterpret_cast<BYTE*>(saved.data()), &savedSize) == ERROR_SUCCESS;
  // 20000 is the default, expected for text that is empty, has a non-digit such as the minus sign,
  // or is absent.
  struct Case {
    const wchar_t* text;  // nullptr: the value is absent
    long long ms;
  } cases[] = {{L"12345", 12345}, {L"5000", 5000}, {L"abc", 20000},
               {L"", 20000},      {L"-5", 20000},  {nullptr, 20000}};
  for (const Case& c : cases) {
    if (c.text == nullptr) {
      ::RegDeleteValueW(key.get(), kValue);
    } else {
      std::wstring text = c.text;
      ::RegSetValueExW(key.get(), kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    // EXPECT, not ASSERT: a mismatch must not leave the test before the machine's own setting is
    // restored below.
    EXPECT_EQ(ServiceStopTimeout().count(), c.ms) << (c.text ? Narrow(c.text) : "absent");
  }
  if (had) {
    ::RegSetValueExW(key.get(), kValue, 0, savedType, reinterpret_cast<const BYTE*>(saved.data()),
                     savedSize);
  } else {
    ::RegDeleteValueW(key.get(), kValue);
  }
}

}  // namespace
}  // namespace tarvex::platform
