// The manifest service on a real agent tree: a temporary agent root with the agent core's status
// database, a versioned agent core executable, configuration files, and packages built as zip
// archives and extracted the way the package run extracts them.

#include "manifest/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "config/config.h"
#include "fsutil/archive.h"
#include "fsutil/file_utils.h"
#include "fsutil/os_info.h"
#include "manifest/test_support.h"
#include "operators/file_operator.h"
#include "operators/operator.h"
#include "platform/env.h"
#include "recovery/restore_point.h"
#include "restore_lists/restore_lists.h"
#include "store/status_store.h"
#include "testing/agent_core.h"
#include "testing/fake_clock.h"
#include "testing/fake_systemctl.h"
#include "testing/pe_writer.h"

namespace tarvex::manifest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// This version is part of the backup names the tests look for, such as settings.json.1.2.3.BK. The
// package name is both the key of the status row and the default manifest name.
constexpr char kVersion[] = "1.2.3";
constexpr char kPackage[] = "pkg";

// A name in an agent folder as the engine joins the two ("../conf" and "a.json"), with the
// system's separator.
std::string Joined(const std::string& folder, const std::string& name) {
  return (fs::path(folder) / name).string();
}

// A missing file reads as an empty string, the same as an empty file, so tests that care about the
// difference check for existence separately. Binary mode keeps the bytes unchanged on Windows.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the caller goes on.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes a zip archive holding `files` (name -> bytes).
void WriteZip(const fs::path& path, const std::map<std::string, std::string>& files) {
  int errorCode = 0;
  // libzip reads a name as UTF-8 on every system; the native one is UTF-16 on Windows.
  const std::u8string zipName = path.u8string();
  // ZIP_TRUNCATE discards an archive left by an earlier call; tests that loop write the same
  // pkg.zip again.
  zip_t* z = zip_open(reinterpret_cast<const char*>(zipName.c_str()), ZIP_CREATE | ZIP_TRUNCATE,
                      &errorCode);
  // A failing ASSERT leaves this helper only, not the test that called it, and is the reason the
  // function returns void.
  ASSERT_NE(z, nullptr) << errorCode;
  for (const auto& [name, bytes] : files) {
    // The last argument, 0, leaves ownership of the bytes with the caller. libzip reads them when
    // the archive is closed, so the map must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(z);
  }
  ASSERT_EQ(zip_close(z), 0);
}

json Op(std::string type, std::string action, std::string name, json extra = json::object()) {
  json op = {{"type", type}, {"action", action}, {"name", name}};
  // Keys in extra win over the three basic ones, and new keys are added beside them.
  op.update(extra);
  return op;
}

// Gives each test its own agent tree, status database and log, and watches the status saves. A
// test builds a manifest, extracts it as a package, calls Run and then compares the saved
// statuses, the row in the database and the tree. Run passes "../", which works because the
// working directory is a folder directly under the agent root.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These four resets clear state that outlives a single test in the same process; without them,
    // paths or marks from an earlier test could steer this one.
    config::ResetForTesting();
    recovery::Lists().Clear();
    recovery::ResetRunCopies();
    store::ResetCoreFileMarkForTesting();
    fs::create_directories(at("agentcore"));
    ASSERT_TRUE(testing::WritePeImage((at("agentcore") / "platform-agent-core.exe").string(),
                                      testing::PeWithProductVersion("1.2.3.4"))
                    .ok());
    WriteAll(at("config/platform_agent_core_cfg.json"), R"({"core":1})");
    // The restore tests rely on this content: the version text of app.dll and the "info" level
    // tell an original file from a replaced one.
    WriteAll(at("bin/app.dll"), "app version 1");
    WriteAll(at("conf/settings.json"), R"({"level":"info"})");
    WriteAll(at("conf/extra.json"), R"({"x":[1,2]})");
    // The same record is staged in the database and handed to the service by Run, so the service's
    // saves land in the row that Row reads.
    record_ = testing::StagedPackage(kVersion, kPackage);
    store::InstallationStatus installation;
    installation.Version = kVersion;
    ASSERT_TRUE(root_.db().StageInstallation(installation, {record_}).ok());
  }
  void TearDown() override {
    // The listed paths point into this test's tree, so they must not reach the next test.
    recovery::Lists().Clear();
    config::ResetForTesting();
  }

  fs::path at(const std::string& relative) const { return root_.root() / relative; }

  // The agent tree the packages may change, byte for byte.
  std::map<std::string, std::string> Tree() const {
    // Keys are paths relative to the root with forward slashes, and a folder ends in "/" with no
    // content. With "conf/" and "conf/settings.json" as separate entries, a created or deleted
    // folder shows up even when it is empty. The log and the packages folder lie outside the four
    // listed folders and do not disturb a comparison.
    std::map<std::string, std::string> out;
    for (const char* top : {"agentcore", "bin", "conf", "config"}) {
      // A test may have removed a whole folder; it then simply has no entries.
      if (!fs::exists(at(top))) continue;
      for (const auto& e : fs::recursive_directory_iterator(at(top))) {
        std::string name = fs::relative(e.path(), root_.root()).generic_string();
        out[e.is_directory() ? name + "/" : name] = e.is_directory() ? "" : ReadAll(e.path());
      }
    }
    return out;
  }

  // Builds the package archive and extracts it next to itself; returns the extracted folder.
  std::string Package(const json& manifest, std::map<std::string, std::string> files = {}) {
    return PackageText(manifest.dump(), std::move(files));
  }
  // Takes raw text, so a test can supply a manifest that is not valid JSON.
  std::string PackageText(const std::string& manifestText,
                          std::map<std::string, std::string> files = {}) {
    // Overwrites an entry of the same name in files, so the manifest text given here is the one
    // that gets packed.
    files["manifest.json"] = manifestText;
    fs::create_directories(at("packages"));
    fs::path archive = at("packages") / "pkg.zip";
    fs::path folder = at("packages") / "pkg";
    // Without this, files of a package extracted earlier in the same test could still be found by
    // the next one.
    fs::remove_all(folder);
    WriteZip(archive, files);
    EXPECT_TRUE(fsutil::Unzip("txn", archive.string(), folder.string()).ok());
    return folder.string();
  }

  // The smallest manifest these tests expect to pass validation. Keys in extra replace or extend
  // it; uninstall steps go under "uninstallOperations" instead.
  static json Manifest(json operations, json extra = json::object()) {
    json m = {{"manifest_version", "1.0"},
              {"name", kPackage},
              {"minimumAgentVersion", "1.0.0.0"},
              {"operations", operations}};
    m.update(extra);
    return m;
  }

  Error Run(const std::string& folder) {
    // A fresh service is built for each call and works on its own copy of record_, so record_
    // keeps its staged values and the outcome has to be read through Row.
    return NewService("manifest.json", folder, record_)->Process("txn", "../");
  }

  store::PackageInstallationStatus Row() const {
    auto row = root_.db().Package(kVersion, kPackage);
    // A missing row fails the test without stopping it, and the caller then compares against a
    // default record.
    EXPECT_TRUE(row.ok()) << row.error().message();
    return row.ok() ? *row : store::PackageInstallationStatus();
  }

  // Members are built in this order and destroyed in reverse: the working directory and the log
  // take their paths from root_, so root_ has to come first and go last.
  testing::AgentRoot root_;
  testing::ScopedWorkingDir cwd_{root_.programDir()};
  testsupport::LogCapture log_{root_.root() / "test.log"};
  testing::FakeClock clock_;
  store::PackageInstallationStatus record_;

  // Every status the service saves, in order, seen where the status texts become error fields.
  std::vector<std::string> saves_;
  // Runs parallel to saves_: texts_[i] is the text that was saved with status saves_[i].
  std::vector<std::string> texts_;
  // This copy must be made before watch_ installs its replacement. Taken afterwards, it would hold
  // the watcher itself, and the call below would recurse without end.
  Seam<std::tuple<std::string, std::string, std::string>(const std::string&, const std::string&)>
      realDetails_ = fsutil::GetStatusErrorDetails;
  Seam<std::tuple<std::string, std::string, std::string>(const std::string&,
                                                         const std::string&)>::Override watch_{
      fsutil::GetStatusErrorDetails, [this](const std::string& text, const std::string& status) {
        // The status is noted before the real function runs and before the database is touched.
        // Saves made while an operation is being processed pass through here too, not just those
        // of the service's own steps.
        saves_.push_back(status);
        texts_.push_back(text);
        return realDetails_(text, status);
      }};
};

