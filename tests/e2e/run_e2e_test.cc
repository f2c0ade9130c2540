// The built program applying staged installations end to end (see staged_agent.h for the root
// it runs in).
//
// Most scenarios use the test build of the program whose waits TARVEX_TEST_TIME_SCALE shortens;
// one runs the shipped program with its real waits.

#include <chrono>
#include <cstdio>
#include <thread>

#include "staged_agent.h"
#include "testing/fake_systemctl.h"
#include "testing/loopback_server.h"

namespace {

using namespace tarvex_e2e;
using RunE2E = StagedAgent;

TEST_F(RunE2E, GroupsInOrderWithTheAgentStoppedAndStartedAndAFailureRolledBack) {
  services_->Install("SampleHelper", "active");
  stage({
      package("vendor-pkg", "package-vendor", {addFile("vendor.txt", "bin")},
              {{"vendor.txt", "vendor"}}),
      package("ordinary-pkg", "agent",
              {addFile("ordinary.txt", "bin"),
               {{"type", "Service"}, {"action", "Stop"}, {"name", "SampleHelper"}}},
              {{"ordinary.txt", "ordinary"}}),
      // Renames the agent's configuration, then fails a digest check: the rename is undone.
      package("broken-pkg", "agent",
              {{{"type", "File"},
                {"action", "Rename"},
                {"name", "agent.conf"},
                {"newFileName", "agent.conf.old"},
                {"installationPath", "bin"},
                {"restoreOnFailure", true},
                {"assertSrcFileExist", true}},
               {{"type", "File"},
                {"action", "Add"},
                {"name", "payload.bin"},
                {"installationPath", "bin"},
                {"fileHash", "00000000000000000000000000000000"},
                {"fileHashType", "MD5"}}},
              {{"payload.bin", "payload"}}, json::array({"bin"})),
      package("lrp-pkg", "LRP", {addFile("lrp.txt", "bin")}, {{"lrp.txt", "lrp"}}),
  });

  const fs::path changes = base_ / "changes.txt";
  ProgramOutcome o;
  {
    tarvex::testing::ScopedEnv record("TARVEX_TEST_WRITE_LOG", changes.string());
    o = run();
  }

  EXPECT_EQ(o.status, 0) << o.out << o.err;
  const std::string log = logText();
  // The broken package's restore point copied what it backs up under "<file>.<version>.BK" (paths
  // as the run names them, below the base folder "../") and its restore put the copies back.
  // The run joins a manifest's folder and a file name with the system's separator.
  const std::string written = readFile(changes);
  const std::string copy = (fs::path("../bin") / "agent.conf.3.1.0.BK").string();
  const std::string original = (fs::path("../bin") / "agent.conf").string();
  EXPECT_THAT(written, HasSubstr(" copy " + copy + "\n"));
  EXPECT_THAT(written, HasSubstr(" rename " + copy + " -> " + original + "\n"));
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    EXPECT_NE(entry.path().extension(), ".BK") << entry.path();
  }
  EXPECT_EQ(packageStatus("lrp-pkg"), "INSTALL_SUCCESS");
  EXPECT_EQ(packageStatus("ordinary-pkg"), "INSTALL_SUCCESS");
  EXPECT_EQ(packageStatus("vendor-pkg"), "INSTALL_SUCCESS");
  EXPECT_THAT(packageStatus("broken-pkg"), StartsWith("INSTALL_FAILURE"));
  EXPECT_EQ(readFile(root_ / "bin" / "lrp.txt"), "lrp");
  EXPECT_EQ(readFile(root_ / "bin" / "vendor.txt"), "vendor");
  EXPECT_EQ(readFile(root_ / "bin" / "agent.conf"), "mode=normal\n");
  EXPECT_FALSE(fs::exists(root_ / "bin" / "agent.conf.old"));
  EXPECT_FALSE(fs::exists(root_ / "bin" / "payload.bin"));
  EXPECT_EQ(services_->State("SampleHelper"), "inactive");
  EXPECT_EQ(db().TarvexInProgress().value_or(-1), 1);

