// The Execute action against real child processes: the stand-in installer and plug-in built with
// the tests, copied into a throw-away package folder. After every run the test checks that
// nothing stayed behind: no child of ours (running or, on POSIX, a zombie), no extra descriptor
// or handle, no extra thread.

#include "operators/execute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "fsutil/file_utils.h"
#include "log/log.h"
#include "operators/execute_test_footprint.h"
#include "operators/file_operator.h"
#include "operators/test_tree.h"
#include "platform/os_error.h"
#include "platform/process_list.h"
#include "testing/agent_core.h"
#include "testing/platform_facts.h"

namespace tarvex::operators {
namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Vars = std::map<std::string, std::string>;
using testsupport::Footprint;
using testsupport::OurChildren;
using testsupport::TakeFootprint;

constexpr char kTimeout0[] =
    "TXExecuteTimeoutError : Timeout of 0 seconds Exceeded while executing file ";
constexpr char kDecodeFailed[] =
    "TXExecuteHandleResponseError : Failed to Decode Response with "
    "Error : ";

// Waits (up to 20 s) for the process to look as it did at `before`; what a run hands to a
// helper thread is tidied up when the program ends, a little after the run returned.
void expectSettlesTo(const Footprint& before) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Footprint now = TakeFootprint();
  while (!(now == before) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = TakeFootprint();
  }
  EXPECT_EQ(now.handles, before.handles) << "descriptors or handles left open";
  EXPECT_EQ(now.threads, before.threads) << "threads left behind";
  EXPECT_EQ(now.children, before.children) << "child processes left behind";
}

class ExecuteTest : public testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    Install(TARVEX_FAKE_INSTALLER, "package/setup");
    Install(TARVEX_FAKE_PLUGIN, "package/plugin");
    setTimeout(30);
    // The log file is opened with the first line; open it before any footprint is taken.
    log::Get().Info("txn", "test start");
  }

  // A program that has ended may still hold its file and its working folder for a moment after its
  // end was reported (Wine lets go of them a little later than Windows); the tree goes once they
  // are free.
  void TearDown() override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const char* folder : {"package", "agent"}) {
      std::error_code ec;
      while (fs::remove_all(at(folder), ec), ec && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    TempTree::TearDown();
  }

  // A copy of a stand-in program as `relative` (with the system's program suffix); manifests name
  // it without the suffix, which the system adds when it looks for the program.
  void Install(const char* program, const std::string& relative) {
    fs::copy_file(program, at(relative + testing::kProgramSuffix));
  }

  void setTimeout(int seconds) {
    config::Config c;
    c.FileExecutionTimeoutInSeconds = seconds;
    config::SetForTesting(c);
  }

  static store::Operation op(std::string name, std::vector<std::string> args) {
    store::Operation o;
    o.Type = "File";
    o.Action = "Execute";
    o.Name = std::move(name);
    o.Arguments = std::move(args);
    return o;
  }

  Error run(const store::Operation& o, bool vendor = false) {
    store::PackageInstallationStatus status;
    status.Type = vendor ? "package-vendor" : "agent";
    return ExecuteFile("txn", base(), o, package(), status, variables_);
  }

  store::InstallVariables variables_;
};

TEST_F(ExecuteTest, PlainFormEndsWithTheProgramOrTheTimeout) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> args;
    int timeout;
    std::string want;  // "" for success; otherwise the start of the error
    std::string wantEnd = "";
  } cases[] = {
      {"exit 0", "setup", {"--exit", "0"}, 30, ""},
      {"exit 3", "setup", {"--exit", "3"}, 30, "exit status 3"},
      // Far more than a pipe holds, on both streams: read and dropped, never a stall.
      {"talkative", "setup", {"--flood", "8388608"}, 30, ""},
      {"no such program",
       "absent.exe",
       {},
       30,
       "ErrorFailedToStartCommand fork/exec " + at("package/absent.exe").make_preferred().string(),
       ": " + platform::ErrnoText(ENOENT)},
      {"outside the package",
       "../agent/setup",
       {},
       30,
       "ErrorFailedToStartCommand TXPathOutsideBaseError : path ../agent/setup resolves outside "},
      {"the package folder itself", ".", {}, 30, "ErrorFailedToStartCommand TXPathIsBaseError"},
      {"timeout 0", "setup", {"--sleep-ms", "60000"}, 0, std::string(kTimeout0) + "setup"},
      {"timeout 1",
       "bin\\setup",
       {"--sleep-ms", "60000"},
       1,
       "TXExecuteTimeoutError : Timeout of 1 seconds Exceeded while executing file bin\\setup"},
  };
  fs::create_directories(at("package/bin"));
  Install(TARVEX_FAKE_INSTALLER, "package/bin/setup");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setTimeout(c.timeout);
    Footprint before = TakeFootprint();
    auto started = std::chrono::steady_clock::now();
    Error err = run(op(c.name, c.args));
    auto took = std::chrono::steady_clock::now() - started;
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_THAT(err.message(), StartsWith(c.want));
      EXPECT_THAT(err.message(), EndsWith(c.wantEnd));
    }
    // A killed program is collected before the run returns.
    EXPECT_EQ(OurChildren(), before.children);
    EXPECT_LT(took, std::chrono::seconds(c.timeout + 10));
    if (c.timeout == 1) {
      EXPECT_GE(took, std::chrono::seconds(1));
    }
    expectSettlesTo(before);
  }
  std::string log = Read("test.log");
  EXPECT_THAT(log, HasSubstr("TXExecuteTimeoutError : Timeout of 0 seconds Exceeded while "
                             "executing file setup"));
  EXPECT_THAT(log, HasSubstr("Trying to kill the process of File setup using Kill Command"));
  EXPECT_THAT(log, HasSubstr("The file setup execeeded its runtime and hence was terminated "
                             "forcefully"));
}