TEST_F(ProcessTest, UnreadableManifestFailsBeforeAnything) {
  struct Case {
    const char* operation;
    bool writeManifest;
    const char* wantStatus;
    const char* wantPrefix;
  } cases[] = {
      {"install", true, "INSTALL_FAILURE",
       "Internal | Operational | TXManifestDeserializeError : Failed to deserialize package "
       "manifest manifest.json; Err := JSONFailedToDeserialize"},
      {"uninstall", true, "UNINSTALL_FAILURE",
       "Internal | Operational | TXManifestDeserializeError"},
      {"install", false, "INSTALL_FAILURE",
       "FileSystem | FileNotFound | TXManifestDeserializeError : Failed to deserialize package "
       "manifest manifest.json; Err := JSONFileNotFound"},
  };
  auto before = Tree();
  for (const Case& c : cases) {
    saves_.clear();
    record_.Operation = c.operation;
    // The text breaks off after a readable name and backup list, so the unchanged tree also shows
    // that no part of a half-read manifest was used.
    std::string folder = PackageText(R"({"name": "pkg", "backup": ["conf"], oops})");
    // Turns the third case into a missing file; the broken text written above then plays no part.
    if (!c.writeManifest) fs::remove(fs::path(folder) / "manifest.json");

    Error err = Run(folder);
    EXPECT_THAT(err.message(), StartsWith(c.wantPrefix));
    // One save means that reading failed and returned without going through finalize.
    EXPECT_THAT(saves_, ElementsAre(c.wantStatus));
    store::PackageInstallationStatus row = Row();
    EXPECT_EQ(row.Status.str(), c.wantStatus);
    EXPECT_EQ(row.StackTrace, err.message());
    // The row's two codes are the same in all three cases; the missing file differs from broken
    // JSON in the message.
    EXPECT_EQ(row.ErrorCode, "Err_Tarvex_Internal");
    EXPECT_EQ(row.SubErrorCode, "Err_Tarvex_InstallFailure");
    EXPECT_EQ(Tree(), before);  // no backup copy, no operation
  }
}

TEST_F(ProcessTest, InvalidManifestIsRefusedBeforeTheTreeChanges) {
  auto before = Tree();
  // The manifest carries a backup and a working Remove step, so a run that got past validation
  // would leave a visible change in the tree.
  json m = Manifest(json::array({Op("File", "Remove", "app.dll", {{"installationPath", "bin"}})}),
                    {{"backup", {"conf"}}});
  m.erase("minimumAgentVersion");
  Error err = Run(Package(m));

  EXPECT_EQ(err.message(),
            "Internal | Operational | TXManifestValidationError : Validation failed for package "
            "manifest manifest.json; Err := TXValidateManifestError : Minimum agent version blank");
  // The status is INVALID and not INSTALL_FAILURE, although the record describes an install.
  EXPECT_THAT(saves_, ElementsAre("INVALID"));
  store::PackageInstallationStatus row = Row();
  EXPECT_EQ(row.Status, "INVALID");
  EXPECT_EQ(row.ErrorCode, "Err_Tarvex_Internal");
  EXPECT_EQ(row.SubErrorCode, "Err_Tarvex_Operational");
  EXPECT_EQ(Tree(), before);

  // A system the manifest excludes is refused the same way.
  testsupport::ScopedRunningOS os({"Debian GNU/Linux", "linux", "12"});
  // Puts a version back, so the excluded system is the one reason left for refusing. "1.0" is
  // accepted as a shorter form of a version.
  m["minimumAgentVersion"] = "1.0";
  // Matching ignores case and accepts part of the name: "LINUX" meets "linux", and "debian" meets
  // "Debian GNU/Linux".
  m["unsupportedOS"] = json::array({{{"type", "LINUX"}, {"name", "debian"}}});
  err = Run(Package(m));
  EXPECT_THAT(err.message(), HasSubstr("OS Error: Internal | Operational | "
                                       "TXValidateManifestError : Package not supported"));
  EXPECT_EQ(Tree(), before);
}