  // "LRP" first, the ordinary ones in database order, the vendor package last and only after
  // the agent was started for it.
  std::size_t lrp = at(log, "Processing package: " + (root_ / "packages" / "lrp-pkg.zip").string());
  auto archive = [](const char* name) { return (fs::path("packages") / name).string(); };
  std::size_t ordinary = at(log, archive("ordinary-pkg.zip"));
  std::size_t broken = at(log, archive("broken-pkg.zip"));
  std::size_t vendorStart = at(log, "DefaultServices : Performing Start operation");
  std::size_t vendor = at(log, archive("vendor-pkg.zip"));
  ASSERT_NE(vendor, std::string::npos) << log;
  EXPECT_LT(lrp, ordinary);
  EXPECT_LT(ordinary, broken);
  EXPECT_LT(broken, vendorStart);
  EXPECT_LT(vendorStart, vendor);
  EXPECT_THAT(serviceRequests(),
              ElementsAre("stop QuillstreamManager", "stop Quillstream", "start QuillstreamManager",
                          "start Quillstream", "stop QuillstreamManager", "stop Quillstream",
                          "start QuillstreamManager", "start Quillstream"));
  EXPECT_EQ(services_->State("Quillstream"), "active");
  // Extract folders inside the agent's tree are gone; the core configuration backup too.
  EXPECT_FALSE(fs::exists(root_ / "packages" / "lrp-pkg"));
  EXPECT_FALSE(fs::exists(root_ / "config_bkp"));
  EXPECT_THAT(o.out, HasSubstr("TXInitialization: Starting Tarvex with args : ["));
  EXPECT_THAT(o.out, Not(HasSubstr("BEGIN PRIVATE KEY")));

  // The agent core heard once that the installation is done, after the agent was started again.
  auto requests = core_->Requests();
  ASSERT_EQ(requests.size(), 1u) << log;
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/installcomplete");
  EXPECT_EQ(requests[0].body, R"({"Name":"","Type":""})");
  EXPECT_LT(log.rfind("DefaultServices : Performing Start operation"),
            at(log, "installation done sent to core"));
}

TEST_F(RunE2E, ProfileModeAppliesProfilesToPackageConfiguration) {
  writeFile(root_ / "plugin" / "sample" / "sample_cfg.json", R"({"interval": 60})");
  const auto profile = intervalProfile("00000000-0000-0000-0000-000000000001", 15);
  // The package ships the default of the configuration file the profile patches.
  stage({package("sample", "agent", {addFile("sample.txt", "bin")},
                 {{"sample.txt", "s"}, {"sample/sample_cfg.json", R"({"interval": 60})"}})},
        "v2", {profile});

  ProgramOutcome o = run();

  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(packageStatus("sample"), "INSTALL_SUCCESS");
  EXPECT_EQ(json::parse(readFile(root_ / "plugin" / "sample" / "sample_cfg.json"))["interval"], 15);
  auto row = db().Profile(kVersion, profile.ProfileID);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Status, "SUCCESS") << logText();
  // Profile mode restarts the agent for the vendor step even without vendor packages.
  EXPECT_THAT(serviceRequests(),
              ElementsAre("stop QuillstreamManager", "stop Quillstream", "start QuillstreamManager",
                          "start Quillstream", "stop QuillstreamManager", "stop Quillstream",
                          "start QuillstreamManager", "start Quillstream"));
}

// With exactly four arguments the last one (argument 3) is the endpoint ID, which downloads send;
// the arguments after it keep their defaults.
TEST_F(RunE2E, ExactlyFourArgumentsNameTheEndpoint) {
  tarvex::testing::NoProxyEnv noProxy;
  tarvex::testing::LoopbackServer server;
  server.server().Get("/files/tool.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("downloaded\n", "application/octet-stream");
  });
  server.Start();
  stage({package("fetch", "agent",
                 {{{"type", "File"},
                   {"action", "Download"},
                   {"name", "tool.bin"},
                   {"installationPath", "../bin"},
                   {"url", server.URL("/files/tool.bin")}}})});

  tarvex::testing::ScopedEnv timeScale("TARVEX_TEST_TIME_SCALE", "0.01");
  ProgramOutcome o = tarvex::testing::RunProgram(
      program().string(),
      "'" + (programDir() / "platform_tarvex_cfg.json").string() + "' '" +
          (programDir() / "platform-tarvex.log").string() + "' ep-4",
      programDir());

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(packageStatus("fetch"), "INSTALL_SUCCESS");
  EXPECT_EQ(readFile(root_ / "bin" / "tool.bin"), "downloaded\n");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u) << logText();
  EXPECT_EQ(requests[0].header("endpointID"), "ep-4");
  EXPECT_EQ(services_->State("Quillstream"), "active");
}

TEST_F(RunE2E, NothingPendingTouchesNothing) {
  ASSERT_FALSE(db().CreateSchema());
  ProgramOutcome o = run();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(logText(), HasSubstr("TXUpdateInstallStatusConnectionError Error While Manifest "
                                   "Version, Error: <nil>"));
  EXPECT_THAT(serviceRequests(), IsEmpty());
  EXPECT_FALSE(fs::exists(root_ / "config_bkp"));
  EXPECT_EQ(readFile(root_ / "config" / "platform_agent_core_cfg.json"), kValidCore);
}