TEST_F(ExecuteTest, VendorProgramOutlivingTheTimeoutSucceedsAndRunsToItsEnd) {
  setTimeout(0);
  // After the time-out the installer still writes (into pipes that nobody would read, were they
  // simply closed) and then leaves a mark that it got to its end. The plug-in answers too late.
  store::Operation installer =
      op("setup", {"--sleep-ms", "1000", "--flood", "1048576", "--log", "done", "4"});
  store::Operation plugin = op("plugin", {"--hang-ms", "1000", "--body", R"({"late":"1"})"});
  plugin.ReadResult = true;
  plugin.Input = "x";
  for (const store::Operation& o : {installer, plugin}) {
    SCOPED_TRACE(o.Name);
    Footprint before = TakeFootprint();
    Error err = run(o, /*vendor=*/true);
    EXPECT_FALSE(err) << err.message();
    std::vector<std::string> running = OurChildren();
    ASSERT_THAT(running, SizeIs(before.children.size() + 1));
    EXPECT_THAT(running, Each(Not(EndsWith(" Z"))));
    // Collected once it ends: no zombie, and the helper that waited for it is gone too.
    expectSettlesTo(before);
  }
  EXPECT_EQ(Read("package/done"), "inst");
  EXPECT_FALSE(variables_.present());  // a late answer is never read
  std::string log = Read("test.log");
  EXPECT_THAT(log, HasSubstr(std::string(kTimeout0) + "setup"));
  EXPECT_THAT(log, HasSubstr(std::string(kTimeout0) + "plugin"));
  EXPECT_THAT(log, Not(HasSubstr("Trying to kill")));
}

// A program that the kill cannot end at once (stuck in the kernel, on a hung network mount) must
// not hold the run: here the kill is delivered nowhere, and the program would sleep on for half a
// minute.
TEST_F(ExecuteTest, KilledProgramThatDoesNotEndIsHandedOver) {
  setTimeout(0);
  std::vector<int> spared;
  Seam<Error(fsutil::Command&)>::Override unkillable(fsutil::KillProcess,
                                                     [&](fsutil::Command& cmd) {
                                                       spared.push_back(cmd.Process()->pid());
                                                       return Error();
                                                     });
  store::Operation plugin = op("plugin", {"--read-request", "--hang-ms", "30000"});
  plugin.ReadResult = true;
  plugin.Input = "x";
  for (const store::Operation& o : {op("setup", {"--sleep-ms", "30000"}), plugin}) {
    SCOPED_TRACE(o.Name);
    Footprint before = TakeFootprint();
    auto started = std::chrono::steady_clock::now();
    Error err = run(o);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(err.message(), std::string(kTimeout0) + o.Name);
    ASSERT_THAT(spared, SizeIs(1));
    // The program ends at last; what the run handed over collects it then.
    auto running = platform::SnapshotProcesses();
    ASSERT_TRUE(running.ok()) << running.error().message();
    auto entry = std::find_if(running->begin(), running->end(),
                              [&](const platform::ProcessEntry& e) { return e.pid == spared[0]; });
    ASSERT_NE(entry, running->end());
    ASSERT_FALSE(platform::TerminateProcess(*entry, /*withChildren=*/false));
    spared.clear();
    expectSettlesTo(before);
  }
}