TEST_F(ProcessTest, BackupOutsideTheAgentTreeFailsThePackage) {
  // The file really exists beside the agent root, so the refusal is about its location and not
  // about a missing file. Using the root's own name keeps it apart from the files of other test
  // runs.
  WriteAll(root_.root().parent_path() / (root_.root().filename().string() + "-outside.txt"), "x");
  auto before = Tree();
  json m =
      Manifest(json::array({Op("File", "Remove", "app.dll", {{"installationPath", "bin"}})}),
               {{"backup", {"conf", "../" + root_.root().filename().string() + "-outside.txt"}}});
  record_.Operation = "uninstall";
  Error err = Run(Package(m));
  // Removed before the checks, because it lies outside the temporary root and would not go away
  // with it.
  fs::remove(root_.root().parent_path() / (root_.root().filename().string() + "-outside.txt"));

  EXPECT_THAT(err.message(), StartsWith("TXManifestBackupError : Backup failed for package "
                                        "manifest pkg; Error := "));
  EXPECT_THAT(err.message(), HasSubstr("TXPathOutsideBaseError"));
  EXPECT_THAT(saves_, ElementsAre("UNINSTALL_FAILURE"));
  EXPECT_EQ(Row().Status, "UNINSTALL_FAILURE");
  // The operations never ran; the copies of the entries before the refused one stay behind.
  EXPECT_TRUE(fs::exists(at("bin/app.dll")));
  EXPECT_TRUE(fs::exists(at("conf/settings.json.1.2.3.BK")));
}

TEST_F(ProcessTest, SuccessfulPackageChangesTheTreeAndDropsItsBackup) {
  std::string newApp = "app version 2";
  WriteAll(at("scratch/app.dll"), newApp);
  // The digest is computed from a scratch copy, which is then deleted, so the new app.dll can come
  // only from the archive.
  std::string md5 = fsutil::CalculateMD5("txn", at("scratch/app.dll").string());
  fs::remove_all(at("scratch"));

  // The rename comes first: it moves version 1 to app.old and frees the name app.dll for the Add
  // step. The backup copies make no difference to these steps and are dropped at the end.
  json ops = json::array({
      Op("File", "Rename", "app.dll", {{"installationPath", "bin"}, {"newFileName", "app.old"}}),
      Op("File", "Add", "app.dll",
         {{"installationPath", "bin"}, {"fileHash", md5}, {"fileHashType", "MD5"}}),
      Op("File", "Remove", "extra.json", {{"installationPath", "conf"}}),
      Op("Registry", "Set", "ignored"),  // no operator handles it: a no-op that succeeds
  });
  Error err =
      Run(Package(Manifest(ops, {{"backup", {"conf", "bin/app.dll"}}}), {{"app.dll", newApp}}));

  ASSERT_TRUE(err.ok()) << err.message();
  // A clean run saves a single status, since neither the operations nor finalize had a failure to
  // record.
  EXPECT_THAT(saves_, ElementsAre("INSTALL_SUCCESS"));
  store::PackageInstallationStatus row = Row();
  EXPECT_EQ(row.Status, "INSTALL_SUCCESS");
  EXPECT_EQ(row.ErrorCode, "");
  EXPECT_EQ(row.StackTrace, "");
  EXPECT_EQ(ReadAll(at("bin/app.dll")), newApp);
  EXPECT_EQ(ReadAll(at("bin/app.old")), "app version 1");
  EXPECT_FALSE(fs::exists(at("conf/extra.json")));
  EXPECT_FALSE(fs::exists(at("conf/settings.json.1.2.3.BK")));  // the restore point is gone
  EXPECT_FALSE(fs::exists(at("bin/app.dll.1.2.3.BK")));
  // Each of the four snapshots listed the configuration folder.
  std::string log = log_.Text();
  // The first entry checks the full path of the listed file, the other three just the message,
  // which is enough to tell the four snapshots apart.
  for (const std::string& step :
       {"Before Backup Perform :: Filepath : " +
            Joined("../config", "platform_agent_core_cfg.json"),
        std::string("After Backup Perform and Starting processOperation :: Filepath"),
        std::string("After processOperation and Starting finalize :: Filepath"),
        std::string("After finalize :: Filepath")}) {
    EXPECT_THAT(log, HasSubstr(step));
  }
}

TEST_F(ProcessTest, FailureWithoutRestoreIsOverwrittenBySuccessForAnOrdinaryPackage) {
  fs::remove_all(at("config"));  // the snapshots only log that it is missing
  // The Rename sets assertSrcFileExist, so the missing source counts as a failure. It does not ask
  // for a restore, which lets an ordinary package carry on with the Remove.
  json ops = json::array({
      Op("File", "Rename", "missing.dll",
         {{"installationPath", "bin"}, {"newFileName", "x.dll"}, {"assertSrcFileExist", true}}),
      Op("File", "Remove", "app.dll", {{"installationPath", "bin"}}),
  });
  Error err = Run(Package(Manifest(ops)));

  EXPECT_TRUE(err.ok());
  // The operation's failure is saved first. The loop then returns no error, so finalize writes a
  // success over it.
  ASSERT_THAT(saves_, ElementsAre("FAILURE", "INSTALL_SUCCESS"));
  EXPECT_THAT(texts_[0], StartsWith("TXManifestProcessOperatorError : Operation failed: "
                                    "missing.dll -> Rename . Details: {Type:File"));
  store::PackageInstallationStatus row = Row();
  EXPECT_EQ(row.Status, "INSTALL_SUCCESS");
  // The intermediate failure's fields do not linger beside the success.
  EXPECT_EQ(row.ErrorCode, "");
  EXPECT_EQ(row.SubErrorCode, "");
  EXPECT_EQ(row.StackTrace, "");
  EXPECT_FALSE(fs::exists(at("bin/app.dll")));  // the next operation ran
  // Both lines appear for the one missing folder: the existence test logs and goes on, and then
  // opening the folder fails as well.
  EXPECT_THAT(log_.Text(), HasSubstr("TXPrintConfigLogsError Path ../config does not exist"));
  EXPECT_THAT(log_.Text(), HasSubstr("TXPrintConfigLogsError: failed to read directory ../config"));
}