TEST_F(RunE2E, CoreConfigurationLeftInvalidIsRestoredAndTheAgentRestarted) {
  const std::string broken = R"({"EndpointID": "", "AgentServiceURL": "https://agent.example"})";
  stage({package("breaks-core", "agent", {addFile("platform_agent_core_cfg.json", "config")},
                 {{"platform_agent_core_cfg.json", broken}})});

  ProgramOutcome o = run();

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(packageStatus("breaks-core"), "INSTALL_SUCCESS");
  EXPECT_EQ(readFile(root_ / "config" / "platform_agent_core_cfg.json"), kValidCore);
  EXPECT_FALSE(fs::exists(root_ / "config_bkp"));
  EXPECT_EQ(db().TarvexInProgress().value_or(-1), 1);
  // The end of the run starts the agent; the final check then stops and starts it once more.
  EXPECT_THAT(serviceRequests(),
              ElementsAre("stop QuillstreamManager", "stop Quillstream", "start QuillstreamManager",
                          "start Quillstream", "stop QuillstreamManager", "stop Quillstream",
                          "start QuillstreamManager", "start Quillstream"));
}

// The shipped program with its real waits: no agent core serves the pipe, so both connection
// attempts fail and the run still ends completely.
TEST_F(RunE2E, PipeMissingWithRealWaits) {
  useProgram(TARVEX_PROGRAM);
  core_->Stop();
  stage({package("only", "agent", {addFile("only.txt", "bin")}, {{"only.txt", "x"}})});

  ProgramOutcome o = run();

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(packageStatus("only"), "INSTALL_SUCCESS");
  EXPECT_EQ(db().TarvexInProgress().value_or(-1), 1);
  EXPECT_EQ(services_->State("Quillstream"), "active");
  EXPECT_THAT(logText(), Not(HasSubstr("done sent to agent core")));
}

// An agent core that takes the done message and never answers: the exchange ends at its bound
// (shortened with the other waits) and the program still ends, the agent running.
TEST_F(RunE2E, AgentCoreThatNeverAnswersDoesNotKeepTheProgramRunning) {
  core_->Hold();
  stage({package("only", "agent", {addFile("only.txt", "bin")}, {{"only.txt", "x"}})});

  ProgramOutcome o = run();

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(packageStatus("only"), "INSTALL_SUCCESS");
  EXPECT_EQ(core_->Requests().size(), 1u);
  EXPECT_THAT(logText(), HasSubstr("Error sending done to agent core i/o timeout"));
  EXPECT_EQ(services_->State("Quillstream"), "active");
}

