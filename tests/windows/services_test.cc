// The agent's services as real Windows services: the stand-in service program registered with the
// system's service manager under a test name, then started, stopped, slowed and stuck, and killed
// by its program name, through the program's own platform and control layers.

#include <gtest/gtest.h>
#include <windows.h>
// <windows.h> renames StartService to its narrow form, which would rename ours too.
#undef StartService

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "control/process_control.h"
#include "platform/command_line.h"
#include "platform/process_list.h"
#include "platform/service.h"
#include "platform/wide_win.h"
#include "testing/platform_facts.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using platform::ServiceState;

struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The stand-in copied into a folder of its own under `programName` and registered as the
// service `name`; stopped, killed if need be, and removed again at the end.
class StandinService {
 public:
  StandinService(const std::string& name, const std::string& programName,
                 std::vector<std::string> args)
      : name_(name), programName_(programName) {
    dir_ = fs::temp_directory_path() / ("tarvex-services-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    program_ = dir_ / programName;
    fs::copy_file(TARVEX_SERVICE_STANDIN, program_);
    record_ = dir_ / "record.txt";
    args.insert(args.begin(), {"--record", record_.string()});
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    const std::wstring command = platform::Widen(platform::JoinCommandLine(program_.string(), args));
    ServiceHandle created(::CreateServiceW(
        manager_.get(), platform::Widen(name).c_str(), platform::Widen(name).c_str(),
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
        command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    created_ = created != nullptr;
  }
  ~StandinService() {
    control::KillProcessByName(programName_);
    if (!testing::UnderWine()) (void)waitFor(ServiceState::kStopped);  // see the stuck service's test
    ServiceHandle s(::OpenServiceW(manager_.get(), platform::Widen(name_).c_str(), DELETE));
    if (s) ::DeleteService(s.get());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool created() const { return created_; }
  const std::string& name() const { return name_; }

  // The service manager moves a service on its own time: look until it is there, within a
  // generous bound that a test never reaches when all is well.
  Result<ServiceState> waitFor(ServiceState wanted) const {
    Result<ServiceState> state = platform::QueryServiceState(name_);
    for (int i = 0; i < 400 && state.ok() && *state != wanted; ++i) {
      ::Sleep(25);
      state = platform::QueryServiceState(name_);
    }
    return state;
  }

  std::string record() const {
    std::ifstream in(record_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::string name_, programName_;
  fs::path dir_, program_, record_;
  ServiceHandle manager_;
  bool created_ = false;
};

std::string lines(const std::string& text) {
  // "start Name 123\nstop Name 123\n" -> "start Name stop Name"
  std::istringstream in(text);
  std::string word, name, number, out;
  while (in >> word >> name >> number) out += (out.empty() ? "" : " ") + word + " " + name;
  return out;
}

TEST(WindowsServicesTest, StandinStartsAndStopsSlowlyAsAskedThroughTheServiceManager) {
  StandinService service("TarvexSlowStandin", "tarvex-slow-standin.exe",
                         {"--stop-delay-ms", "300"});
  ASSERT_TRUE(service.created()) << ::GetLastError();
  ASSERT_EQ(platform::QueryServiceState(service.name()).value_or(ServiceState{}),
            ServiceState::kStopped);
  ASSERT_FALSE(platform::StartService(service.name()));
  EXPECT_EQ(service.waitFor(ServiceState::kRunning).value_or(ServiceState{}),
            ServiceState::kRunning);

  ASSERT_FALSE(platform::SendServiceStop(service.name()));
  // Asked, it reports a pending stop for as long as it takes, then stopped.
  EXPECT_EQ(platform::QueryServiceState(service.name()).value_or(ServiceState{}),
            ServiceState::kStopPending);
  EXPECT_EQ(service.waitFor(ServiceState::kStopped).value_or(ServiceState{}),
            ServiceState::kStopped);
  EXPECT_EQ(lines(service.record()), "start TarvexSlowStandin stop TarvexSlowStandin");
  EXPECT_EQ(platform::SendServiceStop(service.name()).message(),
            std::string(platform::kServiceNotActive));
}

TEST(WindowsServicesTest, StuckStandinEndsOnlyByTheKillByItsProgramName) {
  StandinService service("TarvexStuckStandin", "tarvex-stuck-standin.exe", {"--ignore-stop"});
  ASSERT_TRUE(service.created()) << ::GetLastError();
  ASSERT_FALSE(platform::StartService(service.name()));
  ASSERT_EQ(service.waitFor(ServiceState::kRunning).value_or(ServiceState{}),
            ServiceState::kRunning);
  ASSERT_FALSE(platform::SendServiceStop(service.name()));
  EXPECT_EQ(platform::QueryServiceState(service.name()).value_or(ServiceState{}),
            ServiceState::kStopPending);

  // What the program does with a service that will not stop: its process ended by name (any
  // case, with or without ".exe").
  control::KillProcessByName("TARVEX-STUCK-STANDIN");
  auto processes = platform::SnapshotProcesses();
  ASSERT_TRUE(processes.ok()) << processes.error().message();
  for (const platform::ProcessEntry& e : *processes) {
    EXPECT_FALSE(control::ImageNameMatches("tarvex-stuck-standin", e.imageName)) << e.pid;
  }
  EXPECT_EQ(lines(service.record()), "start TarvexStuckStandin");

  // Windows' service manager sees the process end and reports the service stopped; Wine's
  // keeps the stop pending until the service manager itself restarts.
  if (testing::UnderWine()) {
    GTEST_SKIP() << "Wine's service manager does not notice a killed service";
  }
  EXPECT_EQ(service.waitFor(ServiceState::kStopped).value_or(ServiceState{}),
            ServiceState::kStopped);
  // Killed, it can be started again as the program's restore does.
  ASSERT_FALSE(platform::StartService(service.name()));
  EXPECT_EQ(service.waitFor(ServiceState::kRunning).value_or(ServiceState{}),
            ServiceState::kRunning);
}

}  // namespace
}  // namespace tarvex
