#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/own_scope.h"
#include "testing/scoped_env.h"

namespace tarvex::platform {
namespace {

namespace fs = std::filesystem;

// Sets up a process that should leave: inside a service's group, systemd present, privilege
// granted. Each test then changes only the condition it is about.
class LeaveServiceGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("own-scope-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "systemd");
    sources_.cgroupFile = (dir_ / "cgroup").string();
    sources_.systemdRuntimeFolder = (dir_ / "systemd").string();
    // Set explicitly so that the result does not depend on whether the tests run as root.
    sources_.privileged = true;
    inService("0::/system.slice/Quillstream.service\n");
    // Records how it was called, then runs the command as `systemd-run --scope` does: in the same
    // process.
    write(dir_ / "bin" / "systemd-run",
          "#!/bin/sh\n"
          "{ echo \"pid $$\"; echo \"mark ${TARVEX_LEFT_SERVICE_UNIT:-}\";\n"
          "  for a in \"$@\"; do echo \"arg $a\"; done; } >> \"$RECORD\"\n"
          "while [ \"$1\" != -- ]; do shift; done; shift\n"
          "exec \"$@\"\n");
    // execvp can start the script only with its execute bit set.
    fs::permissions(dir_ / "bin" / "systemd-run", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void inService(const std::string& cgroup) { write(dir_ / "cgroup", cgroup); }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::trunc) << text;
  }
  // A record that was never written reads as the empty string, which is how a test sees that
  // nothing ran.
  std::string record() const {
    std::ifstream in(dir_ / "record");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  OwnScopeSources sources_;
  // With the mark present LeaveServiceGroup returns kAlreadyLeft at once, so tests must begin
  // without it.
  testing::ScopedEnv noMark_{kLeftServiceVariable, std::nullopt};
};

TEST_F(LeaveServiceGroupTest, ReRunsItselfInAScopeAsTheSameProcessWithTheSameArguments) {
  testing::ScopedEnv path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  testing::ScopedEnv recordTo("RECORD", (dir_ / "record").string());
  // The "program" re-run is a shell that records its own process and what it was told.
  const std::vector<std::string> args = {
      "/bin/sh", "-c", "echo \"ran $$ $0 $1 ${TARVEX_LEFT_SERVICE_UNIT:-}\" >> \"$RECORD\"",
      "first argument", ""};

  // A successful call replaces the process image and never returns, so it happens in a child while
  // the parent stays to check.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)LeaveServiceGroup(args, sources_);
    ::_exit(3);  // only when it did not re-run
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Zero comes from the re-run shell; 3 would mean that LeaveServiceGroup had returned.
  EXPECT_EQ(WEXITSTATUS(status), 0) << record();

  // exec keeps the process id, so the child's id must appear in the script's line, in the unit
  // name and in the re-run shell's line.
  const std::string pid = std::to_string(child);
  // For sh -c the words after the script become $0 and $1. The empty last argument therefore shows
  // as "arg " with nothing after it, and as two spaces before the mark in the "ran" line.
  EXPECT_EQ(record(), "pid " + pid +
                          "\n"
                          "mark Quillstream.service\n"
                          "arg --scope\narg --collect\narg --quiet\n"
                          "arg --unit=platform-tarvex-" +
                          pid +
                          "\n"
                          "arg --\narg /bin/sh\narg -c\narg " +
                          args[2] +
                          "\n"
                          "arg first argument\narg \n"
                          "ran " +
                          pid + " first argument  Quillstream.service\n");
}

TEST_F(LeaveServiceGroupTest, GoesOnWhereItCannotOrNeedNotLeave) {
  const std::vector<std::string> args = {"/bin/sh", "-c", "exit 0"};
  testing::ScopedEnv path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  testing::ScopedEnv recordTo("RECORD", (dir_ / "record").string());

  // The re-run program: the mark stops a second attempt and is gone afterwards.
  {
    testing::ScopedEnv mark(kLeftServiceVariable, "Quillstream.service");
    inService("0::/system.slice/platform-tarvex-7.scope\n");
    OwnScopeOutcome o = LeaveServiceGroup(args, sources_);
    EXPECT_EQ(o.kind, OwnScopeOutcome::kAlreadyLeft);
    EXPECT_EQ(o.unit, "Quillstream.service");
    EXPECT_FALSE(o.error);
    EXPECT_FALSE(GetEnv(kLeftServiceVariable));
  }
  {
    // Marked but still in the service's group: no second attempt is made, and the error reports
    // where the process is.
    testing::ScopedEnv mark(kLeftServiceVariable, "Quillstream.service");
    inService("0::/system.slice/Quillstream.service\n");
    OwnScopeOutcome o = LeaveServiceGroup(args, sources_);
    EXPECT_EQ(o.kind, OwnScopeOutcome::kAlreadyLeft);
    EXPECT_EQ(o.error.message(), "still in the control group of Quillstream.service");
  }

  // The innermost unit is a session scope, so there is no service to leave.
  inService("0::/user.slice/user-1000.slice/session-2.scope\n");
  EXPECT_EQ(LeaveServiceGroup(args, sources_).kind, OwnScopeOutcome::kNotInService);

  inService("0::/system.slice/Quillstream.service\n");
  fs::remove(dir_ / "systemd");
  OwnScopeOutcome noSystemd = LeaveServiceGroup(args, sources_);
  EXPECT_EQ(noSystemd.kind, OwnScopeOutcome::kNoSystemd);
  EXPECT_EQ(noSystemd.unit, "Quillstream.service");

  fs::create_directories(dir_ / "systemd");
  // The runtime folder is back, so the missing privilege alone decides this outcome.
  sources_.privileged = false;
  EXPECT_EQ(LeaveServiceGroup(args, sources_).kind, OwnScopeOutcome::kNoSystemd);

  sources_.privileged = true;
  // This folder exists but holds no systemd-run, so execvp fails and the call returns.
  testing::ScopedEnv noTool("PATH", (dir_ / "systemd").string());
  OwnScopeOutcome failed = LeaveServiceGroup(args, sources_);
  EXPECT_EQ(failed.kind, OwnScopeOutcome::kFailed);
  EXPECT_NE(failed.error.message().find("systemd-run"), std::string::npos)
      << failed.error.message();
  // The mark is set before the exec and must be taken back when that fails, or a later call would
  // take this process for the re-run one.
  EXPECT_FALSE(GetEnv(kLeftServiceVariable));
  EXPECT_EQ(record(), "");  // nothing was re-run
}

}  // namespace
}  // namespace tarvex::platform