TEST_F(ProcessTest, FailureAskingForRestoreLeavesTheTreeAsItWas) {
  for (const char* operation : {"install", "uninstall"}) {
    SCOPED_TRACE(operation);
    // Both passes share one fixture, so the watched statuses and the restore lists start empty
    // again.
    saves_.clear();
    recovery::Lists().Clear();
    record_.Operation = operation;
    auto before = Tree();
    // Each change needs a different undo: tool.exe is new and must be deleted, settings.json comes
    // back from its copy, and app.dll must be renamed back because bin is not in the backup list.
    // The bad.dll step then fails on its checksum and asks for the restore without having
    // restoreOnFailure set.
    json ops = json::array({
        Op("File", "Add", "tool.exe", {{"installationPath", "bin"}}),
        Op("File", "Add", "settings.json", {{"installationPath", "conf"}}),
        Op("File", "Rename", "app.dll",
           {{"installationPath", "bin"}, {"newFileName", "app.old"}, {"restoreOnFailure", true}}),
        Op("File", "Add", "bad.dll",
           {{"installationPath", "bin"},
            {"fileHash", "00000000000000000000000000000000"},
            {"fileHashType", "MD5"}}),
        Op("File", "Remove", "settings.json", {{"installationPath", "conf"}}),
    });
    json m = Manifest(json::array(), {{"backup", {"conf"}}});
    // The uninstall pass leaves "operations" empty and puts the steps in the other list, so it
    // fails as expected only if the service picks the list by the record's operation.
    m[std::string(operation) == "uninstall" ? "uninstallOperations" : "operations"] = ops;
    Error err = Run(Package(
        m, {{"tool.exe", "tool"}, {"settings.json", "{\"level\":\"debug\"}"}, {"bad.dll", "bad"}}));

    EXPECT_TRUE(err.ok());
    std::string final =
        std::string(operation) == "uninstall" ? "UNINSTALL_FAILURE" : "INSTALL_FAILURE";
    // The operator's failure, the returned error, the final status.
    EXPECT_THAT(saves_, ElementsAre("FAILURE", "FAILURE", final));
    store::PackageInstallationStatus row = Row();
    EXPECT_EQ(row.Status.str(), final);
    EXPECT_EQ(row.ErrorCode, "Err_Tarvex_Internal");
    EXPECT_EQ(row.SubErrorCode, "Err_Tarvex_InstallFailure");
    EXPECT_THAT(row.StackTrace, StartsWith("TXManifestProcessError : Error : Download | "
                                           "ChecksumValidationFailed | "
                                           "TXFileOperationChecksumError : "));
    EXPECT_FALSE(fs::exists(at("bin/tool.exe")));
    // Equality covers the backup copies as well: after the restore no .BK file may be left in
    // conf.
    EXPECT_EQ(Tree(), before);
  }
}

TEST_F(ProcessTest, FailedRestoreIsRecordedBeforeTheFinalStatus) {
  // The package removes its own backup copy, so moving it back must fail.
  json ops = json::array({
      Op("File", "Remove", "settings.json.1.2.3.BK", {{"installationPath", "conf"}}),
      Op("File", "Add", "bad.dll",
         {{"installationPath", "bin"},
          {"fileHash", "00000000000000000000000000000000"},
          {"fileHashType", "MD5"}}),
  });
  Error err = Run(Package(Manifest(ops, {{"backup", {"conf/settings.json"}}}), {{"bad.dll", "b"}}));

  EXPECT_TRUE(err.ok());
  // In order: the operator's failure, the error returned by the loop, the restore that failed, and
  // the final status that replaces it in the row.
  ASSERT_THAT(saves_, ElementsAre("FAILURE", "FAILURE", "RESTORE_FAILURE", "INSTALL_FAILURE"));
  EXPECT_THAT(texts_[2], StartsWith("TXFinalizeRestoreError : Restore Fail: File move from " +
                                    Joined("../conf", "settings.json.1.2.3.BK") + " to " +
                                    Joined("../conf", "settings.json")));
  // The restore error comes first in this text and the error that led to it follows; the final
  // text below names them the other way round.
  EXPECT_THAT(texts_[2], HasSubstr(", Recovery Error : Download | "));
  EXPECT_THAT(texts_[3], StartsWith("TXManifestProcessError : Manifest Error Download | "));
  EXPECT_THAT(texts_[3], HasSubstr(" : Restore Error : Restore Fail: File move from "));
  EXPECT_EQ(Row().Status, "INSTALL_FAILURE");
}

TEST_F(ProcessTest, VendorPackageStopsAtItsFirstFailedOperation) {
  // This type selects the stricter loop. The same failing Rename in an ordinary package lets the
  // following Remove run.
  record_.Type = "package-vendor";
  json ops = json::array({
      Op("File", "Remove", "missing", {{"installationPath", "bin"}}),
      Op("File", "Rename", "missing.dll",
         {{"installationPath", "bin"}, {"newFileName", "x"}, {"assertSrcFileExist", true}}),
      Op("File", "Remove", "app.dll", {{"installationPath", "bin"}}),
  });
  Error err = Run(Package(Manifest(ops)));

  EXPECT_TRUE(err.ok());
  // The first FAILURE comes from the failed operation, the second from the service when the loop
  // returns its error. Nothing asked for a restore, so finalize goes straight to INSTALL_FAILURE.
  ASSERT_THAT(saves_, ElementsAre("FAILURE", "FAILURE", "INSTALL_FAILURE"));
  EXPECT_THAT(texts_[1], StartsWith("TXManifestOperationError : Failed to perform operation for "
                                    "package pkg; Error : TXFileOperationError"));
  EXPECT_EQ(Row().Status, "INSTALL_FAILURE");
  EXPECT_TRUE(fs::exists(at("bin/app.dll")));  // the operation after the failure never ran
}