TEST_F(ExecuteTest, ArgumentsArriveOneByOneInThePackageFolder) {
  Error err = run(op("setup", {"--record", "args.txt", "two words", "", "quote\"d", "$PATH"}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Read("package/args.txt"), fs::canonical(package()).string() +
                                          "\n--record\nargs.txt\ntwo words\n\nquote\"d\n$PATH\n");
}

// Packages extracted inside the agent tree may run what the tree holds beside them, as the run
// reaches it: from the program's own folder, with the base folder "../". Nothing outside the tree
// runs, though a program waits there.
TEST_F(ExecuteTest, PackageInsideTheAgentTreeRunsProgramsFromAnywhereInIt) {
  const fs::path pkg = at("agent/packages/pkg");
  fs::create_directories(pkg);
  fs::create_directories(at("agent/packages/common"));
  fs::create_directories(at("agent/tarvex"));
  Install(TARVEX_FAKE_INSTALLER, "agent/packages/common/setup");
  Install(TARVEX_FAKE_INSTALLER, "outside");
  const std::string outside =
      "ErrorFailedToStartCommand TXPathOutsideBaseError : path packages/pkg/";
  struct Case {
    const char* name;
    std::string want;  // "" for success; otherwise part of the error
  } cases[] = {
      {"../common/setup", ""},
      {"..\\common\\setup", ""},
      {"../../packages/common/setup", ""},
      {"../../../outside",
       outside + "../../../outside resolves outside " + fs::canonical(at("agent")).string()},
      {"../common/../../../outside", outside + "../common/../../../outside resolves outside "},
      {"../..", "ErrorFailedToStartCommand TXPathIsBaseError"},
      {".", "ErrorFailedToStartCommand TXPathIsBaseError"},
      {"../pkg", "ErrorFailedToStartCommand TXPathOutsideBaseError"},
  };
  testing::ScopedWorkingDir cwd(at("agent/tarvex"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pkg / "ran");
    store::PackageInstallationStatus working;
    FileOperator execute(op(c.name, {"--record", "ran"}), pkg.string(), working);
    auto [restore, err] = execute.Process("txn", "../");
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
      // Started in the package folder.
      EXPECT_EQ(Read("agent/packages/pkg/ran"), fs::canonical(pkg).string() + "\n--record\nran\n");
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.want));
      EXPECT_FALSE(Exists("agent/packages/pkg/ran"));
    }
  }
}

TEST_F(ExecuteTest, ResultFormSpeaksToThePlugin) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input = "hello";
    std::optional<Vars> before = std::nullopt;
    int timeout = 30;
    bool vendor = false;
    std::string want = "";  // "" for success; otherwise the start of the error
    std::optional<Vars> after = std::nullopt;
  } cases[] = {
      {"answer adds a variable",
       {"--read-request", "--body", R"({"a":"1"})"},
       "hello",
       std::nullopt,
       30,
       false,
       "",
       Vars{{"a", "1"}}},
      {"answer overwrites and keeps",
       {"--read-request", "--body", R"({"a":"1","b":"2"})"},
       "hello",
       Vars{{"a", "old"}, {"keep", "k"}},
       30,
       false,
       "",
       Vars{{"a", "1"}, {"b", "2"}, {"keep", "k"}}},
      {"empty input sends nothing and still reads",
       {"--body", R"({"a":"1"})"},
       "",
       std::nullopt,
       30,
       false,
       "",
       Vars{{"a", "1"}}},
      {"500 adds nothing, the exit decides", {"--status", "500", "--body", R"({"a":"1"})"}},
      {"500 and a bad exit",
       {"--status", "500", "--exit", "4"},
       "hello",
       std::nullopt,
       30,
       false,
       "exit status 4"},
      {"200 and a bad exit",
       {"--body", R"({"a":"1"})", "--exit", "4"},
       "hello",
       std::nullopt,
       30,
       false,
       "exit status 4",
       Vars{{"a", "1"}}},
      {"empty body",
       {"--body", ""},
       "hello",
       std::nullopt,
       30,
       false,
       std::string(kDecodeFailed) + "JSONBlankString"},
      {"number value",
       {"--body", R"({"a":1})"},
       "hello",
       std::nullopt,
       30,
       false,
       std::string(kDecodeFailed) + "JSONFailedToDeserialize"},
      {"nested value",
       {"--body", R"({"a":{"b":"c"}})"},
       "hello",
       std::nullopt,
       30,
       false,
       std::string(kDecodeFailed) + "JSONFailedToDeserialize"},
      {"not an object",
       {"--body", "[1]"},
       "hello",
       std::nullopt,
       30,
       false,
       std::string(kDecodeFailed) + "JSONFailedToDeserialize"},
      {"garbage",
       {"--garbage"},
       "hello",
       std::nullopt,
       30,
       false,
       "malformed HTTP version \"this\""},
      // It takes the request first: one that left before it was written gives a broken pipe.
      {"leaves without answering",
       {"--read-request", "--no-answer"},
       "hello",
       std::nullopt,
       30,
       false,
       "EOF"},
      // The system's words for a pipe whose reader has gone differ; POSIX calls it broken.
      {"never reads its input",
       {"--no-answer"},
       std::string(1 << 20, 'i'),
       std::nullopt,
       30,
       false,
       testing::kOnWindows ? "write stdin: " : "write stdin: broken pipe"},
      {"huge answer",
       {"--huge", "33554432"},
       "hello",
       std::nullopt,
       30,
       false,
       "read stdout: plug-in response longer than 16777216 bytes"},
      {"talkative on its error stream",
       {"--stderr", "4194304", "--body", R"({"e":"x"})"},
       "hello",
       std::nullopt,
       30,
       false,
       "",
       Vars{{"e", "x"}}},
      {"serves until its input ends",
       {"--read-request", "--linger", "--body", R"({"l":"y"})"},
       "hello",
       std::nullopt,
       30,
       false,
       "",
       Vars{{"l", "y"}}},
      {"never answers",
       {"--read-request", "--hang-ms", "60000"},
       "hello",
       std::nullopt,
       0,
       false,
       std::string(kTimeout0) + "plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setTimeout(c.timeout);
    variables_ = c.before ? store::InstallVariables(*c.before) : store::InstallVariables();
    store::Operation o = op("plugin", c.args);
    o.ReadResult = true;
    o.Input = c.input;
    Footprint before = TakeFootprint();
    Error err = run(o, c.vendor);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_THAT(err.message(), StartsWith(c.want));
    }
    std::optional<Vars> after = c.after ? c.after : c.before;
    EXPECT_EQ(variables_.present(), after.has_value());
    EXPECT_EQ(variables_.values(), after.value_or(Vars()));
    expectSettlesTo(before);
  }
}

