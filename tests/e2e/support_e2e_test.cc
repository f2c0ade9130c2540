// The support engineers' and package authors' commands on what a real run of the program leaves
// behind: `tarvex-tool status` over its database and rotated log, and a package made by
// `tarvex-tool pack` installed by the program.

#include <zlib.h>

#include <ctime>
#include <set>

#include "staged_agent.h"
#include "support/test_support.h"

namespace {

using namespace tarvex_e2e;

constexpr char kEarlierVersion[] = "3.0.0";
constexpr char kEarlierTxn[] = "e2e-earlier";

class SupportE2E : public StagedAgent {
 protected:
  tarvex::testing::ProgramOutcome tool(const std::string& arguments) const {
    return tarvex::testing::RunProgram(TARVEX_TOOL, arguments, base_);
  }
  static int exitCode(const tarvex::testing::ProgramOutcome& o) { return o.status; }

  fs::path dbPath() const { return root_ / "db" / "agent_packages_status.db"; }
  fs::path logPath() const { return programDir() / "platform-tarvex.log"; }

  // Moves the log aside as the rotating writer does once it is full: renamed with a stamp, then
  // compressed.
  void rotateLog() const {
    const std::string text = readFile(logPath());
    // Stamped a minute ago: the writer removes backups older than its age limit.
    const std::time_t t = std::time(nullptr) - 60;
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S.000", std::gmtime(&t));
    const fs::path backup = programDir() / ("platform-tarvex-" + std::string(stamp) + ".log.gz");
    const std::u8string name = backup.u8string();
    gzFile gz = gzopen(reinterpret_cast<const char*>(name.c_str()), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
    fs::remove(logPath());
  }

  // Two installations run one after the other, the first one's log rotated away in between: a
  // successful 3.0.0, then 3.1.0 with a package that fails.
  void runTwoInstallations() {
    auto earlierRow =
        package("earlier", "agent", {addFile("earlier.txt", "bin")}, {{"earlier.txt", "earlier"}});
    earlierRow.ManifestVersion = kEarlierVersion;
    tarvex::store::InstallationStatus earlier;
    earlier.Version = kEarlierVersion;
    earlier.TransactionID = kEarlierTxn;
    earlier.ManifestTypeVersion = "v1";
    ASSERT_FALSE(db().StageInstallation(earlier, {earlierRow}));
    auto first = run();
    ASSERT_EQ(first.status, 0) << first.err;
    rotateLog();

    // The agent core stages the next one beside it.
    tarvex::store::InstallationStatus next;
    next.Version = kVersion;
    next.Status = "INPROGRESS";
    next.TransactionID = kTxn;
    next.MessageID = "message-7";
    next.ManifestTypeVersion = "v1";
    ASSERT_FALSE(db().Insert(next));
    ASSERT_FALSE(
        db().Insert(package("core-lrp", "LRP", {addFile("lrp.txt", "bin")}, {{"lrp.txt", "lrp"}})));
    // A digest that the file does not have: the package fails and is rolled back.
    json badDigest = addFile("payload.dll", "bin");
    badDigest["fileHash"] = "00000000000000000000000000000000";
    badDigest["fileHashType"] = "MD5";
    ASSERT_FALSE(db().Insert(package("broken", "agent", {badDigest}, {{"payload.dll", "x"}})));
    ASSERT_FALSE(db().Exec("UPDATE tarvex_statuses SET in_progress = 0"));
    auto second = run();
    ASSERT_EQ(second.status, 0) << second.err;
  }
};

TEST_F(SupportE2E, StatusReadsWhatARealRunLeft) {
  runTwoInstallations();
  ASSERT_THAT(packageStatus("broken"), StartsWith("INSTALL_FAILURE"));
  tarvex::testing::ScopedEnv width("COLUMNS", "200");
  const std::string root = root_.string();

  struct Case {
    std::string arguments;
    int exit;
    std::vector<std::string> out;  // in this order
    std::string err;               // whole
  };
  const Case cases[] = {
      {"status --root '" + root + "'",
       0,
       {"Installation 3.1.0\n  status        COMPLETED\n  type version  v1\n"
        "  transaction   e2e-transaction\n",
        "Packages (2), in the order the run applied them\n",
        "  1  stop-required  core-lrp  LRP    INSTALL_SUCCESS  -",
        "  2  ordinary       broken    agent  INSTALL_FAILURE  ", "Checksum",
        "  #2 broken: the whole error text (1 line) is packages[1].stackTrace of --json; the run's "
        "log: --log\n",
        "Program row\n  complete (in_progress 1)\n", "Other installations (1), newest first\n",
        "  3.0.0    COMPLETED  e2e-earlier"},
       ""},
      // The earlier installation's lines come from the compressed backup, its start included.
      {"status --root '" + root + "' --version 3.0.0 --log",
       0,
       {"  1  ordinary  earlier  agent  INSTALL_SUCCESS", "Log of transaction e2e-earlier (",
        // Each line as the program logs it, its source line number left out.
        " single-ton instance app/run.cc:", ": INFO   Created required mutex handle\n",
        " e2e-earlier app/run.cc:",
        ": INFO   Processing manifest version: 3.0.0, for messageID: \n",
        " e2e-earlier pipe/installer_pipe.cc:43: INFO   installation done sent to core\n"},
       ""},
      {"status --db '" + dbPath().string() + "' --log",
       0,
       {"Log of transaction e2e-transaction (",
        " single-ton instance app/run.cc:", ": INFO   Created required mutex handle\n",
        " e2e-transaction app/run.cc:", ": INFO   Processing manifest version: 3.1.0"},
       ""},
      {"status --root '" + root + "' --version 9.9.9",
       1,
       {},
       "no installation 9.9.9 in " + dbPath().string() + " (it holds 3.1.0, 3.0.0)\n"},
      {"status --root '" + root + "/elsewhere'",
       1,
       {},
       "no status database at " +
           (fs::path(root + "/elsewhere") / "db" / "agent_packages_status.db").string() + "\n"},
      {"status --root '" + root + "' --log --log-file '" + root + "/none.log'",
       1,
       {},
       "no log at " + root + "/none.log (nor rotated backups beside it)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto o = tool(c.arguments);
    EXPECT_EQ(exitCode(o), c.exit) << o.err;
    // Errors go to a text stream, which ends its lines with "\r\n" on Windows.
    std::string err = o.err;
    std::erase(err, '\r');
    EXPECT_EQ(err, c.err);
    std::size_t from = 0;
    for (const std::string& part : c.out) {
      std::size_t found = o.out.find(part, from);
      EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n" << o.out;
      if (found != std::string::npos) from = found + part.size();
    }
  }
  // Not a word of the other installation in one's log lines.
  auto earlierLog = tool("status --root '" + root + "' --version 3.0.0 --log");
  EXPECT_THAT(earlierLog.out.substr(earlierLog.out.find("Log of transaction")),
              Not(HasSubstr(kTxn)));

  auto o = tool("status --root '" + root + "' --json --log");
  ASSERT_EQ(exitCode(o), 0) << o.err;
  json j = json::parse(o.out);
  EXPECT_EQ(j["format"], 1);
  EXPECT_EQ(j["installation"]["version"], kVersion);
  EXPECT_EQ(j["installation"]["status"], "COMPLETED");
  EXPECT_EQ(j["installation"]["transactionID"], kTxn);
  ASSERT_EQ(j["packages"].size(), 2u);
  EXPECT_EQ(j["packages"][0]["name"], "core-lrp");
  EXPECT_EQ(j["packages"][0]["group"], "stop-required");
  EXPECT_EQ(j["packages"][1]["status"], "INSTALL_FAILURE");
  EXPECT_EQ(j["packages"][1]["stackTrace"], db().Package(kVersion, "broken")->StackTrace);
  EXPECT_EQ(j["program"]["meaning"], "complete");
  EXPECT_EQ(j["otherInstallations"][0]["version"], kEarlierVersion);
  ASSERT_TRUE(j["log"].is_array());
  for (const auto& line : j["log"]) {
    EXPECT_THAT(line.get<std::string>(), ::testing::AnyOf(HasSubstr(" e2e-transaction "),
                                                          HasSubstr(" single-ton instance ")));
  }
}

TEST_F(SupportE2E, StatusWritesNothingAndReadsBesideAWriter) {
  runTwoInstallations();
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const fs::path& dir : {root_ / "db", programDir()}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        // The database with whatever lies beside it, and the log with its backups (the
        // program's own binary is no concern here).
        if (dir == programDir() && e.path().extension() != ".log" &&
            e.path().extension() != ".gz") {
          continue;
        }
        files[e.path().string()] = readFile(e.path());
      }
    }
    return files;
  };
  const auto before = snapshot();
  const std::string arguments = "status --root '" + root_.string() + "' --log --json";
  auto quiet = tool(arguments);
  ASSERT_EQ(exitCode(quiet), 0) << quiet.err;
  EXPECT_EQ(snapshot(), before);