TEST_F(ProcessTest, VendorTemplateFailureRestoresOnlyWhenTheConfigurationAgrees) {
  record_.Type = "package-vendor";
  // The middle step fails in templating because its variable is not set. It asks for a restore, so
  // the configuration alone decides between the two outcomes.
  json ops = json::array({
      Op("File", "Add", "tool.exe", {{"installationPath", "bin"}}),
      Op("File", "Remove", "x",
         {{"restoreOnFailure", true}, {"templateFields", {{"Name", "TX_TEST_UNSET"}}}}),
      Op("File", "Remove", "app.dll", {{"installationPath", "bin"}}),
  });
  for (bool consider : {false, true}) {
    SCOPED_TRACE(consider);
    saves_.clear();
    // The pass with false deletes app.dll, so it is written again before each pass.
    WriteAll(at("bin/app.dll"), "app version 1");
    config::Config c;
    c.ConsiderRestoreOnFailure = consider;
    config::SetForTesting(c);
    Error err = Run(Package(Manifest(ops), {{"tool.exe", "t"}}));

    EXPECT_TRUE(err.ok());
    if (consider) {
      // There is no third save: a template failure does not reach the operator, so the operator's
      // own failure record is absent.
      EXPECT_THAT(saves_, ElementsAre("FAILURE", "INSTALL_FAILURE"));
      EXPECT_FALSE(fs::exists(at("bin/tool.exe")));  // restored
      EXPECT_TRUE(fs::exists(at("bin/app.dll")));
    } else {
      EXPECT_THAT(saves_, ElementsAre("INSTALL_SUCCESS"));  // skipped, the rest ran
      EXPECT_TRUE(fs::exists(at("bin/tool.exe")));
      EXPECT_FALSE(fs::exists(at("bin/app.dll")));
      // Clears what the first pass left, so a missing tool.exe in the second pass shows that the
      // restore deleted it.
      fs::remove(at("bin/tool.exe"));
    }
  }
}

TEST_F(ProcessTest, RetryAfterAnUnrestoredFailurePicksUpTheEarlierCopies) {
  auto before = Tree();
  json failing = Op("File", "Add", "bad.dll",
                    {{"installationPath", "bin"},
                     {"fileHash", "00000000000000000000000000000000"},
                     {"fileHashType", "MD5"}});
  // First attempt: a vendor package without restore changes settings.json and fails, leaving
  // the change and its backup copy behind.
  record_.Type = "package-vendor";
  json first = Manifest(
      json::array(
          {Op("File", "Add", "settings.json", {{"installationPath", "conf"}}),
           Op("File", "Rename", "missing",
              {{"installationPath", "bin"}, {"newFileName", "y"}, {"assertSrcFileExist", true}})}),
      {{"backup", {"conf"}}});
  EXPECT_TRUE(Run(Package(first, {{"settings.json", "changed"}})).ok());
  ASSERT_EQ(ReadAll(at("conf/settings.json")), "changed");
  // The copy holds the original "info" text. The second attempt must keep it: copying conf again
  // would store "changed", and the restore would bring that back instead.
  ASSERT_EQ(ReadAll(at("conf/settings.json.1.2.3.BK")), R"({"level":"info"})");

  // Second attempt of the same installation, in a later run, fails asking for a restore: the copy
  // from the first attempt is what comes back, so the tree is as it was before either attempt.
  recovery::ResetRunCopies();
  record_.Type = "agent";
  json second = Manifest(
      json::array({Op("File", "Add", "settings.json", {{"installationPath", "conf"}}), failing}),
      {{"backup", {"conf"}}});
  EXPECT_TRUE(Run(Package(second, {{"settings.json", "changed again"}, {"bad.dll", "b"}})).ok());
  EXPECT_EQ(Row().Status.str(), "INSTALL_FAILURE");
  // Besides the original settings, this requires that the copy from the first attempt is gone.
  EXPECT_EQ(Tree(), before);
}

// An operator that throws: the fault the service must catch once, restore after and record.
class ThrowingOperator final : public operators::Operator {
 public:
  explicit ThrowingOperator(std::string action) : action_(std::move(action)) {}
  std::pair<bool, Error> Process(const std::string&, const std::string&) override {
    // Stop alone throws. An operator built for a different action, such as the one that reverses
    // the stop during the restore, succeeds.
    if (action_ == "Stop") throw std::runtime_error("service control exploded");
    return {false, Error()};
  }

 private:
  std::string action_;
};

TEST_F(ProcessTest, FaultIsCaughtRestoredAndRecorded) {
  // The replacement covers the whole test, the restore included, so no real service is touched.
  Seam<operators::OperatorFactory>::Override services(
      operators::NewServiceOperator,
      [](const store::Operation& op, const std::string&, store::PackageInstallationStatus&) {
        return std::make_unique<ThrowingOperator>(op.Action);
      });
  auto before = Tree();
  json ops = json::array({
      Op("File", "Add", "tool.exe", {{"installationPath", "bin"}}),
      Op("File", "Add", "settings.json", {{"installationPath", "conf"}}),
      Op("Service", "Stop", "AgentService"),
  });
  Error err = Run(
      Package(Manifest(ops, {{"backup", {"conf"}}}), {{"tool.exe", "t"}, {"settings.json", "{}"}}));

  EXPECT_TRUE(err.ok());
  // There is no FAILURE save in front, because the exception skips the code that records a failed
  // operation. The first save comes from recover, the second from finalize.
  ASSERT_THAT(saves_, ElementsAre("RESTORE_FAILURE", "INSTALL_FAILURE"));
  EXPECT_EQ(texts_[0],
            "TXProcessRecoverError : Restoring last backup pkg, Error : service control exploded ");
  store::PackageInstallationStatus row = Row();
  EXPECT_EQ(row.Status, "INSTALL_FAILURE");
  EXPECT_THAT(row.StackTrace, StartsWith("TXManifestProcessError : Error : Recovered Error : "
                                         "service control exploded - Stack Trace : "));
  EXPECT_EQ(Tree(), before);
  // The entry is there although the operator threw, since services are recorded before the
  // operator runs. It also shows that the restore leaves the list filled.
  EXPECT_THAT(recovery::Lists().ServiceActionList,
              ElementsAre(recovery::BackupServices{"AgentService", "Stop"}));
  EXPECT_THAT(log_.Text(), HasSubstr("TXProcessRecoverError : Manifest Process Panic : pkg : "
                                     "Error : service control exploded"));
}