// The cap holds however the answer arrives: here in small pieces with pauses, read in many short
// reads. An answer of exactly the cap is read whole; one byte more is refused.
TEST_F(ExecuteTest, SlowlyWrittenAnswerIsHeldToTheCap) {
  struct Case {
    std::size_t total;
    std::string want;
  } cases[] = {
      {kMaxPluginResponseBytes, ""},
      {kMaxPluginResponseBytes + 1, "read stdout: plug-in response longer than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    variables_ = store::InstallVariables();
    store::Operation o = op("plugin", {"--read-request", "--slow-total", std::to_string(c.total)});
    o.ReadResult = true;
    o.Input = "x";
    Footprint before = TakeFootprint();
    Error err = run(o);
    EXPECT_EQ(err.message(), c.want);
    if (c.want.empty()) {
      // The head and the JSON around the value take less than a hundred bytes.
      const std::string value = variables_.values().count("a") ? variables_.values().at("a") : "";
      EXPECT_GT(value.size(), c.total - 100);
      EXPECT_EQ(value.find_first_not_of('h'), std::string::npos);
    } else {
      EXPECT_FALSE(variables_.present());
    }
    expectSettlesTo(before);
  }
}

TEST_F(ExecuteTest, PluginGetsExactlyOneRequestOrNothing) {
  for (std::string input : {"install me", ""}) {
    store::Operation o =
        op("plugin", {"--record", "seen", input.empty() ? "--linger" : "--read-request"});
    o.ReadResult = true;
    o.Input = input;
    ASSERT_FALSE(run(o)) << input;
    std::string want = input.empty() ? ""
                                     : "POST /install HTTP/1.1\r\nHost: \r\nUser-Agent: Tarvex\r\n"
                                       "Content-Length: 10\r\n"
                                       "Ambervell-Plugin-Message-Type: Execute\r\n"
                                       "Content-Type: text/plain\r\n\r\ninstall me";
    EXPECT_EQ(Read("package/seen"), want);
  }
}

TEST_F(ExecuteTest, FileOperatorRunsTheActionIntoTheWorkingRecord) {
  store::PackageInstallationStatus working;
  store::Operation o = op("plugin", {"--read-request", "--body", R"({"v":"w"})"});
  o.ReadResult = true;
  o.Input = "x";
  FileOperator plugin(o, package(), working);
  auto [restore, err] = plugin.Process("txn", base());
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(working.InstallationVariables.values(), (Vars{{"v", "w"}}));

  store::Operation failing = op("setup", {"--exit", "3"});
  failing.RestoreOnFailure = true;
  FileOperator installer(failing, package(), working);
  std::tie(restore, err) = installer.Process("txn", base());
  EXPECT_TRUE(restore);
  EXPECT_EQ(err.message(),
            Format("TXFileOperationError : File operation failed. Error:- exit status 3 "
                   "Operation: %+v",
                   failing));
}

}  // namespace
}  // namespace tarvex::operators