TEST_F(RunE2E, SecondInstanceWaitsForTheMutex) {
  stage({package("slow", "agent", {addFile("slow.txt", "bin")}, {{"slow.txt", "x"}})});
  const std::string firstLog = (base_ / "first.log").string();
  const std::string secondLog = (base_ / "second.log").string();

  // Waits at a fifth of their length keep the first run going for a few seconds.
  ProgramOutcome first;
  std::thread runner([&] { first = run("0.2", firstLog); });
  for (int i = 0; i < 600 && stampOf(readFile(firstLog), "Got the required mutex").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ProgramOutcome second = run("0.2", secondLog);
  runner.join();

  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  const std::string a = readFile(firstLog);
  const std::string b = readFile(secondLog);
  const std::string created = stampOf(b, "Created required mutex handle");
  const std::string got = stampOf(b, "Got the required mutex handle to proceed");
  ASSERT_FALSE(created.empty()) << b;
  // The second instance was started while the first ran and went on only once it had ended;
  // the agent core had heard of the end by then, so nothing was pending any more.
  EXPECT_LT(created, lastStamp(a)) << a << b;
  EXPECT_GE(got, lastStamp(a)) << a << b;
  EXPECT_THAT(b, HasSubstr("Error While Manifest Version, Error: <nil>"));
  EXPECT_THAT(b, Not(HasSubstr("Processing package")));
}

// The agent core holds the database's write lock for 10 s in the middle of a run: the run waits
// for it (the busy time-out, then the retries) and loses no status write. The holder takes the
// lock while the run stops the agent, and that stop request returns only once the holder says it
// holds the lock, so every status write of the packages meets it, however fast the run.
TEST_F(RunE2E, DatabaseLockedForTenSecondsMidRun) {
  stage({package("first", "agent", {addFile("first.txt", "bin")}, {{"first.txt", "1"}}),
         package("second", "agent", {addFile("second.txt", "bin")}, {{"second.txt", "2"}})});
  const fs::path locked = base_ / "locked";
  const fs::path held = base_ / "held";
  // sqlite3 runs ".shell" only after the statements before it: the mark means the lock is held.
  writeFile(base_ / "hold.sh",
            "{ echo '.timeout 60000'; echo 'BEGIN IMMEDIATE;'; echo 'UPDATE tarvex_statuses SET "
            "in_progress = in_progress;'; echo \".shell touch '$2'\"; sleep 10; echo 'COMMIT;'; } "
            "| sqlite3 \"$1\"\n");
  tarvex::testing::ScriptedSystemctl* scripted = services_->Scripted();
  if (scripted == nullptr) {
    GTEST_SKIP() << "the services are real ones here: no lock holder can be scripted into a stop";
  }
  scripted->BeforeFirst("stop", "Quillstream",
                         "(sh '" + (base_ / "hold.sh").string() + "' '" + db().path() + "' '" +
                             locked.string() + "'; echo $? > '" + held.string() +
                             "') </dev/null >/dev/null 2>&1 &\n"
                             "i=0; while [ ! -e '" +
                             locked.string() +
                             "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done");

  ProgramOutcome o = run();
  const auto ended = fs::file_time_type::clock::now();

  ASSERT_TRUE(fs::exists(locked)) << logText();
  for (int i = 0; i < 1500 && !fs::exists(held); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(readFile(held), "0\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(packageStatus("first"), "INSTALL_SUCCESS");
  EXPECT_EQ(packageStatus("second"), "INSTALL_SUCCESS");
  EXPECT_EQ(db().TarvexInProgress().value_or(-1), 1);
  EXPECT_EQ(core_->Requests().size(), 1u);
  EXPECT_EQ(services_->State("Quillstream"), "active");
  // The rest of the run takes well under a second without the lock: it waited for it.
  const auto waited = ended - fs::last_write_time(locked);
  EXPECT_GT(waited, std::chrono::seconds(9));
  std::printf("the run ended %.2f s after the database lock was taken\n",
              std::chrono::duration<double>(waited).count());
}

TEST_F(RunE2E, BadInputStillEndsTheRunProperly) {
  // A missing database and a corrupt one: the run ends at the look-up, with status 0.
  for (bool corrupt : {false, true}) {
    fs::remove_all(root_ / "db");
    if (corrupt) writeFile(root_ / "db" / "agent_packages_status.db", "this is no database");
    ProgramOutcome o = run();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(logText(), HasSubstr("Error While Manifest Version, Error: "));
    EXPECT_THAT(serviceRequests(), IsEmpty());
  }
  fs::remove_all(root_ / "db");

  // An archive that is missing, a package without a manifest, and an unreadable core
  // configuration: every package ends with its row, the run is marked complete.
  auto missing = package("gone", "agent", {addFile("gone.txt", "bin")}, {{"gone.txt", "x"}});
  fs::remove(missing.InstallerPath);
  tarvex::testing::ZipBuilder noManifest;
  noManifest.File("readme.txt", "no manifest here");
  ASSERT_FALSE(noManifest.Write((root_ / "packages" / "bare.zip").string()));
  auto bare = tarvex::testing::StagedPackage(kVersion, "bare", "agent");
  bare.InstallerPath = (root_ / "packages" / "bare.zip").string();
  auto good = package("good", "agent", {addFile("good.txt", "bin")}, {{"good.txt", "x"}});
  stage({missing, bare, good});
  writeFile(root_ / "config" / "platform_agent_core_cfg.json", "{\"EndpointID\": ");

  ProgramOutcome o = run();

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(packageStatus("gone"), StartsWith("INSTALL_FAILURE"));
  EXPECT_THAT(packageStatus("bare"), StartsWith("INSTALL_FAILURE"));
  EXPECT_EQ(packageStatus("good"), "INSTALL_SUCCESS");
  auto bareRow = db().Package(kVersion, "bare");
  ASSERT_TRUE(bareRow.ok());
  EXPECT_THAT(bareRow->StackTrace, HasSubstr("TXManifestFileNotFoundError"));
  EXPECT_EQ(db().TarvexInProgress().value_or(-1), 1);
  // No valid copy existed to put back: the file stays as it was, and the agent is restarted.
  EXPECT_EQ(readFile(root_ / "config" / "platform_agent_core_cfg.json"), "{\"EndpointID\": ");
  EXPECT_FALSE(fs::exists(root_ / "config_bkp"));
  EXPECT_EQ(services_->State("Quillstream"), "active");
}

}  // namespace