TEST_F(ProcessTest, FaultBeforeTheBackupLeavesThePreviousPackageAlone) {
  // What the previous package added stays listed after its success.
  recovery::Lists().NewFileList.push_back("../bin/app.dll");
  // Just the first call throws. recover needs the same function to save its own statuses, so later
  // calls have to work.
  bool thrown = false;
  Seam<std::tuple<std::string, std::string, std::string>(
      const std::string&, const std::string&)>::Override once(fsutil::GetStatusErrorDetails,
                                                              [&](const std::string& text,
                                                                  const std::string& status) {
                                                                if (!thrown) {
                                                                  thrown = true;
                                                                  throw std::runtime_error(
                                                                      "details failed");
                                                                }
                                                                // This replacement calls the real function directly
                                                                // and bypasses the watcher, so saves_ stays empty in
                                                                // this test.
                                                                return realDetails_(text, status);
                                                              });
  // The broken manifest makes the deserialize failure the first save, which puts the throw well
  // before a backup exists.
  Error err = Run(PackageText("not json"));

  EXPECT_TRUE(err.ok());  // the fault is not returned
  EXPECT_EQ(Row().Status, "INSTALL_FAILURE");
  // Had the list kept its old entry, the restore would have taken app.dll for a file added by this
  // package and deleted it.
  EXPECT_EQ(ReadAll(at("bin/app.dll")), "app version 1");
}

TEST_F(ProcessTest, OnlyTheOwnPackageMayStallTheInstallation) {
  struct Case {
    const char* name;
    bool stall;
    bool quits;
  } cases[] = {{"platform-tarvex", true, true},
               {"platform-tarvex", false, false},
               {"other-package", true, false}};
  for (const Case& c : cases) {
    saves_.clear();
    json m = Manifest(json::array(), {{"stallInstallation", c.stall}});
    // Only the manifest's name changes; the staged row is still "pkg". The stall therefore depends
    // on the manifest, and the saves still reach the row.
    m["name"] = c.name;
    Error err = Run(Package(m));
    // An Error without a failure has an empty message, so one comparison covers both the quitting
    // and the ordinary cases.
    EXPECT_EQ(err.message(), c.quits ? "ErrQuitInstallation" : "") << c.name << c.stall;
    EXPECT_THAT(saves_, ElementsAre("INSTALL_SUCCESS"));  // written before the stall is returned
  }
}

TEST_F(ProcessTest, OperationsAreSkippedForOtherSystemsAndServicesRecorded) {
  // With Windows pretended, the steps below behave the same on whatever system runs the test.
  testsupport::ScopedRunningOS os({"Windows Server 2022", "windows", "10.0"});
  decltype(operators::NewServiceOperator)::Override services(
      operators::NewServiceOperator,
      [](const store::Operation&, const std::string&, store::PackageInstallationStatus&) {
        return std::unique_ptr<operators::Operator>(std::make_unique<operators::DefaultOperator>());
      });
  // The first step is excluded by type and the second is meant for linux, so both are skipped. The
  // third runs, because "Windows" and "server" match "Windows Server 2022" regardless of case. The
  // last has no system condition and touches a core file.
  json ops = json::array({
      Op("File", "Remove", "app.dll",
         {{"installationPath", "bin"}, {"unsupportedOS", {{{"type", "windows"}}}}}),
      Op("Service", "Stop", "Skipped", {{"supportedOnlyForOS", {{{"type", "linux"}}}}}),
      Op("Service", "Stop", "Runs",
         {{"supportedOnlyForOS", {{{"type", "Windows"}, {"name", "server"}}}}}),
      Op("File", "Remove", "platform_agent_core_cfg.json", {{"installationPath", "config"}}),
  });
  Error err = Run(Package(Manifest(ops)));

  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(fs::exists(at("bin/app.dll")));
  EXPECT_FALSE(fs::exists(at("config/platform_agent_core_cfg.json")));
  // Only the service that ran is recorded.
  EXPECT_THAT(recovery::Lists().ServiceActionList,
              ElementsAre(recovery::BackupServices{"Runs", "Stop"}));
  EXPECT_THAT(saves_, ElementsAre("INSTALL_SUCCESS"));
  // The core file operation marked the program's own row.
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 2);
  EXPECT_THAT(log_.Text(), HasSubstr("Operation: app.dll -> Remove not supported on"));
  EXPECT_THAT(log_.Text(), HasSubstr("Operation: Skipped -> Stop is supported only for"));
}