  // Another process (this one, to the tool) in the middle of a write transaction.
  tarvex::support::testsupport::HeldWrite writer(dbPath().string(), "BEGIN IMMEDIATE");
  const auto held = snapshot();  // now with the writer's journal
  ASSERT_TRUE(held.count(dbPath().string() + "-journal"));
  auto beside = tool(arguments);
  ASSERT_EQ(exitCode(beside), 0) << beside.err;
  // The committed rows, not the writer's uncommitted ones; the same report as before.
  EXPECT_EQ(beside.out, quiet.out);
  EXPECT_EQ(snapshot(), held);
}

TEST_F(SupportE2E, APackedPackageInstalls) {
  const fs::path folder = base_ / "author" / "tools";
  writeFile(folder / "manifest.json", manifestOf("packed", "agent",
                                                 {addFile("payload/tool.exe", "bin/tools"),
                                                  addFile("readme.txt", "bin/tools")})
                                          .dump(2));
  writeFile(folder / "payload" / "tool.exe", "#!/bin/sh\necho tool\n");
  writeFile(folder / "readme.txt", "read me\n");
  fs::permissions(folder / "payload" / "tool.exe", fs::perms::owner_exec, fs::perm_options::add);
  const fs::path archive = root_ / "packages" / "packed.zip";
  fs::create_directories(archive.parent_path());
  auto packed = tool("pack '" + folder.string() + "' -o '" + archive.string() + "' --digest MD5");
  ASSERT_EQ(exitCode(packed), 0) << packed.out << packed.err;
  EXPECT_THAT(packed.out, HasSubstr("filled: manifest.json: operations[0].fileHash: MD5 of "
                                    "\"payload/tool.exe\" (fileHashType added)\n"));

  auto row = tarvex::testing::StagedPackage(kVersion, "packed", "agent");
  row.InstallerPath = archive.string();
  stage({row});
  auto o = run();
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(packageStatus("packed"), "INSTALL_SUCCESS");
  EXPECT_EQ(readFile(root_ / "bin" / "tools" / "payload" / "tool.exe"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(readFile(root_ / "bin" / "tools" / "readme.txt"), "read me\n");
  // The executable bit travelled through the archive.
  EXPECT_NE(fs::status(root_ / "bin" / "tools" / "payload" / "tool.exe").permissions() &
                fs::perms::owner_exec,
            fs::perms::none);
  // The digests were checked on the way in: the log says so for each file.
  EXPECT_THAT(logText(), Not(HasSubstr("Checksum validation failed")));
}

}  // namespace