// A step this build cannot carry out means the package cannot do what its author meant: it fails
// and is undone even when nothing asks for a restore, vendor packages included.
TEST_F(ProcessTest, StepThisBuildLacksFailsAndRestoresThePackage) {
  // Replaces the Execute step with the answer of a build that lacks it, so setup.exe is not run.
  decltype(operators::ExecuteFile)::Override lacking(
      operators::ExecuteFile,
      [](const std::string&, const std::string&, const store::Operation&, const std::string&,
         const store::PackageInstallationStatus&,
         store::InstallVariables&) { return operators::NotAvailable("Execute action"); });
  // One type takes the ordinary loop and the other the vendor loop; both must end in the same
  // statuses.
  for (const char* type : {"LRP", "package-vendor"}) {
    SCOPED_TRACE(type);
    record_.Type = type;
    saves_.clear();
    auto before = Tree();
    // No step sets restoreOnFailure, so the restore can come only from the kind of error that
    // Execute returns.
    json ops = json::array({
        Op("File", "Add", "tool.exe", {{"installationPath", "bin"}}),
        Op("File", "Remove", "settings.json", {{"installationPath", "conf"}}),
        Op("File", "Execute", "setup.exe"),
    });
    Error err = Run(Package(Manifest(ops, {{"backup", {"conf"}}}),
                            {{"tool.exe", "tool"}, {"setup.exe", "setup"}}));

    EXPECT_TRUE(err.ok());
    EXPECT_THAT(saves_, ElementsAre("FAILURE", "FAILURE", "INSTALL_FAILURE"));
    store::PackageInstallationStatus row = Row();
    EXPECT_EQ(row.Status, "INSTALL_FAILURE");
    EXPECT_THAT(row.StackTrace, HasSubstr("TXNotAvailableError : Execute action is not available"));
    // tool.exe was deleted as a new file, and the removed settings.json came back from its copy.
    EXPECT_EQ(Tree(), before);
  }
}

// A stopped service comes back when a later step of its package fails: the restore reverses the
// Service step through the real service operator, against a scripted systemctl.
TEST_F(ProcessTest, LaterFailureStartsTheStoppedServiceAgain) {
  testing::ScriptedSystemctl systemctl;
  // The service starts out active; the last check expects it to be in that state again.
  systemctl.Install("AgentSvc", "active");
  int executed = 0;
  // Counts the calls and succeeds, so the test can tell that a step ran between the stop and the
  // failure.
  decltype(operators::ExecuteFile)::Override installer(
      operators::ExecuteFile,
      [&](const std::string&, const std::string&, const store::Operation&, const std::string&,
          const store::PackageInstallationStatus&, store::InstallVariables&) {
        ++executed;
        return Error();
      });
  json ops = json::array({
      Op("Service", "Stop", "AgentSvc"),
      Op("File", "Execute", "setup.exe"),
      Op("File", "Add", "bad.dll",
         {{"installationPath", "bin"},
          {"fileHash", "00000000000000000000000000000000"},
          {"fileHashType", "MD5"}}),
  });
  Error err = Run(Package(Manifest(ops), {{"setup.exe", "setup"}, {"bad.dll", "bad"}}));

  EXPECT_TRUE(err.ok());
  EXPECT_EQ(executed, 1);
  EXPECT_EQ(Row().Status, "INSTALL_FAILURE");
  // One stop from the package and one start from the restore; a repeated call would add an entry
  // and fail the match.
  EXPECT_THAT(systemctl.Calls("stop"), ElementsAre("AgentSvc"));
  EXPECT_THAT(systemctl.Calls("start"), ElementsAre("AgentSvc"));
  EXPECT_EQ(systemctl.State("AgentSvc"), "active");
}

// Pinned around the restore point and the core-file mark: a change in any of these would go
// unnoticed by the agent core until a restore is needed.
TEST_F(ProcessTest, FailedDeletionOfTheRestorePointIsKeptBesideTheSuccess) {
  // Deleting a .BK path fails with "busy". Other paths report success without being deleted, which
  // does no harm here because the package has no operations.
  decltype(fsutil::DeletePath)::Override busy(
      fsutil::DeletePath, [](std::string_view, const std::string& path) {
        return path.ends_with(".BK") ? Error("busy") : Error();
      });
  Error err = Run(Package(Manifest(json::array(), {{"backup", {"conf/settings.json"}}})));
  ASSERT_TRUE(err.ok());
  store::PackageInstallationStatus row = Row();
  EXPECT_EQ(row.Status, "INSTALL_SUCCESS");
  // The error code stays empty because the status is a success, while the text of the failed
  // deletion is still kept in StackTrace.
  EXPECT_EQ(row.ErrorCode, "");
  EXPECT_EQ(row.StackTrace, "busy");
}

TEST_F(ProcessTest, ConfigurationOperationOnACoreFileMarksTheRun) {
  // Here the operation's name is the file with the changes, and the core file is given by
  // installationPath. The check must look at that path, unlike for a File step, where the name
  // completes it.
  json ops = json::array({Op("Configuration", "Add", "delta.json",
                             {{"installationPath", "config/platform_agent_core_cfg.json"}})});
  Error err = Run(Package(Manifest(ops), {{"delta.json", R"({"extra":2})"}}));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 2);
}

TEST_F(ProcessTest, FailedCoreFileCheckIsRecordedAndTheOperationStillRuns) {
  // Without this table the core file check fails. Package statuses can still be saved, as the
  // final status shows.
  ASSERT_FALSE(root_.db().Exec("DROP TABLE tarvex_statuses"));
  json ops = json::array(
      {Op("File", "Remove", "platform_agent_core_cfg.json", {{"installationPath", "config"}})});
  Error err = Run(Package(Manifest(ops)));
  ASSERT_TRUE(err.ok());
  // The failed check is recorded as a FAILURE, but it does not stop the step or the package, so
  // the success follows.
  ASSERT_THAT(saves_, ElementsAre("FAILURE", "INSTALL_SUCCESS"));
  EXPECT_THAT(texts_[0], StartsWith("TXManifestCoreFileUpdateError : Unable to check core file "
                                    "update, Error - TXProcessIfCoreFileUpdateError : "));
  EXPECT_FALSE(fs::exists(at("config/platform_agent_core_cfg.json")));
}

// Holds an environment variable for one scope. The destructor removes it instead of putting back
// an earlier value, so the names must be ones that nothing else uses.
class EnvVar {
 public:
  EnvVar(std::string name, const std::string& value) : name_(std::move(name)) {
    EXPECT_TRUE(platform::SetEnv(name_, value).ok());
  }
  ~EnvVar() { (void)platform::UnsetEnv(name_); }

 private:
  std::string name_;
};

TEST_F(ProcessTest, TemplatesFillFieldsOrSkipOrRestore) {
  EnvVar layout("TX_TEST_LAYOUT", R"({"dir":"bin","sub":{"name":"app.dll"}})");
  auto before = Tree();
  // The first step fails because Arguments does not hold text, and it is skipped, which leaves
  // app.dll for the rename. In the second, "{{.dir}}" becomes "bin" and "{{.sub.name}}" becomes
  // "app.dll". The third fails on an unset variable and asks for the restore.
  json ops = json::array({
      // A failing template without restore: skipped.
      Op("File", "Remove", "app.dll",
         {{"installationPath", "bin"}, {"templateFields", {{"Arguments", "TX_TEST_LAYOUT"}}}}),
      // Filled from the variable: renames bin/app.dll.
      Op("File", "Rename", "{{.sub.name}}",
         {{"installationPath", "{{.dir}}"},
          {"newFileName", "renamed.dll"},
          {"restoreOnFailure", true},
          {"templateFields",
           {{"InstallationPath", "TX_TEST_LAYOUT"}, {"Name", "TX_TEST_LAYOUT"}}}}),
      // A failing template with restore: the package is restored.
      Op("File", "Remove", "x",
         {{"restoreOnFailure", true}, {"templateFields", {{"URL", "TX_TEST_UNSET"}}}}),
  });
  Error err = Run(Package(Manifest(ops)));

  EXPECT_TRUE(err.ok());
  // The skipped first step leaves no save. The two entries are the error returned by the loop and
  // the final status after the restore.
  ASSERT_THAT(saves_, ElementsAre("FAILURE", "INSTALL_FAILURE"));
  EXPECT_THAT(texts_[1], StartsWith("TXManifestProcessError : Error : ErrTemplateInvalidSource "));
  EXPECT_THAT(log_.Text(), HasSubstr("Template Operation Failed: ErrTemplatePanic "));
  EXPECT_THAT(log_.Text(), HasSubstr("Restoring Operation: "));
  EXPECT_EQ(Tree(), before);  // the rename happened and was undone
  // The list keeps its entry after the rename has been undone, so the test can still see which
  // rename was reversed.
  EXPECT_THAT(recovery::Lists().RenamedFileList,
              ElementsAre(recovery::BackupFile{Joined("../bin", "app.dll"),
                                               Joined("../bin", "renamed.dll")}));
}

TEST(TemplateOperation, FillsTextFieldsAndNamesEachFailure) {
  EnvVar obj("TX_TPL_OBJ", R"({"dir":"agent","n":1000000,"s":"text"})");
  EnvVar arr("TX_TPL_ARRAY", "[1,2]");
  EnvVar bad("TX_TPL_BAD", "{nope");
  // Two objects in a row: the first alone would be valid, so this catches a reader that stops
  // after it.
  EnvVar trailing("TX_TPL_TRAILING", R"({"dir":"agent"} {"dir":"other"})");
  EnvVar empty("TX_TPL_EMPTY", "");

  store::Operation op;
  op.InstallationPath = "{{.dir}}/bin";
  op.URL = "https://h/{{.n}}";
  // Two fields draw on the same variable, each picking its own key from the object.
  op.TemplateFields = {{"InstallationPath", "TX_TPL_OBJ"}, {"URL", "TX_TPL_OBJ"}};
  ASSERT_TRUE(templateOperation(op).ok());
  EXPECT_EQ(op.InstallationPath, "agent/bin");
  // A JSON number is printed as a floating-point value in short form, so 1000000 becomes "1e+06".
  EXPECT_EQ(op.URL, "https://h/1e+06");

  // Field names are case-sensitive: "installationPath" is refused, although "InstallationPath" is
  // filled above. Where the expected text ends in a space, the reason that follows is left open.
  struct Case {
    const char* field;
    const char* variable;
    const char* text;
    const char* want;
  } cases[] = {
      {"installationPath", "TX_TPL_OBJ", "", "ErrTemplateNotSupported installationPath"},
      {"Bogus", "TX_TPL_OBJ", "", "ErrTemplateNotSupported Bogus"},
      {"Arguments", "TX_TPL_OBJ", "",
       "ErrTemplatePanic field Arguments does not hold text and cannot take a template"},
      {"Name", "TX_TPL_OBJ", "{{.dir", "ErrTemplateInvalid template: Name:1: unclosed action"},
      {"Name", "TX_TPL_UNSET_VARIABLE", "x",
       "ErrTemplateInvalidSource environment variable \"TX_TPL_UNSET_VARIABLE\" is unset or empty"},
      {"Name", "TX_TPL_EMPTY", "x",
       "ErrTemplateInvalidSource environment variable \"TX_TPL_EMPTY\" is unset or empty"},
      {"Name", "TX_TPL_ARRAY", "x",
       "ErrTemplateInvalidSource environment variable \"TX_TPL_ARRAY\" does not hold a JSON "
       "object"},
      {"Name", "TX_TPL_BAD", "x", "ErrTemplateInvalidSource "},
      // Anything after the object makes the whole value malformed, not just its tail.
      {"Name", "TX_TPL_TRAILING", "{{.dir}}", "ErrTemplateInvalidSource "},
      {"Name", "TX_TPL_OBJ", "{{.s.deeper}}",
       "ErrTemplateExecuteFailed template: Name:1: executing \"{{.s.deeper}}\": s is not an "
       "object"},
  };
  for (const Case& c : cases) {
    store::Operation o;
    // Each case gets a fresh operation. The text matters just for the cases that fill Name; the
    // others fail on the field itself.
    o.Name = c.text;
    o.TemplateFields = {{c.field, c.variable}};
    EXPECT_THAT(templateOperation(o).message(), StartsWith(c.want)) << c.field << " " << c.text;
  }
}

}  // namespace
}  // namespace tarvex::manifest
